/*
 * Loads a screen's view on first use, drives its appearance callbacks, and keeps the modal chain
 * between containers. Each container owns what it presented through presented_ and points back
 * through a weak presenting_, so the chain is owned from the window's root downward. Presenting
 * and dismissing move onScreen_ to the new top of the chain and call the begin and end transitions
 * on the leaves in the platform's order. Dismissed controllers are released on a later run-loop
 * turn.
 */
#include "platform/kit/ViewController.h"

#include "platform/foundation/RunLoop.h"
#include "platform/kit/NavigationController.h"

namespace quilm::kit {

ViewController::ViewController() : id_(View::makeId('c')) {}

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
    if (!view_) {
        loadView();
        // loadView may leave view_ empty; a plain View is then made, so viewDidLoad and callers
        // always get a view.
        if (!view_) {
            view_ = std::make_shared<View>();
        }
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() {
    view_ = std::make_shared<View>();
}

std::shared_ptr<NavigationController> ViewController::navigationController() const {
    return navigationController_.lock();
}

std::shared_ptr<ViewController> ViewController::appearanceLeaf() {
    return shared_from_this();
}

std::shared_ptr<ViewController> ViewController::container() {
    if (auto nav = navigationController()) {
        return nav;
    }
    return shared_from_this();
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    auto leaf = appearanceLeaf();
    // A null leaf means no callbacks at all.
    if (!leaf) {
        return;
    }
    if (appearing) {
        // Loading the view first makes viewDidLoad run before viewWillAppear.
        leaf->view();
        leaf->viewWillAppear(animated);
    } else {
        leaf->visible_ = false;
        leaf->viewWillDisappear(animated);
    }
}

void ViewController::endAppearanceTransition(bool appearing, bool animated) {
    auto leaf = appearanceLeaf();
    if (!leaf) {
        return;
    }
    if (appearing) {
        leaf->visible_ = true;
        leaf->viewDidAppear(animated);
    } else {
        leaf->viewDidDisappear(animated);
    }
}

void ViewController::presentModalViewController(std::shared_ptr<ViewController> controller,
                                                bool animated) {
    if (!controller) {
        return;
    }
    auto host = container();
    // The top of the chain presents; a screen under a modal one presents through it.
    while (host->presented_) {
        host = host->presented_;
    }
    // Callbacks run only when the host is the top of the screen; presenting from a host that is
    // not on screen only links the chain.
    bool shown = host->onScreen_;
    controller->presenting_ = host;
    host->presented_ = controller;
    if (shown) {
        host->beginAppearanceTransition(false, animated);
        controller->beginAppearanceTransition(true, animated);
        host->onScreen_ = false;
        controller->onScreen_ = true;
        host->endAppearanceTransition(false, animated);
        controller->endAppearanceTransition(true, animated);
    }
}

void ViewController::dismissModalViewControllerAnimated(bool animated) {
    auto host = container();
    std::shared_ptr<ViewController> presenter;
    std::shared_ptr<ViewController> dismissed;
    if (host->presented_) {
        presenter = host;
        dismissed = host->presented_;
    } else if (auto presenting = host->presenting_.lock()) {
        presenter = presenting;
        dismissed = host;
    } else {
        return;
    }
    // Whatever the dismissed screen presented goes with it.
    std::vector<std::shared_ptr<ViewController>> chain;
    // Dismissing B in the chain A, B, C collects B and C. C is the top, so C gets the disappear
    // callbacks and A the appear ones, while B gets none.
    for (auto c = dismissed; c; c = c->presented_) {
        chain.push_back(c);
    }
    auto top = chain.back();
    bool shown = top->onScreen_;
    if (shown) {
        top->beginAppearanceTransition(false, animated);
        presenter->beginAppearanceTransition(true, animated);
    }
    // The presenter lets go of the chain before the flags are cleared.
    presenter->presented_.reset();
    for (auto& c : chain) {
        c->presenting_.reset();
        c->onScreen_ = false;
    }
    // Walks backward and clears presented_ on every entry but the last: for [B, C] it clears B's
    // link to C.
    for (std::size_t i = chain.size(); i-- > 1;) {
        chain[i - 1]->presented_.reset();
    }
    if (shown) {
        presenter->onScreen_ = true;
        top->endAppearanceTransition(false, animated);
        presenter->endAppearanceTransition(true, animated);
    }
    // The chain may hold the last shares of these controllers; posting them keeps each alive until
    // the current run-loop turn ends, even when the dismissal started inside one of them.
    for (auto& c : chain) {
        releaseLater(std::move(c));
    }
}

void ViewController::releaseLater(std::shared_ptr<ViewController> controller) {
    if (!controller) {
        return;
    }
    // The task owns the pointer, so the share is dropped when the posted task runs.
    RunLoop::main().post([held = std::move(controller)]() mutable { held.reset(); });
}

} // namespace quilm::kit
