/*
 * Lists the available accounts with their unread counts and carries out what the user does to
 * them. Rows are read from CachedInformation under its store mutex each time they are needed.
 * didSelectRowAtIndexPath either toggles an account id in selection or selects the account, starts
 * a receive-and-send connection and pushes the folder list. Toolbar actions work on selection,
 * some at once and some after a confirmation whose answer comes back by tag through
 * alertViewClickedButtonAtIndex or actionSheetClickedButtonAtIndex. rebuildTable runs after every
 * change and on connection events: it drops vanished accounts from selection, refreshes the
 * toolbar and reloads the table.
 */
#include "ui/AccountViewController.h"

#include "core/ConnectionThread.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/AccountUtil.h"
#include "ops/FolderUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/Button.h"
#include "platform/kit/NavigationController.h"
#include "store/Account.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "ui/AccountSettingViewController.h"
#include "ui/AddAccountStep1ViewController.h"
#include "ui/ConnectionStatusText.h"
#include "ui/FolderViewController.h"
#include "ui/InfoViewController.h"
#include "ui/SettingTopViewController.h"

namespace quilm {

namespace {

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Unread count of a cached account, or 0 when the id has no entry. It takes no lock itself, so
// callers hold the store mutex while calling it.
std::int64_t unreadOf(std::int32_t accountId) {
    const Account* entry = cache().accountForAccountId(accountId);
    return entry ? entry->unreadCount : 0;
}

} // namespace

AccountViewController::AccountViewController() : ListViewController(PushedView::AccountList) {}

void AccountViewController::viewDidLoad() {
    ListViewController::viewDidLoad();
    title = L("AccountViewController_Title");
    navigationItem().backBarButtonTitle = L("AccountViewController_Back");
    auto help = std::make_shared<kit::Button>();
    help->style = kit::Button::Style::Info;
    help->title = L("InfoView_Title");
    // The action captures a weak pointer so the button does not keep the screen alive; a tap that
    // arrives after the screen is gone does nothing.
    std::weak_ptr<AccountViewController> weak = weakSelf<AccountViewController>();
    help->action = [weak] {
        if (auto self = weak.lock()) {
            self->pushHelpButton();
        }
    };
    navigationItem().leftBarButtonItem = kit::BarButtonItem::withView(help);
}

std::vector<std::shared_ptr<kit::BarButtonItem>> AccountViewController::normalToolbar() {
    // The base items come first, then a flexible space pushes the settings icon to the far end.
    auto items = ListViewController::normalToolbar();
    items.push_back(kit::BarButtonItem::flexibleSpace());
    items.push_back(itemWithImage<AccountViewController>(
        "tb_icon04.png", &AccountViewController::pushSettingMenuButton));
    return items;
}

void AccountViewController::viewWillAppear(bool animated) {
    ListViewController::viewWillAppear(animated);
    // Rebuilt on every appearance so that changes made on pushed screens, such as the settings
    // screen or the wizard, show when the user comes back.
    rebuildTable();
}

void AccountViewController::viewDidAppear(bool animated) {
    ListViewController::viewDidAppear(animated);
    // Runs after the screen is visible so that the no-account question is shown over it.
    checkAccountCount();
}

std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, ListViewController::Requirement>>
AccountViewController::selectionToolbar() {
    using A = AccountViewController;
    // Each item carries the selection size it needs: Add is always enabled, Edit and Delete need
    // exactly one account, and mark-read and empty need at least one.
    return {
        {itemWithTitle<A>(L("AccountViewController_Toolbar_Add"), &A::pushAddAccountButton),
         Always},
        {itemWithTitle<A>(L("AccountViewController_Toolbar_Edit"), &A::pushEditAccountButton),
         ExactlyOne},
        {itemWithImage<A>("em_icon13.png", &A::pushReadAllAccountButton), AtLeastOne},
        {itemWithImage<A>("em_icon15.png", &A::pushDeleteAllMessagesInAccountButton), AtLeastOne},
        {itemWithTitle<A>(L("AccountViewController_Toolbar_Delete"), &A::pushDeleteAccountButton),
         ExactlyOne},
    };
}

int AccountViewController::numberOfRowsInSection(kit::TableView&, int) {
    // The count is read under the same mutex as the rows, but the two reads happen separately.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    return cache().availableAccountCount();
}

std::shared_ptr<kit::TableViewCell>
AccountViewController::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    auto cell = table.dequeueReusableCellWithIdentifier("Account");
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>("Account");
    }
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    const auto accounts = cache().availableAccounts();
    // The list can shrink between the row count and drawing, for example after a deletion by the
    // connection thread; an out-of-range row gets the empty reused cell instead of an
    // out-of-bounds read.
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= accounts.size()) {
        return cell;
    }
    const auto& account = accounts[static_cast<std::size_t>(path.row)];
    cell->text = account->displayedAccountName();
    cell->rightText = std::to_string(unreadOf(account->accountId));
    if (isSelecting()) {
        auto delegate = QuilmMailAppDelegate::shared();
        bool chosen = selection.count(account->accountId) > 0;
        // The delegate's icons are used when it exists; the fixed file names are only a fallback.
        cell->accessoryImage = chosen ? (delegate ? delegate->iconChecked : "small_icon18.png")
                                      : (delegate ? delegate->iconUnchecked : "small_icon17.png");
        cell->selected = chosen;
    } else {
        cell->accessoryType = kit::TableViewCell::Accessory::DisclosureIndicator;
    }
    return cell;
}

