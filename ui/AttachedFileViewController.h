#pragma once

#include "core/ImapPartFetch.h"

#include "platform/foundation/Thread.h"
#include "platform/kit/ActivityIndicatorView.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/Label.h"
#include "platform/kit/WebView.h"
#include "store/AttachmentInformation.h"
#include "ui/RestorableViewController.h"

#include <memory>
#include <optional>
#include <string>

namespace quilm {

// One attachment of the selected message, shown by its kind: text in a read-only text view,
// HTML and documents in a web view, images centred in a web view of their own. An IMAP part not
// yet on the device is fetched when the screen first appears, in the background, with an
// activity indicator; leaving the screen cancels the fetch.
class AttachedFileViewController : public RestorableViewController, public kit::AlertViewDelegate {
public:
    enum Tag { kTagActivity = 100, kTagFailed = 101 };

    // What the background fetch ended with.
    using Outcome = ImapPartFetch::Outcome;

    AttachedFileViewController();
    ~AttachedFileViewController() override;

    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void alertViewClickedButtonAtIndex(kit::AlertView& alert, int buttonIndex) override;

    void loadFile();
    // Shows the decoded file at `path`; nothing shows the not-found alert.
    void setContentBody(const std::optional<std::string>& path,
                        const std::string& serverMessage = {});

    std::shared_ptr<kit::WebView> myWebView;
    std::shared_ptr<kit::ActivityIndicatorView> activityIndicator;
    std::shared_ptr<kit::Label> progressLabel;
    bool isLoaded = false;
    bool isDisappeared = false;
    std::shared_ptr<AttachmentInformation> attachedFileInformation;

private:
    void showFailure(const std::string& title, const std::string& message);
    void finishFetch(const Outcome& outcome);

    std::unique_ptr<Thread> fetchThread_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quilm
