/*
 * Shows the messages of the account and folder selected in the shared cache, newest first, and
 * acts on them: opening one, marking read or unread, deleting, moving, and adding their senders to
 * the Trash rule. rebuildMessageList copies the folder's list under the store lock and runs only
 * while the screen is visible or about to be. Connection notifications trigger a rebuild at once
 * for finishing events and through a short timer for events of this folder. Selection mode keeps
 * message ids in a set that each rebuild prunes. Confirmations return through tagged alerts to
 * alertViewClickedButtonAtIndex, which acts only on button 1.
 */
#include "ui/MessageListViewController.h"

#include "ui/FolderViewController.h"

#include "core/ConnectionThread.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/Condition.h"
#include "store/FolderInformation.h"
#include "store/RuleInformation.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/ConnectionStatusText.h"
#include "ui/MessageListTableViewCell.h"
#include "ui/MessageViewController.h"
#include "ui/NewMessageViewController2.h"

#include <algorithm>
#include <chrono>

namespace quilm {

namespace {

// Shorthand for the shared cache; callers that read folders or lists take the store lock
// themselves.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Wall-clock seconds, passed as the now that dateText compares the sent date with.
double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Read on each call, so cells follow the preference; the row height is computed from it only in
// viewDidLoad.
int previewLines() {
    return static_cast<int>(
        UserDefaults::standardUserDefaults()->integerForKey(UserDefaultsInitialize::kPreviewLine));
}

} // namespace

MessageListViewController::MessageListViewController()
    : ListViewController(PushedView::MessageList) {}

void MessageListViewController::viewDidLoad() {
    // The ids are set before the base viewDidLoad registers the connection observers that compare
    // against accountId.
    accountId = cache().selectedAccount();
    folderId = cache().selectedFolder();
    ListViewController::viewDidLoad();
    myTableView->rowHeight = MessageListTableViewCell::calculateRowHeight(previewLines());
    navigationItem().backBarButtonTitle = L("MessageListViewController_Back");
}

void MessageListViewController::didRestoreView(const PushedView& view) {
    // Kept until viewWillAppear, after the list is loaded; 0 means there is nothing to restore.
    restoredOffset_ = view.viewPosition.y;
}

void MessageListViewController::viewWillAppear(bool animated) {
    ListViewController::viewWillAppear(animated);
    // Lets rebuildMessageList run although the view is not visible yet.
    isViewWillShow = true;
    rebuildMessageList();
    if (restoredOffset_ > 0) {
        myTableView->setContentOffset(restoredOffset_);
        restoredOffset_ = 0;
    }
}

void MessageListViewController::viewDidAppear(bool animated) {
    ListViewController::viewDidAppear(animated);
    isViewWillShow = false;
    // A folder found missing while the screen was hidden is reported here, once the screen is in
    // view.
    if (isCurrentFolderDeleted) {
        showFolderRemoved();
    }
}

void MessageListViewController::viewDidDisappear(bool animated) {
    ListViewController::viewDidDisappear(animated);
    isViewWillShow = false;
}

void MessageListViewController::scrollViewDidEndScrolling(kit::TableView& table) {
    saveScrollPosition(table.contentOffset());
}

// Select all and the rule settings work with any selection; the other actions need at least one
// message.
std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, ListViewController::Requirement>>
MessageListViewController::selectionToolbar() {
    using M = MessageListViewController;
    return {
        {itemWithImage<M>("em_icon11.png", &M::pushSelectAllButton), Always},
        {itemWithImage<M>("em_icon13.png", &M::pushReadSelectedMailsButton), AtLeastOne},
        {itemWithImage<M>("em_icon15.png", &M::pushDeleteSelectedMailsButton), AtLeastOne},
        {itemWithImage<M>("em_icon16.png", &M::pushMoveSelectedMailsButton), AtLeastOne},
        {itemWithImage<M>("em_icon17.png", &M::pushFilterBySenderButton), AtLeastOne},
        {itemWithImage<M>("em_icon10.png", &M::pushFilterSettingButton), Always},
    };
}

std::shared_ptr<MessageListInformation> MessageListViewController::entryAtRow(int row) const {
    const int count = static_cast<int>(messages.size());
    if (row < 0 || row >= count) {
        return nullptr;
    }
    // messages holds the oldest first and rows show the newest first. With 5 messages, row 0 reads
    // index 4 and row 4 reads index 0; rows out of range give null.
    return messages[static_cast<std::size_t>(count - row - 1)];
}

int MessageListViewController::numberOfRowsInSection(kit::TableView&, int) {
    return static_cast<int>(messages.size());
}

std::shared_ptr<kit::TableViewCell>
MessageListViewController::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    std::shared_ptr<kit::TableViewCell> reused =
        table.dequeueReusableCellWithIdentifier(MessageListTableViewCell::kReuseIdentifier);
    auto cell = std::dynamic_pointer_cast<MessageListTableViewCell>(reused);
    if (!cell) {
        cell = std::make_shared<MessageListTableViewCell>();
    }
    auto entry = entryAtRow(path.row);
    // A row past the list returns the reused cell without new content.
    if (!entry) {
        return cell;
    }
    cell->setEntry(*entry, previewLines(), secondsSince1970());
    if (isSelecting()) {
        auto delegate = QuilmMailAppDelegate::shared();
        const bool chosen = selection.count(entry->messageId) > 0;
        // Fallback icon names are used when there is no app delegate.
        cell->accessoryImage = chosen ? (delegate ? delegate->iconChecked : "small_icon18.png")
                                      : (delegate ? delegate->iconUnchecked : "small_icon17.png");
        cell->selected = chosen;
    }
    return cell;
}

void MessageListViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                        kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    auto entry = entryAtRow(path.row);
    if (!entry) {
        return;
    }
    if (!isSelecting()) {
        openMessage(path.row, entry->messageId);
        return;
    }
    // erase returns 0 when the id was not chosen, so one call both tests and removes; the toolbar
    // then follows the new count.
    if (!selection.erase(entry->messageId)) {
        selection.insert(entry->messageId);
    }
    setToolBarEnabledState();
}

std::vector<std::shared_ptr<kit::BarButtonItem>> MessageListViewController::normalToolbar() {
    // Appends the new-mail button after the base items, behind another flexible space.
    auto items = ListViewController::normalToolbar();
    items.push_back(kit::BarButtonItem::flexibleSpace());
    items.push_back(itemWithImage<MessageListViewController>(
        "tb_icon03.png", &MessageListViewController::pushNewMailButton));
    return items;
}

void MessageListViewController::pushNewMailButton() {
    auto composer = std::make_shared<NewMessageViewController2>();
    composer->prepareForNewMessage();
    NewMessageViewController2::present(composer, *this);
}

void MessageListViewController::openMessage(int row, std::int32_t messageId) {
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    cache().setSelectedMessage(messageId);
    auto screen = std::make_shared<MessageViewController>();
    // Rows show the newest first; the message screen counts from the oldest, from 1.
    screen->messageIndex = static_cast<std::int32_t>(messages.size()) - row;
    nav->pushViewController(screen, true);
}

bool MessageListViewController::folderExists() {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    return cache().getFolder(accountId, folderId) != nullptr;
}

void MessageListViewController::showFolderRemoved() {
    // Cleared first so the alert is shown once; pressing OK pops this screen in
    // alertViewClickedButtonAtIndex.
    isCurrentFolderDeleted = false;
    showAlert(kTagFolderRemoved, L("Error"), L("Error_FolderNotFound"), L("Button_OK"));
}

void MessageListViewController::rebuildMessageList() {
    // A full rebuild now makes any pending delayed rebuild unneeded.
    if (rebuildTimer_) {
        rebuildTimer_->invalidate();
        rebuildTimer_.reset();
    }
    // Checked before visibility so that a deleted folder is noticed even while hidden, and
    // reported when the view appears.
    if (!folderExists()) {
        if (isViewVisible()) {
            showFolderRemoved();
        } else {
            isCurrentFolderDeleted = true;
        }
        return;
    }
    if (!isViewVisible() && !isViewWillShow) {
        return;
    }
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto list = cache().getAllMessageLists(accountId, folderId);
        // A missing list leaves the screen empty.
        messages = list ? *list : MessageList();
    }
    std::set<std::int32_t> present;
    for (const auto& entry : messages) {
        present.insert(entry->messageId);
    }
    // Drops selected ids whose messages are gone, so the count and the enabled items match what is
    // listed.
    std::erase_if(selection, [&](std::int32_t id) { return !present.count(id); });
    setStatusBarLabel();
    updateTitle();
    setToolBarEnabledState();
    myTableView->reloadData();
}

