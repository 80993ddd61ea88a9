#pragma once

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/kit/ActionSheet.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/Button.h"
#include "platform/kit/SegmentedControl.h"
#include "platform/kit/WebView.h"
#include "store/AttachmentInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "ui/ComposerPresenter.h"
#include "ui/FolderSelectViewController.h"
#include "ui/NewMessageViewController2.h"
#include "ui/RestorableViewController.h"

#include <memory>
#include <optional>
#include <vector>

namespace quilm {

// One stored message: its header rows, its attachments and its body, with the actions a reader
// takes on it (previous/next, read/unread, move, delete, reply, forward, spam, rule, new). It
// works on the store only; the connection thread tells it when the message goes away.
//
// The rows are the header/body table of the phone screen, drawn as one column because the body
// row grows with its text.
class MessageViewController : public RestorableViewController,
                              public kit::AlertViewDelegate,
                              public kit::ActionSheetDelegate,
                              public FolderSelectViewDelegate,
                              public ComposerPresenter {
public:
    enum RowType {
        kRowFrom = 0,
        kRowTo = 1,
        kRowCc = 2,
        kRowBcc = 3,
        kRowAttachedFile = 4,
        kRowSubject = 5,
        kRowBody = 6,
    };
    enum Tag {
        kTagReplyMenu = 100,
        kTagDelete = 101,
        kTagSaveImage = 102,
        kTagSpam = 103,
        kTagPop = 104,
        kTagMessageRemoved = 105,
        kTagAddress = 106,
        kTagPopSelf = 200,
    };
    static constexpr double kHoldSeconds = 1.0;
    static constexpr int kMinimumBodyHeight = 200;

    MessageViewController();
    ~MessageViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;
    void actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet, int buttonIndex) override;
    void folderSelectViewSelected(FolderSelectViewController& chooser,
                                  std::int32_t folderId) override;
    void composerDidDeleteDraft(bool presentedDirectly) override;

    // Loads the selected message; false (after an alert) when its entry or record is missing.
    bool prepareForShowMessage();
    void setTitle();
    void segmentAction(int segment);
    void readNextMessage();
    // value true marks the message unread.
    void updateUnseenFlag(bool value);
    void pushMakeUnopen();
    void pushDetailButton();
    void pushAttachedFileButton(int index);
    void attachedFileTouchDown(int index);
    void attachedFileTouchUp();
    void pushMoveButton();
    void pushTrashButton();
    void pushReplyButton();
    void pushSpamButton();
    void pushCreateRuleButton();
    void pushNewMessageButton();
    void menuReply();
    void menuReplyAll();
    void menuTransfer();
    void menuEdit();
    void menuMoveToTrashBox();
    void menuSaveImage();
    void menuSaveImages();
    void currentMessageRemoved();
    void spamThisMessage();
    void displayAddressDetail(const std::string& address);
    void popSelf();
    void connectionNotified(const NotificationCenter::Notification& event);
    // A link tapped in the body or an attachment: mailto opens the composer, the rest the
    // platform. False: the web view itself goes nowhere.
    static bool openLink(kit::ViewController& presenter, const std::string& url);

    // The body as a web view's frame shows it: escaped text, line breaks, and each link pointing
    // at the link route of `linkScope` (WebView::linkScope).
    static std::string convertBodyToHtml(const std::string& body, int fontSize,
                                         const std::string& linkScope);
    // Height in points for the body's text at `fontSize`, never below kMinimumBodyHeight.
    static int estimateBodyHeight(const std::string& body, int fontSize);

    std::int32_t messageIndex = 1;
    std::shared_ptr<MessageInformation> messageInfo;
    std::shared_ptr<MessageListInformation> messageBaseInfo;
    std::vector<std::shared_ptr<AttachmentInformation>> attachedFileArray;
    std::vector<int> cellInformationShort;
    std::vector<int> cellInformationDetail;
    std::shared_ptr<kit::WebView> bodyWebView;
    std::int32_t heightNeededForBody = kMinimumBodyHeight;
    bool isShowDetail = true;
    bool isReadableImageFileTouched = false;
    std::int32_t selectedAttachedImageIndex = 0;
    bool isCurrentMessageRemoved = false;
    std::int32_t viewControllersToBePopped = 0;

    // The rows shown now, one view each; rebuilt whenever the message or the mode changes.
    std::shared_ptr<kit::View> myTableView;
    std::shared_ptr<kit::SegmentedControl> segmentedControl;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    const std::vector<int>& currentRows() const;
    void reloadTable();
    std::shared_ptr<kit::View> makeRow(int type);
    std::shared_ptr<kit::View> makeAddressRow(int type, const std::string& labelKey,
                                              const std::vector<std::string>& addresses);
    std::shared_ptr<kit::View> makeAttachmentRow();
    void createBodyWebView();
    std::vector<int> readableImageIndexes() const;
    void openAttachedFile(int index);
    void presentComposer(const std::shared_ptr<NewMessageViewController2>& composer);
    void showAlert(int tag, const std::string& title, const std::string& message,
                   const std::string& cancel, std::vector<std::string> others = {});
    bool isVisibleScreen();
    bool isMessageList(const std::shared_ptr<kit::ViewController>& screen) const;
    void refreshListTitle();
    std::int32_t folderMessageCount();
    void saveImages(const std::vector<int>& indexes);

    std::int32_t accountId_ = -200;
    std::int32_t folderId_ = -200;
    std::shared_ptr<RunLoop::Timer> holdTimer_;
    bool holdFired_ = false;
    std::optional<NotificationCenter::Registration> observer_;
    std::shared_ptr<kit::Button> readButton_;
    std::shared_ptr<kit::Button> detailButton_;
    // Images being fetched from the server to be saved.
    std::vector<std::unique_ptr<Thread>> saveThreads_;
};

} // namespace quilm
