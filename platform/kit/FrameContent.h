#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm::kit {

// Prepares HTML from mail for a web view's frame. The frame is sandboxed and runs no script
// whatever this does; the cleaning keeps anything in the mail from reaching the network when it
// is shown, and routes link taps back to the application.
//
// The mail is parsed as a browser parses it (an HTML5 parser), and a new document is written from
// the parse tree alone; no byte of the input is copied through. What the new document holds:
// - passive formatting elements from an allow-list (paragraphs, lists, tables, fonts, links,
//   images, headings...). Elements that show other content or run something (script, iframe,
//   frame, object, embed, svg, math, template, form fields, noscript...) are dropped with their
//   content; other elements (unknown ones, forms, buttons, labels...) are dropped but their
//   content stays. Comments are dropped.
// - attributes from an allow-list; id and name are not on it. Each http, https or mailto link of
//   an a element points at the renderer's link route, "../link?id=<view id>&url=<the link,
//   percent-encoded>", relative to the frame's address; other links lose their target. An image
//   keeps only a "data:" source of a raster image type or a "cid:" one, so no remote image loads.
// - style attributes and style elements only when their CSS can load nothing (no url(),
//   image-set(), @import, expression(), escapes or "//"); otherwise they are dropped whole.
// - all text escaped, as UTF-8; a bad byte becomes U+FFFD, never a lost line.
// Elements nested deeper than kMaxDepth keep their text but lose their own markup. An input that
// takes the parser past its memory or time budget is shown as its text, without markup.
class FrameContent {
public:
    // The deepest nesting of elements the cleaned document keeps.
    static constexpr std::size_t kMaxDepth = 256;

    static std::string sanitizeHtml(std::string_view html, const std::string& viewId);
    // The link route for a link tapped in the view `viewId`.
    static std::string linkRoute(const std::string& viewId, std::string_view url);
    // Whether a link may leave the page: http, https or mailto, compared ignoring case.
    static bool isAllowedLink(std::string_view url);
    // Text for an attribute value or an element: & " < > escaped.
    static std::string escapeHtml(std::string_view text);
    // &amp; &lt; &gt; &quot; &apos; and numeric references; anything else stays as written.
    static std::string decodeEntities(std::string_view text);
    // Whether CSS (a style attribute or a style element's text) can load nothing: it names no
    // url(), src(), image(), image-set(), cross-fade(), element(), expression(), @import,
    // behavior or binding, and holds no backslash escape and no "//".
    static bool isInertCss(std::string_view css);
    // Checks what sanitizeHtml wrote, by parsing it again as a browser would: every element on
    // the allow-list, every attribute allowed for it, every link a link route, every image source
    // data: of a raster type or cid:, all CSS inert, no comment. The first problem found, or
    // nothing when the document is clean. For tests and fuzzing.
    static std::optional<std::string> findUnsafeMarkup(std::string_view cleaned);
};

} // namespace quilm::kit