void MessageListViewController::updateTitle() {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    // If the folder is gone, the title is left as it was.
    if (auto folder = cache().getFolder(accountId, folderId)) {
        title = LF("MailListViewController_Title",
                   {folder->folderNameOnLocal, std::to_string(folder->unreadCount)});
    }
}

void MessageListViewController::setStatusBarLabel() {
    auto delegate = QuilmMailAppDelegate::shared();
    // While this account's connection is busy, connection events own the label; otherwise the idle
    // text is shown.
    if (delegate && delegate->getAccountIdForCurrentConnection() == accountId &&
        !delegate->isCurrentConnectionIdling()) {
        return;
    }
    auto lines = ConnectionStatusText::idleLines(accountId);
    statusLabel.setText(lines.first, lines.second);
}

void MessageListViewController::pushUpdateButton() {
    if (auto delegate = QuilmMailAppDelegate::shared()) {
        delegate->startConnection(accountId, ConnectionThread::kReceiveAndSend);
    }
}

void MessageListViewController::pushReadAllButton() {
    std::int32_t unread = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (auto folder = cache().getFolder(accountId, folderId)) {
            unread = folder->unreadCount;
        }
    }
    // With unread mail the question offers to mark all read, otherwise all unread. readAll
    // re-reads the count under the lock when the question is answered.
    askYesNo(kTagReadAll, L("MessageListViewController_Confirm_Title"),
             L(unread > 0 ? "MessageListViewController_Read_All_Confirm_Message"
                          : "MessageListViewController_Unread_All_Confirm_Message"));
}

void MessageListViewController::readAll() {
    std::int32_t unread = 0;
    std::vector<std::int32_t> ids;
    {
        // Ids and count are copied under the lock; the store write happens after the lock is
        // released.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto folder = cache().getFolder(accountId, folderId);
        auto list = cache().getAllMessageLists(accountId, folderId);
        if (!folder || !list) {
            return;
        }
        unread = folder->unreadCount;
        for (const auto& entry : *list) {
            ids.push_back(entry->messageId);
        }
    }
    // Nothing unread: the whole folder becomes unread; otherwise all of it is read.
    if (!MessageUtil::updateUnseenFlag(accountId, folderId, ids, unread == 0)) {
        showError(L("Error_Store_Write"));
    }
    // Rebuilt even after a failed write, so the list shows what the store holds.
    rebuildMessageList();
}

void MessageListViewController::pushSelectAllButton() {
    // Every listed id joins the set; ids already chosen stay.
    for (const auto& entry : messages) {
        selection.insert(entry->messageId);
    }
    setToolBarEnabledState();
    myTableView->reloadData();
}

void MessageListViewController::pushReadSelectedMailsButton() {
    bool anyUnread = false;
    // One unseen message among the chosen ones makes the question mark all read; with none, it
    // offers to mark all unread.
    for (const auto& entry : messages) {
        if (selection.count(entry->messageId) &&
            MessageUtil::isFlagSet(*entry, MessageListInformation::FlagUnseen)) {
            anyUnread = true;
        }
    }
    if (anyUnread) {
        showAlert(kTagMarkRead, L("Confirm"),
                  L("MessageListViewController_Confirm_Read_All_Selected_Messages"),
                  L("Button_Cancel"), {L("Button_OK")});
    } else {
        showAlert(kTagMarkUnread, L("Confirm"),
                  L("MessageListViewController_Confirm_Unread_All_Selected_Messages"),
                  L("Button_Cancel"), {L("Button_OK")});
    }
}

void MessageListViewController::markSelectedMessages(bool unseen) {
    // The ids are copied before setSelecting(false), which clears the selection.
    const std::vector<std::int32_t> ids(selection.begin(), selection.end());
    const bool done = MessageUtil::updateUnseenFlag(accountId, folderId, ids, unseen);
    setSelecting(false);
    rebuildMessageList();
    if (!done) {
        showError(L("Error_Store_Write"));
    }
}

void MessageListViewController::pushDeleteSelectedMailsButton() {
    if (selection.empty()) {
        return;
    }
    // True means the deletion now waits for OK on the kTagDelete alert.
    if (askBeforeDeleting(kTagDelete, L("MessageListViewController_Confirm_Title"),
                          L("MessageListViewController_Delete_Confirm_Message"))) {
        return;
    }
    deleteSelectedMessages();
}

