#pragma once

#include "ui/IncomingDetailViewController.h"

namespace quilm {

// A POP3 account's incoming server details.
class PopDetailSettingViewController : public IncomingDetailViewController {
public:
    PopDetailSettingViewController() : IncomingDetailViewController(PushedView::PopDetail) {}
    void viewDidLoad() override;
};

} // namespace quilm
