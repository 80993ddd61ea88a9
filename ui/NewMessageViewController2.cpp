/*
 * Drives the message composer screen: it fills one shared MessageInformation from a new message, a
 * mailto link, a reply, a forward or a message being edited, shows it as recipient rows plus from,
 * subject and body, and files it in the outbox or drafts folder. Each prepare method runs
 * beginPreparation, fills messageInfo, then endPreparation, which copies the data into the views
 * when they exist. Address rows point by type and index into messageInfo's To, Cc and Bcc lists,
 * and field callbacks write edits back there. The screen's numbers are kept as a view option
 * string so didRestoreView can rebuild it from a saved view stack.
 */
#include "ui/NewMessageViewController2.h"

#include "core/ConnectionThread.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/MailBodyMacroExpander.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/Text.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "ui/AddressBookPickerViewController.h"

#include <algorithm>
#include <cstdio>

namespace quilm {

namespace {

// kNone is the value compared against for no selected account and no old message; the two folder
// ids are where storeMessage files the message, and deleteDraftMessage also checks the drafts id.
constexpr std::int32_t kNone = -200;
constexpr std::int32_t kDraftsFolderId = -4;
constexpr std::int32_t kOutboxFolderId = -3;
constexpr const char* kSuggestionCellId = "MyIdentifier";

// Gives the value of one hex digit in either case, or -1 so callers can reject anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Links carry their fields percent-encoded; what the user sees is the decoded text. Line breaks
// never reach a header field.
std::string decodeMailtoField(const std::string& text) {
    // A % followed by two hex digits becomes one byte, e.g. "%41" gives 4*16+1 = 65, 'A'; a %
    // without two valid digits is kept as it is.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        // Tested after decoding, so an encoded "%0A" (0*16+10, a newline) is dropped just like a
        // literal one; NUL bytes go too.
        if (c != '\r' && c != '\n' && c != '\0') {
            out += c;
        }
    }
    return out;
}

// True when ancestor is the view itself or any view up its superview chain; a null view gives
// false.
bool isDescendant(const kit::View* view, const kit::View* ancestor) {
    for (; view; view = view->superview()) {
        if (view == ancestor) {
            return true;
        }
    }
    return false;
}

} // namespace

NewMessageViewController2::NewMessageViewController2()
    : RestorableViewController(PushedView::MessageComposer),
      messageInfo(std::make_shared<MessageInformation>()) {
    // Indexed by address type, so the order must match To = 0, Cc = 1, Bcc = 2.
    addressTypeArray = {L("MessageView_Label_To"), L("MessageView_Label_CC"),
                        L("MessageView_Label_BCC")};
    {
        // Names are read under the store lock; accountArray keeps availableAccounts' order so a
        // picker row is the same index selectedAccountInfo looks up.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        for (const auto& account : CachedInformation::cachedInformation().availableAccounts()) {
            accountArray.push_back(account->displayedAccountName());
        }
    }
    // The account is chosen here and chosen again by beginPreparation and didRestoreView.
    selectedAccountIndex = suitableAccountIndex();
    refreshFrom();
    title = L(titleKey(messageType));
}

NewMessageViewController2::~NewMessageViewController2() {
    // Clears the app's editing pointer only while it still points at this composer's message, so a
    // composer that took over the pointer keeps it.
    if (auto app = QuilmMailAppDelegate::shared();
        app && app->messageEditing == messageInfo.get()) {
        app->messageEditing = nullptr;
    }
    // Does nothing when close has already popped the entry.
    popSavedViewState();
}

const char* NewMessageViewController2::titleKey(std::int32_t type) {
    switch (type) {
    case kReply:
        return "NewMessageView_TitleReply";
    case kReplyAll:
        return "NewMessageView_TitleReplyAll";
    case kForward:
        return "NewMessageView_TitleForward";
    case kEdit:
        return "NewMessageView_TitleEdit";
    // Also covers kNew and any number read back by didRestoreView that matches no listed type.
    default:
        return "NewMessageView_TitleNew";
    }
}

std::string NewMessageViewController2::fromText(const AccountInformation& account) {
    // Without a name the bare address is used; otherwise the address follows in angle brackets
    // with no space, e.g. name N and address A give "N<A>".
    if (account.name.empty()) {
        return account.address;
    }
    return account.name + "<" + account.address + ">";
}

// ---- accounts ----

std::int32_t NewMessageViewController2::suitableAccountIndex() {
    // Maps the selected account id to its position in availableAccounts; with no selection, or an
    // id no longer listed, it falls back to 0.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto& cache = CachedInformation::cachedInformation();
    const std::int32_t selected = cache.selectedAccount();
    if (selected == kNone) {
        return 0;
    }
    const auto accounts = cache.availableAccounts();
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i]->accountId == selected) {
            return static_cast<std::int32_t>(i);
        }
    }
    return 0;
}