void AccountViewController::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    // The id is copied inside the block so the lock is released before the connection is started
    // and the next screen is pushed.
    std::int32_t accountId = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        const auto accounts = cache().availableAccounts();
        if (path.row < 0 || static_cast<std::size_t>(path.row) >= accounts.size()) {
            return;
        }
        accountId = accounts[static_cast<std::size_t>(path.row)]->accountId;
    }
    if (isSelecting()) {
        // erase returns 0 when the id was not selected, so one tap toggles the row: a selected id
        // is removed and an unselected one is inserted.
        if (!selection.erase(accountId)) {
            selection.insert(accountId);
        }
        setToolBarEnabledState();
        return;
    }
    // The selected account is set before the folder list is pushed, so the new screen finds the
    // account it should show.
    cache().setSelectedAccount(accountId);
    if (auto delegate = QuilmMailAppDelegate::shared()) {
        delegate->startConnection(accountId, ConnectionThread::kReceiveAndSend);
    }
    if (auto nav = navigationController()) {
        nav->pushViewController(std::make_shared<FolderViewController>(), true);
    }
}

void AccountViewController::pushUpdateButton() {
    if (auto delegate = QuilmMailAppDelegate::shared()) {
        delegate->startConnection();
    }
}

void AccountViewController::pushReadAllButton() {
    // Unread counts are summed over every available account, so a single account with unread mail
    // is enough to ask the question. With a total of 0 the user gets an error instead.
    std::int64_t unread = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        for (const auto& account : cache().availableAccounts()) {
            unread += unreadOf(account->accountId);
        }
    }
    if (unread > 0) {
        askYesNo(kTagReadAll, L("AccountViewController_Confirm_Title"),
                 L("AccountViewController_Read_All_Confirm_Message"));
    } else {
        showError(L("AccountViewController_Error_Read_All"));
    }
}

// Returns an empty list when getAllFolders yields nothing. It takes the store mutex itself, so
// callers must not already hold it.
std::vector<std::int32_t> AccountViewController::folderIds(std::int32_t accountId) {
    std::vector<std::int32_t> ids;
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    if (auto folders = cache().getAllFolders(accountId)) {
        for (const auto& folder : *folders) {
            ids.push_back(folder->folderId);
        }
    }
    return ids;
}

void AccountViewController::readAllAccount() {
    // The ids are collected under the lock and the marking happens after it is released, because
    // folderIds takes the same mutex for each account.
    std::vector<std::int32_t> accounts;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        for (const auto& account : cache().availableAccounts()) {
            accounts.push_back(account->accountId);
        }
    }
    for (auto accountId : accounts) {
        // A failed account is only logged; the remaining accounts are still marked.
        if (!FolderUtil::readAllMessages(accountId, folderIds(accountId))) {
            Diagnostics::warning(Diagnostics::Area::App, "marking account " +
                                                             std::to_string(accountId) +
                                                             " read did not complete");
        }
    }
    rebuildTable();
}

void AccountViewController::pushReadAllAccountButton() {
    // Acts on the ticked accounts with no confirmation, then leaves selection mode.
    for (auto accountId : selection) {
        if (!FolderUtil::readAllMessages(accountId, folderIds(accountId))) {
            Diagnostics::warning(Diagnostics::Area::App, "marking account " +
                                                             std::to_string(accountId) +
                                                             " read did not complete");
        }
    }
    setSelecting(false);
    rebuildTable();
}

void AccountViewController::pushDeleteAllMessagesInAccountButton() {
    if (selection.empty()) {
        return;
    }
    // A true result ends here; the deletion then runs from the alert handler under
    // kTagDeleteMessages. Otherwise it runs at once.
    if (askBeforeDeleting(kTagDeleteMessages, L("AccountViewController_Confirm_Title"),
                          L("AccountViewController_Delete_Message_Confirm_Message"))) {
        return;
    }
    deleteAllMessagesFromSelectedAccount();
}

void AccountViewController::deleteAllMessagesFromSelectedAccount() {
    bool complete = true;
    for (auto accountId : selection) {
        // The trash is skipped; every other folder's messages go into it and are queued for
        // the server on an IMAP account.
        complete =
            FolderUtil::moveAllMessagesToTrashbox(accountId, folderIds(accountId)) && complete;
    }
    setSelecting(false);
    rebuildTable();
    if (!complete) {
        showError(L("Error_Store_Write"));
    }
}

