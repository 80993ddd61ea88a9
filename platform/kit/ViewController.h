#pragma once

#include "platform/kit/BarButtonItem.h"
#include "platform/kit/NavigationItem.h"
#include "platform/kit/View.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm::kit {

class NavigationController;

// A screen. Its view is made on first use (loadView, then viewDidLoad); the appear and disappear
// callbacks come in the platform's order: the leaving screen's will-disappear, the coming
// screen's will-appear, then the leaving screen's did-disappear and the coming screen's
// did-appear. Created with std::make_shared; held only by navigation and modal stacks.
class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    const std::string& controllerId() const { return id_; }

    std::shared_ptr<View> view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool) {}
    virtual void viewDidAppear(bool) {}
    virtual void viewWillDisappear(bool) {}
    virtual void viewDidDisappear(bool) {}

    // Called with null when the screen leaves the navigation stack it was in.
    virtual void didMoveToParentViewController(ViewController*) {}

    // Between did-appear and will-disappear.
    bool isViewVisible() const { return visible_; }

    std::string title;
    NavigationItem& navigationItem() { return navigationItem_; }
    std::vector<std::shared_ptr<BarButtonItem>> toolbarItems;

    // The stack this screen is in, if any.
    std::shared_ptr<NavigationController> navigationController() const;

    // Presents `controller` over this screen's stack (or this screen when it has none).
    void presentModalViewController(std::shared_ptr<ViewController> controller, bool animated);
    // Dismisses what this screen's stack presented, or the stack this screen is in when it was
    // itself presented.
    void dismissModalViewControllerAnimated(bool animated);
    std::shared_ptr<ViewController> modalViewController() const { return presented_; }
    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }

    // The screen whose callbacks stand for this controller: a stack's top, else itself.
    virtual std::shared_ptr<ViewController> appearanceLeaf();
    // The container this screen belongs to: its stack, or itself.
    std::shared_ptr<ViewController> container();

    // Whether this container is the top of the window's modal chain.
    bool isOnScreen() const { return onScreen_; }

    // Appearance of the leaf of this container; called by the kit when the chain changes.
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition(bool appearing, bool animated);

    // Keeps `controller` alive until the current run-loop turn is over.
    static void releaseLater(std::shared_ptr<ViewController> controller);

protected:
    friend class NavigationController;
    friend class Window;

    void setOnScreen(bool onScreen) { onScreen_ = onScreen; }

private:
    std::string id_;
    std::shared_ptr<View> view_;
    NavigationItem navigationItem_;
    std::weak_ptr<NavigationController> navigationController_;
    std::shared_ptr<ViewController> presented_;
    std::weak_ptr<ViewController> presenting_;
    bool visible_ = false;
    bool onScreen_ = false;
};

} // namespace quilm::kit
