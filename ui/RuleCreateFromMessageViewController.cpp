/*
 * Turns a message's addresses and subject into rows of a label plus a value, each paired with a
 * condition field code, and opens the condition editor for the tapped row. addRow keeps the three
 * row vectors parallel: rowStrings is shown, while rowTypes and rowOriginalStrings go to the
 * editor. On appearance the rows are written into the saved entry as lines of field code and
 * value, and after a restart didRestoreView rebuilds the rows from that text instead of from a
 * message. The screen lives in its own modal navigation stack, and Cancel removes its saved entry
 * before dismissing.
 */
#include "ui/RuleCreateFromMessageViewController.h"

#include "codec/AddressUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/Condition.h"
#include "ui/RuleEditViewController.h"

namespace quilm {

RuleCreateFromMessageViewController::RuleCreateFromMessageViewController()
    : RestorableViewController(PushedView::RuleFromMessage) {}

void RuleCreateFromMessageViewController::present(
    const std::shared_ptr<RuleCreateFromMessageViewController>& screen,
    kit::ViewController& presenter) {
    presenter.presentModalViewController(kit::NavigationController::withRootViewController(screen),
                                         true);
}

// Every row goes through here, so the three vectors always have the same length; the shown text is
// the localized label, a space, then the value.
void RuleCreateFromMessageViewController::addRow(const char* labelKey, std::int32_t field,
                                                 const std::string& value) {
    rowStrings.push_back(L(labelKey) + " " + value);
    rowTypes.push_back(field);
    rowOriginalStrings.push_back(value);
}

// Clearing first makes a second call replace the rows rather than append; the sender and subject
// rows are added even when empty, while each address list adds one row per entry.
void RuleCreateFromMessageViewController::createTableData(const MessageInformation& message) {
    rowStrings.clear();
    rowTypes.clear();
    rowOriginalStrings.clear();
    addRow("MessageView_Label_From", Condition::From,
           AddressUtil::addressFromAddress(message.from));
    for (const auto& to : message.toArray) {
        addRow("MessageView_Label_To", Condition::To, AddressUtil::addressFromAddress(to));
    }
    for (const auto& cc : message.ccArray) {
        addRow("MessageView_Label_CC", Condition::Cc, AddressUtil::addressFromAddress(cc));
    }
    for (const auto& bcc : message.bccArray) {
        addRow("MessageView_Label_BCC", Condition::Bcc, AddressUtil::addressFromAddress(bcc));
    }
    addRow("MessageView_Label_Subject", Condition::Subject, message.subject);
}

std::string RuleCreateFromMessageViewController::optionText() const {
    std::string option;
    for (std::size_t i = 0; i < rowTypes.size(); ++i) {
        option += std::to_string(rowTypes[i]) + "\r" + rowOriginalStrings[i] + "\n";
    }
    return option;
}

void RuleCreateFromMessageViewController::didRestoreView(const PushedView& view) {
    static const std::map<std::int32_t, const char*> labels = {
        {Condition::From, "MessageView_Label_From"},
        {Condition::To, "MessageView_Label_To"},
        {Condition::Cc, "MessageView_Label_CC"},
        {Condition::Bcc, "MessageView_Label_BCC"},
        {Condition::Subject, "MessageView_Label_Subject"}};
    rowStrings.clear();
    rowTypes.clear();
    rowOriginalStrings.clear();
    std::size_t start = 0;
    const std::string& option = view.viewOption;
    // Reads line by line, and the last line may lack its newline; lines without a carriage return,
    // with a non-numeric code or with a code not in the label map are dropped, so a damaged option
    // gives fewer rows rather than an error.
    while (start < option.size()) {
        std::size_t end = option.find('\n', start);
        if (end == std::string::npos) {
            end = option.size();
        }
        const std::string line = option.substr(start, end - start);
        start = end + 1;
        const auto cr = line.find('\r');
        if (cr == std::string::npos) {
            continue;
        }
        std::int32_t field = -1;
        try {
            field = std::stoi(line.substr(0, cr));
        } catch (const std::exception&) {
            continue;
        }
        const auto label = labels.find(field);
        if (label != labels.end()) {
            addRow(label->second, field, line.substr(cr + 1));
        }
    }
}

void RuleCreateFromMessageViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    myTableView = std::make_shared<kit::TableView>();
    myTableView->setVisibleRange(0, 40);
    view->addSubview(myTableView);
    setView(view);
}

void RuleCreateFromMessageViewController::viewDidLoad() {
    title = L("RuleCreateFromMessageView_Title");
    // The table holds this screen as both data source and delegate through shared_from_this, so
    // the screen must already be owned by a shared_ptr when its view loads.
    myTableView->dataSource =
        std::dynamic_pointer_cast<kit::TableViewDataSource>(shared_from_this());
    myTableView->delegate = std::dynamic_pointer_cast<kit::TableViewDelegate>(shared_from_this());
    std::weak_ptr<RuleCreateFromMessageViewController> weak =
        std::dynamic_pointer_cast<RuleCreateFromMessageViewController>(shared_from_this());
    // The weak capture keeps the bar item from holding the screen alive; the saved entry is
    // removed before the dismissal so it does not outlive the screen.
    navigationItem().leftBarButtonItem = kit::BarButtonItem::withTitle(L("Button_Cancel"), [weak] {
        if (auto self = weak.lock()) {
            self->leaveSavedStack();
            self->dismissModalViewControllerAnimated(true);
        }
    });
}

void RuleCreateFromMessageViewController::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    // The base call pushes the entry first, so the option write then reaches the newly pushed
    // entry.
    saveViewOption(optionText());
}

int RuleCreateFromMessageViewController::numberOfRowsInSection(kit::TableView&, int) {
    return static_cast<int>(rowStrings.size());
}

std::shared_ptr<kit::TableViewCell>
RuleCreateFromMessageViewController::cellForRowAtIndexPath(kit::TableView& table,
                                                           kit::IndexPath path) {
    auto cell = table.dequeueReusableCellWithIdentifier("Row");
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>("Row");
    }
    if (path.row >= 0 && static_cast<std::size_t>(path.row) < rowStrings.size()) {
        cell->text = rowStrings[static_cast<std::size_t>(path.row)];
        cell->accessoryType = kit::TableViewCell::Accessory::DisclosureIndicator;
    }
    return cell;
}

void RuleCreateFromMessageViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                                  kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    auto nav = navigationController();
    // Nothing happens without a navigation stack to push onto or for a row past the data.
    if (!nav || path.row < 0 || static_cast<std::size_t>(path.row) >= rowTypes.size()) {
        return;
    }
    const auto row = static_cast<std::size_t>(path.row);
    auto editor = std::make_shared<RuleEditViewController>();
    // kNoFolder makes the editor ask for a folder when it saves, and kNewCondition makes it add a
    // condition rather than replace one.
    editor->setRule(CachedInformation::cachedInformation().selectedAccount(),
                    RuleEditViewController::kNoFolder, RuleEditViewController::kNewCondition,
                    rowTypes[row], rowOriginalStrings[row]);
    nav->pushViewController(editor, true);
}

} // namespace quilm
