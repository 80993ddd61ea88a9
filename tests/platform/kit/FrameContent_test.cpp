#include "platform/kit/FrameContent.h"
#include "platform/kit/WebView.h"

#include <gtest/gtest.h>

namespace quilm::kit {
namespace {

struct SanitizeCase {
    const char* name;
    const char* html;
    const char* expected;
};

TEST(FrameContentTest, RewritesLinksAndDropsScripts) {
    const SanitizeCase cases[] = {
        {"plain text stays", "a < b && c > d", "a < b && c > d"},
        {"a web link goes through the link route",
         "<a href=\"https://example.org/a?b=1&amp;c=2\">x</a>",
         "<a href=\"../link?id=w9&amp;url=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D2\">x</a>"},
        {"mailto in capitals, unquoted", "<A HREF=MAILTO:bob@example.org>bob</A>",
         "<A href=\"../link?id=w9&amp;url=MAILTO%3Abob%40example.org\">bob</A>"},
        {"javascript link loses its target", "<a href='javascript:alert(1)'>x</a>", "<a>x</a>"},
        {"relative link loses its target", "<a href=\"../event\">x</a>", "<a>x</a>"},
        {"script and its content go", "1<script>alert('</p>')</script>2<SCRIPT src=x></SCRIPT>3",
         "123"},
        {"a script never closed takes the rest", "text<script>alert(1)", "text"},
        {"event handlers go, other attributes stay",
         "<img src=\"x\" onerror=\"alert(1)\" alt='a \"b\"'>",
         "<img src=\"x\" alt=\"a &quot;b&quot;\">"},
        {"handlers in any case, and targets", "<a href=http://h/ target=_blank OnClick=f()>h</a>",
         "<a href=\"../link?id=w9&amp;url=http%3A%2F%2Fh%2F\">h</a>"},
        {"comments and end tags stay", "<!-- <script>x</script> --></div>",
         "<!-- <script>x</script> --></div>"},
        {"self-closing tags stay closed", "<br/><br />", "<br /><br />"},
        {"a tag cut at the end is closed", "<b class=\"x", "<b class=\"x\">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameContent::sanitizeHtml(c.html, "w9"), c.expected) << c.name;
    }
}

TEST(FrameContentTest, DecodesReferencesInLinks) {
    EXPECT_EQ(FrameContent::decodeEntities("&lt;&#x41;&#66;&amp;&unknown;&#xD800;&"),
              "<AB&&unknown;\xEF\xBF\xBD&");
    EXPECT_TRUE(FrameContent::isAllowedLink(" HTTPS://x"));
    EXPECT_FALSE(FrameContent::isAllowedLink("file:///etc/passwd"));
}

TEST(FrameContentTest, WebViewServesRewrittenHtmlButOtherContentAsGiven) {
    WebView view;
    view.loadHTMLString("<p onclick=\"x()\">hi</p><script>x()</script>");
    auto html = WebView::contentForKey(view.contentKey());
    ASSERT_TRUE(html);
    EXPECT_EQ(html->body, "<p>hi</p>");
    view.loadData("<script>not html</script>", "text/plain; charset=utf-8");
    auto text = WebView::contentForKey(view.contentKey());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, "<script>not html</script>");
}

} // namespace
} // namespace quilm::kit
