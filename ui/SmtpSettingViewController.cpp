/*
 * Edits one SMTP server on behalf of an account. editSmtpServer, or restoreOptionRest on restore,
 * sets the ids before viewDidLoad copies the cached server into the switches and fields and wires
 * their callbacks. An edit re-checks the back button, the end of editing checks that field and
 * shows an error, and Return moves focus to the next field. The back button stays hidden while the
 * fields fail SettingsCheck::checkSmtp. saveSettings, run from viewWillDisappear, writes the
 * account's fallback list and then the server's own fields.
 */
#include "ui/SmtpSettingViewController.h"

#include "ops/SmtpUtil.h"
#include "platform/foundation/Localization.h"
#include "store/CachedInformation.h"

#include <algorithm>

namespace quilm {

namespace {

// Row 4 of section 1 is the authentication row: host, user, password, SSL, authentication, port,
// as built in viewDidLoad.
constexpr int kSectionOutgoing = 1;
constexpr int kRowAuthentication = 4;

} // namespace

SmtpSettingViewController::SmtpSettingViewController()
    : SettingFormViewController(PushedView::SmtpSetting) {}

void SmtpSettingViewController::editSmtpServer(int smtpId, std::int32_t account, bool isPrimary) {
    smtpId_ = smtpId;
    accountId = account;
    isPrimary_ = isPrimary;
}

std::string SmtpSettingViewController::viewOptionText() const {
    // For account 7 and server 3 this gives "7 3".
    return std::to_string(accountId) + " " + std::to_string(smtpId_);
}

void SmtpSettingViewController::restoreOptionRest(std::istream& in) {
    int id = 0;
    // A failed read keeps the current smtpId_. isPrimary_ is not part of the option, so it is
    // worked out again from the cached account.
    if (in >> id) {
        smtpId_ = id;
    }
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    const auto account = CachedInformation::cachedInformation().getAccount(accountId);
    isPrimary_ = account && account->primarySmtpId == smtpId_;
}

// Only changes the list when needed. With {2, 5}, turning 5 off gives {2} and turning 7 on gives
// {2, 5, 7}; turning 5 on leaves {2, 5}.
std::vector<int> SmtpSettingViewController::toggledCycle(std::vector<int> cycle, int smtpId,
                                                         bool on) {
    const auto found = std::find(cycle.begin(), cycle.end(), smtpId);
    if (on && found == cycle.end()) {
        cycle.push_back(smtpId);
    } else if (!on && found != cycle.end()) {
        cycle.erase(found);
    }
    return cycle;
}

void SmtpSettingViewController::viewDidLoad() {
    SettingFormViewController::viewDidLoad();
    SMTPInformation smtp;
    bool inCycle = false;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto& cache = CachedInformation::cachedInformation();
        const auto account = cache.getAccount(accountId);
        // The server and the account must both be cached. Otherwise loaded_ stays false, the
        // fields show a default SMTPInformation, and saveSettings writes nothing.
        if (auto cached = cache.getSMTP(smtpId_); cached && account) {
            smtp = *cached;
            loaded_ = true;
            inCycle = std::find(account->cycleSmtp.begin(), account->cycleSmtp.end(), smtpId_) !=
                      account->cycleSmtp.end();
        }
    }
    title = loaded_ ? smtp.hostName : std::string();
    navigationItem().backBarButtonTitle = title;
    authenticationType_ = smtp.authenticationType;

    using K = kit::TextField::Keyboard;
    // For the primary server the switch is the server's own enable flag; for any other server it
    // is whether the server is in the account's cycleSmtp.
    serverSwitch = makeSwitch(isPrimary_ ? smtp.enable : inCycle);
    sslSwitch = makeSwitch(smtp.useSSL);
    hostField = makeField(L("AddAccountView_Required"), K::Url);
    userField = makeField(L("SmtpSettingView_UserPlaceholder"), K::Email);
    passwordField = makeField(L("SmtpSettingView_PasswordPlaceholder"), K::Default, true);
    portField = makeField({}, K::Number);
    hostField->text = smtp.hostName;
    userField->text = smtp.userName;
    passwordField->text = smtp.password;
    portField->text = std::to_string(smtp.port);

