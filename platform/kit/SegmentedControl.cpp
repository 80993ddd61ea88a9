#include "platform/kit/SegmentedControl.h"

namespace quilm::kit {

Json SegmentedControl::snapshot() const {
    Json node = baseSnapshot();
    node["segments"] = segments;
    if (!images.empty()) {
        node["images"] = images;
    }
    node["selected"] = momentary ? -1 : selectedSegmentIndex;
    return node;
}

bool SegmentedControl::handleEvent(const std::string& type, const Json& event) {
    if (type != "segment" || !enabled) {
        return false;
    }
    auto index = event.find("index");
    int count = static_cast<int>(std::max(segments.size(), images.size()));
    if (index == event.end() || !index->is_number_integer() || index->get<int>() < 0 ||
        index->get<int>() >= count) {
        return false;
    }
    int chosen = index->get<int>();
    if (!momentary && chosen == selectedSegmentIndex) {
        return true;
    }
    selectedSegmentIndex = chosen;
    if (onChange) {
        onChange(*this);
    }
    return true;
}

} // namespace quilm::kit
