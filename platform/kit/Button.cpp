#include "platform/kit/Button.h"

#include "platform/kit/ShownText.h"

namespace quilm::kit {

Json Button::snapshot() const {
    Json node = baseSnapshot();
    node["title"] = shownText(title);
    node["image"] = image;
    node["style"] = style == Style::Info ? "info" : style == Style::Plain ? "plain" : "rounded";
    return node;
}

bool Button::handleEvent(const std::string& type, const Json&) {
    if (!enabled) {
        return false;
    }
    if (type == "touchDown" || type == "touchUp") {
        auto run = type == "touchDown" ? onTouchDown : onTouchUp;
        if (run) {
            run();
        }
        return static_cast<bool>(run);
    }
    if (type != "tap") {
        return false;
    }
    sendAction();
    return true;
}

void Button::sendAction() {
    // A copy: the action may replace itself or destroy the screen that owns this button.
    auto run = action;
    if (run) {
        run();
    }
}

} // namespace quilm::kit
