/*
 * Shows one attachment of the selected message. On first appearance loadFile takes the account,
 * folder, message and attachment ids from the shared cache and loads the record. It decodes the
 * stored file at once when there is no account, the account is POP3, or the IMAP part was already
 * fetched. Otherwise it fetches the part on a background Thread, over the current connection when
 * that belongs to this account, or else over a session of its own after stopping the current one.
 * The thread posts its Outcome to the main run loop, where finishFetch joins it and hands the file
 * path to setContentBody, which draws the part in the web view. Failures raise an alert whose OK
 * pops the screen.
 */
#include "ui/AttachedFileViewController.h"

#include "codec/Base64Encoding.h"
#include "codec/LenientText.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/AttachedFileUtil.h"
#include "platform/foundation/BidiControls.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/RunLoop.h"
#include "platform/kit/Application.h"
#include "platform/kit/FrameContent.h"
#include "platform/kit/NavigationController.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "ui/MessageViewController.h"

#include <fstream>
#include <iterator>

namespace quilm {

namespace {

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

constexpr std::int32_t kNothingSelected = -200;
// Larger files are not drawn: the page would hold them several times over.
constexpr std::size_t kMostShownBytes = 64 * 1024 * 1024;

// Gives the whole file, or nothing when it cannot be opened, its size is unknown, it is larger
// than kMostShownBytes (64 MiB), or the read comes up short.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size < 0 || static_cast<std::size_t>(size) > kMostShownBytes) {
        return std::nullopt;
    }
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), size)) {
        return std::nullopt;
    }
    return bytes;
}

// The lower-cased extension, with bidi controls stripped from the name, decides first: "Photo.JPG"
// gives image/jpeg. After that comes the part's own type, if it is gif or jpeg. Anything else,
// such as "scan.bmp" typed image/bmp, is labelled image/png.
std::string imageType(const AttachmentInformation& part) {
    std::string ext = AttachedFileUtil::getExt(BidiControls::strip(part.fileName));
    for (auto& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (ext == "gif") {
        return "image/gif";
    }
    if (ext == "jpg" || ext == "jpeg") {
        return "image/jpeg";
    }
    std::string mime = part.mimeType;
    for (auto& c : mime) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (mime == "image/gif" || mime == "image/jpeg") {
        return mime;
    }
    return "image/png";
}

} // namespace

AttachedFileViewController::AttachedFileViewController()
    : RestorableViewController(PushedView::AttachmentView) {}

// The flag is cleared first, so a result already posted to the main loop is dropped. The thread is
// then cancelled and joined before its Thread object is destroyed, and the cache's attachment
// selection is reset.
AttachedFileViewController::~AttachedFileViewController() {
    *alive_ = false;
    if (fetchThread_) {
        fetchThread_->cancel();
        fetchThread_->join();
    }
    cache().setSelectedAttachedFile(kNothingSelected);
}

void AttachedFileViewController::loadView() {
    auto root = std::make_shared<kit::View>();
    root->look = "attachment";
    myWebView = std::make_shared<kit::WebView>();
    myWebView->hidden = true;
    myWebView->look = "attachment-web";
    std::weak_ptr<AttachedFileViewController> weak =
        std::dynamic_pointer_cast<AttachedFileViewController>(shared_from_this());
    // Only clicked links go on, to MessageViewController::openLink, whose answer decides. Any
    // other navigation, and any navigation after the screen is gone, gets false.
    myWebView->shouldStartLoad = [weak](kit::WebView&, const std::string& url,
                                        kit::WebView::NavigationType type) {
        auto self = weak.lock();
        if (!self || type != kit::WebView::NavigationType::LinkClicked) {
            return false;
        }
        return MessageViewController::openLink(*self, url);
    };
    activityIndicator = std::make_shared<kit::ActivityIndicatorView>();
    activityIndicator->tag = kTagActivity;
    activityIndicator->hidden = true;
    progressLabel = std::make_shared<kit::Label>();
    progressLabel->hidden = true;
    progressLabel->look = "centered";
    root->addSubview(activityIndicator);
    root->addSubview(progressLabel);
    root->addSubview(myWebView);
    setView(root);
}

void AttachedFileViewController::viewDidAppear(bool animated) {
    RestorableViewController::viewDidAppear(animated);
    isDisappeared = false;
    // isLoaded limits loading to the first appearance; later appearances only clear isDisappeared.
    if (!isLoaded) {
        isLoaded = true;
        loadFile();
    }
}

