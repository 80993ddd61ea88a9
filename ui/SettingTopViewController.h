#pragma once

#include "ui/SettingFormViewController.h"

namespace quilm {

// The settings: every account (a row opens its settings, the last one the wizard) and the
// general preferences, each written as soon as it is chosen.
class SettingTopViewController : public SettingFormViewController {
public:
    // The "Max Message" choices; 200 is stored when none is chosen.
    static const std::vector<int>& maxMessageChoices();

    SettingTopViewController();

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;
    std::string viewOptionText() const override { return {}; }

    std::shared_ptr<kit::Switch> toIconSwitch;
    std::shared_ptr<kit::Switch> deleteAlertSwitch;

private:
    void rebuildSections();
    void openMaxMessageList();
    void openPreviewList();
    void openFontList();
    void openTemplate(int type);
    // Writes the preferences file; an alert when that fails.
    void synchronize();

    std::vector<std::int32_t> accountIds_;
};

} // namespace quilm
