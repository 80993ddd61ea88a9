/*
 * Second wizard screen: checks the account against the servers, then saves it. pushSaveButton
 * rebuilds account and smtp from the fields and refuses a duplicate user/host pair. Probes then
 * run one at a time through SettingThread: incoming connect, incoming login, outgoing connect and
 * outgoing login. settingThreadNotified starts each next probe or raises an alert, and the alert's
 * tag decides whether to retry without SSL or with plain login, save and open the settings screen,
 * or end the run. isStarted blocks a second run, and isCancelled makes late probe results be
 * ignored.
 */
#include "ui/AddAccountStep2ViewController.h"

#include "core/QuilmMailAppDelegate.h"
#include "ops/AccountUtil.h"
#include "ops/FolderUtil.h"
#include "ops/SmtpUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/Application.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageListInformation.h"
#include "ui/AccountSettingViewController.h"
#include "ui/AddAccountStep1ViewController.h"
#include "ui/FolderViewController.h"

#include <unicode/unistr.h>

namespace quilm {

namespace {

constexpr int kSegmentImap = 0;
constexpr int kSegmentPop = 1;

// Unicode case folding through ICU, used to compare user and host names and host prefixes without
// regard to case.
std::string lowered(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
    return out;
}

// Byte-wise ASCII comparison; for example "IMAP.host" starts with "imap.".
bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

} // namespace

AddAccountStep2ViewController::AddAccountStep2ViewController() {
    // 1 is the value that pushSaveButton and protocolChanged use for IMAP (0 for POP), so the
    // wizard starts on the IMAP segment.
    account.protocolType = 1;
}

AddAccountStep2ViewController::~AddAccountStep2ViewController() {
    // Set so that a result arriving during destruction is not handled.
    isCancelled = true;
    if (probe_) {
        kit::Application::shared().networkActivityIndicatorVisible = false;
    }
}

// Text after the first '@', or the whole string when there is none; "name@host" gives "host".
std::string AddAccountStep2ViewController::getMailServer(const std::string& address) {
    auto at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

// Text before the first '@', or the whole string when there is none.
std::string AddAccountStep2ViewController::getMailAccount(const std::string& address) {
    auto at = address.find('@');
    return at == std::string::npos ? address : address.substr(0, at);
}

// Swaps a leading "pop." or "imap." for "smtp."; for example "imap.host" gives "smtp.host". Any
// other host is returned unchanged.
std::string AddAccountStep2ViewController::smtpServerFromIncomingServer(const std::string& host) {
    if (startsWithIgnoringCase(host, "pop.")) {
        return "smtp." + host.substr(4);
    }
    if (startsWithIgnoringCase(host, "imap.")) {
        return "smtp." + host.substr(5);
    }
    return host;
}

bool AddAccountStep2ViewController::isExistedAccount(const std::string& userName,
                                                     const std::string& hostName) {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    // All accounts are checked, not only available ones, with both user and host compared after
    // case folding.
    for (const auto& existing : CachedInformation::cachedInformation().getAllAccounts()) {
        if (lowered(existing->userName) == lowered(userName) &&
            lowered(existing->hostName) == lowered(hostName)) {
            return true;
        }
    }
    return false;
}

void AddAccountStep2ViewController::viewDidLoad() {
    FormTableViewController::viewDidLoad();
    title = L("AddAccountView_Title");
    navigationItem().prompt = L("AddAccountView_PromptInitial");
    using K = kit::TextField::Keyboard;
    protocolSwitch = std::make_shared<kit::SegmentedControl>();
    protocolSwitch->segments = {L("AddAccountView_Protocol_IMAP"),
                                L("AddAccountView_Protocol_POP")};
    protocolSwitch->selectedSegmentIndex = !account.isImap() ? kSegmentPop : kSegmentImap;

    nameField = makeField({}, K::Default);
    addressField = makeField(L("AddAccountView_Required"), K::Email);
    expField = makeField(L("AddAccountView_ExpPlaceholder"), K::Default);
    hostField = makeField(L("AddAccountView_Required"), K::Url);
    userField = makeField(L("AddAccountView_Required"), K::Email);
    passwordField = makeField(L("AddAccountView_Required"), K::Default, true);
    smtpHostField = makeField(L("AddAccountView_Required"), K::Url);
    smtpUserField = makeField(L("AddAccountView_Option"), K::Email);
    smtpPasswordField = makeField(L("AddAccountView_Option"), K::Default, true);

    nameField->text = account.name;
    addressField->text = account.address;
    expField->text = account.accountName.empty() ? account.name : account.accountName;
    // Guesses the incoming host from the protocol and the address's domain, and the user from its
    // local part.
    hostField->text = (!account.isImap() ? "pop." : "imap.") + getMailServer(account.address);
    userField->text = getMailAccount(account.address);
    passwordField->text = account.password;
    // Remembers the derived outgoing host so the onChange callback can tell whether the user has
    // changed it.
    derivedSmtpHost_ = smtpServerFromIncomingServer(hostField->text);
    smtpHostField->text = derivedSmtpHost_;

    auto protocolRow = std::make_shared<kit::TableViewCell>();
    protocolRow->addSubview(protocolSwitch);
    sections = {
        {L("AddAccountView_SectionProtocol"), {protocolRow}},
        {L("AddAccountView_SectionAccount"),
         {fieldRow(L("AddAccountView_AccountLabel"), nameField),
          fieldRow(L("AddAccountView_AddressLabel"), addressField),
          fieldRow(L("AddAccountView_ExpLabel"), expField)}},
        {L("AddAccountView_SectionIncoming"),
         {fieldRow(L("AddAccountView_HostLabel"), hostField),
          fieldRow(L("AddAccountView_UserLabel"), userField),
          fieldRow(L("AddAccountView_PasswordLabel"), passwordField)}},
        {L("AddAccountView_SectionOutgoing"),
         {fieldRow(L("AddAccountView_HostLabel"), smtpHostField),
          fieldRow(L("AddAccountView_UserLabel"), smtpUserField),
          fieldRow(L("AddAccountView_PasswordLabel"), smtpPasswordField)}},
    };

    std::weak_ptr<AddAccountStep2ViewController> weak =
        std::static_pointer_cast<AddAccountStep2ViewController>(shared_from_this());
    protocolSwitch->onChange = [weak](kit::SegmentedControl&) {
        if (auto self = weak.lock()) {
            self->protocolChanged();
        }
    };
    // The outgoing host follows the incoming one until the user sets it apart.
    hostField->onChange = [weak](kit::TextField& field) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The outgoing host is overwritten only while it still equals the last derived value. For
        // example, after the host changes from "imap.a" to "imap.b", an untouched "smtp.a" becomes
        // "smtp.b", but a typed "out.a" stays.
        if (self->smtpHostField->text == self->derivedSmtpHost_) {
            self->smtpHostField->text = smtpServerFromIncomingServer(field.text);
        }
        // Updated in every case so that the next comparison uses the current derivation.
        self->derivedSmtpHost_ = smtpServerFromIncomingServer(field.text);
    };
    saveButton_ = kit::BarButtonItem::withTitle(
        L("Button_Save"),
        [weak] {
            if (auto self = weak.lock()) {
                self->pushSaveButton();
            }
        },
        kit::BarButtonItem::Style::Done);
    navigationItem().rightBarButtonItem = saveButton_;
}

void AddAccountStep2ViewController::didMoveToParentViewController(kit::ViewController* parent) {
    FormTableViewController::didMoveToParentViewController(parent);
    // Leaving the wizard (back) ends the run: late probe results are ignored.
    if (parent == nullptr && probe_) {
        isCancelled = true;
        probe_->cancel();
        kit::Application::shared().networkActivityIndicatorVisible = false;
    }
}

void AddAccountStep2ViewController::protocolChanged() {
    const bool pop = protocolSwitch->selectedSegmentIndex == kSegmentPop;
    account.protocolType = pop ? 0 : 1;
    const std::string& host = hostField->text;
    const auto dot = host.find('.');
    // With no dot, find gives npos and the whole host is compared; for example "imap" becomes
    // "pop".
    const std::string first = lowered(host.substr(0, dot));
    const std::string other = pop ? "imap" : "pop";
    // Only a host whose first label is the other protocol's name is renamed; for example,
    // switching to POP turns "imap.host" into "pop.host".
    if (first == other) {
        std::string renamed =
            (pop ? "pop" : "imap") + (dot == std::string::npos ? std::string() : host.substr(dot));
        hostField->text = renamed;
        // Called by hand because setting the text does not fire it here, and the outgoing host has
        // to follow the rename.
        if (hostField->onChange) {
            hostField->onChange(*hostField);
        }
    }
}

void AddAccountStep2ViewController::setEditable(bool editable) {
    // Locks every input during a run so the values being probed cannot change underneath it.
    for (const auto& field : {nameField, addressField, expField, hostField, userField,
                              passwordField, smtpHostField, smtpUserField, smtpPasswordField}) {
        field->enabled = editable;
    }
    protocolSwitch->enabled = editable;
    saveButton_->enabled = editable;
}

void AddAccountStep2ViewController::pushSaveButton() {
    // A run that is in progress, or a pending duplicate alert, blocks another start until endRun
    // clears the flag.
    if (isStarted) {
        return;
    }
    if (auto responder = kit::View::currentFirstResponder()) {
        responder->resignFirstResponder();
    }
    // Rebuilt from the fields on each attempt, so port, SSL and authentication left by an earlier
    // run are dropped.
    AccountInformation fresh;
    fresh.name = nameField->text;
    fresh.address = addressField->text;
    fresh.password = passwordField->text;
    fresh.accountName = expField->text;
    fresh.protocolType = protocolSwitch->selectedSegmentIndex == kSegmentPop ? 0 : 1;
    fresh.hostName = hostField->text;
    fresh.userName = userField->text;
    account = fresh;
    SMTPInformation freshSmtp;
    freshSmtp.enable = true;
    freshSmtp.hostName = smtpHostField->text;
    // Empty outgoing user and password stay unset; probe then falls back to the incoming login.
    if (!smtpUserField->text.empty()) {
        freshSmtp.userName = smtpUserField->text;
    }
    if (!smtpPasswordField->text.empty()) {
        freshSmtp.password = smtpPasswordField->text;
    }
    smtp = freshSmtp;
    smtpUsesIncomingLogin_ = false;

    if (isExistedAccount(account.userName, account.hostName)) {
        // Set so the form stays blocked until the alert's OK runs endRun.
        isStarted = true;
        showAlert(
            kTagError, L("Error"),
            LF("AddAccountView_Error_DuplicatedAccount", {account.userName, account.hostName}),
            true);
        return;
    }
    startAutoSettings();
}

void AddAccountStep2ViewController::startAutoSettings() {
    isStarted = true;
    isCancelled = false;
    setEditable(false);
    if (auto delegate = QuilmMailAppDelegate::shared()) {
        // The app's own connection is stopped before the probes start.
        delegate->stopCurrentConnection();
    }
    setPrompt("AddAccountView_Navigation_IncomingServer_Connect");
    probe(SettingThread::kIncomingConnect, true);
}

void AddAccountStep2ViewController::probe(SettingThread::Type type, bool useSSL) {
    SettingThread::Request request;
    request.type = type;
    request.protocolType = account.protocolType;
    request.address = account.address;
    // Every type from kOutgoingConnect on is treated as outgoing.
    const bool outgoing = type >= SettingThread::kOutgoingConnect;
    switch (type) {
    case SettingThread::kIncomingConnect: {
        const bool pop = !account.isImap();
        // One port for incoming: 993 or 995 with SSL, 143 or 110 without, passed through
        // mappedPort.
        const int port = useSSL ? (pop ? 995 : 993) : (pop ? 110 : 143);
        account.port = SettingThread::mappedPort(port);
        account.useSSL = useSSL;
        request.ports = {account.port};
        break;
    }
    case SettingThread::kOutgoingConnect:
        // Outgoing tries 465 with SSL, and 587 then 25 without; the port that worked comes back in
        // the result and is stored in smtp.port.
        request.ports = useSSL ? std::vector<int>{465} : std::vector<int>{587, 25};
        for (int& port : request.ports) {
            port = SettingThread::mappedPort(port);
        }
        smtp.useSSL = useSSL;
        break;
    default:
        // Login probes reuse the port found by the connect step.
        request.ports = {outgoing ? smtp.port : account.port};
        break;
    }
    request.useSSL = outgoing ? smtp.useSSL : account.useSSL;
    request.host = outgoing ? smtp.hostName : account.hostName;
    // With no outgoing user or password, the incoming login is sent and the fact is recorded so
    // saveData stores it with the server.
    if (outgoing && smtp.userName.empty() && smtp.password.empty()) {
        request.user = account.userName;
        request.password = account.password;
        smtpUsesIncomingLogin_ = true;
    } else if (outgoing) {
        // Only the missing parts are taken from the incoming login.
        request.user = smtp.userName.empty() ? account.userName : smtp.userName;
        request.password = smtp.password.empty() ? account.password : smtp.password;
        smtpUsesIncomingLogin_ = smtp.userName.empty();
    } else {
        request.user = account.userName;
        request.password = account.password;
    }
    // The previous probe is released before the next starts, so only one probe is ever active.
    probe_.reset();
    probe_ = std::make_unique<SettingThread>();
    kit::Application::shared().networkActivityIndicatorVisible = true;
    std::weak_ptr<AddAccountStep2ViewController> weak =
        std::static_pointer_cast<AddAccountStep2ViewController>(shared_from_this());
    const bool started = probe_->start(request, [weak](const SettingThread::Result& result) {
        kit::Application::shared().networkActivityIndicatorVisible = false;
        // Ignored when the run was cancelled or the screen is gone.
        if (auto self = weak.lock(); self && !self->isCancelled) {
            self->settingThreadNotified(result);
        }
    });
    // When the thread cannot start, the alert's OK ends the run.
    if (!started) {
        kit::Application::shared().networkActivityIndicatorVisible = false;
        showAlert(kTagError, L("Error"), L("AddAccountView_Error_Other"), true);
    }
}

std::string AddAccountStep2ViewController::errorConnectMessage(bool outgoing) const {
    return outgoing ? LF("AddAccountView_Error_Connect", {smtp.hostName, std::to_string(smtp.port)})
                    : LF("AddAccountView_Error_Connect",
                         {account.hostName, std::to_string(account.port)});
}

void AddAccountStep2ViewController::settingThreadNotified(const SettingThread::Result& r) {
    using S = SettingThread;
    switch (r.type) {
    case S::kIncomingConnect:
    case S::kOutgoingConnect: {
        const bool outgoing = r.type == S::kOutgoingConnect;
        if (outgoing) {
            smtp.port = r.port;
        }
        // A result of 1 moves on to login with the same SSL setting; the other values choose
        // between alerts below.
        if (r.result == 1) {
            setPrompt(outgoing ? "AddAccountView_Navigation_OutgoingServer_Login"
                               : "AddAccountView_Navigation_IncomingServer_Login");
            probe(outgoing ? S::kOutgoingLogin : S::kIncomingLogin, r.useSSL);
        } else if (r.result == -2) {
            showAlert(kTagError, L("Error"), errorConnectMessage(outgoing), true);
        } else if (r.useSSL && (r.result == -3 || r.result == -1)) {
            // No secure session there: plain text only when the user says so.
            showAlert(outgoing ? kTagOutgoingSSL : kTagIncomingSSL, L("Error"),
                      L("AddAccountView_Error_ConnectWithSSL"), false);
        } else if (r.useSSL) {
            showAlert(kTagError, L("Error"), L("AddAccountView_Error_Other"), true);
        } else if (r.result == -3) {
            showAlert(kTagErrorGoDetail, L("Error"), errorConnectMessage(outgoing), true);
        } else {
            // Other plain-connection failures end the run for outgoing, but save and open the
            // settings screen for incoming.
            showAlert(outgoing ? kTagError : kTagErrorGoDetail, L("Error"),
                      L("AddAccountView_Error_Other"), true);
        }
        break;
    }
    case S::kIncomingLogin:
    case S::kIncomingPlainLogin:
    case S::kOutgoingLogin:
    case S::kOutgoingPlainLogin: {
        const bool outgoing = r.type >= S::kOutgoingConnect;
        const bool plain = r.type == S::kIncomingPlainLogin || r.type == S::kOutgoingPlainLogin;
        const bool ssl = outgoing ? smtp.useSSL : account.useSSL;
        // A plain login that succeeded, or one whose password was refused, records authentication
        // type 2.
        if (plain && (r.result == S::kLoginOk || r.result == S::kPasswordRefused)) {
            (outgoing ? smtp.authenticationType : account.authenticationType) = 2;
        }
        if (r.result == S::kLoginOk) {
            if (!plain) {
                (outgoing ? smtp.authenticationType : account.authenticationType) =
                    r.authenticationType;
            }
            // Outgoing success finishes the wizard; incoming success starts the outgoing probes,
            // SSL first.
            if (outgoing) {
                saveAndGoBack();
            } else {
                setPrompt("AddAccountView_Navigation_OutgoingServer_Connect");
                probe(S::kOutgoingConnect, true);
            }
        } else if (r.result == S::kMechanismRefused && !plain) {
            // A refused mechanism over SSL retries plain login at once; without SSL the user is
            // asked first.
            if (ssl) {
                setPrompt(outgoing ? "AddAccountView_Navigation_OutgoingServer_Connect"
                                   : "AddAccountView_Navigation_IncomingServer_Login");
                probe(outgoing ? S::kOutgoingPlainLogin : S::kIncomingPlainLogin, ssl);
            } else {
                showAlert(outgoing ? kTagOutgoingPlainAuth : kTagIncomingPlainAuth, L("Error"),
                          L("AddAccountView_Error_AuthType"), false);
            }
        } else if (r.result == S::kPasswordRefused) {
            // The server's own error text is shown under a password title.
            showAlert(kTagError, L("AddAccountView_Error_Password"), r.errorMessage, true);
        } else if (r.result == S::kOtherFailure && !(outgoing && plain)) {
            showAlert(kTagError, L("Error"), L("AddAccountView_Error_Timeout"), true);
        } else {
            showAlert(kTagError, L("Error"), L("AddAccountView_Error_Other"), true);
        }
        break;
    }
    case S::kImapFolderNames:
        // Not one of the wizard's probes.
        break;
    }
}

void AddAccountStep2ViewController::showAlert(int tag, const std::string& title,
                                              const std::string& message, bool isAlert) {
    // A plain alert has only OK; a question has NO as cancel and YES at index 1, which
    // alertViewClickedButtonAtIndex checks as yes.
    auto alert = isAlert
                     ? kit::AlertView::make(
                           title, message,
                           std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()),
                           L("Button_OK"))
                     : kit::AlertView::make(
                           title, message,
                           std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()),
                           L("Button_NO"), {L("Button_YES")});
    alert->tag = tag;
    alert->show();
}

