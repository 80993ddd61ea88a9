/*
 * Turns loaded bodies into frame content that the renderer fetches by random key from a
 * process-wide registry, and takes link taps coming back from the frame. loadData classifies the
 * body by content type, and every load stores its content under the view's prepared next key. The
 * load then removes the previous entry and draws a new next key, so the linkScope given to the
 * cleaner names the key the content is served under. One mutex guards the registry, so the static
 * lookups can run on any thread.
 */
#include "platform/kit/WebView.h"

#include "platform/kit/Application.h"
#include "platform/kit/FrameContent.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <utility>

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

// Takes eight hex digits, low nibble first, from each of four random_device draws: a 32-character
// lower-case hex key.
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

// The MIME type without parameters, lower case, without surrounding white space.
std::string essenceOf(const std::string& contentType) {
    // Keeps what comes before the first ';' (all of it when there is none) and drops white space
    // anywhere in it: " Text/ HTML; charset=x" gives "text/html".
    std::string type = contentType.substr(0, contentType.find(';'));
    std::string essence;
    for (char c : type) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            essence += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return essence;
}

// Types a frame shows without reading any markup, served as they are.
bool isInertType(const std::string& essence) {
    static const char* const kTypes[] = {
        "text/plain",
        "application/pdf",
        "application/octet-stream",
        "image/png",
        "image/jpeg",
        "image/gif",
        "image/webp",
        "image/bmp",
        "application/msword",
        "application/vnd.ms-excel",
        "application/vnd.ms-powerpoint",
    };
    return std::find(std::begin(kTypes), std::end(kTypes), essence) != std::end(kTypes);
}

// A charset parameter of `contentType` that is a plain token, for text served as it is.
std::string charsetOf(const std::string& contentType) {
    std::string lowered;
    for (char c : contentType) {
        lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The charset is read from the first "charset=" in the lower-cased string.
    const std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) {
        return "";
    }
    std::string charset;
    // The token stops at the first character other than a letter, digit, '-', '_', '.' or ':'. A
    // quoted value such as charset="utf-8" stops at the quote and gives an empty charset, so the
    // type is served without one.
    for (std::size_t i = at + 8; i < lowered.size(); ++i) {
        const char c = lowered[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
            c != ':') {
            break;
        }
        charset += c;
    }
    return charset;
}

} // namespace

WebView::Content WebView::frameContent(const std::string& body, const std::string& contentType,
                                       const std::string& viewId) {
    const std::string essence = essenceOf(contentType);
    // HTML in any spelling (XHTML too) is cleaned and read as HTML; the cleaner writes UTF-8.
    if (essence.find("html") != std::string::npos) {
        return {FrameContent::sanitizeHtml(body, viewId), "text/html; charset=utf-8"};
    }
    if (isInertType(essence)) {
        // Only text/plain keeps a charset: "TEXT/PLAIN; Charset=ISO-8859-1" becomes "text/plain;
        // charset=iso-8859-1".
        const std::string charset = essence == "text/plain" ? charsetOf(contentType) : "";
        return {body, charset.empty() ? essence : essence + "; charset=" + charset};
    }
    // XML, SVG, script, and any type not known to be inert (an empty one too) could be read as
    // markup by the browser: it is shown as text.
    return {body, "text/plain; charset=utf-8"};
}

// The first key is drawn at construction, so linkScope already names a key before the first load.
WebView::WebView() : nextKey_(randomKey()) {}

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
    store(frameContent(body, contentType, linkScope()));
}

void WebView::loadPreparedHtml(std::string html) {
    store(Content{std::move(html), "text/html; charset=utf-8"});
}

void WebView::store(Content content) {
    // The content goes under the key that linkScope named while the content was built; the new
    // next key is drawn before the lock is taken.
    std::string key = std::exchange(nextKey_, randomKey());
    std::lock_guard lock(registry().mutex);
    // The old entry is erased, so a frame still open on the previous key gets nothing from
    // contentForKey.
    if (!key_.empty()) {
        registry().contents.erase(key_);
    }
    registry().contents[key] = std::move(content);
    key_ = std::move(key);
}

bool WebView::hasContentForKey(const std::string& key) {
    std::lock_guard lock(registry().mutex);
    return registry().contents.count(key) != 0;
}

std::optional<WebView::Content> WebView::contentForKey(const std::string& key) {
    std::lock_guard lock(registry().mutex);
    auto found = registry().contents.find(key);
    if (found == registry().contents.end()) {
        return std::nullopt;
    }
    // Returns a copy made under the lock, which the caller keeps even if the view reloads
    // afterwards.
    return found->second;
}

Json WebView::snapshot() const {
    Json node = baseSnapshot();
    // An empty src before the first load; afterwards the frame route plus the key.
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
    // A tap from content this view no longer shows is stale.
    if (auto key = event.find("key"); key != event.end() && (!key->is_string() || *key != key_)) {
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
