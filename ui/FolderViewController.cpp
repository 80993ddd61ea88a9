/*
 * Shows the folder list of one account, built on ListViewController. Each appearance rebuilds the
 * rows from the store's sorted folder tree, prunes the selection to folders still present and
 * refreshes the status label. Outside selection mode a tap opens that folder's message list; in
 * selection mode taps toggle ids in `selection`, and toolbar items are enabled by how many are
 * selected. Confirmations and name input go through alerts whose tag routes the answer in
 * `alertViewClickedButtonAtIndex`. Store writes go through FolderUtil, and most actions end with
 * `finishSelection`, which leaves selection mode and rebuilds. Connection notifications for this
 * account update the label and rebuild after folder or message changes.
 */
#include "ui/FolderViewController.h"
#include "ui/RuleListViewController.h"
#include "ui/SettingTopViewController.h"

#include "core/ConnectionThread.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/FolderUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/FolderTree.h"
#include "ui/ConnectionStatusText.h"
#include "ui/MessageListViewController.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quilm {

namespace {

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Width of one indentation level in a cell; a row is indented by its depth times this.
constexpr double kIndentPerDepth = 24;

// The platform's localised comparison of two names: equal under the user's collation.
bool sameName(const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    // A new collator for the default locale is made on each call. If it cannot be created, the
    // names are compared byte for byte.
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(), status));
    if (U_FAILURE(status) || !collator) {
        return a == b;
    }
    // Equal only when the collator reports equality and no error was reported. Names that differ
    // only in ways the collation ignores therefore count as the same.
    return collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b),
                             status) == UCOL_EQUAL &&
           U_SUCCESS(status);
}

} // namespace

// The base class is given the FolderList kind of pushed view.
FolderViewController::FolderViewController() : ListViewController(PushedView::FolderList) {
    folderImages = {"mid_icon01.png", "mid_icon04.png", "mid_icon05.png", "mid_icon06.png",
                    "mid_icon03.png", "mid_icon02.png", "mid_icon01.png"};
}

void FolderViewController::viewDidLoad() {
    // The account is fixed when the view loads; later changes to the cache's selected account do
    // not move this screen.
    accountId = cache().selectedAccount();
    ListViewController::viewDidLoad();
    myTableView->rowHeight = 44;
}

void FolderViewController::viewWillAppear(bool animated) {
    ListViewController::viewWillAppear(animated);
    rebuildFolderTree();
    setStatusBarLabel();
    // The restored offset is applied once, after the rows are rebuilt so there is content to
    // scroll. Clearing it keeps later appearances from jumping back.
    if (restoredOffset_ > 0) {
        myTableView->setContentOffset(restoredOffset_);
        restoredOffset_ = 0;
    }
}

void FolderViewController::didRestoreView(const PushedView& view) {
    // Only the vertical position is kept; it is applied on the next `viewWillAppear`.
    restoredOffset_ = view.viewPosition.y;
}

void FolderViewController::scrollViewDidEndScrolling(kit::TableView& table) {
    // The position is saved each time scrolling ends, so a restored screen reopens where it was
    // left.
    saveScrollPosition(table.contentOffset());
}

std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, ListViewController::Requirement>>
FolderViewController::selectionToolbar() {
    using F = FolderViewController;
    // Each item carries a requirement on the selection count that the base class uses to enable
    // it. Add accepts zero or one, because one selected folder becomes the parent.
    return {
        {itemWithTitle<F>(L("FolderViewController_Toolbar_Add"), &F::pushAddFolderButton),
         AtMostOne},
        {itemWithTitle<F>(L("FolderViewController_Toolbar_Rename"), &F::pushRenameFolderButton),
         ExactlyOne},
        {itemWithImage<F>("em_icon16.png", &F::pushMoveFoldersButton), AtLeastOne},
        {itemWithImage<F>("em_icon13.png", &F::pushReadSelectedFoldersButton), AtLeastOne},
        {itemWithImage<F>("em_icon15.png", &F::pushDeleteAllMessagesInSelectedFoldersButton),
         AtLeastOne},
        {itemWithImage<F>("em_icon10.png", &F::pushFilterSettingButton), ExactlyOne},
        {itemWithTitle<F>(L("FolderViewController_Toolbar_Delete"), &F::pushDeleteFoldersButton),
         AtLeastOne},
    };
}

