/*
 * Edits one rule condition, a searched field picked from a list and a text value, and stores it in
 * the folder's rule through RuleUtil. setRule must run before the view loads, since viewDidLoad
 * builds the field button, the hidden picker and the value field from the stored state. Save goes
 * straight to saveCondition when the folder is known; otherwise it presents a folder chooser whose
 * selection callback supplies the folder and then saves. After a successful save a refile run
 * starts for the account, and the screen either dismisses its whole modal stack, clearing those
 * saved entries, or pops back. On appearance the state is written to the saved entry as a line of
 * numbers followed by the value.
 */
#include "ui/RuleEditViewController.h"

#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "ui/RuleListViewController.h"
#include "ui/RuleRefileRunner.h"

#include <sstream>

namespace quilm {

namespace {

// The field selector is the first row of the only section; a tap on it toggles the picker.
constexpr int kRowField = 0;
// The fields a condition may search, in picker order (the field code); the date is not offered.
constexpr int kFieldCount = 7;

} // namespace

RuleEditViewController::RuleEditViewController()
    : FormTableViewController(PushedView::RuleEditor) {}

void RuleEditViewController::setRule(std::int32_t accountId, std::int32_t folderId,
                                     std::int32_t conditionId, std::int32_t field,
                                     const std::string& value) {
    accountId_ = accountId;
    folderId_ = folderId;
    // The flag goes into the saved option and, with isFolderSelected_, chooses between dismissing
    // and popping after a save.
    isModal_ = folderId == kNoFolder;
    conditionId_ = conditionId;
    // An out-of-range code falls back to 0, so even a damaged saved option gives a valid picker
    // row; example: field 9 becomes 0.
    field_ = field >= 0 && field < kFieldCount ? field : 0;
    value_ = value;
}

// Example: folder 5, condition 3, field 2, not modal gives "5 3 2 0", a newline, then the value;
// once the view exists the live text field is used instead of value_.
std::string RuleEditViewController::optionText() const {
    return std::to_string(folderId_) + " " + std::to_string(conditionId_) + " " +
           std::to_string(field_) + " " + (isModal_ ? "1" : "0") + "\n" +
           (valueTextField ? valueTextField->text : value_);
}

void RuleEditViewController::didRestoreView(const PushedView& view) {
    std::istringstream in(view.viewOption);
    std::int32_t folderId = kNoFolder, conditionId = kNewCondition, field = 0, modal = 0;
    in >> folderId >> conditionId >> field >> modal;
    std::string value;
    // The value is everything after the first newline, so it may contain spaces or further
    // newlines.
    if (const auto line = view.viewOption.find('\n'); line != std::string::npos) {
        value = view.viewOption.substr(line + 1);
    }
    setRule(CachedInformation::cachedInformation().selectedAccount(), folderId, conditionId, field,
            value);
    // setRule derives the flag from the folder alone; a saved 1 keeps an editor modal even when
    // its folder was already chosen before the restart.
    isModal_ = isModal_ || modal == 1;
}

void RuleEditViewController::viewDidLoad() {
    FormTableViewController::viewDidLoad();
    title = L("RuleEditViewController_Title");
    std::weak_ptr<RuleEditViewController> weak =
        std::dynamic_pointer_cast<RuleEditViewController>(shared_from_this());
    saveButton_ = kit::BarButtonItem::withTitle(
        L("Button_Save"),
        [weak] {
            if (auto self = weak.lock()) {
                self->pushSaveButton();
            }
        },
        kit::BarButtonItem::Style::Done);
    navigationItem().rightBarButtonItem = saveButton_;

    typeValueButton = std::make_shared<kit::Button>();
    // The field button only toggles the picker; the choice itself arrives through onSelect.
    typeValueButton->action = [weak] {
        if (auto self = weak.lock()) {
            self->myPicker->hidden = !self->myPicker->hidden;
        }
    };
    myPicker = std::make_shared<kit::PickerView>();
    std::vector<std::string> labels;
    // A picker row's index equals its field code, so setField and onSelect use the same number.
    for (int field = 0; field < kFieldCount; ++field) {
        labels.push_back(RuleListViewController::fieldLabel(field));
    }
    myPicker->components = {labels};
    myPicker->hidden = true;
    myPicker->onSelect = [weak](kit::PickerView&, int, int row) {
        if (auto self = weak.lock()) {
            self->setField(row);
        }
    };
    valueTextField = makeField({}, kit::TextField::Keyboard::Default);
    valueTextField->text = value_;
    valueTextField->onChange = [weak](kit::TextField&) {
        if (auto self = weak.lock()) {
            self->refreshSaveButton();
        }
    };
    auto pickerRow = std::make_shared<kit::TableViewCell>();
    pickerRow->addSubview(myPicker);
    sections = {{{},
                 {fieldRow(L("RuleEditView_Field"), typeValueButton), pickerRow,
                  fieldRow(L("RuleEditView_Value"), valueTextField)}}};
    // setField must run after the picker exists because it selects the picker row; field_ is
    // already in range from setRule.
    setField(field_);
    refreshSaveButton();
}

void RuleEditViewController::viewDidAppear(bool animated) {
    FormTableViewController::viewDidAppear(animated);
    saveViewOption(optionText());
}

void RuleEditViewController::setField(std::int32_t field) {
    if (field < 0 || field >= kFieldCount) {
        return;
    }
    field_ = field;
    typeValueButton->title = RuleListViewController::fieldLabel(field);
    myPicker->selectRow(0, field);
}

void RuleEditViewController::refreshSaveButton() {
    const std::string& value = valueTextField->text;
    // Save stays disabled while the value is empty or holds only spaces and tabs.
    saveButton_->enabled = value.find_first_not_of(" \t") != std::string::npos;
}

void RuleEditViewController::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    if (path.section == 0 && path.row == kRowField) {
        myPicker->hidden = !myPicker->hidden;
    }
}

