/*
 * Shows one message of the selected folder: its header rows, its attachments and its body rendered
 * as HTML in a web view, with toolbar actions to move, delete, reply, file the sender as spam,
 * create a rule and compose. The account, folder and selected message come from the shared cache;
 * prepareForShowMessage loads that message's records, and reloadTable rebuilds the rows from them.
 * messageIndex is the 1-based position from the oldest message, and the segmented control steps
 * it. readNextMessage reselects the message at that position and marks it read. Connection
 * notifications and removals while another screen is on top set flags, and viewDidAppear acts on
 * those flags. Alerts and action sheets carry tags that their delegate methods dispatch on.
 */
#include "ui/MessageViewController.h"

#include "codec/AddressUtil.h"
#include "core/ConnectionThread.h"
#include "core/ImapPartFetch.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/AttachedFileUtil.h"
#include "ops/LinkFinder.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/AddressBook.h"
#include "platform/foundation/BidiControls.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/PhotoAlbum.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Utf8.h"
#include "platform/kit/Application.h"
#include "platform/kit/FrameContent.h"
#include "platform/kit/Label.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/Condition.h"
#include "store/FolderInformation.h"
#include "store/RuleInformation.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/AttachedFileViewController.h"
#include "ui/MessageListViewController.h"
#include "ui/RuleCreateFromMessageViewController.h"

#include <algorithm>
#include <cctype>

namespace quilm {

namespace {

// All store lookups in this screen go through this shared instance; lookups that read several
// records take storeMutex first.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Written as the selected message when the screen is destroyed, so the selection no longer names
// the message this screen showed.
constexpr std::int32_t kNothingSelected = -200;

// Plain body text as HTML: markup characters escaped, each line end (CR LF, CR or LF) a break,
// and a byte that is not well-formed UTF-8 a replacement character, so the rest still shows.
void appendBodyText(std::string& out, std::string_view text) {
    // Each case that consumes one byte falls through to the ++i at the end; multi-byte sequences
    // advance i themselves and skip that step. For example, "a\r\nb" becomes "a<br />b", since the
    // CR swallows the LF that follows it.
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "<br />";
            break;
        case '\n':
            out += "<br />";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x80) {
                out += c;
                break;
            }
            // utf8SequenceAt returns the length of a well-formed sequence starting at i, or 0. On
            // 0 only the one bad byte is replaced, and decoding resumes at the next byte.
            if (const std::size_t n = utf8SequenceAt(text, i); n != 0) {
                out.append(text, i, n);
                i += n;
                continue;
            }
            out += "\xEF\xBF\xBD";
            break;
        }
        ++i;
    }
}

int fontSizePoints() {
    const auto size = UserDefaults::standardUserDefaults()->integerForKey(
        UserDefaultsInitialize::kMessageFontSize);
    // The stored setting is clamped to 0..20 and mapped to 8..48 points in steps of 2; for
    // example, a setting of 3 gives 14 pt.
    return static_cast<int>(std::clamp<std::int64_t>(size, 0, 20)) * 2 + 8;
}

std::shared_ptr<kit::Label> makeLabel(const std::string& text, const std::string& look = {}) {
    auto label = std::make_shared<kit::Label>();
    label->text = text;
    label->look = look;
    return label;
}

std::shared_ptr<kit::Button> makeButton(const std::string& title, std::function<void()> action,
                                        kit::Button::Style style = kit::Button::Style::Plain) {
    auto button = std::make_shared<kit::Button>();
    button->title = title;
    button->style = style;
    button->action = std::move(action);
    return button;
}

} // namespace

// The view kind given to the base identifies this screen when the navigation stack is saved and
// restored.
MessageViewController::MessageViewController()
    : RestorableViewController(PushedView::MessageView) {}

MessageViewController::~MessageViewController() {
    // A fetch still running ends within a socket wait once cancelled.
    for (const auto& thread : saveThreads_) {
        thread->cancel();
    }
    for (const auto& thread : saveThreads_) {
        thread->join();
    }
    if (observer_) {
        // Removed explicitly because the observer holds a closure over this screen.
        NotificationCenter::defaultCenter().removeObserver(*observer_);
    }
    if (holdTimer_) {
        holdTimer_->invalidate();
    }
    cache().setSelectedMessage(kNothingSelected);
}

void MessageViewController::loadView() {
    auto root = std::make_shared<kit::View>();
    root->look = "message";
    myTableView = std::make_shared<kit::View>();
    myTableView->look = "message-rows";
    root->addSubview(myTableView);
    setView(root);
}

void MessageViewController::didRestoreView(const PushedView& view) {
    // The view option holds messageIndex as text; when it is missing or unreadable, the screen
    // starts at position 1.
    try {
        messageIndex = std::stoi(view.viewOption);
    } catch (...) {
        messageIndex = 1;
    }
}