std::vector<std::shared_ptr<kit::BarButtonItem>> FolderViewController::normalToolbar() {
    // Base items, then a flexible space, so the settings button sits at the right end.
    auto items = ListViewController::normalToolbar();
    items.push_back(kit::BarButtonItem::flexibleSpace());
    items.push_back(itemWithImage<FolderViewController>(
        "tb_icon04.png", &FolderViewController::pushSettingMenuButton));
    return items;
}

void FolderViewController::openRules(ListViewController& screen, std::int32_t accountId,
                                     std::int32_t folderId) {
    // Folders RuleUtil reports as NotFiledInto get an error naming the folder and no rule screen.
    // The alert has no delegate, so its answer is not routed anywhere.
    if (RuleUtil::checkTarget(accountId, folderId) == RuleUtil::Change::NotFiledInto) {
        std::string name;
        {
            // The name is read under the store lock; an unknown folder leaves it empty in the
            // message.
            CachedInformation::Lock lock(CachedInformation::storeMutex());
            if (auto folder =
                    CachedInformation::cachedInformation().getFolder(accountId, folderId)) {
                name = folder->folderNameOnLocal;
            }
        }
        kit::AlertView::make(L("Error"),
                             LF("FolderViewController_Error_Filter_Special_Folder", {name}), {},
                             L("Button_OK"))
            ->show();
        return;
    }
    auto rules = std::make_shared<RuleListViewController>();
    rules->setFolder(accountId, folderId);
    // The rule list is pushed on the given screen's stack; without a navigation controller nothing
    // happens.
    if (auto nav = screen.navigationController()) {
        nav->pushViewController(rules, true);
    }
}

void FolderViewController::pushFilterSettingButton() {
    // Rules are shown only for exactly one selected folder.
    if (selection.size() != 1) {
        return;
    }
    const std::int32_t folderId = *selection.begin();
    // Selection mode ends before the rule screen is pushed.
    setSelecting(false);
    openRules(*this, CachedInformation::cachedInformation().selectedAccount(), folderId);
}

void FolderViewController::pushSettingMenuButton() {
    if (auto nav = navigationController()) {
        nav->pushViewController(std::make_shared<SettingTopViewController>(), true);
    }
}

void FolderViewController::rebuildFolderTree() {
    // The lock is held through the whole rebuild. The title is empty if the account is no longer
    // found.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    folders.clear();
    auto account = cache().getAccount(accountId);
    title = account ? account->displayedAccountName() : std::string();
    for (auto& node : FolderTree::createSortedFolderArray(accountId)) {
        if (node && node->folder) {
            folders.push_back(*node);
        }
    }
    // Selection is pruned after the rows are rebuilt, so ids of folders removed in the meantime
    // drop out before the toolbar state is recomputed.
    std::erase_if(selection, [&](std::int32_t id) { return folderWithId(id) == nullptr; });
    setToolBarEnabledState();
    myTableView->reloadData();
}

void FolderViewController::setStatusBarLabel() {
    auto delegate = QuilmMailAppDelegate::shared();
    // While the thread works on this account its events write the label; an idle IMAP
    // session counts as not working.
    if (delegate && delegate->getAccountIdForCurrentConnection() == accountId &&
        !delegate->isCurrentConnectionIdling()) {
        return;
    }
    // The screen is idle for this account, so it shows the last-update and waiting-to-send lines.
    auto lines = ConnectionStatusText::idleLines(accountId);
    statusLabel.setText(lines.first, lines.second);
}

const FolderInformationEx* FolderViewController::folderWithId(std::int32_t folderId) const {
    // Linear search. The returned pointer points into `folders` and is invalidated by the next
    // rebuild, which clears that vector.
    for (const auto& node : folders) {
        if (node.folder->folderId == folderId) {
            return &node;
        }
    }
    return nullptr;
}

