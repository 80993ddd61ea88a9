/*
 * Implements a single-choice list as its own table data source and delegate, together with the
 * screen that shows it. pushSetupedViewController wraps the list in a private controller that
 * holds it strongly, so the list lives as long as that screen. The table callbacks go through the
 * virtual sectionCount, rowsIn, itemIndex and headerOf, so SimpleTableViewDelegate2 can split the
 * same items into two sections without changing the cell or selection code. A tap updates
 * selectedIndex and reloads the table to move the checkmark.
 */
#include "ui/SimpleTableViewDelegate.h"

#include "platform/kit/TableViewCell.h"
#include "platform/kit/ViewController.h"

namespace quilm {

namespace {

// The screen the list is pushed on: a grouped table that shows it.
class SimpleTableViewController : public kit::ViewController {
public:
    explicit SimpleTableViewController(std::shared_ptr<SimpleTableViewDelegate> list)
        : list_(std::move(list)) {}

    void loadView() override {
        auto view = std::make_shared<kit::View>();
        auto table = std::make_shared<kit::TableView>(kit::TableView::Style::Grouped);
        table->setVisibleRange(0, 40);
        // The opener keeps the list; the table holds it weakly like any delegate.
        table->dataSource = list_;
        table->delegate = list_;
        view->addSubview(table);
        setView(view);
    }

private:
    // This is the only strong reference the pushed screen has to the list; the table's dataSource
    // and delegate hold it weakly.
    std::shared_ptr<SimpleTableViewDelegate> list_;
};

} // namespace

void SimpleTableViewDelegate::pushSetupedViewController(kit::NavigationController& navigation,
                                                        const std::string& title) {
    // shared_from_this needs the list to be owned by a shared_ptr already, as it is when the
    // openers make it with make_shared.
    auto screen = std::make_shared<SimpleTableViewController>(shared_from_this());
    screen->title = title;
    navigation.pushViewController(screen, true);
}

int SimpleTableViewDelegate::numberOfSectionsInTableView(kit::TableView&) {
    return sectionCount();
}

int SimpleTableViewDelegate::numberOfRowsInSection(kit::TableView&, int section) {
    return rowsIn(section);
}

int SimpleTableViewDelegate::rowsIn(int section) const {
    return section == 0 ? static_cast<int>(items.size()) : 0;
}

int SimpleTableViewDelegate::itemIndex(kit::IndexPath path) const {
    if (path.section != 0 || path.row < 0 || path.row >= static_cast<int>(items.size())) {
        return -1;
    }
    return path.row;
}

std::string SimpleTableViewDelegate::titleForHeaderInSection(kit::TableView&, int section) {
    return headerOf(section);
}

std::shared_ptr<kit::TableViewCell>
SimpleTableViewDelegate::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    auto cell = table.dequeueReusableCellWithIdentifier("Choice");
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>("Choice");
    }
    const int index = itemIndex(path);
    // A path outside the items returns the cell without setting its text or accessory.
    if (index < 0) {
        return cell;
    }
    cell->text = items[static_cast<std::size_t>(index)];
    cell->accessoryType = index == selectedIndex ? kit::TableViewCell::Accessory::Checkmark
                                                 : kit::TableViewCell::Accessory::None;
    return cell;
}

void SimpleTableViewDelegate::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    const int index = itemIndex(path);
    if (index < 0) {
        return;
    }
    // Tapping the marked row keeps the mark unless isDeselectionEnabled is set, in which case it
    // clears the mark to -1.
    if (index == selectedIndex) {
        if (!isDeselectionEnabled) {
            return;
        }
        selectedIndex = -1;
    } else {
        selectedIndex = index;
    }
    // A full reload redraws both the old and the new checkmark rows.
    table.reloadData();
}

int SimpleTableViewDelegate2::rowsIn(int section) const {
    const int count = static_cast<int>(items.size());
    if (section == 0) {
        // With 4 items, section 0 has 1 row and section 1 has 3. With 1 item, section 1 is empty.
        // With none, both sections are empty.
        return count > 0 ? 1 : 0;
    }
    return section == 1 && count > 1 ? count - 1 : 0;
}

int SimpleTableViewDelegate2::itemIndex(kit::IndexPath path) const {
    if (path.row < 0 || path.row >= rowsIn(path.section)) {
        return -1;
    }
    // Section 1, row 0 maps to item 1. Any other section has 0 rows, so the range check above
    // already returned -1.
    return path.section == 0 ? 0 : path.row + 1;
}

std::string SimpleTableViewDelegate2::headerOf(int section) const {
    // A section without a title in `sectionTitles` gets an empty header.
    if (section < 0 || static_cast<std::size_t>(section) >= sectionTitles.size()) {
        return {};
    }
    return sectionTitles[static_cast<std::size_t>(section)];
}

} // namespace quilm
