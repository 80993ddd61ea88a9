/*
 * Settings screen for one stored account. It copies the account from CachedInformation under the
 * store mutex and builds two switches, six text fields and the table sections from it. Each field
 * edit runs SettingsCheck over every field and hides the back button while any field has a fault;
 * that same state decides whether the values are saved through AccountUtil::updateAccount when the
 * screen disappears. Row taps open the detail, SMTP list or signature screens; for IMAP, folder
 * names are first asked of the server in the background when none are known. Deletion goes through
 * an action sheet and pops the screen.
 */
#include "ui/AccountSettingViewController.h"

#include "ops/AccountUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/Application.h"
#include "platform/kit/Button.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "ui/ImapDetailSettingViewController.h"
#include "ui/PopDetailSettingViewController.h"
#include "ui/SignatureViewController.h"
#include "ui/SmtpListViewController.h"

namespace quilm {

namespace {

// Indices into `sections` as built in viewDidLoad: 0 is the enable switch, 1 account info, 2
// incoming, 3 outgoing, 4 others, 5 delete. Row 3 of incoming is the detail row after host, user
// and password; row 1 of others is the signature row.
constexpr int kSectionIncoming = 2;
constexpr int kSectionOutgoing = 3;
constexpr int kSectionOthers = 4;
constexpr int kRowDetail = 3;
constexpr int kRowSignature = 1;

} // namespace

AccountSettingViewController::AccountSettingViewController()
    : SettingFormViewController(PushedView::AccountSetting) {}

// A probe still running here means its callback will find this screen gone and return early
// without clearing the indicator, so it is cleared here.
AccountSettingViewController::~AccountSettingViewController() {
    if (probe_) {
        kit::Application::shared().networkActivityIndicatorVisible = false;
    }
}

// Rebuilt on each call from the current field pointers. The order sets where Return moves focus
// next and the index that each field's closures capture.
std::vector<AccountSettingViewController::Entry> AccountSettingViewController::entries() const {
    using F = SettingsCheck::Field;
    return {{nameField, F::Name, "AddAccountView_AccountLabel"},
            {addressField, F::Address, "AddAccountView_AddressLabel"},
            {expField, F::Label, "AddAccountView_ExpLabel"},
            {hostField, F::Host, "AddAccountView_HostLabel"},
            {userField, F::User, "AddAccountView_UserLabel"},
            {passwordField, F::Password, "AddAccountView_PasswordLabel"}};
}

void AccountSettingViewController::viewDidLoad() {
    SettingFormViewController::viewDidLoad();
    // Stays default-constructed if the account is not found; loaded_ then stays false, so the
    // title is empty, the back button stays visible, and saving and row taps do nothing.
    AccountInformation account;
    {
        // The record is copied under the lock, and everything after works on the copy.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (auto cached = CachedInformation::cachedInformation().getAccount(accountId)) {
            account = *cached;
            loaded_ = true;
        }
    }
    imap_ = account.isImap();
    folderNamesInRoot_ = account.imapFoldersInRoot;
    title = loaded_ ? account.displayedAccountName() : std::string();
    navigationItem().backBarButtonTitle = L("SettingTopView_Title");

    using K = kit::TextField::Keyboard;
    enableSwitch = makeSwitch(account.enable);
    bccSwitch = makeSwitch(account.bccMe);
    nameField = makeField({}, K::Default);
    addressField = makeField(L("AddAccountView_Required"), K::Email);
    expField = makeField(L("AddAccountView_ExpPlaceholder"), K::Default);
    hostField = makeField(L("AddAccountView_Required"), K::Url);
    userField = makeField(L("AddAccountView_Required"), K::Email);
    passwordField = makeField(L("AddAccountView_Required"), K::Default, true);
    nameField->text = account.name;
    addressField->text = account.address;
    expField->text = account.accountName;
    hostField->text = account.hostName;
    userField->text = account.userName;
    // Kept here only so the rule on empty fields sees it; the page receives a mask.
    passwordField->text = account.password;

