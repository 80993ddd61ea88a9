/*
 * Wheels of titles that a "pick" event selects from, with onSelect told of each accepted pick.
 */
#pragma once

#include "platform/kit/View.h"

#include <functional>

namespace quilm::kit {

// Wheels of titles, one selected row per component.
class PickerView : public View {
public:
    std::vector<std::vector<std::string>> components;
    // Can be shorter than components; missing entries count as row 0.
    std::vector<int> selected;
    std::function<void(PickerView&, int component, int row)> onSelect;

    void selectRow(int component, int row);
    int selectedRowInComponent(int component) const;

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "picker"; }
};

} // namespace quilm::kit