std::shared_ptr<AccountInformation> NewMessageViewController2::selectedAccountInfo() {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    // The list is read again under the lock on each call, so an index left past the end after the
    // accounts change yields null rather than a stale entry.
    const auto accounts = CachedInformation::cachedInformation().availableAccounts();
    if (selectedAccountIndex < 0 ||
        static_cast<std::size_t>(selectedAccountIndex) >= accounts.size()) {
        return nullptr;
    }
    return accounts[static_cast<std::size_t>(selectedAccountIndex)];
}

void NewMessageViewController2::refreshFrom() {
    const auto account = selectedAccountInfo();
    // No account leaves from empty. fromButton exists only after loadView; before that only
    // messageInfo is set, and viewDidLoad copies it to the button.
    messageInfo->from = account ? fromText(*account) : std::string();
    if (fromButton) {
        fromButton->title = messageInfo->from;
    }
}

// ---- preparation ----

void NewMessageViewController2::beginPreparation(std::int32_t type) {
    // Every prepare method starts here. The message is reset in place, not replaced, so the
    // pointer handed to the app delegate in viewDidLoad keeps pointing at the live message; the
    // account is then chosen again from the current selection.
    messageType = type;
    *messageInfo = MessageInformation();
    selectedAccountIndex = suitableAccountIndex();
    refreshFrom();
    title = L(titleKey(type));
}

void NewMessageViewController2::endPreparation() {
    // Before the view is loaded there is nothing to fill; viewDidLoad copies subject, body and
    // rows from messageInfo instead. The view option is saved either way so the new type can be
    // restored.
    if (isViewLoaded()) {
        subjectField->text = messageInfo->subject;
        bodyTextView->text = messageInfo->body;
        rebuildAddressViews();
    }
    refreshViewOption();
}

void NewMessageViewController2::addBccMe() {
    const auto account = selectedAccountInfo();
    // Adds the account's own address to Bcc only when its bccMe flag is set and it has an address.
    if (account && account->bccMe && !account->address.empty()) {
        messageInfo->bccArray.push_back(account->address);
    }
}

void NewMessageViewController2::prepareForNewMessage() {
    beginPreparation(kNew);
    const auto account = selectedAccountInfo();
    // With no list or source message, the expander only gets the account id to build the starting
    // body.
    messageInfo->body =
        MailBodyMacroExpander::decorate(nullptr, nullptr, account ? account->accountId : kNone, 1);
    addBccMe();
    endPreparation();
}