void MessageViewController::viewDidLoad() {
    // The account and folder are fixed when the view loads; every later lookup in this screen uses
    // these copies rather than the cache's current selection.
    accountId_ = cache().selectedAccount();
    folderId_ = cache().selectedFolder();
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    // The observer and its closure hold the screen weakly, so a notification arriving during
    // teardown is dropped.
    observer_ = NotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(weak), ConnectionThread::kNotificationName,
        ConnectionThread::kNotificationSender, [weak](const NotificationCenter::Notification& n) {
            if (auto self = weak.lock()) {
                self->connectionNotified(n);
            }
        });

    segmentedControl = std::make_shared<kit::SegmentedControl>();
    segmentedControl->images = {"em_icon19.png", "em_icon18.png"};
    segmentedControl->segments = {"", ""};
    // Momentary: the segment springs back after a tap and acts only as a previous/next button;
    // segmentAction reads which segment was tapped.
    segmentedControl->momentary = true;
    segmentedControl->onChange = [weak](kit::SegmentedControl& control) {
        if (auto self = weak.lock()) {
            self->segmentAction(control.selectedSegmentIndex);
        }
    };
    navigationItem().rightBarButtonItem = kit::BarButtonItem::withView(segmentedControl);

    // Builds a toolbar button that calls the given member function on the screen, if it is still
    // alive, through a weak reference.
    auto item = [weak](const std::string& image, void (MessageViewController::*method)()) {
        return kit::BarButtonItem::withImage(image, [weak, method] {
            if (auto self = weak.lock()) {
                ((*self).*method)();
            }
        });
    };
    toolbarItems = {item("em_icon16.png", &MessageViewController::pushMoveButton),
                    kit::BarButtonItem::flexibleSpace(),
                    item("em_icon15.png", &MessageViewController::pushTrashButton),
                    kit::BarButtonItem::flexibleSpace(),
                    item("tb_icon06.png", &MessageViewController::pushReplyButton),
                    kit::BarButtonItem::flexibleSpace(),
                    item("em_icon17.png", &MessageViewController::pushSpamButton),
                    kit::BarButtonItem::flexibleSpace(),
                    item("em_icon10.png", &MessageViewController::pushCreateRuleButton),
                    kit::BarButtonItem::flexibleSpace(),
                    item("tb_icon03.png", &MessageViewController::pushNewMessageButton)};

    setTitle();
    // The message is marked read only if it could be loaded; reloadTable still runs, so the rows
    // for an empty state are built either way.
    if (prepareForShowMessage()) {
        updateUnseenFlag(false);
    }
    reloadTable();
}

// ---- loading ----

bool MessageViewController::prepareForShowMessage() {
    std::shared_ptr<MessageListInformation> entry;
    std::shared_ptr<MessageInformation> message;
    {
        // The list entry and the full message are read under one lock so the two belong to the
        // same store state.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        const auto messageId = cache().selectedMessage();
        entry = cache().getMessageList(accountId_, folderId_, messageId);
        message = cache().getMessage(accountId_, folderId_, messageId);
    }
    if (!entry || !message) {
        // Everything from the previous message is dropped so that no row shows stale data behind
        // the error alert; the kTagPopSelf alert then leaves the screen.
        messageBaseInfo.reset();
        messageInfo.reset();
        attachedFileArray.clear();
        cellInformationShort.clear();
        cellInformationDetail.clear();
        bodyWebView.reset();
        showAlert(kTagPopSelf, L("Error"), L("Error_MessageNotFound"), L("Button_OK"));
        return false;
    }
    messageBaseInfo = entry;
    messageInfo = message;
    attachedFileArray.clear();
    // Records only: a part is decoded when it is opened, not each time its message is shown.
    const int count = MessageInformation::boundedPartCount(entry->attachmentCount);
    for (int id = 1; id <= count; ++id) {
        auto part =
            AttachmentInformation::loadRecordReadOnly(accountId_, folderId_, entry->messageId, id);
        if (!part) {
            part = std::make_shared<AttachmentInformation>();
            part->attachmentId = id;
        }
        // The name is shown and picks the icon: both go by the name as it reads, so that
        // "invoice<RLO>fdp.exe" neither looks like nor is drawn as a PDF. The record is a copy
        // read for this screen and is never written back.
        BidiControls::stripInPlace(part->fileName);
        attachedFileArray.push_back(part);
    }
    // The short form shows sender, subject and body. The detail form inserts To, Cc and Bcc only
    // when they are non-empty, and the attachment row only when there are parts, in that order.
    cellInformationShort = {kRowFrom, kRowSubject, kRowBody};
    cellInformationDetail = {kRowFrom};
    if (!message->toArray.empty()) {
        cellInformationDetail.push_back(kRowTo);
    }
    if (!message->ccArray.empty()) {
        cellInformationDetail.push_back(kRowCc);
    }
    if (!message->bccArray.empty()) {
        cellInformationDetail.push_back(kRowBcc);
    }
    if (entry->attachmentCount > 0) {
        cellInformationDetail.push_back(kRowAttachedFile);
    }
    cellInformationDetail.push_back(kRowSubject);
    cellInformationDetail.push_back(kRowBody);
    createBodyWebView();
    return true;
}

void MessageViewController::createBodyWebView() {
    const int fontSize = fontSizePoints();
    bodyWebView = std::make_shared<kit::WebView>();
    bodyWebView->look = "message-body";
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    // Any navigation that is not a tapped link is refused; a tap is handed to openLink, and the
    // web view follows it only when openLink returns true.
    bodyWebView->shouldStartLoad = [weak](kit::WebView&, const std::string& url,
                                          kit::WebView::NavigationType type) {
        auto self = weak.lock();
        if (!self || type != kit::WebView::NavigationType::LinkClicked) {
            return false;
        }
        return openLink(*self, url);
    };
    // Written here from escaped text with its links already routed: the mail cleaner would only
    // parse again, at length, what holds no markup of the mail's own.
    bodyWebView->loadPreparedHtml(
        convertBodyToHtml(messageInfo->body, fontSize, bodyWebView->linkScope()));
    // The estimate becomes the body's document height, which the body row uses before the web view
    // has laid out the page.
    heightNeededForBody = estimateBodyHeight(messageInfo->body, fontSize);
    bodyWebView->documentHeight = heightNeededForBody;
}

