/*
 * An enabled switch takes a "tap", which flips it, or a "switch" event with a boolean "on", which
 * sets it. onChange runs only when the value really changes, but either event is accepted even
 * when the value stays the same.
 */
#include "platform/kit/Switch.h"

namespace quilm::kit {

Json Switch::snapshot() const {
    Json node = baseSnapshot();
    node["on"] = on;
    return node;
}

bool Switch::handleEvent(const std::string& type, const Json& event) {
    if (!enabled) {
        return false;
    }
    bool value = !on;
    if (type == "switch") {
        auto given = event.find("on");
        if (given == event.end() || !given->is_boolean()) {
            return false;
        }
        value = given->get<bool>();
    } else if (type != "tap") {
        return false;
    }
    if (value != on) {
        on = value;
        if (onChange) {
            onChange(*this);
        }
    }
    return true;
}

} // namespace quilm::kit
