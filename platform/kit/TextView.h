#pragma once

#include "platform/kit/View.h"

#include <functional>

namespace quilm::kit {

// Several lines of text, editable or not.
class TextView : public View {
public:
    std::string text;
    bool editable = true;
    std::function<void(TextView&)> onChange;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "textView"; }
};

} // namespace quilm::kit
