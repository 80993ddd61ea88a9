#pragma once

#include "platform/foundation/RunLoop.h"
#include "store/MessageListInformation.h"
#include "ui/FolderSelectViewController.h"
#include "ui/ListViewController.h"

#include <set>

namespace quilm {

// The messages of the selected folder, newest on top. In selection mode several messages are
// marked read or unread, deleted, moved or filed by sender at once.
class MessageListViewController : public ListViewController, public FolderSelectViewDelegate {
public:
    enum Tag {
        kTagFilterBySender = 100,
        kTagDelete = 101,
        kTagReadAll = 102,
        kTagMarkRead = 103,
        kTagMarkUnread = 104,
        kTagFolderRemoved = 105,
    };

    MessageListViewController();

    // Changes reported for this folder are shown together after this pause.
    static constexpr double kRebuildDelay = 0.25;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath) override;
    void didSelectRowAtIndexPath(kit::TableView&, kit::IndexPath) override;
    void scrollViewDidEndScrolling(kit::TableView&) override;
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;

    void pushUpdateButton() override;
    void pushReadAllButton() override;
    void pushNewMailButton();
    void pushSelectAllButton();
    void pushReadSelectedMailsButton();
    void pushDeleteSelectedMailsButton();
    void pushFilterBySenderButton();
    void pushFilterSettingButton();
    void pushMoveSelectedMailsButton();
    void folderSelectViewSelected(FolderSelectViewController& chooser,
                                  std::int32_t folderId) override;

    void readAll();
    void markSelectedMessages(bool unseen);
    void deleteSelectedMessages();
    // Adds the selected senders to the account's rule for the trash and moves every message of
    // the folder from them there.
    void filterBySender();
    void rebuildMessageList();
    void setStatusBarLabel();
    void updateTitle();

    // Oldest first, as the folder's list is; row r shows entry count − r − 1.
    MessageList messages;
    std::set<std::int32_t> selection;
    bool isCurrentFolderDeleted = false;
    bool isViewWillShow = false;
    std::int32_t accountId = -1;
    std::int32_t folderId = -1;

protected:
    // The lists' toolbar with a new-message button at the end.
    std::vector<std::shared_ptr<kit::BarButtonItem>> normalToolbar() override;
    std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, Requirement>>
    selectionToolbar() override;
    std::size_t selectionCount() const override { return selection.size(); }
    void clearSelection() override { selection.clear(); }
    void connectionNotified(const NotificationCenter::Notification& event) override;
    void refileFinished() override { rebuildMessageList(); }
    void didRestoreView(const PushedView& view) override;

private:
    void scheduleRebuild();
    void openMessage(int row, std::int32_t messageId);
    std::shared_ptr<MessageListInformation> entryAtRow(int row) const;
    bool folderExists();
    void showFolderRemoved();
    double restoredOffset_ = 0;
    std::shared_ptr<RunLoop::Timer> rebuildTimer_;
};

} // namespace quilm
