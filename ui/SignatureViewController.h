#pragma once

#include "platform/kit/TextView.h"
#include "ui/RestorableViewController.h"

#include <cstdint>
#include <string>

namespace quilm {

// An account's signature, saved when the screen leaves its stack.
class SignatureViewController : public RestorableViewController {
public:
    SignatureViewController();

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void didMoveToParentViewController(kit::ViewController* parent) override;

    std::int32_t accountId = 0;
    // The text as edited: the account's signature before the view exists, else empty.
    std::string value() const;
    void pushDeleteButton();

    std::shared_ptr<kit::TextView> textView;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    void textChanged();
    std::string loaded_;
};

} // namespace quilm
