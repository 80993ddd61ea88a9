/*
 * Snapshots a one-line text field for the page and applies the page's text, focus and return
 * events to it. A text or focus event makes the field first responder and fires onBeginEditing
 * only when it was not already. Each accepted text event replaces the whole text and fires
 * onChange. The return key resigns unless shouldReturn answers false, and resigning reaches
 * didResignFirstResponder, which fires onEndEditing.
 */
#include "platform/kit/TextField.h"

#include "platform/foundation/BidiControls.h"

namespace quilm::kit {

namespace {

const char* keyboardName(TextField::Keyboard keyboard) {
    switch (keyboard) {
    case TextField::Keyboard::Email:
        return "email";
    case TextField::Keyboard::Url:
        return "url";
    case TextField::Keyboard::Number:
        return "number";
    case TextField::Keyboard::Default:
        // Default, and any value outside the enum, leaves the switch and maps to "default".
        break;
    }
    return "default";
}

// The same mask whatever the length, so the page learns only whether a secret is set.
std::string masked(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    std::string mask;
    // A set secret of 1 or 100 characters gives the same kMaskLength (8) mask characters.
    for (int i = 0; i < TextField::kMaskLength; ++i) {
        mask += "\xE2\x80\xA2";
    }
    return mask;
}

} // namespace

Json TextField::snapshot() const {
    Json node = baseSnapshot();
    node["value"] = secureTextEntry ? masked(text) : text;
    node["placeholder"] = BidiControls::strip(placeholder);
    node["secure"] = secureTextEntry;
    node["keyboard"] = keyboardName(keyboardType);
    return node;
}

bool TextField::handleEvent(const std::string& type, const Json& event) {
    // A disabled field refuses every event and changes nothing.
    if (!enabled) {
        return false;
    }
    if (type == "text") {
        auto value = event.find("value");
        // A text event without a string value is refused before any change of focus.
        if (value == event.end() || !value->is_string()) {
            return false;
        }
        if (!isFirstResponder()) {
            becomeFirstResponder();
            if (onBeginEditing) {
                onBeginEditing(*this);
            }
        }
        text = value->get<std::string>();
        if (onChange) {
            onChange(*this);
        }
        return true;
    }
    if (type == "focus") {
        if (!isFirstResponder()) {
            becomeFirstResponder();
            if (onBeginEditing) {
                onBeginEditing(*this);
            }
        }
        return true;
    }
    if (type == "return") {
        // With no shouldReturn handler the field always gives up first responder on return.
        bool resign = shouldReturn ? shouldReturn(*this) : true;
        if (resign) {
            resignFirstResponder();
        }
        return true;
    }
    return false;
}

void TextField::didResignFirstResponder() {
    if (onEndEditing) {
        onEndEditing(*this);
    }
}

} // namespace quilm::kit