void AccountViewController::pushDeleteAccountButton() {
    if (selection.empty()) {
        return;
    }
    // The account is deleted only when the destructive button is chosen, in
    // actionSheetClickedButtonAtIndex.
    auto sheet =
        kit::ActionSheet::make({}, weakSelf<kit::ActionSheetDelegate>(), L("Button_Cancel"),
                               L("AccountViewController_Delete_Account"));
    sheet->tag = kTagDeleteAccount;
    sheet->show();
}

void AccountViewController::deleteSelectedAccount() {
    if (selection.empty()) {
        return;
    }
    // The toolbar enables Delete only for exactly one selected account, so the first id is the
    // only one.
    const std::int32_t accountId = *selection.begin();
    const bool deleted = AccountUtil::deleteAccount(accountId);
    rebuildTable();
    setSelecting(false);
    // Clears status text that may refer to the removed account.
    statusLabel.setText({}, {});
    if (!deleted) {
        showError(L("Error_Store_Write"));
        return;
    }
    // Deleting the last account brings up the offer to add one.
    checkAccountCount();
}

void AccountViewController::pushAddAccountButton() {
    setSelecting(false);
    if (auto nav = navigationController()) {
        nav->pushViewController(std::make_shared<AddAccountStep1ViewController>(), true);
    }
}

void AccountViewController::pushEditAccountButton() {
    if (selection.empty()) {
        return;
    }
    auto screen = std::make_shared<AccountSettingViewController>();
    // The settings screen edits the single selected account.
    screen->accountId = *selection.begin();
    setSelecting(false);
    if (auto nav = navigationController()) {
        nav->pushViewController(screen, true);
    }
}

void AccountViewController::pushSettingMenuButton() {
    if (auto nav = navigationController()) {
        nav->pushViewController(std::make_shared<SettingTopViewController>(), true);
    }
}

void AccountViewController::pushHelpButton() {
    InfoViewController::present(*this);
}

// When no account is available, asks whether to add one; a yes arrives under kTagNoAccount and
// opens the wizard.
void AccountViewController::checkAccountCount() {
    int count = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        count = cache().availableAccountCount();
    }
    if (count == 0) {
        askYesNo(kTagNoAccount, L("AccountViewController_Confirm_Title"),
                 L("AccountViewController_No_Account"));
    }
}

// Ids of accounts that have gone, for example deleted or no longer available, are removed from
// selection before the toolbar state is computed, so no action can run on them.
void AccountViewController::rebuildTable() {
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        std::set<std::int32_t> available;
        for (const auto& account : cache().availableAccounts()) {
            available.insert(account->accountId);
        }
        std::erase_if(selection, [&](std::int32_t id) { return !available.count(id); });
    }
    setToolBarEnabledState();
    // Reloaded after the lock is released; the table's callbacks take the mutex again.
    myTableView->reloadData();
}

void AccountViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) {
    switch (alert.tag) {
    case kTagReadAll:
        // Index 1 is the confirming button of the yes/no questions.
        if (buttonIndex == 1) {
            readAllAccount();
        }
        break;
    case kTagDeleteMessages:
        if (buttonIndex == 1) {
            deleteAllMessagesFromSelectedAccount();
        }
        break;
    case kTagNoAccount:
        if (buttonIndex == 1) {
            pushAddAccountButton();
        }
        break;
    default:
        break;
    }
}

void AccountViewController::actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet,
                                                            int buttonIndex) {
    if (sheet.tag == kTagDeleteAccount && buttonIndex == sheet.destructiveButtonIndex()) {
        deleteSelectedAccount();
    }
}

// The status text is updated for every event that ConnectionStatusText can describe, whatever its
// type.
void AccountViewController::connectionNotified(const NotificationCenter::Notification& event) {
    if (auto lines = ConnectionStatusText::forAccountList(event)) {
        statusLabel.setText(lines->first, lines->second);
    }
    // A missing type becomes -1, which matches none of the cases below, so the table is not
    // rebuilt.
    const auto type = event.integerForKey(ConnectionThread::kTypeKey).value_or(-1);
    if (type == ConnectionThread::kEndReceiving || type == ConnectionThread::kMessageAdded ||
        type == ConnectionThread::kEndSending) {
        // Added messages only refresh the counts; the last-updated time is recorded only when
        // receiving or sending ends, with -1 when the event has no account id.
        if (type != ConnectionThread::kMessageAdded) {
            if (auto delegate = QuilmMailAppDelegate::shared()) {
                delegate->updateLastUpdatedTime(static_cast<std::int32_t>(
                    event.integerForKey(ConnectionThread::kAccountIdKey).value_or(-1)));
            }
        }
        rebuildTable();
    }
}

} // namespace quilm
