/*
 * Builds alerts, keeps their button titles with an optional cancel title at index 0, and owns the
 * entry field that an input style adds. A click goes to the delegate first and then to onButton.
 * buttons() gives index 0 the cancel style only when make was given a cancel title.
 */
#include "platform/kit/AlertView.h"

namespace quilm::kit {

std::shared_ptr<AlertView> AlertView::make(std::string title, std::string message,
                                           std::weak_ptr<AlertViewDelegate> delegate,
                                           std::string cancelButtonTitle,
                                           std::vector<std::string> otherButtonTitles) {
    auto alert = std::make_shared<AlertView>();
    alert->title = std::move(title);
    alert->message = std::move(message);
    alert->delegate = std::move(delegate);
    if (!cancelButtonTitle.empty()) {
        alert->titles_.push_back(std::move(cancelButtonTitle));
        alert->hasCancel_ = true;
    }
    for (auto& other : otherButtonTitles) {
        alert->titles_.push_back(std::move(other));
    }
    return alert;
}

void AlertView::setAlertViewStyle(Style style) {
    style_ = style;
    // Going back to the plain style drops the field, so any text typed into it is lost. Switching
    // between the two entry styles keeps the same field and only changes secure entry.
    if (style == Style::Default) {
        field_.reset();
        return;
    }
    if (!field_) {
        field_ = std::make_shared<TextField>();
    }
    field_->secureTextEntry = style == Style::SecureTextInput;
}

int AlertView::addButtonWithTitle(std::string title) {
    titles_.push_back(std::move(title));
    return static_cast<int>(titles_.size()) - 1;
}

std::string AlertView::buttonTitleAtIndex(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= titles_.size()) {
        return {};
    }
    return titles_[static_cast<std::size_t>(index)];
}

void AlertView::show() {
    present();
}

std::vector<Overlay::Button> AlertView::buttons() const {
    std::vector<Button> list;
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        bool cancel = hasCancel_ && i == 0;
        list.push_back(
            {static_cast<int>(i), titles_[i], cancel ? ButtonStyle::Cancel : ButtonStyle::Default});
    }
    return list;
}

void AlertView::clicked(int index) {
    if (auto d = delegate.lock()) {
        d->alertViewClickedButtonAtIndex(*this, index);
    }
    if (onButton) {
        // A copy, so the closure stays alive while it runs even if it replaces onButton.
        auto run = onButton;
        run(*this, index);
    }
}

} // namespace quilm::kit
