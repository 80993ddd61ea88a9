/*
 * Holds one selected row per component and turns "pick" events into selections. Each event is
 * checked against the component titles before selectRow stores it and onSelect runs. The snapshot
 * reports one selected row for each component, padding with 0.
 */
#include "platform/kit/PickerView.h"

#include "platform/foundation/BidiControls.h"

namespace quilm::kit {

void PickerView::selectRow(int component, int row) {
    // The row itself is not checked here; handleEvent checks it before calling.
    if (component < 0 || static_cast<std::size_t>(component) >= components.size()) {
        return;
    }
    // The list may be shorter than components; it is grown with zeros so that every earlier
    // component reads as row 0.
    if (selected.size() < components.size()) {
        selected.resize(components.size(), 0);
    }
    selected[static_cast<std::size_t>(component)] = row;
}

int PickerView::selectedRowInComponent(int component) const {
    // A component with no stored selection, or out of range, reads as row 0.
    if (component < 0 || static_cast<std::size_t>(component) >= selected.size()) {
        return 0;
    }
    return selected[static_cast<std::size_t>(component)];
}

Json PickerView::snapshot() const {
    Json node = baseSnapshot();
    Json titles = Json::array();
    for (const auto& component : components) {
        titles.push_back(BidiControls::stripEach(component));
    }
    node["components"] = std::move(titles);
    // Padded to the number of components: with 3 components and selected {2}, this gives [2, 0,
    // 0].
    std::vector<int> rows(components.size(), 0);
    for (std::size_t i = 0; i < rows.size() && i < selected.size(); ++i) {
        rows[i] = selected[i];
    }
    node["selected"] = rows;
    return node;
}

bool PickerView::handleEvent(const std::string& type, const Json& event) {
    if (type != "pick" || !enabled) {
        return false;
    }
    auto component = event.find("component");
    auto row = event.find("row");
    if (component == event.end() || row == event.end() || !component->is_number_integer() ||
        !row->is_number_integer()) {
        return false;
    }
    int c = component->get<int>();
    int r = row->get<int>();
    // With 4 titles in component 1, for example, only rows 0 to 3 are accepted; anything else
    // leaves the selection unchanged.
    if (c < 0 || static_cast<std::size_t>(c) >= components.size() || r < 0 ||
        static_cast<std::size_t>(r) >= components[static_cast<std::size_t>(c)].size()) {
        return false;
    }
    selectRow(c, r);
    if (onSelect) {
        onSelect(*this, c, r);
    }
    return true;
}

} // namespace quilm::kit
