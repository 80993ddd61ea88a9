/*
 * Shows a help page read from a localized HTML resource in a web view, presented modally in its
 * own navigation controller. The Close button leaves the saved stack and dismisses the screen.
 * Clicked links go to MessageViewController::openLink, and every other navigation is refused.
 */
#include "ui/InfoViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/NavigationController.h"
#include "ui/MessageViewController.h"

#include <fstream>
#include <sstream>

namespace quilm {

void InfoViewController::present(kit::ViewController& presenter) {
    auto nav =
        kit::NavigationController::withRootViewController(std::make_shared<InfoViewController>());
    presenter.presentModalViewController(nav, true);
}

void InfoViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    view->look = "attachment"; // the page fills the screen
    webView = std::make_shared<kit::WebView>();
    view->addSubview(webView);
    setView(view);
}

void InfoViewController::viewDidLoad() {
    title = L("InfoView_Title");
    std::weak_ptr<InfoViewController> weak =
        std::dynamic_pointer_cast<InfoViewController>(shared_from_this());
    navigationItem().leftBarButtonItem = kit::BarButtonItem::withTitle(L("Button_Close"), [weak] {
        if (auto self = weak.lock()) {
            self->leaveSavedStack();
            self->dismissModalViewControllerAnimated(true);
        }
    });
    webView->shouldStartLoad = [weak](kit::WebView&, const std::string& url,
                                      kit::WebView::NavigationType type) {
        auto self = weak.lock();
        if (!self || type != kit::WebView::NavigationType::LinkClicked) {
            return false;
        }
        return MessageViewController::openLink(*self, url);
    };
    // The resource name itself is localized, so each language can ship its own page.
    const auto path = Bundle::pathForResource(L("InfoView_FileName"), "html");
    std::ifstream in(path.value_or(std::string()), std::ios::binary);
    std::ostringstream html;
    // Streaming the buffer sets failbit when it inserts no characters, so an empty file fails just
    // as a missing one does and shows the alert with the file name.
    if (!path || !(html << in.rdbuf())) {
        kit::AlertView::make(L("AttachedFileView_LoadFailed"), L("InfoView_FileName") + ".html", {},
                             L("OK"))
            ->show();
        return;
    }
    // Our own page, but it goes through the cleaner like any page: one way in for HTML.
    webView->loadHTMLString(html.str());
}

} // namespace quilm
