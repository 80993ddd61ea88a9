#pragma once

#include "platform/foundation/AddressBook.h"
#include "platform/kit/TableView.h"
#include "platform/kit/ViewController.h"

#include <functional>
#include <string>
#include <vector>

namespace quilm {

// The contacts, one section per person and one row per e-mail address, shown modally in its
// own navigation stack. Only an e-mail can be chosen: the choice goes to `onPick` and the
// screen closes; Cancel closes it without a choice.
class AddressBookPickerViewController : public kit::ViewController,
                                        public kit::TableViewDataSource,
                                        public kit::TableViewDelegate {
public:
    void loadView() override;
    void viewDidLoad() override;

    // Wraps the picker in its own navigation stack and presents it over `presenter`.
    static void present(const std::shared_ptr<AddressBookPickerViewController>& picker,
                        kit::ViewController& presenter);

    int numberOfSectionsInTableView(kit::TableView&) override;
    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView& table,
                                                              kit::IndexPath path) override;
    std::string titleForHeaderInSection(kit::TableView&, int section) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;

    // Called with the chosen address, after the picker has closed.
    std::function<void(const std::string& email)> onPick;

    std::vector<AddressBook::Person> people;
    std::shared_ptr<kit::TableView> myTableView;
};

} // namespace quilm
