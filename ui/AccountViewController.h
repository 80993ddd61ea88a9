/*
 * Declares the account list screen: its table callbacks, its toolbar and dialog handlers, and the
 * set of ticked account ids that every selection action reads. The base ListViewController drives
 * the toolbars through the protected overrides, enabling items by selectionCount.
 */
#pragma once

#include "ui/ListViewController.h"

#include <set>

namespace quilm {

// The root screen: the accounts with their unread counts. Opening one receives its mail and
// shows its folders; in selection mode accounts are marked read, emptied or deleted.
class AccountViewController : public ListViewController {
public:
    // Distinct values let the alert and action-sheet handlers tell the dialogs apart.
    enum Tag {
        kTagDeleteMessages = 100,
        kTagDeleteAccount = 101,
        kTagReadAll = 102,
        kTagNoAccount = 103,
    };

    AccountViewController();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath) override;
    void didSelectRowAtIndexPath(kit::TableView&, kit::IndexPath) override;
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;
    void actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet, int buttonIndex) override;

    void pushUpdateButton() override;
    void pushReadAllButton() override;
    void pushReadAllAccountButton();
    void pushDeleteAllMessagesInAccountButton();
    void pushDeleteAccountButton();
    void pushAddAccountButton();
    void pushEditAccountButton();
    void pushSettingMenuButton();
    void pushHelpButton();

    void readAllAccount();
    void deleteAllMessagesFromSelectedAccount();
    void deleteSelectedAccount();
    void checkAccountCount();
    void rebuildTable();

    // Ids of the ticked accounts. rebuildTable keeps this set limited to accounts that are still
    // available.
    std::set<std::int32_t> selection;

protected:
    std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, Requirement>>
    selectionToolbar() override;
    std::vector<std::shared_ptr<kit::BarButtonItem>> normalToolbar() override;
    std::size_t selectionCount() const override { return selection.size(); }
    void clearSelection() override { selection.clear(); }
    void connectionNotified(const NotificationCenter::Notification& event) override;
    // Messages moved elsewhere change unread counts, so the table is rebuilt.
    void refileFinished() override { rebuildTable(); }

private:
    // Every folder id of the account.
    static std::vector<std::int32_t> folderIds(std::int32_t accountId);
};

} // namespace quilm
