#pragma once

#include "platform/kit/View.h"

#include <functional>

namespace quilm::kit {

// A tappable button. The action is a closure; one that refers to its screen holds it weakly.
class Button : public View {
public:
    enum class Style { Rounded, Info, Plain };

    std::string title;
    std::string image;
    Style style = Style::Rounded;
    std::function<void()> action;
    // A press and its release, for hold gestures; a release is followed by a tap when it ends
    // inside the button.
    std::function<void()> onTouchDown;
    std::function<void()> onTouchUp;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;
    // What a tap does, for code that presses the button itself.
    void sendAction();

protected:
    const char* kind() const override { return "button"; }
};

} // namespace quilm::kit
