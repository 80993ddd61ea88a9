/*
 * Keeps each screen's entry in the cached saved-screen stack in step with the navigation stacks. A
 * screen pushes a fresh entry on its first appearance unless restoreView already gave it one.
 * Leaving its parent pops the top entry, while leaveSavedStack pops only when the top entry
 * carries this screen's id. The registered_ flag ties these together, so each registration pushes
 * and pops at most once. Scroll and option writes go both to the local viewState and to the cached
 * entry found by chainIndex, under the store mutex.
 */
#include "ui/RestorableViewController.h"

#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"

namespace quilm {

// A restored screen already owns an entry, so marking it registered keeps viewDidAppear from
// pushing a second one; didRestoreView sees viewState already set.
void RestorableViewController::restoreView(const PushedView& view) {
    viewState = view;
    registered_ = true;
    didRestoreView(view);
}

std::size_t RestorableViewController::chainIndex() {
    auto nav = navigationController();
    if (!nav) {
        return 0;
    }
    std::size_t index = 0;
    const auto& stack = nav->viewControllers();
    // The last match wins; when this screen is not in its stack the position stays 0.
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (stack[i].get() == this) {
            index = i;
        }
    }
    // Screens of the stacks this one was presented over come first.
    for (auto presenting = nav->presentingViewController(); presenting;
         presenting = presenting->presentingViewController()) {
        if (auto below = std::dynamic_pointer_cast<kit::NavigationController>(presenting)) {
            index += below->viewControllers().size();
        } else {
            index += 1;
        }
    }
    return index;
}

void RestorableViewController::viewDidAppear(bool animated) {
    kit::ViewController::viewDidAppear(animated);
    if (registered_ || viewId_ == kNotSaved) {
        return;
    }
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto& cache = CachedInformation::cachedInformation();
    PushedView entry;
    entry.viewId = viewId_;
    cache.pushView(entry);
    viewState = entry;
    registered_ = true;
}

void RestorableViewController::didMoveToParentViewController(kit::ViewController* parent) {
    // Only removal (a null parent) while registered pops; being added to a parent does nothing
    // here.
    if (parent != nullptr || !registered_) {
        return;
    }
    registered_ = false;
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    CachedInformation::cachedInformation().popView();
}

void RestorableViewController::leaveSavedStack() {
    if (!registered_) {
        return;
    }
    registered_ = false;
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto& cache = CachedInformation::cachedInformation();
    if (auto top = cache.peekView(); top && top->viewId == viewId_) {
        cache.popView();
    }
}

void RestorableViewController::saveScrollPosition(double y) {
    if (!registered_ || !viewState) {
        return;
    }
    viewState->viewPosition.y = static_cast<float>(y);
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto state = CachedInformation::cachedInformation().stateInfo();
    const std::size_t index = chainIndex();
    // The cached entry is changed only when the one at the computed position has this screen's id,
    // so a mismatched chain leaves other entries untouched.
    if (state && index < state->pushedViewArray.size() &&
        state->pushedViewArray[index].viewId == viewId_) {
        state->pushedViewArray[index].viewPosition.y = static_cast<float>(y);
    }
}

void RestorableViewController::saveViewOption(const std::string& option) {
    if (!registered_ || !viewState) {
        return;
    }
    viewState->viewOption = option;
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto state = CachedInformation::cachedInformation().stateInfo();
    const std::size_t index = chainIndex();
    if (state && index < state->pushedViewArray.size() &&
        state->pushedViewArray[index].viewId == viewId_) {
        state->pushedViewArray[index].viewOption = option;
    }
}

} // namespace quilm
