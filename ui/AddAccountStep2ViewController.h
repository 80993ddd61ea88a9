#pragma once

#include "core/SettingThread.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/SegmentedControl.h"
#include "store/AccountInformation.h"
#include "store/SMTPInformation.h"
#include "ui/FormTableViewController.h"

#include <memory>

namespace quilm {

// The wizard's second step: proposes the servers, probes them one at a time in the background
// (SSL first, then plain text only when the user agrees; challenge-response log-ins first, the
// plain log-in after them), saves what worked and creates the account with its folders.
class AddAccountStep2ViewController : public FormTableViewController,
                                      public kit::AlertViewDelegate {
public:
    enum Tag {
        kTagIncomingSSL = 100,
        kTagIncomingPlainAuth = 101,
        kTagOutgoingSSL = 200,
        kTagOutgoingPlainAuth = 201,
        kTagError = 300,
        kTagErrorGoDetail = 301,
        kTagComplete = 400,
    };

    AddAccountStep2ViewController();
    ~AddAccountStep2ViewController() override;

    void viewDidLoad() override;
    void didMoveToParentViewController(kit::ViewController* parent) override;

    // Set by the first step: name, address, password and label.
    AccountInformation account;
    SMTPInformation smtp;
    bool isCancelled = false;
    bool isStarted = false;

    std::shared_ptr<kit::SegmentedControl> protocolSwitch;
    std::shared_ptr<kit::TextField> nameField, addressField, expField;
    std::shared_ptr<kit::TextField> hostField, userField, passwordField;
    std::shared_ptr<kit::TextField> smtpHostField, smtpUserField, smtpPasswordField;

    void protocolChanged();
    void pushSaveButton();
    void startAutoSettings();
    void settingThreadNotified(const SettingThread::Result& result);
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;

    // The text after the first "@", or the whole address.
    static std::string getMailServer(const std::string& address);
    // The text before the first "@", or the whole address.
    static std::string getMailAccount(const std::string& address);
    // "pop.x" or "imap.x" (any case) becomes "smtp.x"; any other host stays.
    static std::string smtpServerFromIncomingServer(const std::string& host);
    // Whether an account has this user on this host (both compared ignoring case).
    static bool isExistedAccount(const std::string& userName, const std::string& hostName);

private:
    void probe(SettingThread::Type type, bool useSSL);
    void showAlert(int tag, const std::string& title, const std::string& message, bool isAlert);
    std::string errorConnectMessage(bool outgoing) const;
    void setPrompt(const std::string& key);
    void endRun();
    [[nodiscard]] bool saveData();
    void saveAndGoBack();
    void saveAndGoDetail();
    void backToCaller();
    void setEditable(bool editable);

    std::shared_ptr<kit::BarButtonItem> saveButton_;
    std::unique_ptr<SettingThread> probe_;
    // Whether the outgoing log-in used the incoming server's user and password.
    bool smtpUsesIncomingLogin_ = false;
    std::string derivedSmtpHost_;
};

} // namespace quilm
