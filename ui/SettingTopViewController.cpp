/*
 * Builds the settings form: one row per cached account plus an add-account row, then eight general
 * preference rows. viewDidLoad creates the two switches, whose changes go straight to user
 * defaults. rebuildSections reads the account cache and the defaults into `sections`, and runs
 * again each time the view appears so that changes made on pushed screens show. A tap on an
 * account row pushes that account's screen by the id recorded in `accountIds_`, and general rows
 * open value lists or template editors. Every write is followed by synchronize, which alerts when
 * the defaults cannot be saved.
 */
#include "ui/SettingTopViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/AccountSettingViewController.h"
#include "ui/AddAccountStep1ViewController.h"
#include "ui/MessageTemplateViewController.h"

namespace quilm {

namespace {

using U = UserDefaultsInitialize;

std::shared_ptr<UserDefaults> defaults() {
    return UserDefaults::standardUserDefaults();
}

// The section indexes follow the order rebuildSections puts sections into `sections`. GeneralRow
// follows the order rows are pushed into the general section: for example, kRowFont is 2 because
// the font row is the third pushed.
constexpr int kSectionAccounts = 0;
constexpr int kSectionGeneral = 1;
enum GeneralRow {
    kRowMaxMessage = 0,
    kRowPreview,
    kRowFont,
    kRowToIcon,
    kRowDeleteAlert,
    kRowNewTemplate,
    kRowReplyTemplate,
    kRowForwardTemplate,
};

} // namespace

// The list is a function-local static built once, so the selection closure, which runs later, maps
// an index to the same value the list displayed.
const std::vector<int>& SettingTopViewController::maxMessageChoices() {
    static const std::vector<int> choices = {25, 50, 75, 100, 200, 500, 1000};
    return choices;
}

SettingTopViewController::SettingTopViewController()
    : SettingFormViewController(PushedView::SettingTop) {}

void SettingTopViewController::viewDidLoad() {
    SettingFormViewController::viewDidLoad();
    title = L("SettingTopView_Title");
    // The switches are made from the stored values before rebuildSections, because switchRow
    // places these same objects into the rows.
    toIconSwitch = makeSwitch(defaults()->boolForKey(U::kToIcon));
    deleteAlertSwitch = makeSwitch(defaults()->boolForKey(U::kDeleteConfirmation));
    // The closures stored in the switches capture a weak pointer. The controller owns the
    // switches, so a strong capture would keep the controller alive through its own switches.
    std::weak_ptr<SettingTopViewController> weak = weakSelf<SettingTopViewController>();
    toIconSwitch->onChange = [weak](kit::Switch& control) {
        if (auto self = weak.lock()) {
            // The value is set before synchronize, so the save writes the new value.
            defaults()->setBool(control.on, U::kToIcon);
            self->synchronize();
        }
    };
    deleteAlertSwitch->onChange = [weak](kit::Switch& control) {
        if (auto self = weak.lock()) {
            defaults()->setBool(control.on, U::kDeleteConfirmation);
            self->synchronize();
        }
    };
    rebuildSections();
}

void SettingTopViewController::viewWillAppear(bool animated) {
    SettingFormViewController::viewWillAppear(animated);
    // The rows again: a value list just applied, or an account added, renamed or deleted.
    rebuildSections();
    // rebuildSections replaced `sections`, so the table must reload to show the new rows.
    myTableView->reloadData();
}

void SettingTopViewController::rebuildSections() {
    Section accounts{L("SettingTopView_HeaderAccount"), {}};
    // `accountIds_` is filled in step with the account rows, so row i maps to accountIds_[i] and
    // the add-account row lands at index accountIds_.size(). didSelectRowAtIndexPath relies on
    // both.
    accountIds_.clear();
    {
        // The store lock is held only while the cache is read, and is released before the general
        // section is built from the defaults.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto& cache = CachedInformation::cachedInformation();
        // Every account, the disabled ones too: this is where they are turned on again.
        for (const auto& entry : cache.stateInfo()->accountArray) {
            const auto account = cache.getAccount(entry.accountId);
            // An entry whose account is not found is left out of both the rows and the ids, so the
            // two stay aligned.
            if (!account) {
                continue;
            }
            auto row = valueRow(account->displayedAccountName());
            if (!account->enable) {
                row->rightText = L("Off");
            }
            accounts.rows.push_back(row);
            accountIds_.push_back(entry.accountId);
        }
    }
    accounts.rows.push_back(valueRow(L("SettingTopView_AddAccount")));

    const auto prefs = defaults();
    Section general{L("SettingTopView_HeaderGeneral"), {}};
    general.rows.push_back(valueRow(L("SettingTopView_NumberOfMessage"),
                                    LF("SettingTopView_NumberOfMessageValue",
                                       {std::to_string(prefs->integerForKey(U::kMaxMessage))})));
    // The localization key is built from the stored integer: a preview value of 3 reads
    // "SettingTopView_Preview3". These are the same keys openPreviewList lists for 0 to 5, and the
    // font row works the same way with 1 to 5.
    general.rows.push_back(valueRow(
        L("SettingTopView_Preview"),
        L("SettingTopView_Preview" + std::to_string(prefs->integerForKey(U::kPreviewLine)))));
    general.rows.push_back(valueRow(L("SettingTopView_MinimumFont"),
                                    L("SettingTopView_MinimumFont" +
                                      std::to_string(prefs->integerForKey(U::kMessageFontSize)))));
    general.rows.push_back(switchRow(L("SettingTopView_DisplayCCIcon"), toIconSwitch));
    general.rows.push_back(switchRow(L("SettingTopView_DeleteAlert"), deleteAlertSwitch));
    general.rows.push_back(valueRow(L("SettingTopView_NewMessageTemplate")));
    general.rows.push_back(valueRow(L("SettingTopView_ReplyMessageTemplate")));
    general.rows.push_back(valueRow(L("SettingTopView_TransferMessageTemplate")));
    sections = {std::move(accounts), std::move(general)};
}

void SettingTopViewController::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    if (path.section == kSectionAccounts) {
        // Rows 0 to size-1 are accounts, and the row equal to accountIds_.size() is the
        // add-account row.
        if (path.row >= 0 && static_cast<std::size_t>(path.row) < accountIds_.size()) {
            const std::int32_t id = accountIds_[static_cast<std::size_t>(path.row)];
            {
                // The id is checked again under the lock, because the account may have been
                // removed since the rows were built. If it is gone, the tap does nothing.
                CachedInformation::Lock lock(CachedInformation::storeMutex());
                if (!CachedInformation::cachedInformation().getAccount(id)) {
                    return;
                }
            }
            auto screen = std::make_shared<AccountSettingViewController>();
            screen->accountId = id;
            nav->pushViewController(screen, true);
        } else if (static_cast<std::size_t>(path.row) == accountIds_.size()) {
            nav->pushViewController(std::make_shared<AddAccountStep1ViewController>(), true);
        }
        return;
    }
    if (path.section != kSectionGeneral) {
        return;
    }
    switch (path.row) {
    case kRowMaxMessage:
        openMaxMessageList();
        break;
    case kRowPreview:
        openPreviewList();
        break;
    case kRowFont:
        openFontList();
        break;
    case kRowNewTemplate:
    case kRowReplyTemplate:
    case kRowForwardTemplate:
        // The template type is the offset from kRowNewTemplate: new is 0, reply is 1, forward is
        // 2. The two switch rows fall to default because the switches handle their own changes.
        openTemplate(path.row - kRowNewTemplate);
        break;
    default:
        break;
    }
}

