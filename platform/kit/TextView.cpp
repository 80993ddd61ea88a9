/*
 * Snapshots a multi-line text view and applies page events to it. When the view is enabled, a
 * focus event makes it first responder. A text event also needs the view to be editable and to
 * carry a string value; it then takes focus, replaces the whole text and fires onChange.
 */
#include "platform/kit/TextView.h"

namespace quilm::kit {

Json TextView::snapshot() const {
    Json node = baseSnapshot();
    node["value"] = text;
    node["editable"] = editable;
    return node;
}

bool TextView::handleEvent(const std::string& type, const Json& event) {
    if (!enabled) {
        return false;
    }
    if (type == "focus") {
        becomeFirstResponder();
        return true;
    }
    if (type != "text" || !editable) {
        return false;
    }
    auto value = event.find("value");
    if (value == event.end() || !value->is_string()) {
        return false;
    }
    becomeFirstResponder();
    text = value->get<std::string>();
    if (onChange) {
        onChange(*this);
    }
    return true;
}

} // namespace quilm::kit