void RuleEditViewController::pushSaveButton() {
    // The state is checked again, so a trigger while disabled does nothing.
    if (!saveButton_->enabled) {
        return;
    }
    if (folderId_ != kNoFolder) {
        saveCondition();
        return;
    }
    // The rule has no folder yet: the chooser asks for it and stays until the save is done.
    RuleInformation rule;
    // The draft rule carries only this condition and no folder, for the chooser's prepareForRule;
    // nothing is stored until a folder comes back.
    rule.folderId = kNoFolder;
    rule.conditionArray.emplace_back(field_, valueTextField->text, 1);
    auto chooser = std::make_shared<FolderSelectViewController>();
    chooser->delegate = std::dynamic_pointer_cast<FolderSelectViewDelegate>(shared_from_this());
    chooser->prepareForRule(rule);
    FolderSelectViewController::present(chooser, *this);
}

void RuleEditViewController::folderSelectViewSelected(FolderSelectViewController&,
                                                      std::int32_t folderId) {
    folderId_ = folderId;
    // Marks that the chooser was shown on this modal stack, which makes the screen dismiss that
    // stack after the save.
    isFolderSelected_ = true;
    saveCondition();
}

void RuleEditViewController::showError(const std::string& message) {
    auto alert = kit::AlertView::make(
        L("Error"), message, std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()),
        L("Button_OK"));
    alert->show();
}

void RuleEditViewController::saveCondition() {
    const std::string value = valueTextField->text;
    // One rule per folder: a new condition joins the folder's rule when it has one.
    const auto change =
        conditionId_ == kNewCondition
            ? RuleUtil::addCondition(accountId_, folderId_, field_, value)
            : RuleUtil::replaceCondition(accountId_, folderId_, conditionId_, field_, value);
    using C = RuleUtil::Change;
    // Each failure shows an alert and returns, leaving the screen open with the entered value so
    // the user can try again.
    switch (change) {
    case C::Saved:
        break;
    case C::EmptyValue:
        showError(L("RuleEdit_Error_Empty"));
        return;
    case C::NotFiledInto: {
        // The name stays empty when the folder cannot be found; the store lock is held only while
        // reading it.
        std::string name;
        {
            CachedInformation::Lock lock(CachedInformation::storeMutex());
            if (auto folder =
                    CachedInformation::cachedInformation().getFolder(accountId_, folderId_)) {
                name = folder->folderNameOnLocal;
            }
        }
        showError(LF("FolderViewController_Error_Filter_Special_Folder", {name}));
        return;
    }
    case C::NoSuchFolder:
    case C::NoSuchCondition:
    case C::NoSuchAccount:
        showError(L("RuleEdit_Error_Folder"));
        return;
    case C::UnknownField:
    case C::WriteFailed:
        showError(L("Error_Store_Write"));
        return;
    }
    // A new condition ends up last in the folder's rule, so its index is the size minus one;
    // example: three conditions after the add give index 2. A later save from this screen then
    // replaces it instead of adding another.
    if (conditionId_ == kNewCondition) {
        if (auto rule = RuleUtil::findRule(accountId_, folderId_)) {
            conditionId_ = static_cast<std::int32_t>(rule->conditionArray.size()) - 1;
        }
    }
    // Refiling starts only after a successful save.
    RuleRefileRunner::start(accountId_);

    auto nav = navigationController();
    if (isModal() && isFolderSelected_) {
        // The rule was made from a message: the whole modal stack goes, the chooser with it,
        // and so do the entries of its screens in the saved stack.
        if (nav) {
            const auto stack = nav->viewControllers();
            // Entries are left from the top down because leaveSavedStack pops only when the top
            // saved entry is the screen's own.
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
                if (auto restorable = std::dynamic_pointer_cast<RestorableViewController>(*it)) {
                    restorable->leaveSavedStack();
                }
            }
        }
        if (auto presenter = nav ? nav->presentingViewController() : nullptr) {
            presenter->dismissModalViewControllerAnimated(true);
        }
        return;
    }
    if (!nav) {
        return;
    }
    const auto& stack = nav->viewControllers();
    // Back to the screen below the rule list; never below the first.
    const std::size_t target = stack.size() >= 3 ? stack.size() - 3 : 0;
    nav->popToViewController(stack[target], true);
}

} // namespace quilm
