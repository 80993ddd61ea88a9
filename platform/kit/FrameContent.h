#pragma once

#include <string>
#include <string_view>

namespace quilm::kit {

// Prepares HTML from mail for a web view's frame. The frame is sandboxed and runs no script
// whatever this does; the rewrite keeps the page quiet (no blocked-script reports) and routes
// link taps back to the application:
// - script elements are dropped with their content, and so are event-handler attributes (on...);
// - each http, https or mailto link of an a or area element points at the renderer's link route,
//   "../link?id=<view id>&url=<the link, percent-encoded>", relative to the frame's address;
//   other links (javascript:, relative ones) lose their target;
// - target attributes go, so a tap never opens a window of its own.
// Everything else stays byte for byte, including text that is not well-formed HTML.
class FrameContent {
public:
    static std::string sanitizeHtml(std::string_view html, const std::string& viewId);
    // The link route for a link tapped in the view `viewId`.
    static std::string linkRoute(const std::string& viewId, std::string_view url);
    // Whether a link may leave the page: http, https or mailto, compared ignoring case.
    static bool isAllowedLink(std::string_view url);
    // Text for an attribute value or an element: & " < > escaped.
    static std::string escapeHtml(std::string_view text);
    // &amp; &lt; &gt; &quot; &apos; and numeric references; anything else stays as written.
    static std::string decodeEntities(std::string_view text);
};

} // namespace quilm::kit