void AddAccountStep2ViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert,
                                                                  int buttonIndex) {
    using S = SettingThread;
    const bool yes = buttonIndex == 1;
    switch (alert.tag) {
    case kTagError:
        // Any error's OK returns the form to editing.
        endRun();
        break;
    case kTagErrorGoDetail:
        saveAndGoDetail();
        break;
    case kTagIncomingSSL:
        // Each question's NO saves what the probes found and opens the account's settings.
        if (!yes) {
            saveAndGoDetail();
            break;
        }
        setPrompt("AddAccountView_Navigation_IncomingServer_Connect");
        probe(S::kIncomingConnect, false);
        break;
    case kTagIncomingPlainAuth:
        if (!yes) {
            saveAndGoDetail();
            break;
        }
        probe(S::kIncomingPlainLogin, account.useSSL);
        break;
    case kTagOutgoingSSL:
        if (!yes) {
            saveAndGoDetail();
            break;
        }
        setPrompt("AddAccountView_Navigation_OutgoingServer_Connect");
        probe(S::kOutgoingConnect, false);
        break;
    case kTagOutgoingPlainAuth:
        if (!yes) {
            saveAndGoDetail();
            break;
        }
        probe(S::kOutgoingPlainLogin, smtp.useSSL);
        break;
    case kTagComplete:
        backToCaller();
        break;
    default:
        break;
    }
}