bool FolderViewController::isSelected(std::int32_t folderId) const {
    return std::find(selection.begin(), selection.end(), folderId) != selection.end();
}

std::string FolderViewController::imageFor(std::int32_t folderId) const {
    // Same mapping as in the chooser, e.g. id -4 gives folderImages[4], "mid_icon03.png", and any
    // other id gives index 6.
    if (folderId <= 0 && folderId >= -5) {
        return folderImages[static_cast<std::size_t>(-folderId)];
    }
    return folderImages[6];
}

int FolderViewController::numberOfRowsInSection(kit::TableView&, int) {
    return static_cast<int>(folders.size());
}

std::shared_ptr<kit::TableViewCell>
FolderViewController::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    auto cell = table.dequeueReusableCellWithIdentifier("Folder");
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>("Folder");
    }
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= folders.size()) {
        return cell;
    }
    const auto& node = folders[static_cast<std::size_t>(path.row)];
    cell->text = node.folder->folderNameOnLocal;
    // The right side shows the folder's unread count.
    cell->rightText = std::to_string(node.folder->unreadCount);
    cell->image = imageFor(node.folder->folderId);
    cell->indentationLevel = std::max(0, node.depth);
    cell->indentationWidth = kIndentPerDepth;
    if (isSelecting()) {
        auto delegate = QuilmMailAppDelegate::shared();
        const bool chosen = isSelected(node.folder->folderId);
        // The checkbox images come from the delegate, with fixed file names used when there is no
        // delegate.
        cell->accessoryImage = chosen ? (delegate ? delegate->iconChecked : "small_icon18.png")
                                      : (delegate ? delegate->iconUnchecked : "small_icon17.png");
        cell->selected = chosen;
    } else {
        cell->accessoryType = kit::TableViewCell::Accessory::DisclosureIndicator;
    }
    return cell;
}

void FolderViewController::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    // The table highlight is cleared at once; the choice is kept in `selection`, not in the table.
    table.deselectRowAtIndexPath(path);
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= folders.size()) {
        return;
    }
    const std::int32_t folderId = folders[static_cast<std::size_t>(path.row)].folder->folderId;
    if (isSelecting()) {
        // Toggles the id: it is added if absent and removed if present. The toolbar is then
        // re-enabled for the new count.
        auto found = std::find(selection.begin(), selection.end(), folderId);
        if (found == selection.end()) {
            selection.push_back(folderId);
        } else {
            selection.erase(found);
        }
        setToolBarEnabledState();
        return;
    }
    // The folder is recorded in the cache as selected before the message list is pushed.
    cache().setSelectedFolder(folderId);
    int protocolType = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        // The protocol is read under the store lock; an account not found leaves the type at 0.
        if (auto account = cache().getAccount(accountId)) {
            protocolType = account->protocolType;
        }
    }
    // A folder connection is started only for IMAP accounts; the message list is pushed either
    // way.
    if (protocolType == AccountInformation::kImap4) {
        if (auto delegate = QuilmMailAppDelegate::shared()) {
            delegate->startConnectionFolderId(accountId, folderId);
        }
    }
    if (auto nav = navigationController()) {
        nav->pushViewController(std::make_shared<MessageListViewController>(), true);
    }
}

void FolderViewController::pushUpdateButton() {
    if (auto delegate = QuilmMailAppDelegate::shared()) {
        // The update button asks for a receive-and-send run for this account.
        delegate->startConnection(accountId, ConnectionThread::kReceiveAndSend);
    }
}

void FolderViewController::pushReadAllButton() {
    std::int64_t unread = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (const Account* entry = cache().accountForAccountId(accountId)) {
            unread = entry->unreadCount;
        }
    }
    // The question is asked only when the account's unread count is above 0; otherwise an error is
    // shown and no alert.
    if (unread > 0) {
        askYesNo(kTagReadAll, L("FolderViewController_Confirm_Title"),
                 L("FolderViewController_Read_All_Confirm_Message"));
    } else {
        showError(L("FolderViewController_Error_Read_All"));
    }
}

