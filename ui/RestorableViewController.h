#pragma once

#include "core/QuilmMailAppDelegate.h"
#include "platform/kit/ViewController.h"
#include "store/PushedView.h"

#include <cstdint>
#include <optional>

namespace quilm {

// A screen with an entry in the saved screen stack: it adds its entry when it first appears
// (a restored screen already has one) and takes it off when it leaves the navigation stack.
class RestorableViewController : public kit::ViewController, public RestorableScreen {
public:
    // A screen the saved stack does not record (a wizard step): restoring stops below it.
    static constexpr std::int32_t kNotSaved = -1;

    explicit RestorableViewController(std::int32_t viewId) : viewId_(viewId) {}

    void restoreView(const PushedView& view) override;
    void viewDidAppear(bool animated) override;
    void didMoveToParentViewController(kit::ViewController* parent) override;

    std::optional<PushedView> viewState;

    // Takes this screen's entry off the saved stack when it is the top one: for a presented
    // screen, whose dismissal does not take it out of a stack.
    void leaveSavedStack();

protected:
    // What a restored screen takes from its entry (a scroll position, an option).
    virtual void didRestoreView(const PushedView&) {}
    // Writes the scroll position into this screen's saved entry.
    void saveScrollPosition(double y);
    // Writes the restore data into this screen's saved entry.
    void saveViewOption(const std::string& option);

private:
    std::int32_t viewId_;
    // Where this screen's entry is in the saved stack: its place in the chain of screens.
    std::size_t chainIndex();

    bool registered_ = false;
};

} // namespace quilm
