/*
 * Builds a modal list of contacts that have at least one e-mail address. viewDidLoad filters the
 * address book into `people` once, and the data-source methods map each section to a person and
 * each row to one of that person's addresses, answering zero or an empty title for indices outside
 * `people`. The table's data source and delegate are this object, taken through shared_from_this,
 * so the picker must already be owned by a shared_ptr when its view loads. A selection copies the
 * address and the callback, closes the screen, and then calls the callback.
 */
#include "ui/AddressBookPickerViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"

namespace quilm {

namespace {

constexpr const char* kCellId = "AddressBookPicker";

} // namespace

void AddressBookPickerViewController::loadView() {
    auto root = std::make_shared<kit::View>();
    myTableView = std::make_shared<kit::TableView>(kit::TableView::Style::Grouped);
    root->addSubview(myTableView);
    setView(root);
}

void AddressBookPickerViewController::viewDidLoad() {
    title = L("NewMessageView_AddressBook");
    // People without an e-mail offer nothing to choose.
    for (auto& person : AddressBook::copyArrayOfAllPeople()) {
        if (!person.emails.empty()) {
            people.push_back(std::move(person));
        }
    }
    myTableView->dataSource =
        std::dynamic_pointer_cast<kit::TableViewDataSource>(shared_from_this());
    myTableView->delegate = std::dynamic_pointer_cast<kit::TableViewDelegate>(shared_from_this());
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The closure holds only a weak pointer, so the button it is stored in does not keep the
    // screen alive; after the screen is gone the tap does nothing.
    navigationItem().rightBarButtonItem = kit::BarButtonItem::withTitle(L("Button_Cancel"), [weak] {
        if (auto self = weak.lock()) {
            self->dismissModalViewControllerAnimated(true);
        }
    });
}

void AddressBookPickerViewController::present(
    const std::shared_ptr<AddressBookPickerViewController>& picker,
    kit::ViewController& presenter) {
    presenter.presentModalViewController(kit::NavigationController::withRootViewController(picker),
                                         true);
}

// With no person holding an e-mail, the table has no sections at all.
int AddressBookPickerViewController::numberOfSectionsInTableView(kit::TableView&) {
    return static_cast<int>(people.size());
}

int AddressBookPickerViewController::numberOfRowsInSection(kit::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= people.size()) {
        return 0;
    }
    return static_cast<int>(people[static_cast<std::size_t>(section)].emails.size());
}

std::string AddressBookPickerViewController::titleForHeaderInSection(kit::TableView&, int section) {
    if (section < 0 || static_cast<std::size_t>(section) >= people.size()) {
        return {};
    }
    return people[static_cast<std::size_t>(section)].compositeName();
}

std::shared_ptr<kit::TableViewCell>
AddressBookPickerViewController::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    // A new cell is made only when the table has no reusable one under this identifier.
    auto cell = table.dequeueReusableCellWithIdentifier(kCellId);
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>(kCellId);
    }
    if (path.section >= 0 && static_cast<std::size_t>(path.section) < people.size()) {
        const auto& emails = people[static_cast<std::size_t>(path.section)].emails;
        if (path.row >= 0 && static_cast<std::size_t>(path.row) < emails.size()) {
            const auto& email = emails[static_cast<std::size_t>(path.row)];
            cell->text = email.value;
            cell->detailText = AddressBook::copyLocalizedLabel(email.label);
        }
    }
    return cell;
}

void AddressBookPickerViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                              kit::IndexPath path) {
    // Deselecting comes before the bounds checks, so even an out-of-range tap leaves no row
    // highlighted.
    table.deselectRowAtIndexPath(path);
    if (path.section < 0 || static_cast<std::size_t>(path.section) >= people.size()) {
        return;
    }
    const auto& emails = people[static_cast<std::size_t>(path.section)].emails;
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= emails.size()) {
        return;
    }
    // The address is copied out of `people` before the dismissal.
    const std::string chosen = emails[static_cast<std::size_t>(path.row)].value;
    // Keeps this screen (and the closure) alive through the dismissal.
    auto self = shared_from_this();
    // The callback is copied as well, so it can still be called once the screen has closed, even
    // if the closing releases the picker.
    auto pick = onPick;
    dismissModalViewControllerAnimated(true);
    if (pick) {
        pick(chosen);
    }
}

} // namespace quilm
