#pragma once

#include "platform/kit/TableView.h"
#include "platform/kit/TextField.h"
#include "ui/RestorableViewController.h"

#include <string>
#include <vector>

namespace quilm {

// A grouped table of labelled entry rows, the shape of the wizard's and the settings screens.
// Rows are made once and kept, so their fields hold what the user typed while the table
// scrolls. A screen with a viewId is recorded in the saved stack.
class FormTableViewController : public RestorableViewController,
                                public kit::TableViewDataSource,
                                public kit::TableViewDelegate {
public:
    explicit FormTableViewController(std::int32_t viewId = kNotSaved)
        : RestorableViewController(viewId) {}

    struct Section {
        std::string header;
        std::vector<std::shared_ptr<kit::TableViewCell>> rows;
    };

    void loadView() override;
    void viewDidLoad() override;

    int numberOfSectionsInTableView(kit::TableView&) override;
    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath path) override;
    std::string titleForHeaderInSection(kit::TableView&, int section) override;

    std::shared_ptr<kit::TableView> myTableView;

protected:
    // A row showing `label` with `field` in it.
    static std::shared_ptr<kit::TableViewCell> fieldRow(const std::string& label,
                                                        const std::shared_ptr<kit::View>& field);
    static std::shared_ptr<kit::TextField> makeField(const std::string& placeholder,
                                                     kit::TextField::Keyboard keyboard,
                                                     bool secure = false);

    std::vector<Section> sections;
};

} // namespace quilm