void NewMessageViewController2::prepareForNewMessageByMailTo(const std::string& url) {
    beginPreparation(kNew);
    std::string rest = url;
    // The scheme is matched case-insensitively and its 7 characters are cut off; a string without
    // it is taken as the address part directly.
    if (Text::hasPrefix(Text::asciiLower(rest), "mailto:")) {
        rest = rest.substr(7);
    }
    const auto question = rest.find('?');
    // Everything before '?' is the recipient, decoded as one entry; with no '?', substr(0, npos)
    // takes the whole rest.
    const std::string recipient = decodeMailtoField(rest.substr(0, question));
    if (question != std::string::npos) {
        const std::string query = rest.substr(question + 1);
        // Only subject is read, found case-insensitively in the query, with its value running to
        // the next '&' or the end. E.g. "a?Subject=Hi%21&body=x" gives recipient "a" and subject
        // "Hi!" (2*16+1 = 33, '!'); the body is not taken, as it is set from the expander below.
        const auto at = Text::asciiLower(query).find("subject=");
        if (at != std::string::npos) {
            const auto start = at + 8;
            const auto end = query.find('&', start);
            messageInfo->subject = decodeMailtoField(
                query.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
    }
    // An empty recipient adds no row.
    if (!recipient.empty()) {
        messageInfo->toArray.push_back(recipient);
    }
    const auto account = selectedAccountInfo();
    messageInfo->body =
        MailBodyMacroExpander::decorate(nullptr, nullptr, account ? account->accountId : kNone, 1);
    addBccMe();
    endPreparation();
}

void NewMessageViewController2::prepareForReply(const MessageListInformation& list,
                                                const MessageInformation& replyTo,
                                                std::int32_t folderId, std::int32_t messageId,
                                                bool isAll) {
    beginPreparation(isAll ? kReplyAll : kReply);
    // The source ids let pushSendButton mark the original message as replied once the reply is
    // stored.
    originalFolderId = folderId;
    originalMessageId = messageId;
    messageInfo->subject = "Re: " + replyTo.subject;
    const auto account = selectedAccountInfo();
    messageInfo->body = MailBodyMacroExpander::decorate(
        &list, &replyTo, account ? account->accountId : kNone, MailBodyMacroExpander::kTypeReply);
    // The sender comes first; reply-all appends the original To and Cc lists after it as they are.
    messageInfo->toArray.push_back(replyTo.from);
    if (isAll) {
        messageInfo->toArray.insert(messageInfo->toArray.end(), replyTo.toArray.begin(),
                                    replyTo.toArray.end());
        messageInfo->toArray.insert(messageInfo->toArray.end(), replyTo.ccArray.begin(),
                                    replyTo.ccArray.end());
    }
    addBccMe();
    endPreparation();
}

void NewMessageViewController2::prepareForTransfer(const MessageListInformation& list,
                                                   const MessageInformation& original,
                                                   std::int32_t folderId, std::int32_t messageId) {
    // Forwarding keeps the source ids for the forwarded mark but starts with no recipients.
    beginPreparation(kForward);
    originalFolderId = folderId;
    originalMessageId = messageId;
    messageInfo->subject = "Fw: " + original.subject;
    const auto account = selectedAccountInfo();
    messageInfo->body =
        MailBodyMacroExpander::decorate(&list, &original, account ? account->accountId : kNone,
                                        MailBodyMacroExpander::kTypeForward);
    addBccMe();
    endPreparation();
}

void NewMessageViewController2::prepareForEdit(const MessageInformation& message,
                                               std::int32_t folderId, std::int32_t messageId) {
    // The three lists are copied as stored, so addBccMe is not applied again, and the body goes
    // through getBody rather than decorate.
    beginPreparation(kEdit);
    originalFolderId = folderId;
    originalMessageId = messageId;
    messageInfo->subject = message.subject;
    messageInfo->body = MailBodyMacroExpander::getBody(message.body);
    messageInfo->toArray = message.toArray;
    messageInfo->ccArray = message.ccArray;
    messageInfo->bccArray = message.bccArray;
    endPreparation();
}

void NewMessageViewController2::present(const std::shared_ptr<NewMessageViewController2>& composer,
                                        kit::ViewController& presenter) {
    // The composer is wrapped in a navigation controller so the Cancel and Send bar items set in
    // viewDidLoad have a bar to sit in.
    presenter.presentModalViewController(
        kit::NavigationController::withRootViewController(composer), true);
}

// ---- restoring ----

std::string NewMessageViewController2::viewOption() const {
    // Six ints of at most 11 characters each, plus 5 spaces and the terminator, need 72 bytes, so
    // 96 holds any values; the field order must match didRestoreView's sscanf.
    char text[96];
    std::snprintf(text, sizeof text, "%i %i %i %i %i %i", oldMessageId, oldFolderId, messageType,
                  isDirty ? 1 : 0, originalFolderId, originalMessageId);
    return text;
}

void NewMessageViewController2::refreshViewOption() {
    saveViewOption(viewOption());
}

void NewMessageViewController2::didRestoreView(const PushedView& view) {
    int values[6];
    // All six numbers must parse; otherwise the fields keep their current values, and only the
    // message, account and title below are restored.
    if (std::sscanf(view.viewOption.c_str(), "%i %i %i %i %i %i", &values[0], &values[1],
                    &values[2], &values[3], &values[4], &values[5]) == 6) {
        oldMessageId = values[0];
        oldFolderId = values[1];
        messageType = values[2];
        isDirty = values[3] != 0;
        originalFolderId = values[4];
        originalMessageId = values[5];
    }
    std::int32_t accountId = kNone;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        accountId = CachedInformation::cachedInformation().selectedAccount();
    }
    // The saved message comes from MessageUtil for the browsed account; when it returns nothing,
    // the current message stays.
    if (auto loaded = MessageUtil::loadEditingMessage(accountId)) {
        *messageInfo = *loaded;
    }
    selectedAccountIndex = suitableAccountIndex();
    refreshFrom();
    title = L(titleKey(messageType));
    // A restored stack is put on screen without appearance callbacks for the screens under its
    // top; the restored text is already in place, so what changes from here is the user's.
    isShown = true;
    if (isViewLoaded()) {
        subjectField->text = messageInfo->subject;
        bodyTextView->text = messageInfo->body;
        rebuildAddressViews();
    }
}

void NewMessageViewController2::popSavedViewState() {
    // Runs at most once, from close or the destructor, and only when this screen has a saved view
    // state.
    if (viewStatePopped_ || !viewState) {
        return;
    }
    viewStatePopped_ = true;
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto& cache = CachedInformation::cachedInformation();
    // Only this screen's own entry: it is the top of the saved stack while the composer is up.
    if (auto top = cache.peekView(); top && top->viewId == PushedView::MessageComposer) {
        cache.popView();
    }
    viewState.reset();
}

// ---- the view ----

void NewMessageViewController2::loadView() {
    auto root = std::make_shared<kit::View>();
    // myScrollView holds the address rows, from, subject and body in the order layoutViews adds
    // them; pickerView is added after it so it lies on top.
    myScrollView = std::make_shared<kit::View>();
    myScrollView->look = "compose";

    fromView = std::make_shared<kit::View>();
    fromView->tag = kFromRowTag;
    fromView->look = "compose-row";
    auto fromLabel = std::make_shared<kit::Label>();
    fromLabel->text = L("MessageView_Label_From");
    fromLabel->look = "compose-label";
    fromButton = std::make_shared<kit::Button>();
    fromButton->style = kit::Button::Style::Plain;
    fromButton->look = "compose-from";
    fromView->addSubview(fromLabel);
    fromView->addSubview(fromButton);

    subjectView = std::make_shared<kit::View>();
    subjectView->tag = kSubjectRowTag;
    subjectView->look = "compose-row";
    auto subjectLabel = std::make_shared<kit::Label>();
    subjectLabel->text = L("MessageView_Label_Subject");
    subjectLabel->look = "compose-label";
    subjectField = std::make_shared<kit::TextField>();
    subjectView->addSubview(subjectLabel);
    subjectView->addSubview(subjectField);

    bodyTextView = std::make_shared<kit::TextView>();
    bodyTextView->look = "compose-body";

    // Hidden until the suggester has matches; layoutViews places it under the row being edited.
    suggestTableView = std::make_shared<kit::TableView>();
    suggestTableView->hidden = true;

    pickerView = std::make_shared<kit::View>();
    pickerView->hidden = true;
    picker = std::make_shared<kit::PickerView>();
    auto pickerDone = std::make_shared<kit::Button>();
    pickerDone->title = L("Button_Done");
    pickerView->addSubview(picker);
    pickerView->addSubview(pickerDone);

    root->addSubview(myScrollView);
    root->addSubview(pickerView);
    setView(root);

    // Weak capture: the controller owns these views and their closures, so a strong capture would
    // form a cycle.
    std::weak_ptr<NewMessageViewController2> weak = weakSelf<NewMessageViewController2>();
    pickerDone->action = [weak] {
        if (auto self = weak.lock()) {
            self->hidePicker();
        }
    };
}

void NewMessageViewController2::viewDidLoad() {
    std::weak_ptr<NewMessageViewController2> weak = weakSelf<NewMessageViewController2>();
    sendButton = kit::BarButtonItem::withTitle(
        L("NewMessageView_SendButton"),
        [weak] {
            if (auto self = weak.lock()) {
                self->pushSendButton();
            }
        },
        kit::BarButtonItem::Style::Done);
    cancelButton = kit::BarButtonItem::withTitle(L("Button_Cancel"), [weak] {
        if (auto self = weak.lock()) {
            self->pushCancelButton();
        }
    });
    navigationItem().leftBarButtonItem = cancelButton;
    navigationItem().rightBarButtonItem = sendButton;

    // The controller serves as the suggestion table's data source and delegate through weak
    // pointers.
    suggestTableView->dataSource = weakSelf<kit::TableViewDataSource>();
    suggestTableView->delegate = weakSelf<kit::TableViewDelegate>();

    fromButton->action = [weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The account picker opens on the current account; its choice comes back through
        // pickerSelected.
        self->showPicker(kAccountPickerTag, self->accountArray, self->selectedAccountIndex);
    };
    // Copies what a prepare method or didRestoreView put in messageInfo before the view existed.
    fromButton->title = messageInfo->from;
    subjectField->text = messageInfo->subject;
    subjectField->onChange = [weak](kit::TextField& field) {
        // After close has begun, closed_ stops edits from being written into messageInfo.
        if (auto self = weak.lock(); self && !self->closed_) {
            self->messageInfo->subject = field.text;
            // A subject is the user's work as much as the body: cancelling asks before it goes.
            self->setDirty();
        }
    };
    subjectField->onEndEditing = [weak](kit::TextField& field) {
        if (auto self = weak.lock(); self && !self->closed_) {
            // Only stores the final text; onChange has already marked the message dirty.
            self->messageInfo->subject = field.text;
        }
    };
    bodyTextView->text = messageInfo->body;
    bodyTextView->onChange = [weak](kit::TextView& text) {
        auto self = weak.lock();
        if (!self || self->closed_) {
            return;
        }
        self->messageInfo->body = text.text;
        // Body changes before the screen has been shown do not mark it dirty, but each change
        // still saves the view option.
        if (self->isShown) {
            self->setDirty();
        }
        self->refreshViewOption();
    };
    rebuildAddressViews();

    // The app delegate gets a raw pointer to the message; the destructor clears it again.
    if (auto app = QuilmMailAppDelegate::shared()) {
        app->messageEditing = messageInfo.get();
    }
}

void NewMessageViewController2::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    // From here on, body edits count as the user's and mark the message dirty.
    isShown = true;
    refreshViewOption();
}

