#pragma once

#include "platform/kit/View.h"

#include <functional>

namespace quilm::kit {

// A row of segments. A momentary control selects nothing lasting: it reports the tap only.
class SegmentedControl : public View {
public:
    std::vector<std::string> segments;
    std::vector<std::string> images;
    int selectedSegmentIndex = -1;
    bool momentary = false;
    std::function<void(SegmentedControl&)> onChange;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "segmented"; }
};

} // namespace quilm::kit
