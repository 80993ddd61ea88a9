/*
 * Edits one of the stored message-body templates in a full-screen text view and offers a modal
 * help list of the codes a template may hold. setType picks the template, reads its text from the
 * user defaults into loaded_, and fills the text view once it exists; viewDidLoad calls it again
 * for the case where the type was set before the view was built. Each edit is checked against the
 * size limit, and a text over it hides the back button. When the editor is removed from its
 * parent, a changed text that fits is written back under the same preference key. The type is
 * saved as the view option so that a restored screen reopens the same template.
 */
#include "ui/MessageTemplateViewController.h"

#include "ops/SettingsCheck.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/kit/Button.h"
#include "platform/kit/NavigationController.h"
#include "platform/kit/TableView.h"
#include "platform/kit/TableViewCell.h"
#include "store/UserDefaultsInitialize.h"

#include <cstdio>

namespace quilm {

namespace {

// Must match the number of help strings: row r reads the key numbered r + 1, so the rows cover the
// keys numbered 01 to 13.
constexpr int kHelpRows = 13;

// The codes a template may hold, one per row; nothing to choose.
class TemplateHelpViewController : public kit::ViewController, public kit::TableViewDataSource {
public:
    void loadView() override {
        auto view = std::make_shared<kit::View>();
        table_ = std::make_shared<kit::TableView>();
        table_->setVisibleRange(0, kHelpRows);
        view->addSubview(table_);
        setView(view);
    }
    void viewDidLoad() override {
        // The table is given this screen as its source only here, after loadView has created it.
        table_->dataSource =
            std::dynamic_pointer_cast<kit::TableViewDataSource>(shared_from_this());
        title = L("MessageTemplateView_HelpTitle");
        // Held weakly, so the close button's closure keeps no reference that would keep the help
        // screen alive.
        std::weak_ptr<kit::ViewController> weak = shared_from_this();
        navigationItem().rightBarButtonItem = kit::BarButtonItem::withTitle(
            L("Button_Close"),
            [weak] {
                if (auto self = weak.lock()) {
                    self->dismissModalViewControllerAnimated(true);
                }
            },
            kit::BarButtonItem::Style::Done);
    }
    int numberOfRowsInSection(kit::TableView&, int) override { return kHelpRows; }
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath path) override {
        auto cell = std::make_shared<kit::TableViewCell>();
        char key[40];
        // The row becomes a two-digit key suffix; for example, row 0 reads
        // "MessageTemplateView_Help01" and row 12 reads "MessageTemplateView_Help13".
        std::snprintf(key, sizeof key, "MessageTemplateView_Help%02d", path.row + 1);
        cell->text = L(key);
        return cell;
    }

private:
    std::shared_ptr<kit::TableView> table_;
};

} // namespace

MessageTemplateViewController::MessageTemplateViewController()
    : RestorableViewController(PushedView::MessageTemplate) {}

// Type 1 gives the reply key and type 2 the forward key; any other value, negative ones included,
// falls back to the new-message key.
const char* MessageTemplateViewController::preferenceKey(int type) {
    switch (type) {
    case 1:
        return UserDefaultsInitialize::kReplyTemplate;
    case 2:
        return UserDefaultsInitialize::kForwardTemplate;
    default:
        return UserDefaultsInitialize::kNewMessageTemplate;
    }
}

void MessageTemplateViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    view->look = "attachment"; // the text fills the screen
    textView = std::make_shared<kit::TextView>();
    view->addSubview(textView);
    setView(view);
}

void MessageTemplateViewController::viewDidLoad() {
    // The text view's and the button's closures hold the editor weakly, so they keep no reference
    // that would keep it alive.
    std::weak_ptr<MessageTemplateViewController> weak =
        std::dynamic_pointer_cast<MessageTemplateViewController>(shared_from_this());
    textView->onChange = [weak](kit::TextView&) {
        if (auto self = weak.lock()) {
            self->textChanged();
        }
    };
    auto info = std::make_shared<kit::Button>();
    info->style = kit::Button::Style::Info;
    info->title = L("MessageTemplateView_HelpTitle");
    info->action = [weak] {
        if (auto self = weak.lock()) {
            self->presentHelp();
        }
    };
    navigationItem().rightBarButtonItem = kit::BarButtonItem::withView(info);
    // Fills the text view now that it exists, because didRestoreView or a caller may have set the
    // type before the view was loaded.
    setType(type_);
}

void MessageTemplateViewController::setType(int type) {
    // Out-of-range types become 0, so the titles lookup below and preferenceKey always see 0, 1 or
    // 2.
    type_ = type >= 0 && type <= 2 ? type : 0;
    static const char* const titles[] = {"SettingTopView_NewMessageTemplate",
                                         "SettingTopView_ReplyMessageTemplate",
                                         "SettingTopView_TransferMessageTemplate"};
    title = L(titles[type_]);
    // loaded_ is the stored text; didMoveToParentViewController compares against it to tell
    // whether anything changed.
    loaded_ = UserDefaults::standardUserDefaults()->stringForKey(preferenceKey(type_));
    if (textView) {
        textView->text = loaded_;
        textChanged();
    }
}

std::string MessageTemplateViewController::value() const {
    // Before the view is loaded there is no text view, so the stored text is reported.
    return textView ? textView->text : loaded_;
}

void MessageTemplateViewController::textChanged() {
    const bool fits = SettingsCheck::isValidTemplate(value());
    // The alert shows only when the text first goes over the limit, while the back button is still
    // visible; further keystrokes over the limit stay silent.
    if (!fits && !navigationItem().hidesBackButton) {
        auto alert = kit::AlertView::make(
            L("Error"), LF("Error_Text_Too_Long", {title}),
            std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()), L("Button_OK"));
        alert->show();
    }
    // Kept on the screen until the text fits, so nothing typed is dropped on the way out.
    navigationItem().hidesBackButton = !fits;
}

void MessageTemplateViewController::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    // Stores the type as text so that didRestoreView can reopen this template.
    saveViewOption(std::to_string(type_));
    textView->becomeFirstResponder();
}

void MessageTemplateViewController::didRestoreView(const PushedView& view) {
    try {
        // std::stoi throws on an empty or non-numeric option and on one out of int range; both
        // fall back to the new-message template.
        setType(std::stoi(view.viewOption));
    } catch (const std::exception&) {
        setType(0);
    }
}

void MessageTemplateViewController::didMoveToParentViewController(kit::ViewController* parent) {
    RestorableViewController::didMoveToParentViewController(parent);
    // A non-null parent means the editor was added to a stack, not removed from one. Without a
    // text view there is nothing edited to save.
    if (parent != nullptr || !textView) {
        return;
    }
    const std::string text = value();
    // An unchanged text is not written, and neither is one over the limit.
    if (text == loaded_ || !SettingsCheck::isValidTemplate(text)) {
        return;
    }
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setString(text, preferenceKey(type_));
    if (!defaults->synchronize()) {
        // The value stays set for this run and is written with the next change that saves.
        kit::AlertView::make(L("Error"), L("Error_Store_Write"), {}, L("Button_OK"))->show();
    }
}

void MessageTemplateViewController::presentHelp() {
    auto help = std::make_shared<TemplateHelpViewController>();
    auto nav = kit::NavigationController::withRootViewController(help);
    presentModalViewController(nav, true);
}

} // namespace quilm
