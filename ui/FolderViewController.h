#pragma once

#include "store/FolderInformationEx.h"
#include "ui/FolderSelectViewController.h"
#include "ui/ListViewController.h"

#include <vector>

namespace quilm {

// The folder tree of the selected account with unread counts. Opening a folder shows its
// messages (and synchronises it first on an IMAP account); in selection mode folders are
// created, renamed, moved, deleted, emptied and marked read.
class FolderViewController : public ListViewController, public FolderSelectViewDelegate {
public:
    enum Tag {
        kTagCreate = 100,
        kTagRename = 101,
        kTagMoveFailed = 102,
        kTagEmpty = 103,
        kTagDelete = 104,
        kTagReadAll = 105,
    };

    FolderViewController();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath) override;
    void didSelectRowAtIndexPath(kit::TableView&, kit::IndexPath) override;
    void scrollViewDidEndScrolling(kit::TableView&) override;
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;

    void pushUpdateButton() override;
    void pushSettingMenuButton();
    void pushFilterSettingButton();
    // Opens the rule list of a folder over `screen`; outbox, sent and drafts are refused with
    // an alert naming the folder.
    static void openRules(ListViewController& screen, std::int32_t accountId,
                          std::int32_t folderId);
    void pushReadAllButton() override;
    void pushAddFolderButton();
    void pushRenameFolderButton();
    void pushDeleteFoldersButton();
    void pushDeleteAllMessagesInSelectedFoldersButton();
    void pushReadSelectedFoldersButton();
    void pushMoveFoldersButton();
    // Every selected folder is a user folder, and they stand at one level: walking the rows
    // from the first selected to the last, none is shallower than the first and no deeper one
    // is selected. Shows why when not.
    bool checkCanMoveFolders();
    void folderSelectViewSelected(FolderSelectViewController& chooser,
                                  std::int32_t folderId) override;

    void readAllFolder();
    void deleteSelectedFolders();
    void deleteAllMessagesInSelectedFolders();
    void rebuildFolderTree();
    void setStatusBarLabel();

    // Whether `name` is taken among the folders that would be the siblings: the children of
    // `parentId`, skipping `selfId` (a rename keeps its own name).
    bool isFolderExist(const std::string& name, std::int32_t parentId, std::int32_t selfId) const;

    std::vector<FolderInformationEx> folders;
    std::vector<std::int32_t> selection;
    std::vector<std::string> folderImages;
    // Folders a move skipped because the target has one of that name; reported in turn.
    std::vector<FolderInformationEx> foldersFailedToMove;
    std::int32_t accountId = -1;

protected:
    std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, Requirement>>
    selectionToolbar() override;
    std::vector<std::shared_ptr<kit::BarButtonItem>> normalToolbar() override;
    std::size_t selectionCount() const override { return selection.size(); }
    void clearSelection() override { selection.clear(); }
    void connectionNotified(const NotificationCenter::Notification& event) override;
    void refileFinished() override { rebuildFolderTree(); }
    void didRestoreView(const PushedView& view) override;

private:
    void showNextFailedMove();
    const FolderInformationEx* folderWithId(std::int32_t folderId) const;
    std::string imageFor(std::int32_t folderId) const;
    bool isSelected(std::int32_t folderId) const;
    void finishSelection();
    double restoredOffset_ = 0;
};

} // namespace quilm
