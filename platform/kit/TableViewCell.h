#pragma once

#include "platform/kit/View.h"

namespace quilm::kit {

// One row of a table. Its subviews are controls inside the row (a text field, a switch).
class TableViewCell : public View {
public:
    enum class Accessory { None, DisclosureIndicator, DetailDisclosureButton, Checkmark };

    explicit TableViewCell(std::string reuseIdentifier = {});

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }

    std::string text;
    std::string detailText;
    // A number or short text at the right edge (an unread count).
    std::string rightText;
    // Further lines under the text (a subject and a preview).
    std::vector<std::string> lines;
    std::string image;
    std::vector<std::string> icons;
    Accessory accessoryType = Accessory::None;
    // An image in place of the accessory (the check marks of selection mode).
    std::string accessoryImage;
    int indentationLevel = 0;
    double indentationWidth = 10;
    bool selected = false;
    // Shown greyed: a row the user cannot choose.
    bool dimmed = false;

    // Clears what a screen sets, before the cell is handed out again.
    virtual void prepareForReuse();

    // The row's entry of a table snapshot, at `section` and `row`.
    Json rowSnapshot(const std::string& tableId, int section, int row) const;

protected:
    const char* kind() const override { return "cell"; }

private:
    std::string reuseIdentifier_;
};

} // namespace quilm::kit
