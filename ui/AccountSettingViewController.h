#pragma once

#include "core/SettingThread.h"
#include "ui/SettingFormViewController.h"

#include <memory>

namespace quilm {

// One account's settings. The record is saved when the screen goes away, and only while every
// required field is filled (the back button is hidden meanwhile); the connection thread is
// stopped first when it works on the account. The password is never shown, and is written
// only when the user typed a new one.
class AccountSettingViewController : public SettingFormViewController {
public:
    enum Tag { kTagDeleteAccount = 100 };

    AccountSettingViewController();
    ~AccountSettingViewController() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;
    void actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet, int buttonIndex) override;

    void pushSaveButton();
    void setBackButtonState();
    void pushDeleteButton();

    bool isDeleted = false;

    std::shared_ptr<kit::Switch> enableSwitch, bccSwitch;
    std::shared_ptr<kit::TextField> nameField, addressField, expField;
    std::shared_ptr<kit::TextField> hostField, userField, passwordField;

private:
    struct Entry {
        std::shared_ptr<kit::TextField> field;
        SettingsCheck::Field check;
        const char* label;
    };
    std::vector<Entry> entries() const;
    void fieldEnded(const Entry& entry);
    void openDetail();
    void pushImapDetail(const std::vector<std::string>& names);

    bool loaded_ = false;
    bool imap_ = false;
    bool passwordEdited_ = false;
    std::vector<std::string> folderNamesInRoot_;
    std::unique_ptr<SettingThread> probe_;
};

} // namespace quilm
