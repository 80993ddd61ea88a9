/*
 * Builds one composer recipient row from a plain type button, an address field with the email
 * keyboard and a "+" contact button, and keeps the stored type and the type button's label in
 * step.
 */
#include "ui/NewMessageAddressView.h"

namespace quilm {

NewMessageAddressView::NewMessageAddressView()
    : typeButton(std::make_shared<kit::Button>()), addressField(std::make_shared<kit::TextField>()),
      contactButton(std::make_shared<kit::Button>()) {
    look = "compose-row";
    typeButton->style = kit::Button::Style::Plain;
    typeButton->look = "compose-label";
    addressField->keyboardType = kit::TextField::Keyboard::Email;
    addSubview(typeButton);
    addSubview(addressField);
    contactButton->title = "+";
    contactButton->style = kit::Button::Style::Plain;
    contactButton->look = "compose-add";
    addSubview(contactButton);
}

void NewMessageAddressView::setAddressType(std::int32_t type, const std::string& label) {
    addressType = type;
    typeButton->title = label;
}

} // namespace quilm