void FolderViewController::readAllFolder() {
    if (!FolderUtil::readAllMessages(accountId)) {
        showError(L("Error_Store_Write"));
    }
    // Rows are rebuilt even after a failed write, so the counts show what the store holds.
    rebuildFolderTree();
}

void FolderViewController::pushReadSelectedFoldersButton() {
    // The write happens before `finishSelection` clears the selection and rebuilds; the error
    // comes after the rebuild.
    const bool done = FolderUtil::readAllMessages(accountId, selection);
    finishSelection();
    if (!done) {
        showError(L("Error_Store_Write"));
    }
}

void FolderViewController::pushAddFolderButton() {
    // The parent is decided when OK is pressed, not now.
    auto alert = showAlert(kTagCreate, {}, L("FolderViewController_Create_Folder_Message"),
                           L("Button_Cancel"), {L("Button_OK")});
    alert->setAlertViewStyle(kit::AlertView::Style::PlainTextInput);
}

void FolderViewController::pushRenameFolderButton() {
    // Renaming needs exactly one selected folder with a positive id; any other selection does
    // nothing.
    if (selection.size() != 1 || selection.front() <= 0) {
        return;
    }
    const auto* node = folderWithId(selection.front());
    if (!node) {
        return;
    }
    auto alert = showAlert(kTagRename, {}, L("FolderViewController_Rename_Folder_Message"),
                           L("Button_Cancel"), {L("Button_OK")});
    alert->setAlertViewStyle(kit::AlertView::Style::PlainTextInput);
    // The text field is prefilled with the current name.
    alert->textField()->text = node->folder->folderNameOnLocal;
}

bool FolderViewController::isFolderExist(const std::string& name, std::int32_t parentId,
                                         std::int32_t selfId) const {
    for (const auto& node : folders) {
        if (node.folder->parentFolderId == parentId && node.folder->folderId != selfId &&
            sameName(node.folder->folderNameOnLocal, name)) {
            return true;
        }
    }
    return false;
}

void FolderViewController::pushDeleteFoldersButton() {
    if (selection.empty()) {
        return;
    }
    // Only asks; deletion happens in the alert handler on OK.
    showAlert(kTagDelete, L("FolderViewController_Confirm_Title"),
              L("FolderViewController_Delete_Folder_Confirm_Message"), L("Button_Cancel"),
              {L("Button_OK")});
}

void FolderViewController::deleteSelectedFolders() {
    std::vector<std::string> special;
    bool complete = true;
    for (auto folderId : selection) {
        const auto* node = folderWithId(folderId);
        if (!node) {
            continue;
        }
        // Folders with ids below 1 are not deleted but collected by name. Example: selection {0,
        // 5, 6} with folder 0 named A deletes 5 and 6 and reports A.
        if (folderId < 1) {
            special.push_back(node->folder->folderNameOnLocal);
            continue;
        }
        // The delete is called before the `&&`, so one failure does not skip the remaining
        // folders.
        complete = FolderUtil::deleteFolder(accountId, folderId, false) && complete;
    }
    finishSelection();
    // The special-folder error takes precedence; a failed write in the same run is then not
    // reported.
    if (!special.empty()) {
        std::string names;
        for (const auto& name : special) {
            // Names are joined by commas without spaces, e.g. "A,B".
            names += (names.empty() ? "" : ",") + name;
        }
        showError(LF("FolderViewController_Error_Delete_Special_Folder", {names}));
    } else if (!complete) {
        showError(L("Error_Store_Write"));
    }
}

void FolderViewController::pushDeleteAllMessagesInSelectedFoldersButton() {
    if (selection.empty()) {
        return;
    }
    // A true result means a question was shown and the work waits for the kTagEmpty answer; false
    // deletes right away.
    if (askBeforeDeleting(kTagEmpty, L("FolderViewController_Confirm_Title"),
                          L("FolderViewController_Delete_Message_Confirm_Message"))) {
        return;
    }
    deleteAllMessagesInSelectedFolders();
}

