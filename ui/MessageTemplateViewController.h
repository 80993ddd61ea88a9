#pragma once

#include "platform/kit/AlertView.h"
#include "platform/kit/TextView.h"
#include "ui/RestorableViewController.h"

#include <string>

namespace quilm {

// Edits one of the three body templates. The text is stored in its preference when the editor
// leaves its stack; a text over the size limit keeps the user on the screen until it is cut.
// The information button lists the codes a template may hold.
class MessageTemplateViewController : public RestorableViewController,
                                      public kit::AlertViewDelegate {
public:
    MessageTemplateViewController();

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void didMoveToParentViewController(kit::ViewController* parent) override;
    void alertViewClickedButtonAtIndex(kit::AlertView&, int) override {}

    // 0 new message, 1 reply, 2 forward: loads that template.
    void setType(int type);
    int type() const { return type_; }
    // The text as edited.
    std::string value() const;
    // The preference of a template type.
    static const char* preferenceKey(int type);

    void presentHelp();

    std::shared_ptr<kit::TextView> textView;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    void textChanged();

    int type_ = 0;
    std::string loaded_;
};

} // namespace quilm
