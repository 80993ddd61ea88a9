#pragma once

#include "platform/kit/Json.h"
#include "platform/kit/Overlay.h"
#include "platform/kit/ViewController.h"

#include <memory>
#include <vector>

namespace quilm::kit {

class NavigationController;

// The one window: a root screen (usually a navigation stack), the screens presented over it,
// and the overlays on top. Its snapshot is what the user sees; its events are what the user
// does. Main thread only.
class Window {
public:
    Window();
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void setRootViewController(std::shared_ptr<ViewController> root);
    std::shared_ptr<ViewController> rootViewController() const { return root_; }
    // Makes this the application's key window and shows the root screen.
    void makeKeyAndVisible();
    bool isKeyWindow() const;

    // The container at the top of the modal chain, and the screen the user sees in it.
    std::shared_ptr<ViewController> topContainer() const;
    std::shared_ptr<ViewController> visibleViewController() const;

    void showOverlay(std::shared_ptr<Overlay> overlay);
    void removeOverlay(const Overlay& overlay);
    const std::vector<std::shared_ptr<Overlay>>& overlays() const { return overlays_; }

    Json snapshot() const;
    // One event (see README.md); false when it fits nothing visible.
    bool handleEvent(const Json& event);

private:
    Json navigationBar(const std::shared_ptr<NavigationController>& nav,
                       const std::shared_ptr<ViewController>& top) const;
    bool handleOverlayEvent(const std::string& type, const std::string& id, const Json& event);

    std::shared_ptr<ViewController> root_;
    std::vector<std::shared_ptr<Overlay>> overlays_;
    bool visible_ = false;
};

} // namespace quilm::kit