std::shared_ptr<NewMessageAddressView>
NewMessageViewController2::makeAddressView(std::int32_t type, std::int32_t index) {
    auto row = std::make_shared<NewMessageAddressView>();
    // type must be 0 to 2, as it indexes addressTypeArray; a row with index >= 0 shows the list
    // entry at that index, which must exist.
    row->setAddressType(type, addressTypeArray[static_cast<std::size_t>(type)]);
    row->addressIndex = index;
    if (index >= 0) {
        row->addressField->text = addressList(type)[static_cast<std::size_t>(index)];
    }
    std::weak_ptr<NewMessageViewController2> weak = weakSelf<NewMessageViewController2>();
    // The row owns the field and buttons holding these closures, so it is captured weakly too.
    std::weak_ptr<NewMessageAddressView> weakRow = row;
    row->typeButton->action = [weak, weakRow] {
        auto self = weak.lock();
        auto r = weakRow.lock();
        if (!self || !r) {
            return;
        }
        // Remembered so pickerSelected knows which row's type to change.
        self->pickerRow_ = r;
        self->showPicker(kAddressTypePickerTag, self->addressTypeArray, r->addressType);
    };
    row->contactButton->action = [weak, weakRow] {
        auto self = weak.lock();
        auto r = weakRow.lock();
        if (self && r && !self->closed_) {
            self->showAddressBook(*r);
        }
    };
    row->addressField->onBeginEditing = [weak, weakRow](kit::TextField&) {
        if (auto self = weak.lock()) {
            // Recorded as soon as editing starts, so address-book and suggestion choices go to
            // this row.
            self->editingRow_ = weakRow;
        }
    };
    row->addressField->onChange = [weak, weakRow](kit::TextField&) {
        auto self = weak.lock();
        auto r = weakRow.lock();
        if (self && r && !self->closed_) {
            self->addressFieldChanged(*r);
        }
    };
    row->addressField->onEndEditing = [weak, weakRow](kit::TextField&) {
        auto self = weak.lock();
        auto r = weakRow.lock();
        if (self && r && !self->closed_) {
            self->addressFieldEnded(*r);
        }
    };
    row->addressField->shouldReturn = [weak, weakRow](kit::TextField&) {
        auto self = weak.lock();
        auto r = weakRow.lock();
        // With the controller or row gone, the field gets its default return handling.
        return self && r ? self->addressFieldShouldReturn(*r) : true;
    };
    return row;
}