void AddAccountStep2ViewController::setPrompt(const std::string& key) {
    navigationItem().prompt = L(key);
}

// Resets the run so the form can be edited and saved again, dropping any probe.
void AddAccountStep2ViewController::endRun() {
    setPrompt("AddAccountView_PromptInitial");
    setEditable(true);
    isStarted = false;
    probe_.reset();
}

bool AddAccountStep2ViewController::saveData() {
    // With both outgoing fields empty and the incoming login used for the check, that login is
    // stored with the outgoing server.
    if (smtp.userName.empty() && smtp.password.empty() && smtpUsesIncomingLogin_) {
        // The outgoing log-in that worked used the incoming server's user and password; a
        // server saved without them would be used without a log-in and refuse to relay.
        smtp.userName = account.userName;
        smtp.password = account.password;
    }
    smtp.enable = true;
    // The outgoing server is saved first because the account stores its smtpId.
    if (!SmtpUtil::addSmtp(smtp)) {
        return false;
    }
    FolderList folders = FolderUtil::createDefaultFolders();
    if (account.accountName.empty()) {
        account.accountName = account.address;
    }
    // The default folders are counted into maxFolderId.
    account.maxFolderId = static_cast<int>(folders.size());
    account.enable = true;
    account.primarySmtpId = smtp.smtpId;
    account.smtpId = smtp.smtpId;
    account.cycleSmtp.clear();
    account.deleteAfter = 0;
    account.bccMe = false;
    std::string signature = L("Default_Signature");
    // Fills the signature's %N with the name and %A with the address.
    replaceAll(signature, "%N", account.name);
    replaceAll(signature, "%A", account.address);
    account.signature = signature;
    account.imapPathPrefix.clear();
    account.imapDrafts.clear();
    account.imapSentMessage.clear();
    account.imapDeletedMessage.clear();
    if (!AccountUtil::addAccount(account)) {
        // Removes the outgoing server again when the account cannot be added.
        if (!SmtpUtil::deleteSmtpServer(smtp.smtpId)) {
            Diagnostics::warning(Diagnostics::Area::App,
                                 "an outgoing server of an account that could not be saved "
                                 "stays registered");
        }
        return false;
    }
    bool complete = FolderInformation::saveAll(folders, account.accountId);
    for (const auto& folder : folders) {
        // Stops saving message lists after the first failure, because complete is checked first.
        complete =
            complete && MessageListInformation::saveAll({}, account.accountId, folder->folderId);
    }
    if (!complete) {
        // Undoes the account when its folders or lists could not be saved.
        if (!AccountUtil::deleteAccount(account.accountId)) {
            Diagnostics::warning(Diagnostics::Area::App,
                                 "an account whose folders could not be saved stays registered");
        }
        return false;
    }
    return true;
}

