/*
 * Reports the segments, images, selection and per-segment enabling in the snapshot, and turns
 * "segment" events into selections. An event is accepted only for an index inside the segments and
 * enabled.
 */
#include "platform/kit/SegmentedControl.h"

#include "platform/foundation/BidiControls.h"

namespace quilm::kit {

Json SegmentedControl::snapshot() const {
    Json node = baseSnapshot();
    node["segments"] = BidiControls::stripEach(segments);
    if (!images.empty()) {
        node["images"] = images;
    }
    // A momentary control always reports -1, whatever index was last tapped.
    node["selected"] = momentary ? -1 : selectedSegmentIndex;
    if (!enabledSegments.empty()) {
        node["enabledSegments"] = enabledSegments;
    }
    return node;
}

bool SegmentedControl::isEnabledForSegment(int index) const {
    // A negative index or one past the list counts as enabled; handleEvent rejects out-of-range
    // indices before asking.
    return index < 0 || static_cast<std::size_t>(index) >= enabledSegments.size() ||
           enabledSegments[static_cast<std::size_t>(index)];
}

bool SegmentedControl::handleEvent(const std::string& type, const Json& event) {
    if (type != "segment" || !enabled) {
        return false;
    }
    auto index = event.find("index");
    // Segments may be titles or images; with 3 titles and 4 images, indices 0 to 3 are valid.
    int count = static_cast<int>(std::max(segments.size(), images.size()));
    if (index == event.end() || !index->is_number_integer() || index->get<int>() < 0 ||
        index->get<int>() >= count) {
        return false;
    }
    int chosen = index->get<int>();
    if (!isEnabledForSegment(chosen)) {
        return false;
    }
    // Tapping the segment already selected is accepted without calling onChange; a momentary
    // control reports every tap.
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
