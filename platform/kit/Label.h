#pragma once

#include "platform/kit/View.h"

namespace quilm::kit {

// Text; `lines` when it has several (the two-line status label).
class Label : public View {
public:
    std::string text;
    std::vector<std::string> lines;

    Json snapshot() const override;

protected:
    const char* kind() const override { return "label"; }
};

} // namespace quilm::kit
