#pragma once

#include "platform/kit/WebView.h"
#include "ui/RestorableViewController.h"

namespace quilm {

// The help page from the resources, in the user's language; presented over the account list.
// A mailto link opens the composer over it; other links go to the platform.
class InfoViewController : public RestorableViewController {
public:
    InfoViewController() : RestorableViewController(PushedView::Info) {}

    void loadView() override;
    void viewDidLoad() override;

    // Presents the screen in a navigation stack of its own over `presenter`.
    static void present(kit::ViewController& presenter);

    std::shared_ptr<kit::WebView> webView;
};

} // namespace quilm
