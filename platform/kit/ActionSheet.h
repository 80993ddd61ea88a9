#pragma once

#include "platform/kit/Overlay.h"

namespace quilm::kit {

class ActionSheet;

class ActionSheetDelegate {
public:
    virtual ~ActionSheetDelegate() = default;
    virtual void actionSheetClickedButtonAtIndex(ActionSheet& sheet, int buttonIndex) = 0;
};

// A list of choices from the bottom of the screen: the destructive button first, then the
// others, the cancel button last; indexes count in that order.
class ActionSheet : public Overlay {
public:
    static std::shared_ptr<ActionSheet> make(std::string title,
                                             std::weak_ptr<ActionSheetDelegate> delegate,
                                             std::string cancelButtonTitle,
                                             std::string destructiveButtonTitle,
                                             std::vector<std::string> otherButtonTitles = {});

    std::weak_ptr<ActionSheetDelegate> delegate;

    int cancelButtonIndex() const { return cancelIndex_; }
    int destructiveButtonIndex() const { return destructiveIndex_; }
    int numberOfButtons() const { return static_cast<int>(titles_.size()); }

    void show();

    std::vector<Button> buttons() const override;

protected:
    const char* kind() const override { return "sheet"; }
    void clicked(int index) override;

private:
    std::vector<std::string> titles_;
    int cancelIndex_ = -1;
    int destructiveIndex_ = -1;
};

} // namespace quilm::kit
