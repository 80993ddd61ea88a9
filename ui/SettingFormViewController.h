#pragma once

#include "ops/AccountUtil.h"
#include "ops/SettingsCheck.h"
#include "platform/kit/ActionSheet.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/Switch.h"
#include "ui/FormTableViewController.h"
#include "ui/SimpleTableViewDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quilm {

// What the settings screens share: rows with a switch or a value, the value lists they open,
// field checks with an alert that gives the field the focus again, and the account (or the
// account and server) their saved entry names, so they come back at the next start.
class SettingFormViewController : public FormTableViewController,
                                  public kit::AlertViewDelegate,
                                  public kit::ActionSheetDelegate {
public:
    // The alert about a field; dismissing it gives the field the focus again.
    static constexpr int kTagFieldError = 101;

    explicit SettingFormViewController(std::int32_t viewId) : FormTableViewController(viewId) {}

    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;
    void actionSheetClickedButtonAtIndex(kit::ActionSheet&, int) override {}

    // The account the screen shows; set before it is pushed, or from its saved entry.
    std::int32_t accountId = 0;

    // "3": what the saved entry keeps; screens that name more add to it.
    virtual std::string viewOptionText() const { return std::to_string(accountId); }

protected:
    void didRestoreView(const PushedView& view) override;
    // What a restored screen reads from the rest of its option, after the account id.
    virtual void restoreOptionRest(std::istream&) {}

    static std::shared_ptr<kit::TableViewCell> switchRow(const std::string& label,
                                                         const std::shared_ptr<kit::Switch>& on);
    // A row showing `value` at its right, with a disclosure indicator.
    static std::shared_ptr<kit::TableViewCell> valueRow(const std::string& label,
                                                        const std::string& value = {});
    static std::shared_ptr<kit::Switch> makeSwitch(bool on);

    // Opens `list` titled `title`; `apply` takes the chosen index when this screen appears
    // again (the value-list pattern: one list open at a time).
    void openValueList(const std::shared_ptr<SimpleTableViewDelegate>& list,
                       const std::string& title, std::function<void(int)> apply);

    // The alert for what is wrong with a field, naming it by `label`; the field gets the focus
    // when the alert is dismissed.
    void showFieldError(const std::shared_ptr<kit::TextField>& field, const std::string& message);
    static std::string faultMessage(SettingsCheck::Problem problem, const std::string& label);
    // An alert for a change that was not saved; nothing when it was.
    void reportUpdate(const AccountUtil::Update& update, const std::string& what);
    // The value lists of the authentication types ("SmtpSettingView_Auth0".."2").
    static std::shared_ptr<SimpleTableViewDelegate> authenticationList(int current);
    static std::string authenticationName(int type);

    // Hides the back button while the screen must not be left; keeps the option up to date.
    void setBackButtonHidden(bool hidden) { navigationItem().hidesBackButton = hidden; }
    bool isBackButtonHidden() { return navigationItem().hidesBackButton; }

    template <class T> std::weak_ptr<T> weakSelf() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }

private:
    std::shared_ptr<SimpleTableViewDelegate> openList_;
    std::function<void(int)> applyList_;
    std::weak_ptr<kit::TextField> refocus_;
};

} // namespace quilm
