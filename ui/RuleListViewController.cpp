/*
 * Shows the conditions of one folder's rule as a table. Row 0 adds a condition, and row n shows
 * conditions_[n-1]. reload copies the field and value pairs out of RuleUtil::findRule under the
 * store lock, then resizes the deletion marks to match, so conditions_ and selection have the same
 * length after every reload. Outside edit mode, a tap pushes a RuleEditViewController. In edit
 * mode, taps toggle marks, and pushDeleteButton removes the marked indices through RuleUtil and
 * then leaves edit mode. The folder id is the saved view option, written on appear and read back
 * on restore.
 */
#include "ui/RuleListViewController.h"

#include "core/QuilmMailAppDelegate.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "ui/RuleEditViewController.h"

#include <sstream>

namespace quilm {

RuleListViewController::RuleListViewController() : RestorableViewController(PushedView::RuleList) {}

void RuleListViewController::setFolder(std::int32_t accountId, std::int32_t folderId) {
    accountId_ = accountId;
    folderId_ = folderId;
}

// Looks up the label by the field's position in keys, so field 3 gives
// "RuleListView_Type_Subject". A negative field, or one of 8 or more, gives an empty string
// instead of reading past the table.
std::string RuleListViewController::fieldLabel(std::int32_t field) {
    static const char* const keys[] = {"RuleListView_Type_Receiver", "RuleListView_Type_From",
                                       "RuleListView_Type_To",       "RuleListView_Type_Subject",
                                       "RuleListView_Type_ReplyTo",  "RuleListView_Type_Cc",
                                       "RuleListView_Type_Bcc",      "RuleListView_Type_Date"};
    return field >= 0 && field < static_cast<std::int32_t>(std::size(keys)) ? L(keys[field])
                                                                            : std::string();
}

// The option is the folder id written by viewDidAppear. If parsing fails, the current folderId_
// stays. The account is not in the option: it comes from the cached selected account.
void RuleListViewController::didRestoreView(const PushedView& view) {
    std::istringstream in(view.viewOption);
    std::int32_t folderId = 0;
    if (in >> folderId) {
        folderId_ = folderId;
    }
    accountId_ = CachedInformation::cachedInformation().selectedAccount();
    reload();
}

void RuleListViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    myTableView = std::make_shared<kit::TableView>();
    myTableView->setVisibleRange(0, 40);
    view->addSubview(myTableView);
    setView(view);
}

void RuleListViewController::viewDidLoad() {
    title = L("RuleListViewController_Title");
    myTableView->dataSource =
        std::dynamic_pointer_cast<kit::TableViewDataSource>(shared_from_this());
    myTableView->delegate = std::dynamic_pointer_cast<kit::TableViewDelegate>(shared_from_this());
    // The bar button closures hold only a weak reference, so they don't keep the controller alive;
    // a tap after it is gone does nothing.
    std::weak_ptr<RuleListViewController> weak =
        std::dynamic_pointer_cast<RuleListViewController>(shared_from_this());
    editButton_ = kit::BarButtonItem::withTitle(L("Button_Edit"), [weak] {
        if (auto self = weak.lock()) {
            self->setEditing(!self->editing_);
        }
    });
    deleteButton_ = kit::BarButtonItem::withTitle(L("RuleListView_Toolbar_Delete"), [weak] {
        if (auto self = weak.lock()) {
            self->pushDeleteButton();
        }
    });
    navigationItem().rightBarButtonItem = editButton_;
    reload();
}

void RuleListViewController::viewWillAppear(bool animated) {
    // Reloads on every appearance, so a condition saved in the editor shows up when the editor is
    // popped back to this list.
    RestorableViewController::viewWillAppear(animated);
    reload();
}

void RuleListViewController::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    // Only the folder id is saved; didRestoreView takes the account from the cached selection.
    saveViewOption(std::to_string(folderId_));
}

void RuleListViewController::reload() {
    conditions_.clear();
    // With no rule for the folder, conditions_ stays empty and only the add row shows.
    if (auto rule = RuleUtil::findRule(accountId_, folderId_)) {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        for (const auto& condition : rule->conditionArray) {
            conditions_.emplace_back(condition.field, condition.value);
        }
    }
    // Marks are indexed like conditions_, so any reload drops the marks made so far.
    selection.assign(conditions_.size(), false);
    // reload can run from didRestoreView before loadView has made the table, so the redraw is
    // skipped then.
    if (myTableView) {
        myTableView->reloadData();
    }
}

