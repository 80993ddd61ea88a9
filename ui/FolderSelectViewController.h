#pragma once

#include "platform/kit/AlertView.h"
#include "platform/kit/ImageView.h"
#include "platform/kit/Label.h"
#include "platform/kit/TableView.h"
#include "platform/kit/ViewController.h"
#include "store/FolderInformationEx.h"
#include "store/MessageListInformation.h"
#include "store/RuleInformation.h"

#include <vector>

namespace quilm {

class FolderSelectViewController;

class FolderSelectViewDelegate {
public:
    virtual ~FolderSelectViewDelegate() = default;
    virtual void folderSelectViewSelected(FolderSelectViewController& chooser,
                                          std::int32_t folderId) = 0;
};

// The modal screen on which the user picks a target folder of the selected account: for moving
// folders, moving messages, or a rule's folder. Folders that cannot be the target are greyed
// and refused; a choice is confirmed, then handed to the delegate. It moves nothing itself.
class FolderSelectViewController : public kit::ViewController,
                                   public kit::TableViewDataSource,
                                   public kit::TableViewDelegate,
                                   public kit::AlertViewDelegate {
public:
    enum Type { kMoveFolders = 0, kMoveMessages = 1, kRuleTarget = 2 };

    FolderSelectViewController();

    void loadView() override;
    void viewDidLoad() override;

    void prepareForMoveFolder(const std::vector<std::int32_t>& folderIds);
    void prepareForMoveMessage(const MessageList& entries, std::int32_t folderId);
    void prepareForRule(const RuleInformation& rule);

    // Wraps a chooser in its own navigation stack and presents it over `presenter`.
    static void present(const std::shared_ptr<FolderSelectViewController>& chooser,
                        kit::ViewController& presenter);

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath path) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;

    bool isSelectedFolder(std::int32_t folderId) const;
    bool isChildFolderOfSelectedFolders(std::int32_t folderId) const;
    bool isValidTargetFolder(std::int32_t folderId) const;
    // Whether the row may be chosen for the task at hand.
    bool canChoose(std::int32_t folderId) const;

    Type type = kMoveMessages;
    std::vector<FolderInformationEx> folders;
    std::vector<std::int32_t> selectedFolders;
    std::int32_t sourceFolder = -200;
    std::vector<std::string> folderImages;
    std::weak_ptr<FolderSelectViewDelegate> delegate;
    bool willDismissWhenSelected = true;

    std::shared_ptr<kit::TableView> myTableView;
    std::shared_ptr<kit::Label> myHeaderLabel;
    std::shared_ptr<kit::Label> myDescriptionLabel;
    std::shared_ptr<kit::ImageView> myHeaderImage;

private:
    void prepare(const std::string& titleKey, const std::string& promptKey,
                 const std::string& buttonKey, const std::string& header,
                 const std::optional<std::string>& description, const std::string& imageFile);
    void loadFolders();
    std::vector<FolderInformationEx> foldersWithoutChildrenOfSelectedFolders() const;
    void pushCancelButton();
};

} // namespace quilm