void NewMessageViewController2::rebuildAddressViews() {
    // Rows that are replaced must not write into the new lists when they lose the keyboard.
    for (const auto& row : addressViews) {
        row->addressField->onChange = nullptr;
        row->addressField->onEndEditing = nullptr;
        row->addressField->resignFirstResponder();
    }
    addressViews.clear();
    // One row per stored address in To, Cc, Bcc order, then a single entry row of the last used
    // type; e.g. two To addresses and one Cc give (To,0), (To,1), (Cc,0) and the entry row.
    for (std::int32_t type = NewMessageAddressView::To; type <= NewMessageAddressView::Bcc;
         ++type) {
        const auto count = static_cast<std::int32_t>(addressList(type).size());
        for (std::int32_t i = 0; i < count; ++i) {
            addressViews.push_back(makeAddressView(type, i));
        }
    }
    addressViews.push_back(makeAddressView(lastAddedAddressType, -1));
    layoutViews();
    setSendButtonEnabledState();
}

std::vector<std::shared_ptr<NewMessageAddressView>>
NewMessageViewController2::orderedAddressViews() const {
    auto rows = addressViews;
    // Entry rows sort after all stored rows, and stored rows sort by type, then index; the stable
    // sort keeps entry rows in creation order. This display order is used by layout, by Return and
    // by the send check.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a->isEntryRow() != b->isEntryRow()) {
            return b->isEntryRow();
        }
        if (a->addressType != b->addressType) {
            return a->addressType < b->addressType;
        }
        return a->addressIndex < b->addressIndex;
    });
    return rows;
}

void NewMessageViewController2::layoutViews() {
    if (!myScrollView) {
        return;
    }
    // The whole subview list is rebuilt on each call: address rows, then from, subject and body.
    // Nothing happens before loadView.
    myScrollView->removeAllSubviews();
    const auto editing = editingRow_.lock();
    for (const auto& row : orderedAddressViews()) {
        myScrollView->addSubview(row);
        // The suggestions sit right under the field being typed in.
        if (row == editing && !suggestTableView->hidden) {
            myScrollView->addSubview(suggestTableView);
        }
    }
    myScrollView->addSubview(fromView);
    myScrollView->addSubview(subjectView);
    myScrollView->addSubview(bodyTextView);
}

std::vector<std::string>& NewMessageViewController2::addressList(std::int32_t type) {
    // Any type other than Cc and Bcc maps to the To list.
    switch (type) {
    case NewMessageAddressView::Cc:
        return messageInfo->ccArray;
    case NewMessageAddressView::Bcc:
        return messageInfo->bccArray;
    default:
        return messageInfo->toArray;
    }
}

void NewMessageViewController2::setDirty() {
    // Only the first change saves the view option; later calls return early.
    if (isDirty) {
        return;
    }
    isDirty = true;
    refreshViewOption();
}

// ---- addresses ----

void NewMessageViewController2::addressFieldChanged(NewMessageAddressView& row) {
    // Marks this row as the one being edited even if onBeginEditing did not fire, then feeds its
    // text to the suggester.
    editingRow_ = std::static_pointer_cast<NewMessageAddressView>(row.shared_from_this());
    setDirty();
    suggester.setSource(row.addressField->text);
    showSuggestions(suggester.dataCount() > 0);
    // Stored rows write through on every change; an entry row's text stays in its field until
    // addressFieldEnded files it.
    if (row.addressIndex >= 0) {
        auto& list = addressList(row.addressType);
        if (static_cast<std::size_t>(row.addressIndex) < list.size()) {
            list[static_cast<std::size_t>(row.addressIndex)] = row.addressField->text;
        }
    }
    setSendButtonEnabledState();
}

