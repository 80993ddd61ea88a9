#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace quilm::kit {

class Window;

// The application object: the key window, the icon's badge, the network-activity indicator and
// the links handed to the outside. Main thread only.
class Application {
public:
    static Application& shared();

    Window* keyWindow() const { return keyWindow_; }
    void setKeyWindow(Window* window) { keyWindow_ = window; }

    std::int64_t applicationIconBadgeNumber = 0;
    bool networkActivityIndicatorVisible = false;

    struct OpenedUrl {
        std::uint64_t sequence;
        std::string url;
    };
    // Hands a link to the browser; the last few are kept for the renderer.
    void openURL(const std::string& url);
    const std::deque<OpenedUrl>& openedUrls() const { return openedUrls_; }

    // Forgets the window, badge, indicator and links; for tests.
    void reset();

    static constexpr std::size_t kKeptUrls = 16;

private:
    Window* keyWindow_ = nullptr;
    std::deque<OpenedUrl> openedUrls_;
    std::uint64_t urlSequence_ = 0;
};

} // namespace quilm::kit
