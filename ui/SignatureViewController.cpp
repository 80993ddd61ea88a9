/*
 * Edits one account's signature in a text view that fills the screen. viewDidLoad copies the
 * cached signature into `loaded_` and into the text view. Each edit runs textChanged, which hides
 * the back button while the text is longer than SettingsCheck::kMaxTextBytes. When the controller
 * leaves its parent with changed text, the text is written to the account through
 * AccountUtil::updateAccount. The account id is saved as the view option on each appearance and
 * parsed back on restore.
 */
#include "ui/SignatureViewController.h"

#include "ops/AccountUtil.h"
#include "ops/SettingsCheck.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/AlertView.h"
#include "store/CachedInformation.h"

namespace quilm {

SignatureViewController::SignatureViewController()
    : RestorableViewController(PushedView::Signature) {}

void SignatureViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    view->look = "attachment"; // the text fills the screen
    textView = std::make_shared<kit::TextView>();
    view->addSubview(textView);
    setView(view);
}

void SignatureViewController::viewDidLoad() {
    title = L("AccountSettingView_Signature");
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (auto account = CachedInformation::cachedInformation().getAccount(accountId)) {
            loaded_ = account->signature;
        }
    }
    textView->text = loaded_;
    // The callbacks hold a weak pointer, because the text view and the navigation item they are
    // stored in belong to this controller.
    std::weak_ptr<SignatureViewController> weak =
        std::dynamic_pointer_cast<SignatureViewController>(shared_from_this());
    textView->onChange = [weak](kit::TextView&) {
        if (auto self = weak.lock()) {
            self->textChanged();
        }
    };
    navigationItem().rightBarButtonItem = kit::BarButtonItem::withTitle(
        L("Button_Delete"),
        [weak] {
            if (auto self = weak.lock()) {
                self->pushDeleteButton();
            }
        },
        kit::BarButtonItem::Style::Plain);
    textChanged();
}

std::string SignatureViewController::value() const {
    return textView ? textView->text : loaded_;
}

void SignatureViewController::pushDeleteButton() {
    textView->text.clear();
    textChanged();
}

void SignatureViewController::textChanged() {
    const bool fits = value().size() <= SettingsCheck::kMaxTextBytes;
    // The alert shows only when the text first stops fitting. Once the back button is hidden,
    // further long edits do not alert again.
    if (!fits && !navigationItem().hidesBackButton) {
        kit::AlertView::make(L("Error"), LF("Error_Text_Too_Long", {title}), {}, L("Button_OK"))
            ->show();
    }
    navigationItem().hidesBackButton = !fits;
}

void SignatureViewController::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    saveViewOption(std::to_string(accountId));
    textView->becomeFirstResponder();
}

void SignatureViewController::didRestoreView(const PushedView& view) {
    try {
        // std::stoi throws when the option does not start with a number, and id 0 is then used.
        accountId = std::stoi(view.viewOption);
    } catch (const std::exception&) {
        accountId = 0;
    }
}

void SignatureViewController::didMoveToParentViewController(kit::ViewController* parent) {
    RestorableViewController::didMoveToParentViewController(parent);
    // A null parent means the screen is leaving its stack. Unchanged text, or a view that was
    // never loaded, saves nothing.
    if (parent != nullptr || !textView || value() == loaded_) {
        return;
    }
    const std::string text = value();
    const auto update = AccountUtil::updateAccount(
        accountId, [&](AccountInformation& account) { account.signature = text; });
    // A Missing result (the account no longer exists) raises no alert; any other failure does.
    if (!update.saved() && update.result != AccountUtil::UpdateResult::Missing) {
        kit::AlertView::make(L("Error"), L("Error_Store_Write"), {}, L("Button_OK"))->show();
    }
}

} // namespace quilm
