/*
 * Keeps a stack of screens and sends every change (push, pop, pop to a screen, replace all)
 * through replaceStack. replaceStack compares the old and new top and sends appearance callbacks
 * only when the controller is on screen and the top really changes. The order is: the old top
 * begins to disappear, the new top begins to appear, then the old top ends and the new top ends.
 * It also points each kept controller at this navigation controller and detaches every removed
 * one, dismissing what it presented and handing it to releaseLater.
 */
#include "platform/kit/NavigationController.h"

#include <algorithm>

namespace quilm::kit {

std::shared_ptr<NavigationController>
NavigationController::withRootViewController(std::shared_ptr<ViewController> root) {
    auto nav = std::make_shared<NavigationController>();
    if (root) {
        nav->pushViewController(std::move(root), false);
    }
    return nav;
}

std::shared_ptr<ViewController> NavigationController::topViewController() const {
    return stack_.empty() ? nullptr : stack_.back();
}

// Walks the modal chain from here to its end; when that end is itself a navigation controller, its
// top is returned, which is null if its stack is empty.
std::shared_ptr<ViewController> NavigationController::visibleViewController() {
    std::shared_ptr<ViewController> c = shared_from_this();
    while (c->modalViewController()) {
        c = c->modalViewController();
    }
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(c)) {
        return nav->topViewController();
    }
    return c;
}

std::shared_ptr<ViewController> NavigationController::appearanceLeaf() {
    return stack_.empty() ? nullptr : stack_.back()->appearanceLeaf();
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller,
                                              bool animated) {
    // A null controller, or one already on the stack, is ignored, so no screen is ever on the
    // stack twice.
    if (!controller || std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
        return;
    }
    auto stack = stack_;
    stack.push_back(std::move(controller));
    replaceStack(std::move(stack), animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
    // The root is never popped: with fewer than two screens nothing changes and null is returned.
    if (stack_.size() < 2) {
        return nullptr;
    }
    auto popped = stack_.back();
    auto stack = stack_;
    stack.pop_back();
    replaceStack(std::move(stack), animated);
    return popped;
}

void NavigationController::popToRootViewControllerAnimated(bool animated) {
    if (stack_.size() < 2) {
        return;
    }
    replaceStack({stack_.front()}, animated);
}

void NavigationController::popToViewController(const std::shared_ptr<ViewController>& controller,
                                               bool animated) {
    auto found = std::find(stack_.begin(), stack_.end(), controller);
    if (found == stack_.end()) {
        return;
    }
    // Keeps every screen up to and including the found one; when it is already the top, the top
    // does not change, so no appearance callbacks are sent.
    replaceStack(std::vector<std::shared_ptr<ViewController>>(stack_.begin(), found + 1), animated);
}

void NavigationController::setViewControllers(
    std::vector<std::shared_ptr<ViewController>> controllers, bool animated) {
    // Null entries are dropped so the stack holds no null; an empty list leaves an empty stack.
    controllers.erase(std::remove(controllers.begin(), controllers.end(), nullptr),
                      controllers.end());
    replaceStack(std::move(controllers), animated);
}

void NavigationController::replaceStack(std::vector<std::shared_ptr<ViewController>> stack,
                                        bool animated) {
    auto oldTop = topViewController();
    auto newTop = stack.empty() ? nullptr : stack.back();
    // Pushing onto a controller that is not on screen, for example, changes the stack but sends no
    // appearance callbacks.
    bool changesTop = oldTop != newTop;
    bool shown = isOnScreen() && changesTop;
    if (shown && oldTop) {
        oldTop->beginAppearanceTransition(false, animated);
    }
    std::vector<std::shared_ptr<ViewController>> removed;
    for (auto& c : stack_) {
        if (std::find(stack.begin(), stack.end(), c) == stack.end()) {
            removed.push_back(c);
        }
    }
    // shared_from_this gives a ViewController pointer; the static cast holds because this object
    // is a NavigationController.
    auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
    for (auto& c : stack) {
        c->navigationController_ = self;
    }
    // The stack is replaced before removed screens are told they left, so topViewController
    // already reports the new top during those calls.
    stack_ = std::move(stack);
    for (auto& c : removed) {
        c->navigationController_.reset();
        c->didMoveToParentViewController(nullptr);
    }
    if (shown && newTop) {
        newTop->beginAppearanceTransition(true, animated);
    }
    if (shown && oldTop) {
        oldTop->endAppearanceTransition(false, animated);
    }
    if (shown && newTop) {
        newTop->endAppearanceTransition(true, animated);
    }
    // Removed screens are dismissed and released only after the appearance transitions have ended.
    for (auto& c : removed) {
        // A screen leaving the stack takes the screens it presented with it.
        if (c->modalViewController()) {
            c->dismissModalViewControllerAnimated(false);
        }
        releaseLater(std::move(c));
    }
}

} // namespace quilm::kit