void NewMessageViewController2::addressFieldEnded(NewMessageAddressView& row) {
    showSuggestions(false);
    const std::string& text = row.addressField->text;
    if (row.addressIndex >= 0) {
        auto& list = addressList(row.addressType);
        // While saveDraft runs, deleteEmptyAddress may have shifted list entries without updating
        // row indices, so the write is skipped.
        if (!isSaving && static_cast<std::size_t>(row.addressIndex) < list.size()) {
            list[static_cast<std::size_t>(row.addressIndex)] = text;
        }
        return;
    }
    // An empty entry row ends without adding anything.
    if (text.empty()) {
        return;
    }
    auto& list = addressList(row.addressType);
    // The entry row becomes a stored row at the end of its type's list, e.g. a Cc list holding one
    // address gives it index 1, and a fresh entry row of the same type is added. Send is enabled
    // directly, since a nonempty address now exists.
    list.push_back(text);
    row.addressIndex = static_cast<std::int32_t>(list.size()) - 1;
    lastAddedAddressType = row.addressType;
    addressViews.push_back(makeAddressView(lastAddedAddressType, -1));
    layoutViews();
    if (sendButton) {
        sendButton->enabled = true;
    }
}

bool NewMessageViewController2::addressFieldShouldReturn(NewMessageAddressView& row) {
    const auto rows = orderedAddressViews();
    // The row is looked up in display order, so Return moves focus to the row shown below it.
    auto at =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.get() == &row; });
    if (at == rows.end() || at + 1 == rows.end()) {
        // The last row keeps the keyboard.
        return false;
    }
    const auto next = *(at + 1);
    // Giving the keyboard to the next row ends the editing of this one.
    next->addressField->becomeFirstResponder();
    editingRow_ = next;
    return false;
}

void NewMessageViewController2::removeAddress(std::int32_t type, std::int32_t index) {
    auto& list = addressList(type);
    // Out-of-range indices are ignored.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        return;
    }
    list.erase(list.begin() + index);
    // Rows after the removed entry move up one so they still point at the same address; e.g.
    // removing index 0 from [a, b, c] turns rows 1 and 2 into 0 and 1. The row at the removed
    // index is left for the caller to re-point.
    for (const auto& row : addressViews) {
        if (row->addressType == type && row->addressIndex > index) {
            --row->addressIndex;
        }
    }
}

void NewMessageViewController2::changeAddressType(NewMessageAddressView& row, std::int32_t typeTo) {
    // Types outside To to Bcc are ignored, as are requests for the type the row already has.
    if (typeTo < NewMessageAddressView::To || typeTo > NewMessageAddressView::Bcc ||
        row.addressType == typeTo) {
        return;
    }
    // A stored row moves its address from the old list to the end of the new one, e.g. a Cc row
    // moved to a To list of two gets index 2. An entry row has no list entry, so only its type
    // changes, and its text is filed under the new type when editing ends.
    if (row.addressIndex >= 0) {
        const std::string address = row.addressField->text;
        removeAddress(row.addressType, row.addressIndex);
        auto& list = addressList(typeTo);
        list.push_back(address);
        row.addressIndex = static_cast<std::int32_t>(list.size()) - 1;
    }
    row.setAddressType(typeTo, addressTypeArray[static_cast<std::size_t>(typeTo)]);
    layoutViews();
}

void NewMessageViewController2::deleteEmptyAddress() {
    for (std::int32_t type = NewMessageAddressView::To; type <= NewMessageAddressView::Bcc;
         ++type) {
        // Blank entries are erased without adjusting row indices; callers rebuild the rows when
        // storing fails and the screen stays up.
        std::erase_if(addressList(type), [](const std::string& a) { return a.empty(); });
    }
}

void NewMessageViewController2::setSendButtonEnabledState() {
    if (!sendButton) {
        return;
    }
    for (std::int32_t type = NewMessageAddressView::To; type <= NewMessageAddressView::Bcc;
         ++type) {
        // Any nonempty stored address enables Send.
        for (const auto& address : addressList(type)) {
            if (!address.empty()) {
                sendButton->enabled = true;
                return;
            }
        }
    }
    // Otherwise Send is enabled only when the first displayed row is the entry row, which means
    // there are no stored rows, and something has been typed in it.
    const auto rows = orderedAddressViews();
    sendButton->enabled =
        !rows.empty() && rows.front()->isEntryRow() && !rows.front()->addressField->text.empty();
}

// ---- the address book ----

