#pragma once

#include "ui/SettingFormViewController.h"

namespace quilm {

// One outgoing server as an account uses it: its switch is the server's own for the primary
// server and the account's fallback choice for the others. Saved when the screen goes away,
// while the host and port are valid.
class SmtpSettingViewController : public SettingFormViewController {
public:
    SmtpSettingViewController();

    void editSmtpServer(int smtpId, std::int32_t account, bool isPrimary);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;
    std::string viewOptionText() const override;

    void saveSettings();
    // `cycle` with `smtpId` added (on) or taken out (off); unchanged when already so.
    static std::vector<int> toggledCycle(std::vector<int> cycle, int smtpId, bool on);

    std::shared_ptr<kit::Switch> serverSwitch, sslSwitch;
    std::shared_ptr<kit::TextField> hostField, userField, passwordField, portField;

protected:
    void restoreOptionRest(std::istream& in) override;

private:
    void setBackButtonState();
    void refreshAuthentication();

    int smtpId_ = 0;
    bool isPrimary_ = false;
    bool loaded_ = false;
    bool passwordEdited_ = false;
    int authenticationType_ = 2;
    std::shared_ptr<kit::TableViewCell> authenticationRow_;
};

} // namespace quilm
