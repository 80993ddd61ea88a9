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
    // Per segment; a segment past the end of the list is enabled.
    std::vector<bool> enabledSegments;
    bool isEnabledForSegment(int index) const;
    std::function<void(SegmentedControl&)> onChange;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "segmented"; }
};

} // namespace quilm::kit