std::string MessageViewController::convertBodyToHtml(const std::string& body, int fontSize,
                                                     const std::string& linkScope) {
    // The page's height is measured by the web view, so the head carries no script.
    std::string html =
        "<html> <body><div id =\"test\" style=\"font-size: " + std::to_string(fontSize) + "pt\">";
    // Reserves about an eighth more than the body for escapes and link markup, plus a little for
    // the closing tags.
    html.reserve(html.size() + body.size() + body.size() / 8 + 32);
    // Links are found in the raw text and escaped afterwards, so an "&" in a link stays part of
    // it. A tap reaches openLink through the web view's link route.
    const std::string_view text = body;
    LinkFinder finder(text);
    std::size_t done = 0;
    // Text before each link is escaped as body text. The link's visible text is escaped on its
    // own. Its href is the web view's route for the URL, with addresses turned into mailto: URLs
    // first.
    while (const auto link = finder.next()) {
        appendBodyText(html, text.substr(done, link->begin - done));
        const std::string_view raw = text.substr(link->begin, link->length);
        const std::string shown = kit::FrameContent::escapeHtml(raw);
        const std::string url = link->kind == LinkFinder::Kind::Address
                                    ? "mailto:" + std::string(raw)
                                    : std::string(raw);
        html += "<a href=\"";
        html += kit::FrameContent::escapeHtml(kit::FrameContent::linkRoute(linkScope, url));
        html += "\">";
        html += shown;
        html += "</a>";
        done = link->begin + link->length;
    }
    // The tail after the last link, or the whole body when there are no links.
    appendBodyText(html, text.substr(done));
    html += "</div></body></html>";
    return html;
}

int MessageViewController::estimateBodyHeight(const std::string& body, int fontSize) {
    // The phone's width in points, less the margins; a CJK character is about one em wide,
    // other characters about half.
    constexpr double kWidth = 300;
    // For example, at 14 pt a line is 18.9 points high and holds about 21.4 em.
    const double lineHeight = fontSize * 1.35;
    const double perLine = std::max(1.0, kWidth / fontSize);
    double lines = 0;
    double width = 0;
    const std::string& text = body;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            // CR LF, CR and LF each end one line.
            lines += 1 + std::floor(width / perLine);
            width = 0;
            i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            continue;
        }
        // The lead byte gives the sequence length: 1 for ASCII, 2 below 0xE0, 3 below 0xF0,
        // otherwise 4. Three- and four-byte characters count as one em, all others as 0.55.
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        width += length >= 3 ? 1.0 : 0.55;
        i += static_cast<std::size_t>(length);
    }
    lines += 1 + std::floor(width / perLine);
    // Adds two font sizes of padding; the result is kept between kMinimumBodyHeight and 10^7
    // points.
    const double height = lines * lineHeight + 2 * fontSize;
    return static_cast<int>(std::clamp(height, double(kMinimumBodyHeight), 1e7));
}

// ---- rows ----

const std::vector<int>& MessageViewController::currentRows() const {
    return isShowDetail ? cellInformationDetail : cellInformationShort;
}

void MessageViewController::reloadTable() {
    // The header buttons are dropped along with the rows they sat in; makeRow sets them again for
    // the rows it rebuilds.
    myTableView->removeAllSubviews();
    readButton_.reset();
    detailButton_.reset();
    for (int type : currentRows()) {
        myTableView->addSubview(makeRow(type));
    }
    // Keeps the restorable position in step with the message now shown.
    saveViewOption(std::to_string(messageIndex));
}

std::shared_ptr<kit::View> MessageViewController::makeRow(int type) {
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    auto row = std::make_shared<kit::View>();
    row->look = "header-row";
    // The row type is kept as the view's tag, so the rows can be told apart by type.
    row->tag = type;
    switch (type) {
    case kRowFrom: {
        row->addSubview(makeLabel(L("MessageView_Label_From"), "header-label"));
        row->addSubview(makeButton(messageInfo->from, [weak, from = messageInfo->from] {
            if (auto self = weak.lock()) {
                self->displayAddressDetail(from);
            }
        }));
        // The button's title reflects the current mode: it reads "hide" while the detail rows are
        // shown and "detail" otherwise.
        detailButton_ = makeButton(
            L(isShowDetail ? "MessageView_ButtonHide" : "MessageView_ButtonDetail"),
            [weak] {
                if (auto self = weak.lock()) {
                    self->pushDetailButton();
                }
            },
            kit::Button::Style::Rounded);
        row->addSubview(detailButton_);
        return row;
    }
    case kRowTo:
        return makeAddressRow(type, "MessageView_Label_To", messageInfo->toArray);
    case kRowCc:
        return makeAddressRow(type, "MessageView_Label_CC", messageInfo->ccArray);
    case kRowBcc:
        return makeAddressRow(type, "MessageView_Label_BCC", messageInfo->bccArray);
    case kRowAttachedFile:
        return makeAttachmentRow();
    case kRowSubject: {
        row->look = "subject-row";
        auto texts = std::make_shared<kit::View>();
        texts->look = "subject-texts";
        texts->addSubview(makeLabel(messageInfo->subject, "subject"));
        texts->addSubview(makeLabel(DateFormat::dateAndShortTime(messageBaseInfo->sentDate,
                                                                 DateFormat::DateStyle::Long,
                                                                 DateFormat::userLocaleId()),
                                    "date"));
        row->addSubview(texts);
        // Flag 1 set is treated as unread, so the button offers the opposite state; pushMakeUnopen
        // toggles it and relabels this button.
        const bool unread = MessageUtil::isFlagSet(*messageBaseInfo, 1);
        readButton_ = makeButton(
            L(unread ? "MessageView_ButtonRead" : "MessageView_ButtonUnread"),
            [weak] {
                if (auto self = weak.lock()) {
                    self->pushMakeUnopen();
                }
            },
            kit::Button::Style::Rounded);
        row->addSubview(readButton_);
        return row;
    }
    case kRowBody:
    default:
        row->look = "body-row";
        if (bodyWebView) {
            row->addSubview(bodyWebView);
        }
        return row;
    }
}

std::shared_ptr<kit::View>
MessageViewController::makeAddressRow(int type, const std::string& labelKey,
                                      const std::vector<std::string>& addresses) {
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    auto row = std::make_shared<kit::View>();
    row->look = "header-row";
    row->tag = type;
    row->addSubview(makeLabel(L(labelKey), "header-label"));
    auto list = std::make_shared<kit::View>();
    list->look = "header-values";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        auto button = makeButton(addresses[i], [weak, address = addresses[i]] {
            if (auto self = weak.lock()) {
                self->displayAddressDetail(address);
            }
        });
        // Button tags start at 2 and follow the list order of the addresses.
        button->tag = static_cast<int>(i) + 2;
        list->addSubview(button);
    }
    row->addSubview(list);
    return row;
}

