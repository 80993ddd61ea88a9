/*
 * Runs the shared incoming-detail setup, then keeps only the incoming server section and sets the
 * back button.
 */
#include "ui/PopDetailSettingViewController.h"

namespace quilm {

void PopDetailSettingViewController::viewDidLoad() {
    IncomingDetailViewController::viewDidLoad();
    sections = {incomingSection()};
    setBackButtonState();
}

} // namespace quilm