void NewMessageViewController2::showAddressBook(NewMessageAddressView& row) {
    // The row whose button was pressed is the field being edited.
    row.addressField->becomeFirstResponder();
    // The row is also recorded directly, since addressBookPicked finds its target through
    // editingRow_.
    editingRow_ = std::static_pointer_cast<NewMessageAddressView>(row.shared_from_this());
    auto picker = std::make_shared<AddressBookPickerViewController>();
    std::weak_ptr<NewMessageViewController2> weak = weakSelf<NewMessageViewController2>();
    picker->onPick = [weak](const std::string& email) {
        if (auto self = weak.lock(); self && !self->closed_) {
            self->addressBookPicked(email);
        }
    };
    AddressBookPickerViewController::present(picker, *this);
}

void NewMessageViewController2::addressBookPicked(const std::string& email) {
    // A row discarded by rebuildAddressViews in the meantime has expired, so the pick is dropped.
    const auto row = editingRow_.lock();
    if (!row) {
        return;
    }
    row->addressField->text = email;
    // A false result means the field no longer held the keyboard, so onEndEditing will not run;
    // editing is ended here so an entry row still files the address.
    if (!row->addressField->resignFirstResponder()) {
        addressFieldEnded(*row);
    }
    setDirty();
    setSendButtonEnabledState();
}

// ---- suggestions ----

void NewMessageViewController2::showSuggestions(bool show) {
    if (!suggestTableView) {
        return;
    }
    if (show) {
        // Reloaded on every show, since the matches change with each keystroke, and scrolled back
        // to the top.
        suggestTableView->reloadData();
        suggestTableView->setContentOffset(0);
    }
    // Layout is redone only when visibility actually changes.
    if (suggestTableView->hidden == !show) {
        return;
    }
    suggestTableView->hidden = !show;
    layoutViews();
}

int NewMessageViewController2::numberOfRowsInSection(kit::TableView&, int) {
    return static_cast<int>(suggester.dataCount());
}

std::shared_ptr<kit::TableViewCell>
NewMessageViewController2::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    // Cells are reused by identifier and created only when none is free.
    auto cell = table.dequeueReusableCellWithIdentifier(kSuggestionCellId);
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>(kSuggestionCellId);
    }
    if (auto data = suggester.dataForRow(path.row)) {
        cell->text = data->address;
        // The detail is the name and label separated by a space, or the label alone when there is
        // no name.
        cell->detailText = data->name.empty() ? data->label : data->name + " " + data->label;
    }
    return cell;
}

void NewMessageViewController2::didSelectRowAtIndexPath(kit::TableView& table,
                                                        kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    const auto data = suggester.dataForRow(path.row);
    const auto row = editingRow_.lock();
    if (!data || !row) {
        return;
    }
    auto& field = *row->addressField;
    // Only a different address marks the message dirty.
    if (field.text != data->address) {
        field.text = data->address;
        setDirty();
    }
    if (!field.resignFirstResponder()) {
        // The field had lost the keyboard already; its editing ends here all the same.
        addressFieldEnded(*row);
    }
    setSendButtonEnabledState();
}

// ---- pickers ----

void NewMessageViewController2::showPicker(int tag, std::vector<std::string> titles,
                                           int selectedRow) {
    picker->tag = tag;
    // A single component holds the titles; tag tells pickerSelected whether they are accounts or
    // address types.
    picker->components = {std::move(titles)};
    picker->selected = {selectedRow};
    std::weak_ptr<NewMessageViewController2> weak = weakSelf<NewMessageViewController2>();
    picker->onSelect = [weak](kit::PickerView&, int, int row) {
        if (auto self = weak.lock()) {
            self->pickerSelected(row);
        }
    };
    pickerView->hidden = false;
    isAddressTypePickerShowing = true;
}

void NewMessageViewController2::hidePicker() {
    pickerView->hidden = true;
    isAddressTypePickerShowing = false;
    // The row is dropped so a later account choice cannot touch it.
    pickerRow_.reset();
}

void NewMessageViewController2::pickerSelected(int row) {
    if (picker->tag == kAccountPickerTag) {
        // Out-of-range rows and the current account are ignored; a new account updates from and
        // marks the message dirty.
        if (row != selectedAccountIndex && row >= 0 &&
            static_cast<std::size_t>(row) < accountArray.size()) {
            selectedAccountIndex = row;
            refreshFrom();
            setDirty();
        }
    } else if (auto target = pickerRow_.lock()) {
        if (row != target->addressType) {
            changeAddressType(*target, row);
            setDirty();
        }
    }
    // Any selection closes the picker.
    hidePicker();
}

// ---- send and cancel ----

void NewMessageViewController2::endEditing() {
    auto responder = kit::View::currentFirstResponder();
    // Only a first responder inside this screen is resigned, so a field on another screen keeps
    // the keyboard.
    if (responder && isViewLoaded() && isDescendant(responder.get(), view().get())) {
        responder->resignFirstResponder();
    }
}