void AttachedFileViewController::viewWillDisappear(bool animated) {
    RestorableViewController::viewWillDisappear(animated);
    isDisappeared = true;
    // Leaving the screen is how a fetch is cancelled: the socket waits see the flag within 0.1 s.
    if (fetchThread_) {
        fetchThread_->cancel();
    }
}

void AttachedFileViewController::loadFile() {
    const auto accountId = cache().selectedAccount();
    const auto folderId = cache().selectedFolder();
    const auto messageId = cache().selectedMessage();
    const auto attachmentId = cache().selectedAttachedFile();
    attachedFileInformation =
        AttachmentInformation::loadAll(accountId, folderId, messageId, attachmentId);
    if (!attachedFileInformation) {
        showFailure(L("Error"), L("Error_MessageNotFound"));
        return;
    }
    // A part without a name (the page of an HTML-only message) is called by its type.
    title = attachedFileInformation->fileName.empty() ? attachedFileInformation->mimeType
                                                      : attachedFileInformation->fileName;
    std::shared_ptr<AccountInformation> account;
    {
        // The account lookup runs under the store mutex; only the shared_ptr it returns is used
        // afterwards.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        account = cache().getAccount(accountId);
    }
    // In these cases the stored file is decoded and shown with no server round trip and no server
    // message.
    if (!account || account->protocolType == AccountInformation::kPop3 ||
        attachedFileInformation->didFetchImapAttachment()) {
        setContentBody(attachedFileInformation->createDecodedFile());
        return;
    }

    activityIndicator->hidden = false;
    activityIndicator->startAnimating();
    progressLabel->hidden = false;
    progressLabel->text = L("AttachedFileView_Fetching");
    auto delegate = QuilmMailAppDelegate::shared();
    // The fetch reuses the live connection only when that connection is this account's own.
    const bool overCurrentSession =
        delegate && delegate->getAccountIdForCurrentConnection() == accountId;
    if (!overCurrentSession) {
        // The connection of another account stops, as when the user turns to this one; the
        // fetch speaks over a session of its own.
        if (delegate) {
            delegate->stopCurrentConnection();
        }
        kit::Application::shared().networkActivityIndicatorVisible = true;
    }
    // The thread works on its own copy; the screen's record is only read on the main thread.
    auto part = std::make_shared<AttachmentInformation>(*attachedFileInformation);
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<AttachedFileViewController> weak =
        std::dynamic_pointer_cast<AttachedFileViewController>(shared_from_this());
    // The account settings are copied by value for the thread, so it never touches the cached
    // account.
    const AccountInformation settings = *account;
    fetchThread_ = std::make_unique<Thread>();
    const bool started = fetchThread_->start([part, settings, overCurrentSession, alive, weak] {
        Outcome outcome = overCurrentSession ? ImapPartFetch::overCurrentSession(*part)
                                             : ImapPartFetch::withOwnSession(*part, settings);
        // The result is posted back because the views and the record may only be touched on the
        // main thread.
        RunLoop::main().post([outcome, alive, weak, overCurrentSession] {
            // The network indicator was turned on only for a fetch with its own session, so only
            // such a fetch turns it off here.
            if (!overCurrentSession) {
                kit::Application::shared().networkActivityIndicatorVisible = false;
            }
            auto flag = alive.lock();
            auto self = weak.lock();
            // Both checks are needed: the flag is cleared in the destructor, and the weak pointer
            // fails once ownership ends.
            if (flag && *flag && self) {
                self->finishFetch(outcome);
            }
        });
    });
    // If the thread could not start, an empty Outcome is traced through finishFetch: it has no
    // failure and no path, so setContentBody gets nothing to read and no server message, and shows
    // the generic connection-failed alert.
    if (!started) {
        fetchThread_.reset();
        kit::Application::shared().networkActivityIndicatorVisible = false;
        finishFetch(Outcome{});
    }
}

// The spinner and label are hidden before any early return, so they never stay up after a result
// arrives.
void AttachedFileViewController::finishFetch(const Outcome& outcome) {
    activityIndicator->stopAnimating();
    activityIndicator->hidden = true;
    progressLabel->hidden = true;
    if (fetchThread_) {
        // The thread has already posted and is finishing, so this join only waits for it to
        // return.
        fetchThread_->join();
        fetchThread_.reset();
    }
    if (isDisappeared) {
        return;
    }
    if (outcome.failure) {
        showFailure(L("AttachedFileView_ConnectionFailed"), *outcome.failure);
        return;
    }
    // A fetched part reloads the record read-only, so the encoding and the decoded file come from
    // the stored record. If the record has vanished, the not-found alert is shown instead.
    if (outcome.path) {
        // The record now names its decoded file.
        attachedFileInformation = AttachmentInformation::loadRecordReadOnly(
            attachedFileInformation->accountId, attachedFileInformation->folderId,
            attachedFileInformation->messageId, attachedFileInformation->attachmentId);
        if (!attachedFileInformation) {
            showFailure(L("Error"), L("Error_MessageNotFound"));
            return;
        }
    }
    // The path may be absent while the server sent a message; setContentBody then shows that
    // message.
    setContentBody(outcome.path, outcome.serverMessage);
}