void MessageListViewController::deleteSelectedMessages() {
    // Newest first, as the rows show them.
    std::vector<std::int32_t> ids;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (selection.count((*it)->messageId)) {
            ids.push_back((*it)->messageId);
        }
    }
    // The ids were collected before setSelecting(false) clears the selection; the error is shown
    // after the list is rebuilt.
    const bool done = MessageUtil::deleteMessages(accountId, folderId, ids);
    setSelecting(false);
    rebuildMessageList();
    if (!done) {
        showError(L("Error_Store_Write"));
    }
}

void MessageListViewController::pushMoveSelectedMailsButton() {
    // Chosen entries go oldest first. The chooser's answer comes back through
    // folderSelectViewSelected while the selection is still held.
    MessageList chosen;
    for (const auto& entry : messages) {
        if (selection.count(entry->messageId)) {
            chosen.push_back(entry);
        }
    }
    if (chosen.empty()) {
        return;
    }
    auto chooser = std::make_shared<FolderSelectViewController>();
    chooser->delegate = weakSelf<FolderSelectViewDelegate>();
    chooser->prepareForMoveMessage(chosen, folderId);
    FolderSelectViewController::present(chooser, *this);
}

void MessageListViewController::folderSelectViewSelected(FolderSelectViewController&,
                                                         std::int32_t target) {
    // Moving to the current folder does nothing and keeps selection mode.
    if (target == folderId) {
        return;
    }
    std::vector<std::int32_t> ids;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (selection.count((*it)->messageId)) {
            ids.push_back((*it)->messageId);
        }
    }
    const bool done = MessageUtil::moveMessages(accountId, folderId, ids, target);
    setSelecting(false);
    rebuildMessageList();
    if (!done) {
        showError(L("Error_Store_Write"));
    }
}

void MessageListViewController::pushFilterSettingButton() {
    // Selection mode is left before the rules screen opens.
    setSelecting(false);
    FolderViewController::openRules(*this, accountId, folderId);
}

void MessageListViewController::pushFilterBySenderButton() {
    if (selection.empty()) {
        return;
    }
    std::string message = L("MessageListViewController_FilterBySender_Confirm_Message");
    // With one message chosen, the question names its sender; otherwise a general text is used.
    if (selection.size() == 1) {
        for (const auto& entry : messages) {
            if (entry->messageId == *selection.begin()) {
                message = LF("MessageListViewController_FilterBySender_Single_Confirm_Message",
                             {entry->from});
            }
        }
    }
    showAlert(kTagFilterBySender, L("MessageListViewController_Confirm_Title"), message,
              L("Button_Cancel"), {L("Button_OK")});
}

void MessageListViewController::filterBySender() {
    // Each sender is added once, in list order.
    std::vector<std::string> senders;
    for (const auto& entry : messages) {
        if (selection.count(entry->messageId) &&
            std::find(senders.begin(), senders.end(), entry->from) == senders.end()) {
            senders.push_back(entry->from);
        }
    }
    std::vector<std::int32_t> ids;
    bool saved = false;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        // All rule reads and writes happen under the store lock. A new Trash rule is created when
        // the account has no Trash rule.
        auto rule = RuleUtil::findRule(accountId, FolderInformation::Trash);
        const bool isNew = !rule;
        if (isNew) {
            rule = std::make_shared<RuleInformation>();
            rule->folderId = FolderInformation::Trash;
        }
        // chosen holds only this run's senders and is used to find the messages to move; it is
        // never saved.
        RuleInformation chosen;
        chosen.folderId = FolderInformation::Trash;
        for (const auto& sender : senders) {
            chosen.conditionArray.emplace_back(Condition::From, sender, 0);
            const bool known = std::any_of(
                rule->conditionArray.begin(), rule->conditionArray.end(), [&](const Condition& c) {
                    return c.field == Condition::From && c.value == sender;
                });
            if (known) {
                continue;
            }
            // The new condition goes after the highest viewOrder. With existing orders 1 and 3,
            // the first new sender gets 4 and the next gets 5, because each pass rescans the
            // array, including conditions just added.
            std::int32_t last = 0;
            for (const auto& c : rule->conditionArray) {
                last = std::max(last, c.viewOrder);
            }
            rule->conditionArray.emplace_back(Condition::From, sender, last + 1);
        }
        // A new rule is added; an existing one was changed in place and is saved.
        saved = isNew ? RuleUtil::addRule(rule, accountId) : RuleUtil::saveRule(accountId);
        // Messages are matched only after a successful save and not when this folder is Trash.
        // Every listed message is tested against chosen, whether selected or not.
        if (saved && folderId != FolderInformation::Trash) {
            for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
                auto message = cache().getMessage(accountId, folderId, (*it)->messageId);
                if (RuleUtil::isRuleMatch(chosen, message, *it)) {
                    ids.push_back((*it)->messageId);
                }
            }
        }
    }
    // No matches counts as success. A failed save skips the move and still shows the error.
    const bool moved = ids.empty() || MessageUtil::moveMessages(accountId, folderId, ids,
                                                                FolderInformation::Trash);
    setSelecting(false);
    rebuildMessageList();
    if (!saved || !moved) {
        showError(L("Error_Store_Write"));
    }
}

void MessageListViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert,
                                                              int buttonIndex) {
    // Button 1 is OK or YES on each question; the folder-removed alert pops the screen whichever
    // button was pressed.
    const bool ok = buttonIndex == 1;
    switch (alert.tag) {
    case kTagReadAll:
        if (ok) {
            readAll();
        }
        break;
    case kTagMarkRead:
    case kTagMarkUnread:
        if (ok) {
            markSelectedMessages(alert.tag == kTagMarkUnread);
        }
        break;
    case kTagDelete:
        if (ok) {
            deleteSelectedMessages();
        }
        break;
    case kTagFilterBySender:
        if (ok) {
            filterBySender();
        }
        break;
    case kTagFolderRemoved:
        if (auto nav = navigationController()) {
            nav->popViewControllerAnimated(true);
        }
        break;
    default:
        break;
    }
}

void MessageListViewController::connectionNotified(const NotificationCenter::Notification& event) {
    // Events for other accounts, or without an account id, are ignored.
    if (event.integerForKey(ConnectionThread::kAccountIdKey).value_or(-1) != accountId) {
        return;
    }
    const auto type = event.integerForKey(ConnectionThread::kTypeKey).value_or(-1);
    if (type == ConnectionThread::kEndReceiving || type == ConnectionThread::kEndSending) {
        if (auto delegate = QuilmMailAppDelegate::shared()) {
            delegate->updateLastUpdatedTime(accountId);
        }
    }
    // Finishing events return the label to the idle text via setStatusBarLabel; other events show
    // the progress text when forAccount gives one.
    if (type == ConnectionThread::kEndConnection || type == ConnectionThread::kErrorOccured ||
        type == ConnectionThread::kEndReceiving || type == ConnectionThread::kEndSending) {
        setStatusBarLabel();
    } else if (auto lines = ConnectionStatusText::forAccount(event)) {
        statusLabel.setText(lines->first, lines->second);
    }
    const auto eventFolder = event.integerForKey(ConnectionThread::kFolderIdKey).value_or(-200);
    // Folder deletion and the ends of receiving or of a connection rebuild at once; other events
    // for this folder rebuild after a pause.
    if (type == ConnectionThread::kFolderDeleted || type == ConnectionThread::kEndReceiving ||
        type == ConnectionThread::kEndConnection) {
        rebuildMessageList();
    } else if (eventFolder == folderId) {
        scheduleRebuild();
    }
}

void MessageListViewController::scheduleRebuild() {
    // A receive reports every message; copying a list of thousands for each would cost the
    // main thread more than the receive. One rebuild per short pause shows them as they come.
    if (rebuildTimer_ && rebuildTimer_->isValid()) {
        // While a timer is pending, further events are absorbed; rebuildMessageList cancels the
        // timer when it runs.
        return;
    }
    std::weak_ptr<MessageListViewController> weak = weakSelf<MessageListViewController>();
    // The timer holds the screen weakly and runs rebuildMessageList after kRebuildDelay.
    rebuildTimer_ = RunLoop::main().addTimer(kRebuildDelay, false, weak, [weak] {
        if (auto self = weak.lock()) {
            self->rebuildMessageList();
        }
    });
}

} // namespace quilm