bool NewMessageViewController2::storeMessage(std::int32_t folderId) {
    const auto account = selectedAccountInfo();
    // A nonzero result from createMessageToSend counts as stored; having no selected account also
    // takes the failure path, which logs and shows an alert.
    if (account &&
        MessageUtil::createMessageToSend(account->accountId, folderId, messageInfo) != 0) {
        return true;
    }
    Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                        "the composed message could not be stored in folder " +
                            std::to_string(folderId));
    auto alert = kit::AlertView::make(L("Error"), L("NewMessageView_StoreFailed"),
                                      weakSelf<kit::AlertViewDelegate>(), L("Button_OK"));
    alert->show();
    return false;
}

void NewMessageViewController2::deleteDraftMessage() {
    // Acts only when the composer was opened on a message held in the drafts folder.
    if (oldMessageId == kNone || oldFolderId != kDraftsFolderId) {
        return;
    }
    std::int32_t accountId = kNone;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        accountId = CachedInformation::cachedInformation().selectedAccount();
    }
    if (!MessageUtil::removeMessage(accountId, oldFolderId, oldMessageId, true, true)) {
        Diagnostics::warning(Diagnostics::Area::App, "the edited draft could not be removed");
        return;
    }
    // Cleared so a later call cannot remove the message again.
    oldMessageId = kNone;
    oldFolderId = kNone;
    auto nav = navigationController();
    // The presenter is the one that presented the navigation controller wrapping this screen. A
    // ComposerPresenter there is told with true; otherwise the top screen of a presenting
    // navigation stack is told with false.
    auto presenter = nav ? nav->presentingViewController() : presentingViewController();
    if (!presenter) {
        return;
    }
    if (auto direct = std::dynamic_pointer_cast<ComposerPresenter>(presenter)) {
        direct->composerDidDeleteDraft(true);
    } else if (auto stack = std::dynamic_pointer_cast<kit::NavigationController>(presenter)) {
        if (auto top = std::dynamic_pointer_cast<ComposerPresenter>(stack->topViewController())) {
            top->composerDidDeleteDraft(false);
        }
    }
}

void NewMessageViewController2::pushSendButton() {
    // After close has begun, a second tap does nothing.
    if (closed_) {
        return;
    }
    // An address still being typed goes with the message.
    endEditing();
    // Blank entries are dropped so they are not part of the stored message.
    deleteEmptyAddress();
    // Filed first: the draft it replaces goes only once the new message is safe.
    if (!storeMessage(kOutboxFolderId)) {
        rebuildAddressViews();
        return;
    }
    deleteDraftMessage();
    // The marks use the browsed account's id, while the message is stored and sent under the
    // account chosen in the from picker.
    std::int32_t browsedAccount = kNone;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        browsedAccount = CachedInformation::cachedInformation().selectedAccount();
    }
    if (messageType == kReply || messageType == kReplyAll) {
        if (!MessageUtil::setReplied(browsedAccount, originalFolderId, originalMessageId)) {
            Diagnostics::warning(Diagnostics::Area::App, "the replied mark could not be set");
        }
    } else if (messageType == kForward) {
        if (!MessageUtil::setForwarded(browsedAccount, originalFolderId, originalMessageId)) {
            Diagnostics::warning(Diagnostics::Area::App, "the forwarded mark could not be set");
        }
    }
    const auto account = selectedAccountInfo();
    if (auto app = QuilmMailAppDelegate::shared(); app && account) {
        // A send-only connection is started for the account the message was stored under.
        app->startConnection(account->accountId, ConnectionThread::kSendOnly);
    }
    close();
}

void NewMessageViewController2::pushCancelButton() {
    if (closed_) {
        return;
    }
    endEditing();
    // An untouched message closes without asking.
    if (!isDirty) {
        close();
        return;
    }
    auto sheet = kit::ActionSheet::make(
        L("NewMessageView_SaveOrNot"), weakSelf<kit::ActionSheetDelegate>(), L("Button_Cancel"), "",
        {L("NewMessageView_DoSave"), L("NewMessageView_DontSave")});
    sheet->show();
}

void NewMessageViewController2::actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet,
                                                                int buttonIndex) {
    if (buttonIndex == sheet.cancelButtonIndex()) {
        return;
    }
    // Index 0 is the save button and 1 the discard button, in the order given to the sheet in
    // pushCancelButton; cancel is tested first.
    if (buttonIndex == 0) {
        saveDraft();
    } else if (buttonIndex == 1) {
        close();
    }
}

void NewMessageViewController2::saveDraft() {
    // isSaving keeps addressFieldEnded from writing through row indices that are stale once empty
    // entries are erased; it is reset if storing fails and the composer stays open.
    isSaving = true;
    deleteEmptyAddress();
    if (!storeMessage(kDraftsFolderId)) {
        isSaving = false;
        rebuildAddressViews();
        return;
    }
    deleteDraftMessage();
    close();
}

void NewMessageViewController2::close() {
    if (closed_) {
        return;
    }
    // Set first, so the callbacks fired by endEditing and the dismissal find the screen closed and
    // leave messageInfo alone.
    closed_ = true;
    endEditing();
    popSavedViewState();
    // Keeps this screen alive through the dismissal, which releases its stack.
    auto self = shared_from_this();
    dismissModalViewControllerAnimated(true);
}

} // namespace quilm
