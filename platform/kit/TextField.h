#pragma once

#include "platform/kit/View.h"

#include <functional>

namespace quilm::kit {

// A one-line text entry. A secure field's value never leaves the process, nor does its length:
// the snapshot holds kMaskLength mask characters when there is a value, nothing when empty.
class TextField : public View {
public:
    enum class Keyboard { Default, Email, Url, Number };

    std::string text;
    std::string placeholder;
    bool secureTextEntry = false;
    Keyboard keyboardType = Keyboard::Default;

    static constexpr int kMaskLength = 8;

    // The text changed by typing.
    std::function<void(TextField&)> onChange;
    std::function<void(TextField&)> onBeginEditing;
    std::function<void(TextField&)> onEndEditing;
    // The return key; answers whether the field should give up the keyboard.
    std::function<bool(TextField&)> shouldReturn;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "field"; }
    void didResignFirstResponder() override;
};

} // namespace quilm::kit
