#pragma once

#include "platform/kit/ViewController.h"

namespace quilm::kit {

// A stack of screens with a navigation bar. A popped screen is released after the current
// run-loop turn, so its destructor runs once and after the work that popped it.
class NavigationController : public ViewController {
public:
    NavigationController() = default;

    static std::shared_ptr<NavigationController>
    withRootViewController(std::shared_ptr<ViewController> root);

    void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
    void popToRootViewControllerAnimated(bool animated);
    void popToViewController(const std::shared_ptr<ViewController>& controller, bool animated);
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                            bool animated);

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    std::shared_ptr<ViewController> topViewController() const;
    // The top of the modal chain that starts here.
    std::shared_ptr<ViewController> visibleViewController();

    bool navigationBarHidden = false;

    std::shared_ptr<ViewController> appearanceLeaf() override;

private:
    // Replaces the stack, with the callbacks for the old and new top.
    void replaceStack(std::vector<std::shared_ptr<ViewController>> stack, bool animated);

    std::vector<std::shared_ptr<ViewController>> stack_;
};

} // namespace quilm::kit
