#include "platform/kit/TextField.h"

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
        break;
    }
    return "default";
}

std::string masked(const std::string& text) {
    std::string mask;
    for (unsigned char c : text) {
        // One mark per character: count the bytes that start a UTF-8 sequence.
        if ((c & 0xC0) != 0x80) {
            mask += "\xE2\x80\xA2";
        }
    }
    return mask;
}

} // namespace

Json TextField::snapshot() const {
    Json node = baseSnapshot();
    node["value"] = secureTextEntry ? masked(text) : text;
    node["placeholder"] = placeholder;
    node["secure"] = secureTextEntry;
    node["keyboard"] = keyboardName(keyboardType);
    return node;
}

bool TextField::handleEvent(const std::string& type, const Json& event) {
    if (!enabled) {
        return false;
    }
    if (type == "text") {
        auto value = event.find("value");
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
