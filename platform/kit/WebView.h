#pragma once

#include "platform/kit/View.h"

#include <functional>
#include <optional>

namespace quilm::kit {

// Shows an HTML document in a frame of its own. The content is reachable only through a key
// this view issued (a random one per load), which the renderer serves in a sandboxed frame
// without scripts. HTML is rewritten first (FrameContent): no scripts, nothing that loads from
// the network, and links that lead back here. Content of any other type that a browser could
// read as markup (XML, SVG, script, an unknown type) is served as plain text. A tapped link comes
// back as an event; only http, https and mailto links are offered to the delegate.
class WebView : public View {
public:
    enum class NavigationType { LinkClicked, Other };

    struct Content {
        std::string body;
        std::string contentType;
    };

    WebView();
    ~WebView() override;

    void loadHTMLString(const std::string& html);
    // HTML this application wrote itself (escaped text, links already at linkRoute): served as it
    // is, without the mail cleaner. Never for HTML that holds markup from outside.
    void loadPreparedHtml(std::string html);
    void loadData(const std::string& body, const std::string& contentType);
    // The key of the current content; empty before the first load.
    const std::string& contentKey() const { return key_; }

    // Asked for each tapped link; true lets the application open it.
    std::function<bool(WebView&, const std::string& url, NavigationType)> shouldStartLoad;
    // The height of the document in points, when the screen sets one.
    double documentHeight = 0;

    // What loadData serves for `body` typed `contentType` (parameters and case do not matter):
    // HTML and XHTML cleaned as text/html in UTF-8; text/plain, PDF, raster images, office
    // documents and application/octet-stream as given (text/plain keeps a charset); anything
    // else as text/plain in UTF-8.
    static Content frameContent(const std::string& body, const std::string& contentType,
                                const std::string& viewId);

    // Any thread: the content issued under `key`.
    static std::optional<Content> contentForKey(const std::string& key);
    // Any thread: whether content is issued under `key`, without copying it.
    static bool hasContentForKey(const std::string& key);

    // What content built for this view names in its link routes (FrameContent::linkRoute): the
    // view's id and the key its next load is served under, "<id>.<key>". The key is a secret
    // of the frame, so a tap in it is taken even where the frame's requests carry no cookie.
    std::string linkScope() const { return id() + "." + nextKey_; }

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;

protected:
    const char* kind() const override { return "web"; }

private:
    void store(Content content);

    std::string key_;
    std::string nextKey_;
};

} // namespace quilm::kit
