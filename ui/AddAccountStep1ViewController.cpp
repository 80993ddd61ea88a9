/*
 * First wizard screen: collects name, address, password and label, and hands them to
 * AddAccountStep2ViewController. Next is enabled only while address and password are both filled,
 * and the field callbacks keep it up to date. The label takes the address when editing of the
 * address ends, and the name when it is still empty at Next.
 */
#include "ui/AddAccountStep1ViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "ui/AddAccountStep2ViewController.h"

namespace quilm {

void AddAccountStep1ViewController::viewDidLoad() {
    FormTableViewController::viewDidLoad();
    title = L("AddAccountView_Title");
    using K = kit::TextField::Keyboard;
    nameField = makeField(L("AddAccountView_Required"), K::Default);
    addressField = makeField(L("AddAccountView_Required"), K::Email);
    passwordField = makeField(L("AddAccountView_Required"), K::Default, true);
    expField = makeField(L("AddAccountView_ExpPlaceholder"), K::Default);
    sections = {{{},
                 {fieldRow(L("AddAccountView_AccountLabel"), nameField),
                  fieldRow(L("AddAccountView_AddressLabel"), addressField),
                  fieldRow(L("AddAccountView_PasswordLabel"), passwordField),
                  fieldRow(L("AddAccountView_ExpLabel"), expField)}}};

    // Weak captures keep the field and button callbacks from holding the screen alive.
    std::weak_ptr<AddAccountStep1ViewController> weak =
        std::static_pointer_cast<AddAccountStep1ViewController>(shared_from_this());
    auto changed = [weak](kit::TextField&) {
        if (auto self = weak.lock()) {
            self->updateNextButton();
        }
    };
    addressField->onChange = changed;
    passwordField->onChange = changed;
    // Fills the label only while it is empty, so a label the user typed is never overwritten.
    addressField->onEndEditing = [weak](kit::TextField& field) {
        if (auto self = weak.lock(); self && self->expField->text.empty()) {
            self->expField->text = field.text;
        }
    };
    nextButton_ = kit::BarButtonItem::withTitle(
        L("Button_Next"),
        [weak] {
            if (auto self = weak.lock()) {
                self->pushNextButton();
            }
        },
        kit::BarButtonItem::Style::Done);
    navigationItem().rightBarButtonItem = nextButton_;
    updateNextButton();
}

void AddAccountStep1ViewController::updateNextButton() {
    nextButton_->enabled = !addressField->text.empty() && !passwordField->text.empty();
}

void AddAccountStep1ViewController::pushNextButton() {
    // Repeats the button's condition in case the action fires while the fields are empty.
    if (addressField->text.empty() || passwordField->text.empty()) {
        return;
    }
    // Ends editing in the focused field before its text is read.
    if (auto responder = kit::View::currentFirstResponder()) {
        responder->resignFirstResponder();
    }
    // An empty label falls back to the name, which may be empty as well.
    if (expField->text.empty()) {
        expField->text = nameField->text;
    }
    auto next = std::make_shared<AddAccountStep2ViewController>();
    next->account.name = nameField->text;
    next->account.address = addressField->text;
    next->account.password = passwordField->text;
    next->account.accountName = expField->text;
    if (auto nav = navigationController()) {
        nav->pushViewController(next, true);
    }
}

} // namespace quilm
