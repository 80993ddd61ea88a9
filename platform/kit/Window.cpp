/*
 * Turns the window's modal chain, navigation stack and overlays into one JSON snapshot for the
 * page, and routes the page's events back to the right control. The chain starts at the root
 * controller. topContainer follows modalViewController to its end, and when that end is a
 * NavigationController its top controller is the visible screen. While any overlay is shown, only
 * the newest one takes events. Otherwise an event goes to the back button, then the toolbar and
 * bar items, then the visible screen's view tree, matched by id.
 */
#include "platform/kit/Window.h"

#include "platform/foundation/BidiControls.h"
#include "platform/foundation/SystemSounds.h"
#include "platform/kit/Application.h"
#include "platform/kit/NavigationController.h"

#include <algorithm>

namespace quilm::kit {

namespace {

// The back button has no view of its own; its id comes from the stack's controller id, as in
// "c4:back".
std::string backId(const NavigationController& nav) {
    return nav.controllerId() + ":back";
}

// Only the file name goes to the page: "/a/b/ding.wav" gives "ding.wav", and a path without '/' is
// kept whole.
std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

Window::Window() = default;

Window::~Window() {
    // Clears the key window only when it is this one.
    if (Application::shared().keyWindow() == this) {
        Application::shared().setKeyWindow(nullptr);
    }
}

void Window::setRootViewController(std::shared_ptr<ViewController> root) {
    // On a visible window a root change runs the full disappear and appear sequence without
    // animation; on a hidden one the root is only swapped.
    if (root_ && visible_) {
        root_->beginAppearanceTransition(false, false);
        root_->setOnScreen(false);
        root_->endAppearanceTransition(false, false);
    }
    root_ = std::move(root);
    if (root_ && visible_) {
        root_->beginAppearanceTransition(true, false);
        root_->setOnScreen(true);
        root_->endAppearanceTransition(true, false);
    }
}

void Window::makeKeyAndVisible() {
    // The window becomes key even when it is already visible; the appear callbacks run only on the
    // first call.
    Application::shared().setKeyWindow(this);
    if (visible_) {
        return;
    }
    visible_ = true;
    if (root_) {
        root_->beginAppearanceTransition(true, false);
        root_->setOnScreen(true);
        root_->endAppearanceTransition(true, false);
    }
}

bool Window::isKeyWindow() const {
    return Application::shared().keyWindow() == this;
}

std::shared_ptr<ViewController> Window::topContainer() const {
    auto c = root_;
    while (c && c->modalViewController()) {
        c = c->modalViewController();
    }
    return c;
}

std::shared_ptr<ViewController> Window::visibleViewController() const {
    auto c = topContainer();
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(c)) {
        return nav->topViewController();
    }
    return c;
}

void Window::showOverlay(std::shared_ptr<Overlay> overlay) {
    // An overlay already marked visible is not added again.
    if (!overlay || overlay->visible_) {
        return;
    }
    overlay->visible_ = true;
    overlays_.push_back(std::move(overlay));
}

void Window::removeOverlay(const Overlay& overlay) {
    overlays_.erase(std::remove_if(overlays_.begin(), overlays_.end(),
                                   [&](const auto& o) { return o.get() == &overlay; }),
                    overlays_.end());
}

Json Window::navigationBar(const std::shared_ptr<NavigationController>& nav,
                           const std::shared_ptr<ViewController>& top) const {
    auto& item = top->navigationItem();
    // The navigation item's title wins over the screen's title when it is set.
    Json bar = {{"title", BidiControls::strip(item.title.empty() ? top->title : item.title)}};
    bar["prompt"] = item.prompt.empty() ? Json(nullptr) : Json(BidiControls::strip(item.prompt));
    bar["back"] = nullptr;
    const auto& stack = nav->viewControllers();
    // A back entry appears only with a screen below and with neither hidesBackButton nor a left
    // item; handleEvent checks the same conditions before it pops.
    if (stack.size() > 1 && !item.hidesBackButton && !item.leftBarButtonItem) {
        auto& below = *stack[stack.size() - 2];
        // The back title is the lower screen's backBarButtonTitle, else its item title, else its
        // screen title.
        std::string backTitle = below.navigationItem().backBarButtonTitle;
        if (backTitle.empty()) {
            backTitle =
                below.navigationItem().title.empty() ? below.title : below.navigationItem().title;
        }
        bar["back"] = {{"id", backId(*nav)}, {"title", BidiControls::strip(backTitle)}};
    }
    bar["left"] = Json::array();
    bar["right"] = Json::array();
    if (item.leftBarButtonItem) {
        bar["left"].push_back(item.leftBarButtonItem->snapshot());
    }
    if (item.rightBarButtonItem) {
        bar["right"].push_back(item.rightBarButtonItem->snapshot());
    }
    return bar;
}

Json Window::snapshot() const {
    Json window;
    auto container = topContainer();
    auto nav = std::dynamic_pointer_cast<NavigationController>(container);
    auto top = visibleViewController();
    if (top) {
        Json screen = {{"id", top->controllerId()}};
        // The view first: a screen sets its title and bar items when its view loads.
        Json content = top->view()->snapshot();
        // With no stack, or a hidden bar, "nav" is null rather than an empty bar.
        screen["nav"] = nav && !nav->navigationBarHidden ? navigationBar(nav, top) : Json(nullptr);
        screen["content"] = std::move(content);
        if (top->toolbarItems.empty()) {
            screen["toolbar"] = nullptr;
        } else {
            Json items = Json::array();
            for (const auto& item : top->toolbarItems) {
                items.push_back(item->snapshot());
            }
            screen["toolbar"] = std::move(items);
        }
        window["screen"] = std::move(screen);
    } else {
        window["screen"] = nullptr;
    }
    Json overlays = Json::array();
    for (const auto& overlay : overlays_) {
        overlays.push_back(overlay->snapshot());
    }
    window["overlays"] = std::move(overlays);
    auto responder = View::currentFirstResponder();
    window["firstResponder"] = responder ? Json(responder->id()) : Json(nullptr);
    auto& app = Application::shared();
    window["badge"] = app.applicationIconBadgeNumber;
    window["activity"] = app.networkActivityIndicatorVisible;
    Json sounds = Json::array();
    // requestsSince(0) lists every sound request held, each with its sequence number; a request
    // without a path gets a null url.
    for (const auto& request : SystemSounds::requestsSince(0)) {
        sounds.push_back({{"sequence", request.sequence},
                          {"url", request.path.empty() ? Json(nullptr)
                                                       : Json("sound/" + baseName(request.path))}});
    }
    window["sounds"] = std::move(sounds);
    Json links = Json::array();
    for (const auto& opened : app.openedUrls()) {
        // The page opens `url` as it is and shows `text`, so the bar names the address it opens.
        links.push_back({{"sequence", opened.sequence},
                         {"url", opened.url},
                         {"text", BidiControls::strip(opened.url)}});
    }
    window["openUrls"] = std::move(links);
    return window;
}

bool Window::handleOverlayEvent(const std::string& type, const std::string& id, const Json& event) {
    // Reached only while the overlay list is not empty; the newest overlay alone takes events.
    auto overlay = overlays_.back();
    if (type == "alertButton" && id == overlay->id()) {
        auto index = event.find("index");
        // The index must be an integer that names one of the overlay's buttons; any other value is
        // refused and the overlay stays up.
        if (index == event.end() || !index->is_number_integer()) {
            return false;
        }
        auto buttons = overlay->buttons();
        int chosen = index->get<int>();
        if (std::none_of(buttons.begin(), buttons.end(),
                         [&](const Overlay::Button& b) { return b.index == chosen; })) {
            return false;
        }
        overlay->dismissWithClickedButtonIndex(chosen);
        return true;
    }
    // Besides its buttons, an overlay may hold one text field, which takes its own events.
    if (auto field = overlay->field(); field && field->id() == id) {
        return field->handleEvent(type, event);
    }
    return false;
}

bool Window::handleEvent(const Json& event) {
    if (!event.is_object()) {
        return false;
    }
    auto typeIt = event.find("type");
    auto idIt = event.find("id");
    // An event without a string type and a string id is refused before anything is looked up.
    if (typeIt == event.end() || !typeIt->is_string() || idIt == event.end() ||
        !idIt->is_string()) {
        return false;
    }
    const std::string type = typeIt->get<std::string>();
    const std::string id = idIt->get<std::string>();
    // While an overlay is up, nothing under it takes events.
    if (!overlays_.empty()) {
        return handleOverlayEvent(type, id, event);
    }
    auto container = topContainer();
    auto nav = std::dynamic_pointer_cast<NavigationController>(container);
    auto top = visibleViewController();
    if (!top) {
        return false;
    }
    // A screen that hides its back button must not be left by a stale or forged tap either.
    if (nav && type == "tap" && id == backId(*nav) && nav->viewControllers().size() > 1 &&
        !top->navigationItem().hidesBackButton && !top->navigationItem().leftBarButtonItem) {
        nav->popViewControllerAnimated(true);
        return true;
    }
    // Copied so that the left and right bar items join the toolbar items in one search; bar items
    // count only while the bar is shown.
    std::vector<std::shared_ptr<BarButtonItem>> items = top->toolbarItems;
    if (nav && !nav->navigationBarHidden) {
        if (auto left = top->navigationItem().leftBarButtonItem) {
            items.push_back(left);
        }
        if (auto right = top->navigationItem().rightBarButtonItem) {
            items.push_back(right);
        }
    }
    for (const auto& item : items) {
        if (item->id() == id) {
            // An item that matches the id settles the event: only a tap is taken, and the result
            // is what tap() returns.
            return type == "tap" && item->tap();
        }
        if (item->customView) {
            if (View* found = item->customView->findView(id)) {
                // A control inside an item's custom view is refused when disabled, before its
                // handler runs.
                return found->enabled && found->handleEvent(type, event);
            }
        }
    }
    // Last comes the visible screen's view tree, where findView skips hidden subtrees.
    if (View* found = top->view()->findView(id)) {
        return found->handleEvent(type, event);
    }
    return false;
}

} // namespace quilm::kit