std::shared_ptr<kit::View> MessageViewController::makeAttachmentRow() {
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    auto row = std::make_shared<kit::View>();
    row->look = "header-row";
    row->tag = kRowAttachedFile;
    auto list = std::make_shared<kit::View>();
    list->look = "header-values";
    for (std::size_t i = 0; i < attachedFileArray.size(); ++i) {
        const auto& part = *attachedFileArray[i];
        const int index = static_cast<int>(i);
        auto button =
            makeButton(part.fileName.empty() ? part.mimeType : part.fileName, [weak, index] {
                if (auto self = weak.lock()) {
                    self->pushAttachedFileButton(index);
                }
            });
        button->image = AttachedFileUtil::mimeTypeIcon(part);
        button->tag = index + 2;
        // A part that cannot be viewed is still listed but cannot be tapped. Only readable images
        // get the press-and-hold handlers that offer saving.
        button->enabled = AttachedFileUtil::isViewableFile(part);
        if (AttachedFileUtil::isReadableImage(part)) {
            button->onTouchDown = [weak, index] {
                if (auto self = weak.lock()) {
                    self->attachedFileTouchDown(index);
                }
            };
            button->onTouchUp = [weak] {
                if (auto self = weak.lock()) {
                    self->attachedFileTouchUp();
                }
            };
        }
        list->addSubview(button);
    }
    row->addSubview(list);
    return row;
}

// ---- title and moving between messages ----

std::int32_t MessageViewController::folderMessageCount() {
    // A folder that no longer exists reports 0 messages, which setTitle and the index clamps
    // handle.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto folder = cache().getFolder(accountId_, folderId_);
    return folder ? folder->messageCount : 0;
}

bool MessageViewController::isMessageList(
    const std::shared_ptr<kit::ViewController>& screen) const {
    return std::dynamic_pointer_cast<MessageListViewController>(screen) != nullptr;
}

void MessageViewController::refreshListTitle() {
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    const auto& stack = nav->viewControllers();
    // Starts at 1 because the screen at index 0 has nothing below it. Only a message list directly
    // beneath this screen is refreshed.
    for (std::size_t i = 1; i < stack.size(); ++i) {
        if (stack[i].get() == this) {
            if (auto list = std::dynamic_pointer_cast<MessageListViewController>(stack[i - 1])) {
                list->updateTitle();
            }
        }
    }
}

void MessageViewController::setTitle() {
    const std::int32_t count = folderMessageCount();
    // The title counts from the newest message: with 10 messages, messageIndex 10 shows "1/10" and
    // messageIndex 1 shows "10/10".
    title = std::to_string(count - messageIndex + 1) + "/" + std::to_string(count);
    if (segmentedControl) {
        // Segment 0 steps toward newer messages and is disabled at the newest position; segment 1
        // steps toward older ones and is disabled at position 1.
        segmentedControl->enabledSegments = {messageIndex != count, messageIndex != 1};
    }
    refreshListTitle();
}

void MessageViewController::segmentAction(int segment) {
    const std::int32_t count = folderMessageCount();
    std::int32_t next = messageIndex;
    if (segment == 0) {
        // With an empty folder, count is 0 and next becomes 0, so the check below returns without
        // moving.
        next = std::min(count, messageIndex + 1);
    } else if (segment == 1) {
        next = std::max(1, messageIndex - 1);
    }
    if (next == messageIndex || next < 1) {
        return;
    }
    messageIndex = next;
    // The next message opens at the top instead of at the previous message's scroll position.
    saveScrollPosition(0);
    readNextMessage();
}

void MessageViewController::readNextMessage() {
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (!cache().getFolder(accountId_, folderId_)) {
            showAlert(kTagPopSelf, L("Error"), L("Error_FolderNotFound"), L("Button_OK"));
            return;
        }
    }
    // The shown message may have gone, and the last ones with it.
    if (const std::int32_t count = folderMessageCount(); count > 0) {
        // Clamping only when the folder has messages leaves messageIndex alone when it is empty;
        // prepareForShowMessage then reports the missing message.
        messageIndex = std::clamp(messageIndex, 1, count);
    }
    // Positions are 0-based in the list and 1-based here. When no valid entry is found, the
    // previous selection stays and prepareForShowMessage decides what is shown.
    auto entry = MessageListInformation::loadOneChunkIndexOfValidMessage(accountId_, folderId_,
                                                                         messageIndex - 1);
    if (entry) {
        cache().setSelectedMessage(entry->messageId);
    }
    setTitle();
    const bool shown = prepareForShowMessage();
    reloadTable();
    if (shown) {
        updateUnseenFlag(false);
    }
}

void MessageViewController::updateUnseenFlag(bool value) {
    // Nothing is written when there is no message or the flag already has the requested value.
    if (!messageBaseInfo || MessageUtil::isFlagSet(*messageBaseInfo, 1) == value) {
        return;
    }
    // The store is written first and the local copy changed only on success, so a failed write
    // leaves the screen showing the state that was actually stored.
    if (!MessageUtil::updateUnseenFlag(accountId_, folderId_, {messageBaseInfo->messageId},
                                       value)) {
        showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
        return;
    }
    // The cache's entry changed with the file; a record loaded apart from it follows here.
    MessageUtil::setFlag(*messageBaseInfo, 1, value);
    // The list below this screen retitles, since its title depends on the read state.
    refreshListTitle();
}

