/*
 * Holds the one process-wide application object and its record of opened links.
 */
#include "platform/kit/Application.h"

namespace quilm::kit {

Application& Application::shared() {
    static Application instance;
    return instance;
}

void Application::openURL(const std::string& url) {
    // Each link gets the next sequence number, and only the newest kKeptUrls (16) are kept; reset
    // does not restart the sequence.
    openedUrls_.push_back({++urlSequence_, url});
    while (openedUrls_.size() > kKeptUrls) {
        openedUrls_.pop_front();
    }
}

void Application::reset() {
    keyWindow_ = nullptr;
    applicationIconBadgeNumber = 0;
    networkActivityIndicatorVisible = false;
    openedUrls_.clear();
}

} // namespace quilm::kit
