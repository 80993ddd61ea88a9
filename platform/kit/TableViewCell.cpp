/*
 * Resets a recycled table cell and turns a cell into its row entry of a table snapshot.
 * prepareForReuse empties what a screen sets for each row. rowSnapshot writes the row's id, its
 * texts passed through BidiControls::strip, images, accessory, indent and flags, then adds the
 * snapshots of the row's visible subviews under "controls".
 */
#include "platform/kit/TableViewCell.h"

#include "platform/foundation/BidiControls.h"

namespace quilm::kit {

namespace {

const char* accessoryName(TableViewCell::Accessory accessory) {
    switch (accessory) {
    case TableViewCell::Accessory::DisclosureIndicator:
        return "disclosure";
    case TableViewCell::Accessory::DetailDisclosureButton:
        return "detailDisclosure";
    case TableViewCell::Accessory::Checkmark:
        return "checkmark";
    case TableViewCell::Accessory::None:
        // None, and any value outside the enum, leaves the switch and maps to "none".
        break;
    }
    return "none";
}

} // namespace

TableViewCell::TableViewCell(std::string reuseIdentifier)
    : reuseIdentifier_(std::move(reuseIdentifier)) {}

void TableViewCell::prepareForReuse() {
    // indentationWidth and the reuse identifier are left as they are; only the content set for a
    // row is cleared.
    text.clear();
    detailText.clear();
    rightText.clear();
    lines.clear();
    image.clear();
    icons.clear();
    accessoryType = Accessory::None;
    accessoryImage.clear();
    indentationLevel = 0;
    selected = false;
    dimmed = false;
}

Json TableViewCell::rowSnapshot(const std::string& tableId, int section, int row) const {
    // The id joins table id, section and row with colons: table "t1", section 2, row 5 gives
    // "t1:2:5". "indent" is level times width: level 2 with width 10 gives 20.
    Json entry = {{"id", tableId + ":" + std::to_string(section) + ":" + std::to_string(row)},
                  {"section", section},
                  {"row", row},
                  {"text", BidiControls::strip(text)},
                  {"detail", BidiControls::strip(detailText)},
                  {"right", BidiControls::strip(rightText)},
                  {"lines", BidiControls::stripEach(lines)},
                  {"image", image},
                  {"icons", icons},
                  {"accessory", accessoryName(accessoryType)},
                  {"accessoryImage", accessoryImage},
                  {"indent", indentationLevel * indentationWidth},
                  {"selected", selected},
                  {"dimmed", dimmed}};
    // Hidden controls are left out, as baseSnapshot leaves out hidden children.
    Json controls = Json::array();
    for (const auto& control : subviews()) {
        if (!control->hidden) {
            controls.push_back(control->snapshot());
        }
    }
    entry["controls"] = std::move(controls);
    return entry;
}

} // namespace quilm::kit