void MessageViewController::pushMakeUnopen() {
    if (!messageBaseInfo) {
        return;
    }
    const bool unread = MessageUtil::isFlagSet(*messageBaseInfo, 1);
    updateUnseenFlag(!unread);
    if (readButton_) {
        readButton_->title =
            L(MessageUtil::isFlagSet(*messageBaseInfo, 1) ? "MessageView_ButtonRead"
                                                          : "MessageView_ButtonUnread");
    }
}

void MessageViewController::pushDetailButton() {
    // Switching modes rebuilds every row from the other row list.
    isShowDetail = !isShowDetail;
    reloadTable();
}

// ---- attachments ----

std::vector<int> MessageViewController::readableImageIndexes() const {
    std::vector<int> indexes;
    for (std::size_t i = 0; i < attachedFileArray.size(); ++i) {
        if (AttachedFileUtil::isReadableImage(*attachedFileArray[i])) {
            indexes.push_back(static_cast<int>(i));
        }
    }
    return indexes;
}

void MessageViewController::attachedFileTouchDown(int index) {
    if (index < 0 || index >= static_cast<int>(attachedFileArray.size())) {
        return;
    }
    // A new press cancels any hold still pending from an earlier one.
    if (holdTimer_) {
        holdTimer_->invalidate();
    }
    isReadableImageFileTouched = true;
    holdFired_ = false;
    selectedAttachedImageIndex = index;
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    // If the finger is still down when kHoldSeconds pass, the timer offers the save menu and sets
    // holdFired_, so the tap that ends this press does not also open the image.
    holdTimer_ = RunLoop::main().addTimer(kHoldSeconds, false, weak, [weak] {
        auto self = weak.lock();
        if (!self || !self->isReadableImageFileTouched) {
            return;
        }
        self->isReadableImageFileTouched = false;
        self->holdFired_ = true;
        std::vector<std::string> others = {L("MessageView_Menu_SaveImage")};
        // The all-images entry is offered only when the message holds more than one readable
        // image.
        if (self->readableImageIndexes().size() > 1) {
            others.push_back(L("MessageView_Menu_SaveImages"));
        }
        auto sheet = kit::ActionSheet::make("", std::weak_ptr<kit::ActionSheetDelegate>(self),
                                            L("MessageView_Menu_Cancel"), "", others);
        sheet->tag = kTagSaveImage;
        sheet->show();
    });
}

void MessageViewController::attachedFileTouchUp() {
    // The tap that follows opens the attachment, unless the hold already offered the menu.
    isReadableImageFileTouched = false;
    if (holdTimer_) {
        holdTimer_->invalidate();
        holdTimer_.reset();
    }
}

void MessageViewController::pushAttachedFileButton(int index) {
    // This tap ends a press whose hold already opened the save menu; it is swallowed once and the
    // flag is cleared.
    if (holdFired_) {
        holdFired_ = false;
        return;
    }
    attachedFileTouchUp();
    if (index < 0 || index >= static_cast<int>(attachedFileArray.size()) ||
        !AttachedFileUtil::isViewableFile(*attachedFileArray[index])) {
        return;
    }
    openAttachedFile(index);
}

void MessageViewController::openAttachedFile(int index) {
    // The attachment screen reads its part from the cache, which uses the 1-based part id.
    cache().setSelectedAttachedFile(index + 1);
    if (auto nav = navigationController()) {
        nav->pushViewController(std::make_shared<AttachedFileViewController>(), true);
    }
}

void MessageViewController::saveImages(const std::vector<int>& indexes) {
    bool imap = false;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        const auto account = cache().getAccount(accountId_);
        // Only IMAP accounts can have parts that are not yet downloaded; for other accounts every
        // part is decoded locally.
        imap = account && account->isImap();
    }
    bool failed = false;
    // Parts still on the server are fetched off the main thread, which never waits on the
    // network.
    std::vector<std::pair<std::shared_ptr<AttachmentInformation>, std::string>> remote;
    for (int index : indexes) {
        if (index < 0 || index >= static_cast<int>(attachedFileArray.size())) {
            continue;
        }
        const auto& listed = attachedFileArray[index];
        // The full record is loaded here because the list entries hold only the fields this screen
        // shows.
        auto part = AttachmentInformation::loadAll(accountId_, folderId_,
                                                   messageBaseInfo->messageId, index + 1);
        if (!part) {
            failed = true;
            continue;
        }
        // An IMAP part that has not been fetched goes to the background list with its listed name.
        // The name was already stripped of bidi controls when the list was built.
        if (imap && !part->didFetchImapAttachment()) {
            remote.emplace_back(std::move(part), listed->fileName);
            continue;
        }
        const auto path = part->createDecodedFile();
        if (!path || !PhotoAlbum::saveImage(*path, listed->fileName)) {
            failed = true;
        }
    }
    if (!remote.empty()) {
        auto thread = std::make_unique<Thread>();
        std::weak_ptr<MessageViewController> weak =
            std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
        // The thread gets its own copy of the part list and only a weak reference to the screen; a
        // failure is reported on the main run loop, and only if the screen still exists.
        const bool started = thread->start([remote, weak] {
            bool anyFailed = false;
            for (const auto& [part, name] : remote) {
                const auto outcome = ImapPartFetch::overCurrentSession(*part);
                if (!outcome.path || !PhotoAlbum::saveImage(*outcome.path, name)) {
                    anyFailed = true;
                }
            }
            if (anyFailed) {
                RunLoop::main().post([weak] {
                    if (auto self = weak.lock()) {
                        self->showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
                    }
                });
            }
        });
        if (started) {
            // The thread is kept so the destructor can cancel and join it. If it could not start,
            // its parts count as failed.
            saveThreads_.push_back(std::move(thread));
        } else {
            failed = true;
        }
    }
    // One alert covers every local failure, including a missing record and a thread that did not
    // start; failures on the background thread raise their own alert later.
    if (failed) {
        showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
    }
}

void MessageViewController::menuSaveImage() {
    saveImages({selectedAttachedImageIndex});
}

void MessageViewController::menuSaveImages() {
    saveImages(readableImageIndexes());
}

