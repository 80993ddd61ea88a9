#pragma once

#include "ui/SettingFormViewController.h"

namespace quilm {

// The outgoing servers of an account: its primary one, then every other server with whether
// the account falls back on it.
class SmtpListViewController : public SettingFormViewController {
public:
    SmtpListViewController();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;

    // "On" or "Off": the primary server's own switch, another's place among the fallbacks.
    static std::string getSmtpStatus(const AccountInformation& account, int smtpId);

private:
    void rebuildSections();

    int primaryId_ = 0;
    std::vector<int> otherIds_;
};

} // namespace quilm