void AttachedFileViewController::setContentBody(const std::optional<std::string>& path,
                                                const std::string& serverMessage) {
    if (isDisappeared) {
        return;
    }
    std::optional<std::string> bytes;
    if (path) {
        bytes = readFile(*path);
    }
    // An unreadable or missing file raises an alert, titled with the server's words when there are
    // any.
    if (!bytes) {
        if (serverMessage.empty()) {
            showFailure(L("Error"), L("AttachedFileView_ConnectionFailed"));
        } else {
            showFailure(L("AttachedFileView_ConnectionFailed"), serverMessage);
        }
        return;
    }
    const auto& part = *attachedFileInformation;
    // The decoding runs lazily, so images and office files are never put through the text decoder.
    const auto text = [&] {
        return LenientText::decode(*bytes, part.getStringEncoding(), part.characterSet).text;
    };
    // The branches are tried in this order; a part that matches none of them leaves the web view
    // hidden and shows no alert.
    if (AttachedFileUtil::isPlainText(part)) {
        // Stored text parts separate lines with a lone CR; the view shows line feeds.
        std::string shown;
        const std::string decoded = text();
        shown.reserve(decoded.size());
        // Each CR becomes one line feed, and a CR followed by LF counts as one break: "a\rb\r\nc"
        // is shown as "a\nb\nc".
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            if (decoded[i] == '\r') {
                shown += '\n';
                if (i + 1 < decoded.size() && decoded[i + 1] == '\n') {
                    ++i;
                }
            } else {
                shown += decoded[i];
            }
        }
        // In a frame like any body, so a text of any size never enters the window's snapshot.
        myWebView->loadData(shown, "text/plain; charset=utf-8");
        myWebView->hidden = false;
    } else if (AttachedFileUtil::isHtmlFile(part)) {
        myWebView->loadHTMLString(text());
        myWebView->hidden = false;
    } else if (AttachedFileUtil::isReadableImage(part)) {
        // Frames take images only as data; the page centres what is narrower than the screen.
        const Bytes encoded = Base64Encoding::dataEncodedWithBase64(
            reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        std::string data(encoded.begin(), encoded.end());
        // Trailing NUL bytes are dropped from the encoded buffer before it goes into the src
        // attribute.
        while (!data.empty() && data.back() == '\0') {
            data.pop_back();
        }
        // The file name is escaped before it goes into the alt attribute, so it cannot add markup
        // to the page.
        myWebView->loadHTMLString(
            "<html><body style=\"margin:0;text-align:center\"><img alt=\"" +
            kit::FrameContent::escapeHtml(BidiControls::strip(part.fileName)) +
            "\" style=\"max-width:100%\" src=\"data:" + imageType(part) + ";base64," + data +
            "\"></body></html>");
        myWebView->hidden = false;
    } else if (AttachedFileUtil::isOfficeFile(part)) {
        // Served as the type of its kind, never as the type the sender gave: "x.pdf" typed
        // image/svg+xml must not reach the frame as markup.
        myWebView->loadData(*bytes, AttachedFileUtil::officeMimeType(part));
        myWebView->hidden = false;
    }
}

void AttachedFileViewController::showFailure(const std::string& titleText,
                                             const std::string& message) {
    // No alert is shown once the screen is leaving; the fetch has then been cancelled by
    // viewWillDisappear.
    if (isDisappeared) {
        return;
    }
    auto alert = kit::AlertView::make(
        titleText, message, std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()),
        L("Button_OK"));
    // The tag lets the delegate method act only on this alert.
    alert->tag = kTagFailed;
    alert->show();
}

void AttachedFileViewController::alertViewClickedButtonAtIndex(kit::AlertView& alert, int) {
    if (alert.tag != kTagFailed) {
        return;
    }
    // The screen is popped only while it is still on top, so a late tap cannot pop a screen pushed
    // over it.
    if (auto nav = navigationController(); nav && nav->topViewController().get() == this) {
        nav->popViewControllerAnimated(true);
    }
}

} // namespace quilm