// ---- toolbar ----

void MessageViewController::pushMoveButton() {
    if (!messageBaseInfo) {
        return;
    }
    auto chooser = std::make_shared<FolderSelectViewController>();
    // The chooser is told the current folder; the choice comes back through
    // folderSelectViewSelected.
    chooser->prepareForMoveMessage({messageBaseInfo}, folderId_);
    chooser->delegate = std::dynamic_pointer_cast<FolderSelectViewDelegate>(shared_from_this());
    FolderSelectViewController::present(chooser, *this);
}

void MessageViewController::folderSelectViewSelected(FolderSelectViewController&,
                                                     std::int32_t folderId) {
    if (!messageBaseInfo) {
        return;
    }
    int index = 0;
    // The index is an output of moveMessage and is not used here.
    if (!MessageUtil::moveMessage(accountId_, folderId_, messageBaseInfo->messageId, folderId,
                                  index, true)) {
        showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
        return;
    }
    setTitle();
    // The flag is set first; if the chooser still covers this screen, viewDidAppear acts on the
    // flag when the screen shows again.
    isCurrentMessageRemoved = true;
    if (isVisibleScreen()) {
        currentMessageRemoved();
    }
}

void MessageViewController::pushTrashButton() {
    if (!messageBaseInfo) {
        return;
    }
    // With confirmation on, the delete goes through an action sheet and
    // actionSheetClickedButtonAtIndex finishes it; otherwise the message is moved at once.
    if (UserDefaults::standardUserDefaults()->boolForKey(
            UserDefaultsInitialize::kDeleteConfirmation)) {
        auto sheet = kit::ActionSheet::make(
            L("MessageView_Delete_Confirmation"),
            std::dynamic_pointer_cast<kit::ActionSheetDelegate>(shared_from_this()),
            L("Button_Cancel"), L("Button_OK"));
        sheet->tag = kTagDelete;
        sheet->show();
        return;
    }
    menuMoveToTrashBox();
}

void MessageViewController::pushReplyButton() {
    if (!messageBaseInfo) {
        return;
    }
    std::vector<std::string> others = {L("MessageView_Menu_Reply"), L("MessageView_Menu_ReplyAll"),
                                       L("MessageView_Menu_Transfer"), L("MessageView_Menu_Edit")};
    if (!readableImageIndexes().empty()) {
        others.push_back(L("MessageView_Menu_SaveImages"));
    }
    auto sheet = kit::ActionSheet::make(
        "", std::dynamic_pointer_cast<kit::ActionSheetDelegate>(shared_from_this()),
        L("MessageView_Menu_Cancel"), "", others);
    sheet->tag = kTagReplyMenu;
    sheet->show();
}

void MessageViewController::pushSpamButton() {
    if (!messageInfo) {
        return;
    }
    // Confirming with the OK button, index 1, runs spamThisMessage.
    showAlert(
        kTagSpam, L("Confirm"),
        LF("MessageListViewController_FilterBySender_Single_Confirm_Message", {messageInfo->from}),
        L("Button_Cancel"), {L("Button_OK")});
}

void MessageViewController::pushNewMessageButton() {
    auto composer = std::make_shared<NewMessageViewController2>();
    composer->prepareForNewMessage();
    presentComposer(composer);
}

void MessageViewController::presentComposer(
    const std::shared_ptr<NewMessageViewController2>& composer) {
    NewMessageViewController2::present(composer, *this);
}

void MessageViewController::menuReply() {
    auto composer = std::make_shared<NewMessageViewController2>();
    composer->prepareForReply(*messageBaseInfo, *messageInfo, folderId_, messageBaseInfo->messageId,
                              false);
    presentComposer(composer);
}

void MessageViewController::menuReplyAll() {
    auto composer = std::make_shared<NewMessageViewController2>();
    composer->prepareForReply(*messageBaseInfo, *messageInfo, folderId_, messageBaseInfo->messageId,
                              true);
    presentComposer(composer);
}

void MessageViewController::menuTransfer() {
    auto composer = std::make_shared<NewMessageViewController2>();
    composer->prepareForTransfer(*messageBaseInfo, *messageInfo, folderId_,
                                 messageBaseInfo->messageId);
    presentComposer(composer);
}

void MessageViewController::menuEdit() {
    auto composer = std::make_shared<NewMessageViewController2>();
    // The composer is given the message's folder and id, so it can refer back to the message it
    // edits.
    composer->oldFolderId = folderId_;
    composer->oldMessageId = messageBaseInfo->messageId;
    composer->prepareForEdit(*messageInfo, folderId_, messageBaseInfo->messageId);
    presentComposer(composer);
}

void MessageViewController::composerDidDeleteDraft(bool presentedDirectly) {
    // When the draft was deleted from a composer shown over this screen, the screen moves on now;
    // otherwise viewDidAppear handles the removal.
    if (presentedDirectly) {
        readNextMessage();
    } else {
        isCurrentMessageRemoved = true;
    }
}

void MessageViewController::menuMoveToTrashBox() {
    if (!messageBaseInfo) {
        return;
    }
    bool done = false;
    // In the trash the message is removed; elsewhere it is moved to the trash.
    if (folderId_ == FolderInformation::Trash) {
        done = MessageUtil::removeMessage(accountId_, folderId_, messageBaseInfo->messageId, true,
                                          true);
    } else {
        int index = 0;
        done = MessageUtil::moveMessage(accountId_, folderId_, messageBaseInfo->messageId,
                                        FolderInformation::Trash, index, true);
    }
    if (!done) {
        showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
        return;
    }
    currentMessageRemoved();
}

void MessageViewController::currentMessageRemoved() {
    isCurrentMessageRemoved = false;
    const std::int32_t count = folderMessageCount();
    // Stays at the same position, clamped to the new count, which now shows the message that
    // followed; an emptied folder closes the screen.
    if (count > 0) {
        messageIndex = std::clamp(messageIndex, 1, count);
        readNextMessage();
        return;
    }
    popSelf();
}