    // The closures live in fields this screen owns, so they hold it only weakly and do nothing
    // once it is gone.
    std::weak_ptr<AccountSettingViewController> weak = weakSelf<AccountSettingViewController>();
    const auto list = entries();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Entry& entry = list[i];
        // The last field, the password, gets no next field, so Return there ends editing.
        std::weak_ptr<kit::TextField> next =
            i + 1 < list.size() ? list[i + 1].field : std::shared_ptr<kit::TextField>();
        // By index: a field's own closures must not hold the field.
        entry.field->onChange = [weak, i](kit::TextField&) {
            if (auto self = weak.lock()) {
                // Marks the password as edited, so only a password the user touched is written
                // back on save.
                if (self->entries()[i].field == self->passwordField) {
                    self->passwordEdited_ = true;
                }
                self->setBackButtonState();
            }
        };
        entry.field->onEndEditing = [weak, i](kit::TextField&) {
            if (auto self = weak.lock()) {
                self->fieldEnded(self->entries()[i]);
            }
        };
        // Moves focus to the next field and returns false; with no next field, returns true.
        entry.field->shouldReturn = [next](kit::TextField&) {
            if (auto field = next.lock()) {
                field->becomeFirstResponder();
                return false;
            }
            return true;
        };
    }

    auto deleteButton = std::make_shared<kit::Button>();
    deleteButton->title = L("AccountSettingView_DeleteAccount");
    deleteButton->action = [weak] {
        if (auto self = weak.lock()) {
            self->pushDeleteButton();
        }
    };
    auto deleteRow = std::make_shared<kit::TableViewCell>();
    deleteRow->addSubview(deleteButton);

    sections = {
        {{}, {switchRow(L("AccountSettingView_AccountEnabled"), enableSwitch)}},
        {LF("AccountSettingView_AccountInfo", {imap_ ? "IMAP" : "POP"}),
         {fieldRow(L("AddAccountView_AccountLabel"), nameField),
          fieldRow(L("AddAccountView_AddressLabel"), addressField),
          fieldRow(L("AddAccountView_ExpLabel"), expField)}},
        {L("AddAccountView_SectionIncoming"),
         {fieldRow(L("AddAccountView_HostLabel"), hostField),
          fieldRow(L("AddAccountView_UserLabel"), userField),
          fieldRow(L("AddAccountView_PasswordLabel"), passwordField),
          valueRow(L("AccountSettingView_DetailSetting"))}},
        {L("AddAccountView_SectionOutgoing"), {valueRow(L("AccountSettingView_SMTPList"))}},
        {L("AccountSettingView_Others"),
         {switchRow(L("AccountSettingView_Bcc"), bccSwitch),
          valueRow(L("AccountSettingView_Signature"))}},
        {{}, {deleteRow}},
    };
    setBackButtonState();
}

void AccountSettingViewController::viewWillAppear(bool animated) {
    SettingFormViewController::viewWillAppear(animated);
    setBackButtonState();
}

void AccountSettingViewController::viewWillDisappear(bool animated) {
    SettingFormViewController::viewWillDisappear(animated);
    // A screen opened from here works on the saved record: save first.
    pushSaveButton();
}

// `leave` turns false as soon as any field has a fault. Unloaded or deleted accounts skip the
// check and always show the back button.
void AccountSettingViewController::setBackButtonState() {
    bool leave = true;
    if (loaded_ && !isDeleted) {
        for (const auto& entry : entries()) {
            if (SettingsCheck::checkText(entry.check, entry.field->text)) {
                leave = false;
            }
        }
    }
    // Hiding the back button keeps the user from leaving with faulty values, and pushSaveButton
    // reads the same state to skip saving.
    setBackButtonHidden(!leave);
}

void AccountSettingViewController::fieldEnded(const Entry& entry) {
    // An empty label takes the address before the label is checked, so it never ends empty because
    // of this path.
    if (entry.field == addressField && expField->text.empty()) {
        expField->text = addressField->text;
    }
    if (auto fault = SettingsCheck::checkText(entry.check, entry.field->text)) {
        showFieldError(entry.field, faultMessage(fault->problem, L(entry.label)));
    }
    setBackButtonState();
}

void AccountSettingViewController::pushSaveButton() {
    // Nothing is saved for an unloaded or deleted account, or while any field has a fault.
    if (!loaded_ || isDeleted || isBackButtonHidden()) {
        return;
    }
    const bool enable = enableSwitch->on;
    const bool bccMe = bccSwitch->on;
    // Read into locals so the update closure works only on plain values, not on the fields.
    const std::string name = nameField->text, address = addressField->text, label = expField->text,
                      host = hostField->text, user = userField->text;
    // Unedited, the password is left out, and the stored one stays as it is.
    const std::optional<std::string> password =
        passwordEdited_ ? std::optional<std::string>(passwordField->text) : std::nullopt;
    const auto update = AccountUtil::updateAccount(accountId, [&](AccountInformation& a) {
        a.enable = enable;
        a.name = name;
        a.address = address;
        a.accountName = label;
        a.hostName = host;
        a.userName = user;
        a.bccMe = bccMe;
        if (password) {
            a.password = *password;
        }
    });
    if (update.saved()) {
        passwordEdited_ = false;
        // The title follows the saved values: an empty label with address "a@b" gives "a@b".
        title = label.empty() ? address : label;
    }
    reportUpdate(update, title);
}

void AccountSettingViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                           kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    auto nav = navigationController();
    // Taps are ignored while a probe runs, so a second probe cannot start on top of it.
    if (!nav || !loaded_ || probe_) {
        return;
    }
    if (path.section == kSectionIncoming && path.row == kRowDetail) {
        openDetail();
    } else if (path.section == kSectionOutgoing && path.row == 0) {
        auto screen = std::make_shared<SmtpListViewController>();
        screen->accountId = accountId;
        nav->pushViewController(screen, true);
    } else if (path.section == kSectionOthers && path.row == kRowSignature) {
        auto screen = std::make_shared<SignatureViewController>();
        screen->accountId = accountId;
        nav->pushViewController(screen, true);
    }
}

void AccountSettingViewController::openDetail() {
    auto nav = navigationController();
    if (!imap_) {
        auto screen = std::make_shared<PopDetailSettingViewController>();
        screen->accountId = accountId;
        nav->pushViewController(screen, true);
        return;
    }
    // Names already known, from the record or an earlier probe, are used without asking the server
    // again.
    if (!folderNamesInRoot_.empty()) {
        pushImapDetail(folderNamesInRoot_);
        return;
    }
    // The server's top-level names for the mailbox lists; asked in the background so the page
    // stays live, and a failure only leaves the lists with their first item.
    SettingThread::Request request;
    request.type = SettingThread::kImapFolderNames;
    request.protocolType = AccountInformation::kImap4;
    // Host, user, password and address come from the fields as they stand; port, SSL,
    // authentication and path prefix come from the stored record.
    request.host = hostField->text;
    request.user = userField->text;
    request.password = passwordField->text;
    request.address = addressField->text;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (auto account = CachedInformation::cachedInformation().getAccount(accountId)) {
            request.ports = {account->port};
            request.useSSL = account->useSSL;
            request.authenticationType = account->authenticationType;
            request.imapPathPrefix = account->imapPathPrefix;
        }
    }
    probe_ = std::make_unique<SettingThread>();
    kit::Application::shared().networkActivityIndicatorVisible = true;
    navigationItem().prompt = L("AccountSettingView_LoadingMailboxes");
    std::weak_ptr<AccountSettingViewController> weak = weakSelf<AccountSettingViewController>();
    // The callback clears the indicator, prompt and probe, keeps the names even if empty, and
    // opens the detail screen only if this screen is still on view.
    const bool started = probe_->start(request, [weak](const SettingThread::Result& result) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        kit::Application::shared().networkActivityIndicatorVisible = false;
        self->navigationItem().prompt.clear();
        self->probe_.reset();
        self->folderNamesInRoot_ = result.folderNames;
        if (self->isViewVisible()) {
            self->pushImapDetail(result.folderNames);
        }
    });
    // If the probe never started, everything it set up is undone and the detail screen opens with
    // no names.
    if (!started) {
        kit::Application::shared().networkActivityIndicatorVisible = false;
        navigationItem().prompt.clear();
        probe_.reset();
        pushImapDetail({});
    }
}

void AccountSettingViewController::pushImapDetail(const std::vector<std::string>& names) {
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    auto screen = std::make_shared<ImapDetailSettingViewController>();
    screen->accountId = accountId;
    screen->folderNameArrayForBehavior = names;
    nav->pushViewController(screen, true);
}

void AccountSettingViewController::pushDeleteButton() {
    auto sheet = kit::ActionSheet::make({}, weakSelf<kit::ActionSheetDelegate>(),
                                        L("Button_Cancel"), L("AccountSettingView_DeleteAccount"));
    sheet->tag = kTagDeleteAccount;
    sheet->show();
}

void AccountSettingViewController::actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet,
                                                                   int buttonIndex) {
    // Only the destructive button of the delete sheet acts; cancel and any other sheet return.
    if (sheet.tag != kTagDeleteAccount || buttonIndex != sheet.destructiveButtonIndex()) {
        return;
    }
    // Set before deleting; it goes back to false only when a failed delete leaves the account
    // still listed.
    isDeleted = true;
    if (!AccountUtil::deleteAccount(accountId)) {
        kit::AlertView::make(L("Error"), L("Error_Store_Write"), {}, L("Button_OK"))->show();
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        // Still listed: nothing was removed, and the screen goes on showing it.
        if (CachedInformation::cachedInformation().getAccount(accountId)) {
            isDeleted = false;
            return;
        }
    }
    // The back button is shown so the pop is not blocked; the save that runs on disappearing then
    // returns early because isDeleted is set.
    setBackButtonHidden(false);
    if (auto nav = navigationController()) {
        nav->popViewControllerAnimated(true);
    }
}

} // namespace quilm
