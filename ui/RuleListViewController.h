#pragma once

#include "platform/kit/AlertView.h"
#include "platform/kit/TableView.h"
#include "ui/RestorableViewController.h"

#include <cstdint>
#include <vector>

namespace quilm {

// The conditions of the rule that files mail into one folder. The first row adds a condition;
// a condition row opens it in the editor; in edit mode rows are marked and deleted together.
class RuleListViewController : public RestorableViewController,
                               public kit::TableViewDataSource,
                               public kit::TableViewDelegate {
public:
    RuleListViewController();

    // The rule of `folderId` of `accountId`.
    void setFolder(std::int32_t accountId, std::int32_t folderId);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath path) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;

    void setEditing(bool editing);
    void pushDeleteButton();

    // The label of a condition field ("RuleListView_Type_…").
    static std::string fieldLabel(std::int32_t field);

    std::shared_ptr<kit::TableView> myTableView;
    // One mark per condition, for deletion.
    std::vector<bool> selection;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    void reload();

    std::int32_t accountId_ = 0;
    std::int32_t folderId_ = 0;
    bool editing_ = false;
    std::vector<std::pair<std::int32_t, std::string>> conditions_;
    std::shared_ptr<kit::BarButtonItem> editButton_;
    std::shared_ptr<kit::BarButtonItem> deleteButton_;
};

} // namespace quilm