    std::weak_ptr<SmtpSettingViewController> weak = weakSelf<SmtpSettingViewController>();
    struct Entry {
        std::shared_ptr<kit::TextField> field;
        const char* label;
    };
    const std::vector<Entry> order = {{hostField, "SmtpSettingView_HostName"},
                                      {userField, "SmtpSettingView_UserName"},
                                      {passwordField, "SmtpSettingView_Password"},
                                      {portField, "SmtpSettingView_Port"}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Entry& entry = order[i];
        const char* label = entry.label;
        // The next field is held weakly. The last field gets none, so its Return returns true.
        std::weak_ptr<kit::TextField> next =
            i + 1 < order.size() ? order[i + 1].field : std::shared_ptr<kit::TextField>();
        // The field comes as the argument: its own closures must not hold it.
        entry.field->onChange = [weak](kit::TextField& field) {
            if (auto self = weak.lock()) {
                // Once set, passwordEdited_ stays true. saveSettings then writes the password, and
                // leaves the stored one untouched if it was never edited.
                self->passwordEdited_ =
                    self->passwordEdited_ || &field == self->passwordField.get();
                self->setBackButtonState();
            }
        };
        entry.field->onEndEditing = [weak, label](kit::TextField& field) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            using F = SettingsCheck::Field;
            std::optional<SettingsCheck::Fault> fault;
            // Finds the shared pointer that owns the field passed by reference, because
            // showFieldError takes the shared pointer.
            const std::shared_ptr<kit::TextField> fields[] = {self->hostField, self->userField,
                                                              self->passwordField, self->portField};
            std::shared_ptr<kit::TextField> shared;
            for (const auto& candidate : fields) {
                if (candidate.get() == &field) {
                    shared = candidate;
                }
            }
            if (&field == self->portField.get()) {
                if (!SettingsCheck::parsePort(field.text)) {
                    // Both empty text and an unparsable port make parsePort fail. Empty text is
                    // reported as Empty, anything else as PortRange.
                    fault = SettingsCheck::Fault{F::Port, field.text.empty()
                                                              ? SettingsCheck::Problem::Empty
                                                              : SettingsCheck::Problem::PortRange};
                }
            } else {
                // The user and password are optional: only their characters are checked.
                fault = SettingsCheck::checkText(
                    &field == self->hostField.get() ? F::Host : F::Name, field.text);
            }
            if (fault) {
                self->showFieldError(shared, faultMessage(fault->problem, L(label)));
            }
            self->setBackButtonState();
        };
        entry.field->shouldReturn = [next](kit::TextField&) {
            if (auto field = next.lock()) {
                field->becomeFirstResponder();
                return false;
            }
            return true;
        };
    }

    authenticationRow_ = valueRow(L("SmtpSettingView_Authentication"));
    refreshAuthentication();
    // This row order must match kSectionOutgoing and kRowAuthentication above.
    sections = {
        {{}, {switchRow(L("SmtpSettingView_Server"), serverSwitch)}},
        {L("SmtpSettingView_Outgoing"),
         {fieldRow(L("SmtpSettingView_HostName"), hostField),
          fieldRow(L("SmtpSettingView_UserName"), userField),
          fieldRow(L("SmtpSettingView_Password"), passwordField),
          switchRow(L("SmtpSettingView_SSL"), sslSwitch), authenticationRow_,
          fieldRow(L("SmtpSettingView_Port"), portField)}},
    };
    setBackButtonState();
}

void SmtpSettingViewController::refreshAuthentication() {
    authenticationRow_->rightText = authenticationName(authenticationType_);
}

void SmtpSettingViewController::viewWillAppear(bool animated) {
    SettingFormViewController::viewWillAppear(animated);
    refreshAuthentication();
    setBackButtonState();
}

void SmtpSettingViewController::setBackButtonState() {
    SMTPInformation probe;
    probe.hostName = hostField->text;
    probe.userName = userField->text;
    probe.password = passwordField->text;
    const auto port = SettingsCheck::parsePort(portField->text);
    probe.port = port.value_or(0);
    // An invalid port is checked as 0. The button is hidden only for a server that was loaded, so
    // an unloaded server never blocks leaving.
    setBackButtonHidden(loaded_ && SettingsCheck::checkSmtp(probe).has_value());
}

void SmtpSettingViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                        kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    // Only the authentication row responds, and only for a loaded server.
    if (path.section != kSectionOutgoing || path.row != kRowAuthentication || !loaded_) {
        return;
    }
    std::weak_ptr<SmtpSettingViewController> weak = weakSelf<SmtpSettingViewController>();
    openValueList(authenticationList(authenticationType_), L("SmtpSettingView_Authentication"),
                  [weak](int index) {
                      auto self = weak.lock();
                      if (self && index >= 0) {
                          // The list index is stored directly as the authentication type. -1
                          // (nothing chosen) changes nothing.
                          self->authenticationType_ = index;
                          self->refreshAuthentication();
                      }
                  });
}

void SmtpSettingViewController::viewWillDisappear(bool animated) {
    SettingFormViewController::viewWillDisappear(animated);
    saveSettings();
}

void SmtpSettingViewController::saveSettings() {
    // A hidden back button means the fields fail checkSmtp, so nothing is written.
    if (!loaded_ || isBackButtonHidden()) {
        return;
    }
    const bool on = serverSwitch->on;
    if (!isPrimary_) {
        // For a non-primary server, the switch updates the account's cycleSmtp in its own update,
        // with its own report, before the server is written.
        const auto update = AccountUtil::updateAccount(accountId, [&](AccountInformation& a) {
            a.cycleSmtp = toggledCycle(a.cycleSmtp, smtpId_, on);
        });
        reportUpdate(update, L("SmtpListView_Title"));
    }
    const std::string host = hostField->text, user = userField->text;
    // nullopt keeps the stored password, because the password field was never edited.
    const std::optional<std::string> password =
        passwordEdited_ ? std::optional<std::string>(passwordField->text) : std::nullopt;
    const bool ssl = sslSwitch->on;
    const int port = SettingsCheck::parsePort(portField->text).value_or(0);
    const int type = authenticationType_;
    const bool primary = isPrimary_;
    const auto update = SmtpUtil::updateSmtp(smtpId_, [&](SMTPInformation& s) {
        if (primary) {
            s.enable = on;
        }
        s.hostName = host;
        s.userName = user;
        if (password) {
            s.password = *password;
        }
        s.useSSL = ssl;
        s.port = port;
        s.authenticationType = type;
    });
    // After a successful save, the title and the back button title follow the new host, and later
    // saves keep the password unless it is edited again.
    if (update.saved()) {
        passwordEdited_ = false;
        title = host;
        navigationItem().backBarButtonTitle = host;
    }
    reportUpdate(update, title);
}

} // namespace quilm
