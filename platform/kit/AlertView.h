#pragma once

#include "platform/kit/Overlay.h"

#include <functional>

namespace quilm::kit {

class AlertView;

class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void alertViewClickedButtonAtIndex(AlertView& alert, int buttonIndex) = 0;
};

// A titled message with buttons: the cancel button has index 0 when there is one, the others
// follow in order. With an entry style it carries a text field.
class AlertView : public Overlay {
public:
    enum class Style { Default, PlainTextInput, SecureTextInput };

    static std::shared_ptr<AlertView> make(std::string title, std::string message,
                                           std::weak_ptr<AlertViewDelegate> delegate,
                                           std::string cancelButtonTitle,
                                           std::vector<std::string> otherButtonTitles = {});

    std::weak_ptr<AlertViewDelegate> delegate;
    // Called after the delegate, for code that needs no delegate object.
    std::function<void(AlertView&, int)> onButton;

    void setAlertViewStyle(Style style);
    Style alertViewStyle() const { return style_; }
    std::shared_ptr<TextField> textField() const { return field_; }

    int addButtonWithTitle(std::string title);
    int cancelButtonIndex() const { return hasCancel_ ? 0 : -1; }
    int numberOfButtons() const { return static_cast<int>(titles_.size()); }
    std::string buttonTitleAtIndex(int index) const;

    void show();

    std::vector<Button> buttons() const override;
    std::shared_ptr<TextField> field() const override { return field_; }

protected:
    const char* kind() const override { return "alert"; }
    void clicked(int index) override;

private:
    std::vector<std::string> titles_;
    bool hasCancel_ = false;
    Style style_ = Style::Default;
    std::shared_ptr<TextField> field_;
};

} // namespace quilm::kit
