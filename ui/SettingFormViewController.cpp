/*
 * Shared base of the settings screens. openValueList stores the list and its callback, and the
 * next viewWillAppear, when the list is popped, applies the chosen index once and clears both. A
 * field error remembers its text field weakly and refocuses it when the tagged alert is dismissed.
 * The saved option starts with the account id; subclasses append more via viewOptionText and read
 * it back in restoreOptionRest.
 */
#include "ui/SettingFormViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"

#include <sstream>

namespace quilm {

void SettingFormViewController::viewWillAppear(bool animated) {
    FormTableViewController::viewWillAppear(animated);
    if (openList_) {
        // The list and callback are taken out before apply runs, so a pending list is applied at
        // most once. A list opened from inside apply stays pending for the next appearance.
        auto list = std::move(openList_);
        auto apply = std::move(applyList_);
        openList_.reset();
        applyList_ = nullptr;
        if (apply) {
            // selectedIndex can be -1 when nothing was chosen, as authenticationList sets for an
            // unknown current value.
            apply(list->selectedIndex);
        }
    }
    // Redraws after apply, so rows show the value just chosen.
    myTableView->reloadData();
}

void SettingFormViewController::viewDidAppear(bool animated) {
    FormTableViewController::viewDidAppear(animated);
    saveViewOption(viewOptionText());
}

void SettingFormViewController::didRestoreView(const PushedView& view) {
    std::istringstream in(view.viewOption);
    long long id = 0;
    // Reads into long long, so ids beyond int32 are rejected rather than wrapped. Only 1 to
    // INT32_MAX is taken: "0" leaves accountId unchanged. If reading fails, the stream stays in
    // its fail state and restoreOptionRest reads nothing.
    if (in >> id && id > 0 && id <= INT32_MAX) {
        accountId = static_cast<std::int32_t>(id);
    }
    restoreOptionRest(in);
}

std::shared_ptr<kit::TableViewCell>
SettingFormViewController::switchRow(const std::string& label,
                                     const std::shared_ptr<kit::Switch>& on) {
    return fieldRow(label, on);
}

std::shared_ptr<kit::TableViewCell> SettingFormViewController::valueRow(const std::string& label,
                                                                        const std::string& value) {
    auto cell = std::make_shared<kit::TableViewCell>();
    cell->text = label;
    cell->rightText = value;
    cell->accessoryType = kit::TableViewCell::Accessory::DisclosureIndicator;
    return cell;
}

std::shared_ptr<kit::Switch> SettingFormViewController::makeSwitch(bool on) {
    auto control = std::make_shared<kit::Switch>();
    control->on = on;
    return control;
}

void SettingFormViewController::openValueList(const std::shared_ptr<SimpleTableViewDelegate>& list,
                                              const std::string& title,
                                              std::function<void(int)> apply) {
    auto nav = navigationController();
    // With no navigation controller nothing is stored, so apply is never called.
    if (!nav) {
        return;
    }
    openList_ = list;
    applyList_ = std::move(apply);
    list->pushSetupedViewController(*nav, title);
}

std::string SettingFormViewController::faultMessage(SettingsCheck::Problem problem,
                                                    const std::string& label) {
    switch (problem) {
    case SettingsCheck::Problem::Empty:
        return LF("Error_Must_Fill_Field", {label});
    case SettingsCheck::Problem::PortRange:
        return LF("Error_Port_Range", {label});
    case SettingsCheck::Problem::ControlCharacter:
        return LF("Error_Control_Character", {label});
    case SettingsCheck::Problem::TooLong:
        return LF("Error_Text_Too_Long", {label});
    }
    // Reached only for a Problem value outside the cases above.
    return L("Error_Store_Write");
}

void SettingFormViewController::showFieldError(const std::shared_ptr<kit::TextField>& field,
                                               const std::string& message) {
    // Held weakly, so a pending alert does not keep the field alive.
    refocus_ = field;
    auto alert = kit::AlertView::make(L("Error"), message, weakSelf<kit::AlertViewDelegate>(),
                                      L("Button_OK"));
    alert->tag = kTagFieldError;
    alert->show();
}

void SettingFormViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert, int) {
    // Only the field-error alert refocuses; reportUpdate's alert gets no tag here and just closes.
    if (alert.tag != kTagFieldError) {
        return;
    }
    if (auto field = refocus_.lock()) {
        field->becomeFirstResponder();
    }
    // Cleared so a later alert cannot refocus a stale field.
    refocus_.reset();
}

void SettingFormViewController::reportUpdate(const AccountUtil::Update& update,
                                             const std::string& what) {
    using R = AccountUtil::UpdateResult;
    std::string message;
    switch (update.result) {
    case R::Saved:
        return;
    case R::Invalid:
        // An Invalid update with a fault names the field by `what`. Without a fault, the generic
        // write error is shown.
        message = update.fault ? faultMessage(update.fault->problem, what) : L("Error_Store_Write");
        break;
    case R::Missing:
        // Deleted meanwhile (from another screen): there is nothing left to save.
        return;
    case R::Busy:
    case R::WriteFailed:
        message = L("Error_Store_Write");
        break;
    }
    auto alert = kit::AlertView::make(L("Error"), message, weakSelf<kit::AlertViewDelegate>(),
                                      L("Button_OK"));
    alert->show();
}

std::shared_ptr<SimpleTableViewDelegate>
SettingFormViewController::authenticationList(int current) {
    auto list = std::make_shared<SimpleTableViewDelegate>();
    // Three types, 0 to 2. A current value out of range, such as 5, leaves nothing selected (-1).
    for (int type = 0; type <= 2; ++type) {
        list->items.push_back(authenticationName(type));
    }
    list->selectedIndex = current >= 0 && current <= 2 ? current : -1;
    return list;
}

std::string SettingFormViewController::authenticationName(int type) {
    // The key comes from the number, so type 1 reads "SmtpSettingView_Auth1".
    return L("SmtpSettingView_Auth" + std::to_string(type));
}

} // namespace quilm