void AddAccountStep2ViewController::saveAndGoBack() {
    // Cancelled and released first so that no further probe result arrives during saving; a failed
    // save clears the flag again.
    isCancelled = true;
    probe_.reset();
    if (!saveData()) {
        isCancelled = false;
        showAlert(kTagError, L("Error"), L("Error_Store_Write"), true);
        return;
    }
    showAlert(kTagComplete, L("Information"), L("AddAccountView_Notify_Complete"), true);
}

void AddAccountStep2ViewController::saveAndGoDetail() {
    // Saved as the probes left it; the user corrects it on its settings screen, which takes
    // the wizard's place on the stack.
    isCancelled = true;
    probe_.reset();
    title = L("AddAccountView_Title");
    if (!saveData()) {
        isCancelled = false;
        showAlert(kTagError, L("Error"), L("Error_Store_Write"), true);
        return;
    }
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    std::vector<std::shared_ptr<kit::ViewController>> stack;
    // The new stack keeps every screen except both wizard steps and puts the new account's
    // settings on top.
    for (const auto& screen : nav->viewControllers()) {
        if (!std::dynamic_pointer_cast<AddAccountStep1ViewController>(screen) &&
            !std::dynamic_pointer_cast<AddAccountStep2ViewController>(screen)) {
            stack.push_back(screen);
        }
    }
    auto detail = std::make_shared<AccountSettingViewController>();
    detail->accountId = account.accountId;
    stack.push_back(detail);
    nav->setViewControllers(std::move(stack), true);
}

void AddAccountStep2ViewController::backToCaller() {
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    const auto& stack = nav->viewControllers();
    // Pops back to the topmost screen that is not part of the wizard.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (!std::dynamic_pointer_cast<AddAccountStep1ViewController>(*it) &&
            !std::dynamic_pointer_cast<AddAccountStep2ViewController>(*it)) {
            nav->popToViewController(*it, true);
            return;
        }
    }
    // With nothing else on the stack, the new account is selected and its folder list becomes the
    // only screen.
    CachedInformation::cachedInformation().setSelectedAccount(account.accountId);
    nav->setViewControllers({std::make_shared<FolderViewController>()}, true);
}

} // namespace quilm