void MessageViewController::spamThisMessage() {
    if (!messageInfo) {
        return;
    }
    const std::string sender = messageInfo->from;
    bool saved = true;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        // The rule that files messages into the trash is found or created under the store lock, so
        // the check and the add see the same rule.
        auto rule = RuleUtil::findRule(accountId_, FolderInformation::Trash);
        const bool isNew = !rule;
        if (isNew) {
            rule = std::make_shared<RuleInformation>();
            rule->folderId = FolderInformation::Trash;
        }
        // A sender already in the rule is not added a second time, and nothing is written; the
        // message is still moved to the trash.
        const bool known = std::any_of(
            rule->conditionArray.begin(), rule->conditionArray.end(),
            [&](const Condition& c) { return c.field == Condition::From && c.value == sender; });
        if (!known) {
            std::int32_t last = 0;
            for (const auto& c : rule->conditionArray) {
                last = std::max(last, c.viewOrder);
            }
            // The new condition is ordered after every existing one; for example, with view orders
            // 1 and 4 it gets 5.
            rule->conditionArray.emplace_back(Condition::From, sender, last + 1);
            // A new rule is added to the account; an existing one changed in place is saved with
            // the account's other rules.
            saved = isNew ? RuleUtil::addRule(rule, accountId_) : RuleUtil::saveRule(accountId_);
        }
    }
    if (!saved) {
        showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
        return;
    }
    menuMoveToTrashBox();
}

// Our platform has no person screens: a card in an alert shows the address and whether it is in
// the address book, and offers to add it.
void MessageViewController::displayAddressDetail(const std::string& address) {
    const std::string bare = AddressUtil::addressFromAddress(address);
    const auto people = AddressBook::copyArrayOfAllPeople();
    const AddressBook::Person* found = nullptr;
    // Compares only the bare address, exactly as written. The first person with a matching email
    // wins.
    for (const auto& person : people) {
        for (const auto& email : person.emails) {
            if (email.value == bare) {
                found = &person;
            }
        }
        if (found) {
            break;
        }
    }
    std::weak_ptr<MessageViewController> weak =
        std::dynamic_pointer_cast<MessageViewController>(shared_from_this());
    if (found) {
        const std::string name = found->compositeName();
        // A known person is shown by name, or by address when the card has no name, with only an
        // OK button.
        auto alert = kit::AlertView::make(name.empty() ? bare : name, bare, {}, L("Button_OK"));
        alert->tag = kTagAddress;
        alert->show();
        return;
    }
    AddressBook::Person person;
    person.emails.push_back({"_$!<Home>!$_", bare});
    if (!AddressUtil::nameFromAddress(address).empty()) {
        // Display names keep the spaces and quotes around them; a card does not.
        const auto trimmed = [](std::string name) {
            const auto edge = [](char c) { return c == ' ' || c == '"' || c == '\t'; };
            while (!name.empty() && edge(name.back())) {
                name.pop_back();
            }
            std::size_t start = 0;
            while (start < name.size() && edge(name[start])) {
                ++start;
            }
            return name.substr(start);
        };
        // First and last names are taken only when the address carries a display name; otherwise
        // the card holds the address alone.
        person.firstName = trimmed(AddressUtil::getFirstName(address));
        person.lastName = trimmed(AddressUtil::getLastName(address));
    }
    const std::string name = person.compositeName();
    auto alert = kit::AlertView::make(name.empty() ? bare : name, bare, {}, L("Button_Cancel"),
                                      {L("MessageView_AddToContacts")});
    alert->tag = kTagAddress;
    alert->onButton = [weak, person](kit::AlertView&, int index) {
        // Index 0 is the cancel button; only the add button, index 1, writes the card.
        if (index != 1) {
            return;
        }
        if (!AddressBook::addPerson(person)) {
            if (auto self = weak.lock()) {
                self->showAlert(0, L("Error"), L("Error_Store_Write"), L("Button_OK"));
            }
        }
    };
    alert->show();
}

// ---- alerts and sheets ----

void MessageViewController::showAlert(int tag, const std::string& title, const std::string& message,
                                      const std::string& cancel, std::vector<std::string> others) {
    // Every alert made here has this screen as its delegate, and alertViewClickedButtonAtIndex
    // dispatches on the tag; tag 0 falls to the default case and does nothing.
    auto alert = kit::AlertView::make(
        title, message, std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()),
        cancel, std::move(others));
    alert->tag = tag;
    alert->show();
}

void MessageViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) {
    switch (alert.tag) {
    case kTagSpam:
        if (buttonIndex == 1) {
            spamThisMessage();
        }
        break;
    case kTagMessageRemoved:
        // Any button of this alert moves on to the message now at the same position.
        readNextMessage();
        break;
    case kTagPop:
    case kTagPopSelf:
        popSelf();
        break;
    default:
        break;
    }
}

void MessageViewController::actionSheetClickedButtonAtIndex(kit::ActionSheet& sheet,
                                                            int buttonIndex) {
    if (sheet.tag == kTagSaveImage) {
        // The release of the hold went to the menu, not to the button.
        holdFired_ = false;
    }
    // Cancel does nothing further for any sheet; for the save menu, the flag above is cleared
    // first.
    if (buttonIndex == sheet.cancelButtonIndex()) {
        return;
    }
    switch (sheet.tag) {
    case kTagReplyMenu:
        switch (buttonIndex) {
        case 0:
            menuReply();
            break;
        case 1:
            menuReplyAll();
            break;
        case 2:
            menuTransfer();
            break;
        case 3:
            menuEdit();
            break;
        case 4:
            menuSaveImages();
            break;
        default:
            break;
        }
        break;
    case kTagDelete:
        // Only the OK button, the sheet's destructive one, confirms the delete.
        if (buttonIndex == sheet.destructiveButtonIndex()) {
            menuMoveToTrashBox();
        }
        break;
    case kTagSaveImage:
        if (buttonIndex == 0) {
            menuSaveImage();
        } else if (buttonIndex == 1) {
            menuSaveImages();
        }
        break;
    default:
        break;
    }
}

