#pragma once

#include "platform/kit/AlertView.h"
#include "platform/kit/Button.h"
#include "platform/kit/PickerView.h"
#include "ui/FolderSelectViewController.h"
#include "ui/FormTableViewController.h"

#include <cstdint>
#include <string>

namespace quilm {

// Edits one condition of a folder's rule: the field searched and the text looked for. A rule
// started from a message has no folder yet: saving first asks for it with the folder chooser.
// Every save re-files the account's mail by the rules.
class RuleEditViewController : public FormTableViewController,
                               public FolderSelectViewDelegate,
                               public kit::AlertViewDelegate {
public:
    // A condition not yet in the rule; also the folder of a rule started from a message.
    static constexpr std::int32_t kNewCondition = -200;
    static constexpr std::int32_t kNoFolder = -200;

    RuleEditViewController();

    void setRule(std::int32_t accountId, std::int32_t folderId, std::int32_t conditionId,
                 std::int32_t field, const std::string& value);

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;
    void folderSelectViewSelected(FolderSelectViewController& chooser,
                                  std::int32_t folderId) override;
    void alertViewClickedButtonAtIndex(kit::AlertView&, int) override {}

    void pushSaveButton();
    void saveCondition();

    // Opened from the screen that makes a rule from a message.
    bool isModal() const { return folderId_ == kNoFolder || isModal_; }
    std::int32_t folderId() const { return folderId_; }

    std::shared_ptr<kit::Button> typeValueButton;
    std::shared_ptr<kit::TextField> valueTextField;
    std::shared_ptr<kit::PickerView> myPicker;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    std::string optionText() const;
    void setField(std::int32_t field);
    void refreshSaveButton();
    void showError(const std::string& message);

    std::int32_t accountId_ = 0;
    std::int32_t folderId_ = kNoFolder;
    std::int32_t conditionId_ = kNewCondition;
    std::int32_t field_ = 0;
    std::string value_;
    bool isModal_ = false;
    bool isFolderSelected_ = false;
    std::shared_ptr<kit::BarButtonItem> saveButton_;
};

} // namespace quilm
