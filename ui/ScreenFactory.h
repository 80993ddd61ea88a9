#pragma once

#include "platform/kit/NavigationController.h"

#include <cstdint>
#include <memory>

namespace quilm {

class QuilmMailAppDelegate;

// Makes the screens the saved stack names, and the window the application shows them in.
class ScreenFactory {
public:
    // The screen of a saved viewId; null for one this build does not have.
    static std::shared_ptr<kit::ViewController> makeScreen(std::int32_t viewId);
    // Gives the delegate its window, a navigation stack with the account list at its root,
    // and the screen maker, before it launches.
    static void installScreens(QuilmMailAppDelegate& delegate);
};

} // namespace quilm
