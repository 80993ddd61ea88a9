/*
 * Edits the incoming-server settings of one account. viewDidLoad copies the account from the
 * shared cache under the store lock and builds the SSL switch, the port field and the log-in row,
 * and incomingSection lays them out. Edits stay on the screen until it goes away.
 * setBackButtonState hides the back button while the port or path prefix is bad, and
 * viewWillDisappear calls saveSettings, which writes only when the account was found and the back
 * button is showing. Subclasses supply the section index, extra rows and extra fields through
 * applyTo.
 */
#include "ui/IncomingDetailViewController.h"

#include "platform/foundation/Localization.h"
#include "store/CachedInformation.h"

namespace quilm {

namespace {

// Index of the log-in row within incomingSection, right after the SSL row; it must change if those
// rows are reordered.
constexpr int kRowAuthentication = 1;

} // namespace

void IncomingDetailViewController::viewDidLoad() {
    SettingFormViewController::viewDidLoad();
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        // If the account is missing, loaded_ stays false and the form shows default values; row
        // selection and saving are then skipped.
        if (auto cached = CachedInformation::cachedInformation().getAccount(accountId)) {
            account = *cached;
            loaded_ = true;
        }
    }
    title = L("PopDetailSettingView_Title");
    authenticationType_ = account.authenticationType;
    sslSwitch = makeSwitch(account.useSSL);
    portField = makeField({}, kit::TextField::Keyboard::Number);
    portField->text = std::to_string(account.port);
    // The field's callbacks hold the screen weakly, so they do nothing once it is gone.
    std::weak_ptr<IncomingDetailViewController> weak = weakSelf<IncomingDetailViewController>();
    portField->onChange = [weak](kit::TextField&) {
        if (auto self = weak.lock()) {
            self->setBackButtonState();
        }
    };
    portField->onEndEditing = [weak](kit::TextField&) {
        if (auto self = weak.lock()) {
            self->portEnded();
        }
    };
    authenticationRow_ = valueRow(L("SmtpSettingView_Authentication"));
}

IncomingDetailViewController::Section IncomingDetailViewController::incomingSection() {
    Section section{L("PopDetailSettingView_IncomingSetting"), {}};
    section.rows.push_back(switchRow(L("SmtpSettingView_SSL"), sslSwitch));
    section.rows.push_back(authenticationRow_);
    if (pathPrefixField) {
        section.rows.push_back(
            fieldRow(L("ImapDetailSettingView_ImapPathPrefix"), pathPrefixField));
    }
    section.rows.push_back(fieldRow(L("SmtpSettingView_Port"), portField));
    return section;
}

void IncomingDetailViewController::viewWillAppear(bool animated) {
    SettingFormViewController::viewWillAppear(animated);
    // Refreshed on each appearance so that a log-in type picked from the value list is shown.
    authenticationRow_->rightText = authenticationName(authenticationType_);
    setBackButtonState();
}

void IncomingDetailViewController::setBackButtonState() {
    // A true result from checkText counts as a problem. Before the account is loaded the button is
    // never hidden, since nothing will be saved.
    bool valid = SettingsCheck::parsePort(portField->text).has_value();
    if (pathPrefixField &&
        SettingsCheck::checkText(SettingsCheck::Field::PathPrefix, pathPrefixField->text)) {
        valid = false;
    }
    setBackButtonHidden(loaded_ && !valid);
}

void IncomingDetailViewController::portEnded() {
    if (!SettingsCheck::parsePort(portField->text)) {
        const bool imap = account.isImap();
        const std::string label = L("SmtpSettingView_Port");
        // The message is the fault plus the suggested ports. An empty field gets the must-fill
        // text, and any other unparsable text gets the port-range text.
        const std::string first = portField->text.empty()
                                      ? LF("Error_Must_Fill_Field", {label})
                                      : faultMessage(SettingsCheck::Problem::PortRange, label);
        const std::string usual =
            LF("Error_Must_Fill_Field2", {imap ? "993" : "995", imap ? "143" : "110"});
        showFieldError(portField, first + usual);
    }
    setBackButtonState();
}

void IncomingDetailViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                           kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    if (!loaded_) {
        return;
    }
    if (path.section == incomingSectionIndex() && path.row == kRowAuthentication) {
        std::weak_ptr<IncomingDetailViewController> weak = weakSelf<IncomingDetailViewController>();
        openValueList(authenticationList(authenticationType_), L("SmtpSettingView_Authentication"),
                      [weak](int index) {
                          // A negative index leaves the type unchanged.
                          if (auto self = weak.lock(); self && index >= 0) {
                              self->authenticationType_ = index;
                          }
                      });
        return;
    }
    rowSelected(path);
}

void IncomingDetailViewController::viewWillDisappear(bool animated) {
    SettingFormViewController::viewWillDisappear(animated);
    saveSettings();
}

void IncomingDetailViewController::saveSettings() {
    // A hidden back button means the input is invalid, so nothing is written.
    if (!loaded_ || isBackButtonHidden()) {
        return;
    }
    const bool ssl = sslSwitch->on;
    // The fallback to the stored port applies only if the text no longer parses at this point.
    const int port = SettingsCheck::parsePort(portField->text).value_or(account.port);
    const int type = authenticationType_;
    const auto update = AccountUtil::updateAccount(accountId, [&](AccountInformation& a) {
        a.useSSL = ssl;
        a.port = port;
        a.authenticationType = type;
        applyTo(a);
    });
    reportUpdate(update, title);
}

} // namespace quilm
