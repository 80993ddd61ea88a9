/*
 * Serves a grouped table straight from the `sections` vector that subclasses fill: counts, cells
 * and headers are read by index, and an out-of-range index gives zero rows, a null cell or an
 * empty header. Rows are built with fieldRow and makeField. loadView creates myTableView, so it
 * must run before viewDidLoad, which dereferences it.
 */
#include "ui/FormTableViewController.h"

namespace quilm {

void FormTableViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    myTableView = std::make_shared<kit::TableView>(kit::TableView::Style::Grouped);
    myTableView->setVisibleRange(0, 40);
    view->addSubview(myTableView);
    setView(view);
}

void FormTableViewController::viewDidLoad() {
    // The controller registers itself as both data source and delegate, and shared_from_this only
    // works once the controller is already owned by a shared_ptr.
    myTableView->dataSource =
        std::dynamic_pointer_cast<kit::TableViewDataSource>(shared_from_this());
    myTableView->delegate = std::dynamic_pointer_cast<kit::TableViewDelegate>(shared_from_this());
}

int FormTableViewController::numberOfSectionsInTableView(kit::TableView&) {
    return static_cast<int>(sections.size());
}

int FormTableViewController::numberOfRowsInSection(kit::TableView&, int section) {
    // A negative or too-large section reports no rows rather than indexing past the vector.
    if (section < 0 || static_cast<std::size_t>(section) >= sections.size()) {
        return 0;
    }
    return static_cast<int>(sections[static_cast<std::size_t>(section)].rows.size());
}

std::shared_ptr<kit::TableViewCell>
FormTableViewController::cellForRowAtIndexPath(kit::TableView&, kit::IndexPath path) {
    if (path.section < 0 || static_cast<std::size_t>(path.section) >= sections.size()) {
        return nullptr;
    }
    const auto& rows = sections[static_cast<std::size_t>(path.section)].rows;
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= rows.size()) {
        return nullptr;
    }
    // The stored cell itself is returned, never a fresh one, so the same row and the text typed
    // into its field come back each time the table asks for it.
    return rows[static_cast<std::size_t>(path.row)];
}

std::string FormTableViewController::titleForHeaderInSection(kit::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= sections.size()) {
        return {};
    }
    return sections[static_cast<std::size_t>(section)].header;
}

std::shared_ptr<kit::TableViewCell>
FormTableViewController::fieldRow(const std::string& label,
                                  const std::shared_ptr<kit::View>& field) {
    // No reuse identifier: the row belongs to its screen.
    auto cell = std::make_shared<kit::TableViewCell>();
    cell->text = label;
    cell->addSubview(field);
    return cell;
}

std::shared_ptr<kit::TextField>
FormTableViewController::makeField(const std::string& placeholder,
                                   kit::TextField::Keyboard keyboard, bool secure) {
    auto field = std::make_shared<kit::TextField>();
    field->placeholder = placeholder;
    field->keyboardType = keyboard;
    field->secureTextEntry = secure;
    return field;
}

} // namespace quilm