void FolderViewController::deleteAllMessagesInSelectedFolders() {
    // If the Trash folder is among the selection, all selected folders' messages are deleted
    // outright; otherwise they are moved to the trash.
    const bool hasTrash = isSelected(FolderInformation::Trash);
    const bool done = hasTrash ? FolderUtil::deleteAllMessages(accountId, selection)
                               : FolderUtil::moveAllMessagesToTrashbox(accountId, selection);
    finishSelection();
    if (!done) {
        showError(L("Error_Store_Write"));
    }
}

bool FolderViewController::checkCanMoveFolders() {
    if (selection.empty()) {
        return false;
    }
    // Any selected id below 1 stops the move with an error before the depth check.
    if (std::any_of(selection.begin(), selection.end(), [](std::int32_t id) { return id < 1; })) {
        showError(L("FolderViewController_Error_Move_Special_Folder"));
        return false;
    }
    std::optional<std::size_t> first;
    std::size_t last = 0;
    // Finds the first and last rows whose folders are selected.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (isSelected(folders[i].folder->folderId)) {
            if (!first) {
                first = i;
            }
            last = i;
        }
    }
    // None of the selected ids are on screen, so there is nothing to move.
    if (!first) {
        return false;
    }
    const int depth = folders[*first].depth;
    // Between the first and last selected rows, no row may be shallower than the first one and no
    // selected row may be deeper. Example: A(1), B(2), C(1) with A and C selected passes.
    // Selecting B as well fails, and so does a depth-0 row between A and C.
    for (std::size_t i = *first + 1; i <= last; ++i) {
        const auto& node = folders[i];
        if (node.depth < depth || (node.depth > depth && isSelected(node.folder->folderId))) {
            showError(L("FolderViewController_Error_Move_Different_Depth"));
            return false;
        }
    }
    return true;
}

void FolderViewController::pushMoveFoldersButton() {
    if (!checkCanMoveFolders()) {
        return;
    }
    auto chooser = std::make_shared<FolderSelectViewController>();
    // The chooser reports back through `folderSelectViewSelected` and holds this screen only
    // weakly.
    chooser->delegate = weakSelf<FolderSelectViewDelegate>();
    // The selection is passed so the chooser greys those folders and their subtrees.
    chooser->prepareForMoveFolder(selection);
    FolderSelectViewController::present(chooser, *this);
}

void FolderViewController::folderSelectViewSelected(FolderSelectViewController&,
                                                    std::int32_t target) {
    foldersFailedToMove.clear();
    FolderList moving;
    // Each selected folder whose name already exists among the target's children, excluding
    // itself, is set aside. The rest are moved together in one call.
    for (auto folderId : selection) {
        const auto* node = folderWithId(folderId);
        if (!node) {
            continue;
        }
        if (isFolderExist(node->folder->folderNameOnLocal, target, node->folder->folderId)) {
            foldersFailedToMove.push_back(*node);
        } else {
            moving.push_back(node->folder);
        }
    }
    // An empty move list counts as success, so only the name clashes are reported.
    const bool moved = moving.empty() || FolderUtil::moveFolder(accountId, moving, target);
    finishSelection();
    // After a failed write the clash list is not shown.
    if (!moved) {
        showError(L("Error_Store_Write"));
        return;
    }
    showNextFailedMove();
}

void FolderViewController::showNextFailedMove() {
    // Shows one clash per call. Its alert is tagged kTagMoveFailed, and closing it calls this
    // again, so the errors appear one after another until the list is empty.
    if (foldersFailedToMove.empty()) {
        return;
    }
    const std::string name = foldersFailedToMove.front().folder->folderNameOnLocal;
    foldersFailedToMove.erase(foldersFailedToMove.begin());
    showError(LF("FolderViewController_Error_Move_Folder_Already_Exist", {name}), kTagMoveFailed);
}

void FolderViewController::finishSelection() {
    // Leaves selection mode and rebuilds, which also prunes the selection and refreshes the
    // toolbar.
    setSelecting(false);
    rebuildFolderTree();
}

void FolderViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) {
    // Index 1 is OK on both the confirmation and the text-input alerts.
    const bool ok = buttonIndex == 1;
    switch (alert.tag) {
    case kTagReadAll:
        if (ok) {
            readAllFolder();
        }
        break;
    case kTagDelete:
        if (ok) {
            deleteSelectedFolders();
        }
        break;
    case kTagEmpty:
        if (ok) {
            deleteAllMessagesInSelectedFolders();
        }
        break;
    case kTagMoveFailed:
        // Any button moves on to the next clash.
        showNextFailedMove();
        break;
    case kTagCreate:
    case kTagRename: {
        // A missing text field counts as an empty name, which is treated like Cancel.
        const std::string name = alert.textField() ? alert.textField()->text : std::string();
        if (!ok || name.empty()) {
            break;
        }
        if (alert.tag == kTagCreate) {
            // The new folder goes under the single selected folder, or at the top level (0) when
            // none or several are selected.
            const std::int32_t parent = selection.size() == 1 ? selection.front() : 0;
            if (isFolderExist(name, parent, FolderInformation::NoFolder)) {
                showError(LF("FolderViewController_Error_Rename_Folder_Already_Exist", {name}));
                break;
            }
            if (!FolderUtil::addFolder(accountId, name, parent)) {
                showError(L("Error_Store_Write"));
            }
        } else {
            // The selection is checked again here, before the rename is applied.
            if (selection.size() != 1) {
                break;
            }
            const auto* node = folderWithId(selection.front());
            if (!node) {
                break;
            }
            if (isFolderExist(name, node->folder->parentFolderId, node->folder->folderId)) {
                showError(LF("FolderViewController_Error_Rename_Folder_Already_Exist", {name}));
                break;
            }
            if (!FolderUtil::renameFolder(accountId, node->folder->folderId, name)) {
                showError(L("Error_Store_Write"));
            }
        }
        // Runs after create or rename even when the write failed, so the rows show the store.
        finishSelection();
        break;
    }
    default:
        break;
    }
}

void FolderViewController::connectionNotified(const NotificationCenter::Notification& event) {
    // Events for other accounts are ignored; a missing account key reads as -1 and is ignored too.
    const auto eventAccount = event.integerForKey(ConnectionThread::kAccountIdKey).value_or(-1);
    if (eventAccount != accountId) {
        return;
    }
    const auto type = event.integerForKey(ConnectionThread::kTypeKey).value_or(-1);
    // The end of a receive or send stamps the last-update time first, so the resting lines set
    // just below show the new time.
    if (type == ConnectionThread::kEndReceiving || type == ConnectionThread::kEndSending) {
        if (auto delegate = QuilmMailAppDelegate::shared()) {
            delegate->updateLastUpdatedTime(accountId);
        }
    }
    // End and error events switch to the resting lines through `setStatusBarLabel`, which leaves
    // the label alone while this account is still being worked on. Other events use the
    // per-account wording, and unknown ones change nothing.
    if (type == ConnectionThread::kEndConnection || type == ConnectionThread::kEndReceiving ||
        type == ConnectionThread::kEndSending || type == ConnectionThread::kErrorOccured) {
        setStatusBarLabel();
    } else if (auto lines = ConnectionStatusText::forAccount(event)) {
        statusLabel.setText(lines->first, lines->second);
    }
    // Events that change folders, messages or unread counts rebuild the rows, which also prunes
    // the selection.
    switch (type) {
    case ConnectionThread::kFolderAdded:
    case ConnectionThread::kFolderDeleted:
    case ConnectionThread::kFolderMoved:
    case ConnectionThread::kFolderRenamed:
    case ConnectionThread::kMessageAdded:
    case ConnectionThread::kMessageDeleted:
    case ConnectionThread::kMessagesDeleted:
    case ConnectionThread::kMessageFlagChanged:
    case ConnectionThread::kEndReceiving:
        rebuildFolderTree();
        break;
    default:
        break;
    }
}

} // namespace quilm
