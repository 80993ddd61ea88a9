#pragma once

#include "platform/kit/BarButtonItem.h"

#include <memory>
#include <string>

namespace quilm::kit {

// What a screen shows in the navigation bar while it is on top.
class NavigationItem {
public:
    std::string title;
    // A line above the title (the wizard's progress); empty shows none.
    std::string prompt;
    std::shared_ptr<BarButtonItem> leftBarButtonItem;
    std::shared_ptr<BarButtonItem> rightBarButtonItem;
    // The title of the back button that leads back to this screen; empty: the screen's title.
    std::string backBarButtonTitle;
    bool hidesBackButton = false;
};

} // namespace quilm::kit
