#pragma once

#include "ops/NewMessageViewAddressSuggester.h"
#include "platform/kit/ActionSheet.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/Button.h"
#include "platform/kit/Label.h"
#include "platform/kit/PickerView.h"
#include "platform/kit/TableView.h"
#include "platform/kit/TextField.h"
#include "platform/kit/TextView.h"
#include "store/AccountInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "ui/ComposerPresenter.h"
#include "ui/NewMessageAddressView.h"
#include "ui/RestorableViewController.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quilm {

// The screen on which the user writes a new message, a reply, a reply to all or a forward, or
// edits a saved draft. It fills `messageInfo` while the user types; Send files it in the
// outbox and starts a send, Cancel may keep it as a draft. Always presented modally in its own
// navigation stack. While it is open, the application saves the message at termination, and
// the saved screen entry holds what a restart needs to rebuild it.
class NewMessageViewController2 : public RestorableViewController,
                                  public kit::TableViewDataSource,
                                  public kit::TableViewDelegate,
                                  public kit::ActionSheetDelegate,
                                  public kit::AlertViewDelegate {
public:
    enum MessageType : std::int32_t {
        kNew = 0,
        kReply = 1,
        kReplyAll = 2,
        kForward = 3,
        kEdit = 4,
    };
    static constexpr int kAddressTypePickerTag = 100;
    static constexpr int kAccountPickerTag = 101;
    static constexpr int kFromRowTag = 200;
    static constexpr int kSubjectRowTag = 300;

    NewMessageViewController2();
    ~NewMessageViewController2() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    void prepareForNewMessage();
    void prepareForNewMessageByMailTo(const std::string& url);
    void prepareForReply(const MessageListInformation& list, const MessageInformation& replyTo,
                         std::int32_t folderId, std::int32_t messageId, bool isAll);
    void prepareForTransfer(const MessageListInformation& list, const MessageInformation& original,
                            std::int32_t folderId, std::int32_t messageId);
    void prepareForEdit(const MessageInformation& message, std::int32_t folderId,
                        std::int32_t messageId);

    // Wraps the composer in its own navigation stack and presents it modally over `presenter`.
    static void present(const std::shared_ptr<NewMessageViewController2>& composer,
                        kit::ViewController& presenter);

    void pushSendButton();
    void pushCancelButton();
    void deleteDraftMessage();
    void deleteEmptyAddress();
    void setSendButtonEnabledState();
    // Moves the row's address from its list to the end of the list of `typeTo`.
    void changeAddressType(NewMessageAddressView& row, std::int32_t typeTo);
    // Removes the entry; rows of the same type after it move up by one.
    void removeAddress(std::int32_t type, std::int32_t index);
    // Where the cache's selected account is among the available accounts; 0 when none is.
    std::int32_t suitableAccountIndex();
    // The sending account; null when there is none.
    std::shared_ptr<AccountInformation> selectedAccountInfo();
    // The saved entry's restore data: "oldMessageId oldFolderId messageType isDirty
    // originalFolderId originalMessageId".
    std::string viewOption() const;
    // The list of addresses of one type (To, Cc, Bcc).
    std::vector<std::string>& addressList(std::int32_t type);
    // "Name<address>", or the bare address for an account without a name.
    static std::string fromText(const AccountInformation& account);
    // The title key for a message type.
    static const char* titleKey(std::int32_t type);

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath path) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;
    void actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet, int buttonIndex) override;
    void alertViewClickedButtonAtIndex(kit::AlertView&, int) override {}

    std::shared_ptr<MessageInformation> messageInfo;
    std::int32_t messageType = kNew;
    std::int32_t originalFolderId = -200;
    std::int32_t originalMessageId = -200;
    std::int32_t oldFolderId = -200, oldMessageId = -200;
    bool isDirty = false;
    bool isSaving = false;
    std::int32_t selectedAccountIndex = 0;
    std::vector<std::string> accountArray;
    std::vector<std::string> addressTypeArray;
    std::int32_t lastAddedAddressType = NewMessageAddressView::To;
    NewMessageViewAddressSuggester suggester;
    bool isShown = false;
    bool isAddressTypePickerShowing = false;

    std::shared_ptr<kit::View> myScrollView;
    std::vector<std::shared_ptr<NewMessageAddressView>> addressViews;
    std::shared_ptr<kit::View> fromView;
    std::shared_ptr<kit::Button> fromButton;
    std::shared_ptr<kit::View> subjectView;
    std::shared_ptr<kit::TextField> subjectField;
    std::shared_ptr<kit::TextView> bodyTextView;
    std::shared_ptr<kit::TableView> suggestTableView;
    std::shared_ptr<kit::View> pickerView;
    std::shared_ptr<kit::PickerView> picker;
    std::shared_ptr<kit::BarButtonItem> sendButton;
    std::shared_ptr<kit::BarButtonItem> cancelButton;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    template <class T> std::weak_ptr<T> weakSelf() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    // Common to every preparation: the sending account, the title, the view if loaded.
    void beginPreparation(std::int32_t type);
    void endPreparation();
    void addBccMe();
    void setDirty();
    void refreshFrom();
    void refreshViewOption();
    // The rows for the current lists plus one entry row, in screen order.
    void rebuildAddressViews();
    std::shared_ptr<NewMessageAddressView> makeAddressView(std::int32_t type, std::int32_t index);
    // Puts the rows, the suggestions, From, Subject and the body in screen order.
    void layoutViews();
    std::vector<std::shared_ptr<NewMessageAddressView>> orderedAddressViews() const;
    std::shared_ptr<NewMessageAddressView> rowOfField(const kit::TextField& field) const;
    void addressFieldChanged(NewMessageAddressView& row);
    void showAddressBook(NewMessageAddressView& row);
    void addressBookPicked(const std::string& email);
    void addressFieldEnded(NewMessageAddressView& row);
    bool addressFieldShouldReturn(NewMessageAddressView& row);
    void showSuggestions(bool show);
    void showPicker(int tag, std::vector<std::string> titles, int selectedRow);
    void hidePicker();
    void pickerSelected(int row);
    // Ends the editing of the field that has the keyboard, if it is one of this screen's.
    void endEditing();
    // Files the message in the folder; false (with an alert) when it could not be stored.
    bool storeMessage(std::int32_t folderId);
    void saveDraft();
    void close();
    void popSavedViewState();

    std::weak_ptr<NewMessageAddressView> editingRow_;
    std::weak_ptr<NewMessageAddressView> pickerRow_;
    bool closed_ = false;
    bool viewStatePopped_ = false;
};

} // namespace quilm