// ---- going away ----

bool MessageViewController::isVisibleScreen() {
    auto nav = navigationController();
    // Visible means top of its stack with nothing presented over it; while a chooser, composer or
    // alert screen is up, work is deferred to viewDidAppear.
    return nav && nav->topViewController().get() == this && !modalViewController();
}

void MessageViewController::popSelf() {
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    const auto& stack = nav->viewControllers();
    std::size_t at = 0;
    // Takes the last position of this screen in the stack; when it is not found, at stays 0 and
    // the stack returns to its root.
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (stack[i].get() == this) {
            at = i;
        }
    }
    // A count above 1, set when the folder was deleted, pops past the message list as well;
    // otherwise the screen goes back one level. The target is clamped at the root.
    const std::size_t back = viewControllersToBePopped > 1 ? 2 : 1;
    const std::size_t target = at >= back ? at - back : 0;
    nav->popToViewController(stack[target], true);
}

void MessageViewController::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    saveViewOption(std::to_string(messageIndex));
    // Deferred work runs in this order: a message removed while covered, then a pending pop, then
    // a resync with the list.
    if (isCurrentMessageRemoved) {
        currentMessageRemoved();
        return;
    }
    if (viewControllersToBePopped > 0) {
        showAlert(
            kTagPop, L("Confirm"),
            L(viewControllersToBePopped == 1 ? "Notify_MessageDeleted" : "Notify_FolderDeleted"),
            L("Button_OK"));
        return;
    }
    std::shared_ptr<MessageList> lists;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        lists = cache().getAllMessageLists(accountId_, folderId_);
    }
    // The list may have changed while another screen was on top, so the selected message's
    // position is looked up again. A message no longer listed counts as removed.
    const auto selected = cache().selectedMessage();
    if (!lists || lists->empty()) {
        currentMessageRemoved();
        return;
    }
    for (std::size_t i = 0; i < lists->size(); ++i) {
        if ((*lists)[i]->messageId == selected) {
            const auto index = static_cast<std::int32_t>(i) + 1;
            if (index != messageIndex) {
                messageIndex = index;
                setTitle();
            }
            return;
        }
    }
    currentMessageRemoved();
}

void MessageViewController::connectionNotified(const NotificationCenter::Notification& event) {
    const auto type = event.integerForKey(ConnectionThread::kTypeKey).value_or(-1);
    // Errors and events for other accounts are ignored.
    if (type == ConnectionThread::kErrorOccured ||
        event.integerForKey(ConnectionThread::kAccountIdKey).value_or(-1) != accountId_) {
        return;
    }
    const auto folder = event.integerForKey(ConnectionThread::kFolderIdKey).value_or(-200);
    const auto selected = cache().selectedMessage();
    const bool visible = isVisibleScreen();
    switch (type) {
    case ConnectionThread::kFolderDeleted:
        if (folder == folderId_) {
            // A deleted folder pops two levels. When another screen covers this one, viewDidAppear
            // shows the alert later.
            viewControllersToBePopped = 2;
            if (visible) {
                showAlert(kTagPop, L("Confirm"), L("Notify_FolderDeleted"), L("Button_OK"));
            }
        }
        break;
    case ConnectionThread::kMessageAdded:
        if (folder == folderId_) {
            setTitle();
        }
        break;
    case ConnectionThread::kMessageDeleted:
    case ConnectionThread::kMessagesDeleted: {
        if (folder != folderId_) {
            break;
        }
        bool mine = false;
        // A single deletion carries one id, a bulk deletion a list; either way only the shown
        // message matters, and any other deletion just retitles.
        if (type == ConnectionThread::kMessageDeleted) {
            mine = event.integerForKey(ConnectionThread::kMessageIdKey).value_or(-200) == selected;
        } else {
            const auto ids = event.integerListForKey(ConnectionThread::kMessageIdsKey);
            mine = std::find(ids.begin(), ids.end(), selected) != ids.end();
        }
        if (!mine) {
            setTitle();
        } else if (visible) {
            readNextMessage();
        } else {
            isCurrentMessageRemoved = true;
        }
        break;
    }
    case ConnectionThread::kMessageSent:
        // Sending affects only messages in the outbox and sent folders; the shown message is
        // reported gone if it is the one sent.
        if (folderId_ != FolderInformation::Outbox && folderId_ != FolderInformation::Sent) {
            break;
        }
        if (event.integerForKey(ConnectionThread::kMessageIdKey).value_or(-200) != selected) {
            setTitle();
        } else if (visible) {
            showAlert(kTagMessageRemoved, L("Confirm"), L("Notify_MessageDeleted"), L("Button_OK"));
        } else {
            isCurrentMessageRemoved = true;
        }
        break;
    default:
        break;
    }
}

void MessageViewController::pushCreateRuleButton() {
    if (!messageInfo) {
        return;
    }
    auto screen = std::make_shared<RuleCreateFromMessageViewController>();
    screen->createTableData(*messageInfo);
    RuleCreateFromMessageViewController::present(screen, *this);
}

bool MessageViewController::openLink(kit::ViewController& presenter, const std::string& url) {
    // The scheme is the text before the first colon, lowercased; for example, "MailTo:a@b" gives
    // "mailto". A URL with no colon is compared as a whole.
    std::string scheme = url.substr(0, url.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "mailto") {
        auto composer = std::make_shared<NewMessageViewController2>();
        composer->prepareForNewMessageByMailTo(url);
        NewMessageViewController2::present(composer, presenter);
        // A mailto link opens a composer and is not loaded; any other link returns true, so the
        // web view follows it.
        return false;
    }
    return true;
}

} // namespace quilm