void RuleListViewController::setEditing(bool editing) {
    editing_ = editing;
    // Entering or leaving edit mode clears every mark, and the delete button stays disabled until
    // a row is marked again.
    selection.assign(conditions_.size(), false);
    editButton_->title = L(editing ? "Button_Done" : "Button_Edit");
    editButton_->style =
        editing ? kit::BarButtonItem::Style::Done : kit::BarButtonItem::Style::Plain;
    deleteButton_->enabled = false;
    toolbarItems.clear();
    if (editing) {
        toolbarItems = {kit::BarButtonItem::flexibleSpace(), deleteButton_,
                        kit::BarButtonItem::flexibleSpace()};
    }
    myTableView->setEditing(editing);
    myTableView->reloadData();
}

int RuleListViewController::numberOfRowsInSection(kit::TableView&, int) {
    // One row per condition, plus the add row at 0.
    return static_cast<int>(conditions_.size()) + 1;
}

std::shared_ptr<kit::TableViewCell>
RuleListViewController::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    auto cell = table.dequeueReusableCellWithIdentifier("Condition");
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>("Condition");
    }
    // In edit mode the add row is only dimmed; didSelectRowAtIndexPath ignores taps on it through
    // its row >= 1 check.
    if (path.row == 0) {
        cell->text = L("RuleListView_AddRule");
        cell->dimmed = editing_;
        cell->accessoryType = kit::TableViewCell::Accessory::DisclosureIndicator;
        return cell;
    }
    const auto index = static_cast<std::size_t>(path.row - 1);
    // A row past the last condition gets the recycled cell unchanged.
    if (index >= conditions_.size()) {
        return cell;
    }
    cell->text = fieldLabel(conditions_[index].first);
    cell->rightText = conditions_[index].second;
    if (editing_) {
        auto delegate = QuilmMailAppDelegate::shared();
        const bool marked = selection[index];
        // Without an app delegate, the fixed icon names stand in for the checked and unchecked
        // icons.
        cell->accessoryImage = marked ? (delegate ? delegate->iconChecked : "small_icon18.png")
                                      : (delegate ? delegate->iconUnchecked : "small_icon17.png");
        cell->selected = marked;
    } else {
        cell->accessoryType = kit::TableViewCell::Accessory::DisclosureIndicator;
    }
    return cell;
}

void RuleListViewController::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    if (editing_) {
        const auto index = static_cast<std::size_t>(path.row - 1);
        // For row 0, row - 1 wraps to a huge size_t, so the row >= 1 test is what excludes it.
        // With 3 conditions, tapping row 2 toggles selection[1].
        if (path.row >= 1 && index < selection.size()) {
            selection[index] = !selection[index];
            // Delete stays enabled while at least one row is marked.
            deleteButton_->enabled =
                std::find(selection.begin(), selection.end(), true) != selection.end();
            table.reloadData();
        }
        return;
    }
    auto nav = navigationController();
    // Valid rows are 0 to conditions_.size(); with 3 conditions, row 4 is ignored.
    if (!nav || path.row < 0 || path.row > static_cast<int>(conditions_.size())) {
        return;
    }
    auto editor = std::make_shared<RuleEditViewController>();
    // Row 0 opens a new condition on any address with empty text. Row n passes n-1 as the
    // condition id, so row 2 edits condition 1.
    if (path.row == 0) {
        editor->setRule(accountId_, folderId_, RuleEditViewController::kNewCondition,
                        Condition::AnyAddress, {});
    } else {
        const auto& [field, value] = conditions_[static_cast<std::size_t>(path.row - 1)];
        editor->setRule(accountId_, folderId_, path.row - 1, field, value);
    }
    nav->pushViewController(editor, true);
}

void RuleListViewController::pushDeleteButton() {
    // Indices are collected in ascending order, in the same numbering the editor uses as condition
    // ids.
    std::vector<int> marked;
    for (std::size_t i = 0; i < selection.size(); ++i) {
        if (selection[i]) {
            marked.push_back(static_cast<int>(i));
        }
    }
    if (marked.empty()) {
        return;
    }
    // On a failed delete an alert is shown, but the list still reloads to show what the store
    // holds.
    if (RuleUtil::deleteConditions(accountId_, folderId_, marked) != RuleUtil::Change::Saved) {
        kit::AlertView::make(L("Error"), L("Error_Store_Write"), {}, L("Button_OK"))->show();
    }
    // Reload comes before leaving edit mode, so setEditing sizes the marks and redraws from the
    // new condition list.
    reload();
    setEditing(false);
}

} // namespace quilm
