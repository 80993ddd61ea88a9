/*
 * An on/off control; its cpp turns "tap" and "switch" events into changes of `on`.
 */
#pragma once

#include "platform/kit/View.h"

#include <functional>

namespace quilm::kit {

// onChange is called only when `on` actually changes through an event, not when the field is set
// directly.
class Switch : public View {
public:
    bool on = false;
    std::function<void(Switch&)> onChange;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "switch"; }
};

} // namespace quilm::kit
