#pragma once

#include "ui/FormTableViewController.h"

namespace quilm {

// The wizard's first step: name, address, password and the account's label.
class AddAccountStep1ViewController : public FormTableViewController {
public:
    void viewDidLoad() override;

    void pushNextButton();
    void updateNextButton();

    std::shared_ptr<kit::TextField> nameField;
    std::shared_ptr<kit::TextField> addressField;
    std::shared_ptr<kit::TextField> passwordField;
    std::shared_ptr<kit::TextField> expField;

private:
    std::shared_ptr<kit::BarButtonItem> nextButton_;
};

} // namespace quilm
