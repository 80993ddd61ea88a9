#pragma once

#include "ui/SettingFormViewController.h"

namespace quilm {

// What the POP and IMAP detail screens share: the incoming server's SSL switch, log-in type
// and port, saved into the account when the screen goes away with a valid port (the back
// button is hidden until then).
class IncomingDetailViewController : public SettingFormViewController {
public:
    using SettingFormViewController::SettingFormViewController;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;

    void setBackButtonState();
    void saveSettings();

    std::shared_ptr<kit::Switch> sslSwitch;
    std::shared_ptr<kit::TextField> portField;
    // IMAP only.
    std::shared_ptr<kit::TextField> pathPrefixField;

protected:
    // The account as it was when the screen opened.
    AccountInformation account;
    bool loaded_ = false;
    int authenticationType_ = 2;

    // The incoming section; its rows in the order shown.
    Section incomingSection();
    // The section the incoming rows are in, and the row of the log-in type.
    virtual int incomingSectionIndex() const { return 0; }
    // What a subclass adds to the record it saves.
    virtual void applyTo(AccountInformation&) const {}
    virtual void rowSelected(kit::IndexPath) {}

private:
    void portEnded();
    std::shared_ptr<kit::TableViewCell> authenticationRow_;
};

} // namespace quilm
