#include "platform/kit/WebView.h"

#include "platform/kit/Application.h"
#include "platform/kit/FrameContent.h"

#include <map>
#include <mutex>
#include <random>

namespace quilm::kit {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, WebView::Content> contents;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::string randomKey() {
    std::random_device device;
    static const char* digits = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 4; ++i) {
        unsigned int word = device();
        for (int j = 0; j < 8; ++j) {
            key += digits[word & 0xF];
            word >>= 4;
        }
    }
    return key;
}

} // namespace

WebView::WebView() = default;

WebView::~WebView() {
    if (!key_.empty()) {
        std::lock_guard lock(registry().mutex);
        registry().contents.erase(key_);
    }
}

void WebView::loadHTMLString(const std::string& html) {
    loadData(html, "text/html; charset=utf-8");
}

void WebView::loadData(const std::string& body, const std::string& contentType) {
    std::string key = randomKey();
    const bool isHtml = contentType.rfind("text/html", 0) == 0;
    Content content{isHtml ? FrameContent::sanitizeHtml(body, id()) : body, contentType};
    std::lock_guard lock(registry().mutex);
    if (!key_.empty()) {
        registry().contents.erase(key_);
    }
    registry().contents[key] = std::move(content);
    key_ = std::move(key);
}

std::optional<WebView::Content> WebView::contentForKey(const std::string& key) {
    std::lock_guard lock(registry().mutex);
    auto found = registry().contents.find(key);
    if (found == registry().contents.end()) {
        return std::nullopt;
    }
    return found->second;
}

Json WebView::snapshot() const {
    Json node = baseSnapshot();
    node["src"] = key_.empty() ? std::string() : "frame/" + key_;
    node["height"] = documentHeight;
    return node;
}

bool WebView::handleEvent(const std::string& type, const Json& event) {
    if (type != "link") {
        return false;
    }
    auto url = event.find("url");
    if (url == event.end() || !url->is_string() ||
        !FrameContent::isAllowedLink(url->get<std::string>())) {
        return false;
    }
    std::string target = url->get<std::string>();
    bool open =
        shouldStartLoad ? shouldStartLoad(*this, target, NavigationType::LinkClicked) : true;
    if (open) {
        Application::shared().openURL(target);
    }
    return true;
}

} // namespace quilm::kit