void SettingTopViewController::openMaxMessageList() {
    auto list = std::make_shared<SimpleTableViewDelegate>();
    const auto current = defaults()->integerForKey(U::kMaxMessage);
    const auto& choices = maxMessageChoices();
    // If the stored value is not one of the choices (for example 300), selectedIndex stays -1 and
    // no row is checked.
    for (std::size_t i = 0; i < choices.size(); ++i) {
        list->items.push_back(
            LF("SettingTopView_NumberOfMessageValue", {std::to_string(choices[i])}));
        if (choices[i] == current) {
            list->selectedIndex = static_cast<int>(i);
        }
    }
    std::weak_ptr<SettingTopViewController> weak = weakSelf<SettingTopViewController>();
    openValueList(list, L("SettingTopView_NumberOfMessage"), [weak](int index) {
        const auto& values = maxMessageChoices();
        // Index 3 stores 100. An index of -1 or one past the end stores 200.
        const int chosen =
            index >= 0 && static_cast<std::size_t>(index) < values.size() ? values[index] : 200;
        // The default is written even if the controller is gone. Only synchronize needs the
        // controller.
        defaults()->setInteger(chosen, U::kMaxMessage);
        if (auto self = weak.lock()) {
            self->synchronize();
        }
    });
}

void SettingTopViewController::openPreviewList() {
    auto list = std::make_shared<SimpleTableViewDelegate>();
    // There are six entries for the values 0 to 5, so the list index equals the stored value.
    for (int i = 0; i <= 5; ++i) {
        list->items.push_back(L("SettingTopView_Preview" + std::to_string(i)));
    }
    const auto current = defaults()->integerForKey(U::kPreviewLine);
    list->selectedIndex = current >= 0 && current <= 5 ? static_cast<int>(current) : -1;
    std::weak_ptr<SettingTopViewController> weak = weakSelf<SettingTopViewController>();
    openValueList(list, L("SettingTopView_Preview"), [weak](int index) {
        // -1 means nothing is chosen, and the stored value is left as it was.
        if (index < 0) {
            return;
        }
        defaults()->setInteger(index, U::kPreviewLine);
        if (auto self = weak.lock()) {
            self->synchronize();
        }
    });
}

void SettingTopViewController::openFontList() {
    auto list = std::make_shared<SimpleTableViewDelegate>();
    // There are five entries for the values 1 to 5, so the index is the value minus one. A stored
    // 3 checks index 2, and choosing index 4 stores 5.
    for (int i = 1; i <= 5; ++i) {
        list->items.push_back(L("SettingTopView_MinimumFont" + std::to_string(i)));
    }
    const auto current = defaults()->integerForKey(U::kMessageFontSize);
    list->selectedIndex = current >= 1 && current <= 5 ? static_cast<int>(current - 1) : -1;
    std::weak_ptr<SettingTopViewController> weak = weakSelf<SettingTopViewController>();
    openValueList(list, L("SettingTopView_MinimumFont"), [weak](int index) {
        if (index < 0) {
            return;
        }
        defaults()->setInteger(index + 1, U::kMessageFontSize);
        if (auto self = weak.lock()) {
            self->synchronize();
        }
    });
}

void SettingTopViewController::openTemplate(int type) {
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    auto editor = std::make_shared<MessageTemplateViewController>();
    editor->setType(type);
    nav->pushViewController(editor, true);
}

void SettingTopViewController::synchronize() {
    if (!defaults()->synchronize()) {
        auto alert = kit::AlertView::make(L("Error"), L("Error_Store_Write"),
                                          weakSelf<kit::AlertViewDelegate>(), L("Button_OK"));
        alert->show();
    }
}

} // namespace quilm
