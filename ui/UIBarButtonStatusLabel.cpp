/*
 * Keeps a two-line toolbar label and the texts it shows, so the getters return what the label
 * displays.
 */
#include "ui/UIBarButtonStatusLabel.h"

namespace quilm {

UIBarButtonStatusLabel::UIBarButtonStatusLabel()
    : label_(std::make_shared<kit::Label>()), item_(kit::BarButtonItem::withView(label_)) {
    label_->lines = {"", ""};
}

void UIBarButtonStatusLabel::setText(std::string upper, std::string lower) {
    upper_ = std::move(upper);
    lower_ = std::move(lower);
    // Copies the stored strings into the label's two lines.
    label_->lines = {upper_, lower_};
}

} // namespace quilm
