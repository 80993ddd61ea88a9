/*
 * Tests how FrameContent cleans mail HTML and how WebView serves and routes frame content. Most
 * cases pass markup and a link scope such as "w9" to sanitizeHtml, compare the part between the
 * body tags with an expected string, then require findUnsafeMarkup to report nothing for the same
 * output, so the cleaner and the checker must agree. A surviving web link comes out as
 * "../link?id=<scope>&amp;url=<percent-encoded target>", which lets a test match it as plain text.
 * Other tests cover the CSS check, entity decoding, depth and size limits, the content type a
 * WebView serves, and how a link tap is matched to the content key the view shows.
 */
#include "platform/kit/FrameContent.h"
#include "platform/kit/WebView.h"

#include <gtest/gtest.h>

#include <string>

namespace quilm::kit {
namespace {

// What the cleaned document holds between <body ...> and </body>.
std::string bodyOf(const std::string& cleaned) {
    // Searching for "<body" and then its first '>' skips any attributes on the body tag. For
    // "<body bgcolor=\"#fff\">hi</body>", start lands on the '>' after the attribute and the
    // result is "hi".
    const std::size_t open = cleaned.find("<body");
    const std::size_t start = cleaned.find('>', open);
    // The last "</body>" is taken. find('>', npos) also yields npos, so a missing "<body" is
    // caught by the check below.
    const std::size_t end = cleaned.rfind("</body>");
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos ||
        end < start) {
        // A missing body records a failure but still returns a value, so the caller's own EXPECT
        // reports which case it was.
        ADD_FAILURE() << "no body in " << cleaned;
        return "";
    }
    return cleaned.substr(start + 1, end - start - 1);
}

// Counts every occurrence of part in text.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search restarts one character past each match, so overlapping matches count too:
    // count("aaa", "aa") is 2.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct SanitizeCase {
    // Printed with any failure so the failing case can be told apart in the loop.
    const char* name;
    const char* html;
    const char* expected; // the body of the cleaned document
};

TEST(FrameContentTest, RewritesLinksAndDropsScripts) {
    // The first link case shows the route: "&amp;" in the href is decoded to "&" first, the whole
    // target is percent-encoded ("?" to %3F, "=" to %3D, "&" to %26), and the route's own "&" is
    // written as "&amp;" inside the attribute. Links with a javascript or relative target keep
    // their element and text but lose the href. Targets, ids, names and on* handlers are dropped
    // in any letter case, while class and alt stay.
    const SanitizeCase cases[] = {
        {"plain text is escaped", "a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
        {"a web link goes through the link route",
         "<a href=\"https://example.org/a?b=1&amp;c=2\">x</a>",
         "<a href=\"../link?id=w9&amp;url=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D2\">x</a>"},
        {"mailto in capitals, unquoted", "<A HREF=MAILTO:bob@example.org>bob</A>",
         "<a href=\"../link?id=w9&amp;url=MAILTO%3Abob%40example.org\">bob</a>"},
        {"a link as a browser reads it: line breaks out, spaces trimmed",
         "<a href=\" ht\ntp://h/ \">h</a>",
         "<a href=\"../link?id=w9&amp;url=http%3A%2F%2Fh%2F\">h</a>"},
        {"javascript link loses its target", "<a href='javascript:alert(1)'>x</a>", "<a>x</a>"},
        {"relative link loses its target", "<a href=\"../event\">x</a>", "<a>x</a>"},
        {"script and its content go", "1<script>alert('</p>')</script>2<SCRIPT src=x></SCRIPT>3",
         "123"},
        {"a script never closed takes the rest", "text<script>alert(1)", "text"},
        {"event handlers go, other attributes stay",
         "<img src=\"x\" onerror=\"alert(1)\" alt='a \"b\"'>", "<img alt=\"a &quot;b&quot;\" />"},
        {"handlers in any case, targets, ids and names",
         "<a href=http://h/ target=_blank OnClick=f() id=i name=n class=c>h</a>",
         "<a href=\"../link?id=w9&amp;url=http%3A%2F%2Fh%2F\" class=\"c\">h</a>"},
        {"comments and stray end tags go", "<!-- <script>x</script> --></div>", ""},
        {"void elements are closed", "<br/><br >", "<br /><br />"},
        {"a tag cut at the end goes, as in a browser", "ok<b class=\"x", "ok"},
        {"unclosed paragraphs are closed", "<p>one<p>two", "<p>one</p><p>two</p>"},
        {"a line break that is text survives <pre>", "<pre>\n\ntwo</pre>", "<pre>\n\ntwo</pre>"},
        {"title text is text", "<title><img src=x></title>t", "t"},
        {"xmp text shows preformatted", "<xmp><b>x</b></xmp>", "<pre>&lt;b&gt;x&lt;/b&gt;</pre>"},
        {"unknown and form elements keep their text",
         "<o:p>office</o:p><form action=x><button>Go</button></form>", "office\n\nGo\n\n"},
        {"form fields go with their content",
         "<textarea>secret</textarea><select><option>opt</select><input value=v>", ""},
    };
    for (const auto& c : cases) {
        // "w9" is the scope that shows up as the id parameter of each routed link.
        const std::string cleaned = FrameContent::sanitizeHtml(c.html, "w9");
        EXPECT_EQ(bodyOf(cleaned), c.expected) << c.name;
        // Each cleaned output must also pass the checker, so a rule added to one of the two must
        // be matched in the other.
        EXPECT_EQ(FrameContent::findUnsafeMarkup(cleaned), std::nullopt) << c.name;
    }
}

// The doctype, the html lang attribute, the title and the style survive. The refresh meta goes,
// and a utf-8 charset meta is placed first in the head. On body, bgcolor stays while background
// and onload go.
TEST(FrameContentTest, WritesAWholeDocumentKeepingTheHeadAndQuirksMode) {
    const std::string cleaned = FrameContent::sanitizeHtml(
        "<!DOCTYPE html><html lang=en><head><title>A &amp; B</title>"
        "<style>p { color: red }</style><meta http-equiv=refresh content=\"0;url=x\"></head>"
        "<body bgcolor=\"#fff\" background=\"bg.png\" onload=x()>hi</body></html>",
        "w9");
    // The whole document is compared, so any change to attribute quoting or to element order in
    // the head fails here.
    EXPECT_EQ(cleaned, "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<title>A &amp; B</title><style>p { color: red }</style></head>"
                       "<body bgcolor=\"#fff\">hi</body></html>");
    // Mail written without a doctype is laid out in quirks mode, and stays so.
    EXPECT_EQ(FrameContent::sanitizeHtml("hi", "w9"),
              "<html><head><meta charset=\"utf-8\"></head><body>hi</body></html>");
}

TEST(FrameContentTest, DecodesReferencesInLinks) {
    // Named and numeric references decode ("&#x41;" to A, "&#66;" to B). An unknown name is left
    // as written, a lone surrogate ("&#xD800;") becomes the three UTF-8 bytes of U+FFFD, and a
    // bare trailing "&" stays.
    EXPECT_EQ(FrameContent::decodeEntities("&lt;&#x41;&#66;&amp;&unknown;&#xD800;&"),
              "<AB&&unknown;\xEF\xBF\xBD&");
    // A scheme is matched regardless of letter case and after leading spaces are trimmed; the file
    // scheme is refused.
    EXPECT_TRUE(FrameContent::isAllowedLink(" HTTPS://x"));
    EXPECT_FALSE(FrameContent::isAllowedLink("file:///etc/passwd"));
}

TEST(FrameContentTest, CssThatCouldLoadAnythingIsRefused) {
    const std::pair<const char*, bool> cases[] = {
        {"color: red; font-size: 12px", true},
        {"p { margin: 0 } /* Outlook */ td { padding: 0 }", true},
        {"<!-- .x { color: #333 } -->", true},
        {"background:url(http://h/t.png)", false},
        {"BACKGROUND: URL (x)", false},
        {"background: ur/**/l(x)", false},
        {"background-image: -webkit-image-set('a.png' 1x)", false},
        {"background: image('a.png')", false},
        {"@import 'http://h/x.css';", false},
        {"@IMPORT\"x.css\";", false},
        {"width: expression(alert(1))", false},
        {"background: u\\72l(x)", false},
        {"font-family: x; content: '//h/'", false},
        {"behavior: something.htc", false},
        {"-moz-binding: something", false},
        // A browser reads the string "/*" here, and then the url(); a reading that took the
        // string for a comment would miss it.
        {"content: '/*'; background: url(x); content: '*/'", false},
        {"@font-face { font-family: f; src: local(Arial) }", true},
        {"@font-face { font-family: f; src: src('f.woff') }", false},
    };
    // The boolean is named inert because true means isInertCss returned true for that text.
    for (const auto& [css, inert] : cases) {
        EXPECT_EQ(FrameContent::isInertCss(css), inert) << css;
    }
}

// Each input tries to make the frame fetch something from the sender's host, evil.example.
// None of it may survive; what is text stays text.
TEST(FrameContentTest, HostileMarkupLoadsNothing) {
    // Every case refers to evil.example, so a leftover fetch target shows up as the word "evil" in
    // the output.
    const struct {
        const char* name;
        const char* html;
        // When null, the case checks only that nothing is left to load, not that any text
        // survives.
        const char* keptText; // text that must stay, or null
    } cases[] = {
        {"iframe", "<iframe src=\"http://evil.example/\">in</iframe>after", "after"},
        {"iframe srcdoc", "<iframe srcdoc=\"<img src=http://evil.example/>\"></iframe>", nullptr},
        {"frame and frameset", "<frameset><frame src=\"http://evil.example/\"></frameset>",
         nullptr},
        {"object",
         "<object data=\"http://evil.example/x.swf\"><param name=movie "
         "value=\"http://evil.example/\"></object>",
         nullptr},
        {"embed", "<embed src=\"http://evil.example/x\">", nullptr},
        {"portal", "<portal src=\"http://evil.example/\">p</portal>", "p"},
        {"applet", "<applet code=\"x\" codebase=\"http://evil.example/\"></applet>", nullptr},
        {"svg image", "<svg><image href=\"http://evil.example/a.png\"/></svg>", nullptr},
        {"svg xlink:href", "<svg><a xlink:href=\"http://evil.example/\"><text>t</text></a></svg>",
         nullptr},
        {"math link", "<math href=\"http://evil.example/\"><mi>x</mi></math>", nullptr},
        {"base", "<base href=\"http://evil.example/\"><img src=\"a.png\">", nullptr},
        {"meta refresh", "<meta http-equiv=refresh content=\"0;url=http://evil.example/\">",
         nullptr},
        {"stylesheet link", "<link rel=stylesheet href=\"http://evil.example/x.css\">", nullptr},
        {"prefetch link", "<link rel=prefetch href=\"//evil.example/\">", nullptr},
        {"remote image", "<img src=\"http://evil.example/pixel.gif\" alt=\"logo\">", nullptr},
        {"protocol-relative image", "<img src=\"//evil.example/pixel.gif\">", nullptr},
        {"srcset", "<img src=\"cid:a@b\" srcset=\"http://evil.example/a.png 2x\">", nullptr},
        {"svg as data image", "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", nullptr},
        {"picture source",
         "<picture><source srcset=\"http://evil.example/a.png\"><img "
         "src=\"cid:a\"></picture>",
         nullptr},
        {"video poster",
         "<video poster=\"http://evil.example/p.png\" "
         "src=\"http://evil.example/v.mp4\"></video>",
         nullptr},
        {"audio", "<audio src=\"http://evil.example/a.mp3\" autoplay></audio>", nullptr},
        {"style url", "<p style=\"background:url(http://evil.example/)\">styled</p>", "styled"},
        {"style element import", "<style>@import url(http://evil.example/x.css);</style>t", "t"},
        {"style element font", "<style>@font-face{src:url(//evil.example/f)}</style>t", "t"},
        {"background attributes",
         "<body background=\"http://evil.example/b.png\"><table "
         "background=\"http://evil.example/t.png\"><tr><td "
         "background=\"http://evil.example/c.png\">cell</td></tr></table>",
         "cell"},
        {"lowsrc and dynsrc",
         "<img lowsrc=\"http://evil.example/\" dynsrc=\"http://evil.example/\">", nullptr},
        {"longdesc and usemap",
         "<img longdesc=\"http://evil.example/\" usemap=\"#m\"><map "
         "name=m><area href=\"http://evil.example/\"></map>",
         nullptr},
        {"cite", "<blockquote cite=\"http://evil.example/\">q</blockquote>", "q"},
        {"form action",
         "<form action=\"http://evil.example/\"><input type=image "
         "src=\"http://evil.example/i\"><button formaction=\"http://evil.example/\">"
         "Send</button></form>",
         "Send"},
        {"link ping", "<a href=\"http://ok.example/\" ping=\"http://evil.example/\">a</a>", "a"},
        {"javascript link", "<a href=\"javascript:fetch('http://evil.example/')\">j</a>", "j"},
        {"encoded javascript link", "<a href=\"jav&#x61;script:fetch('//evil.example/')\">j</a>",
         "j"},
        {"javascript with a tab", "<a href=\"java\tscript:fetch('//evil.example/')\">j</a>", "j"},
        {"link to the renderer", "<a href=\"../snapshot?after=0&x=evil.example\">s</a>", "s"},
        {"data link", "<a href=\"data:text/html,<img src=//evil.example/>\">d</a>", "d"},
        {"script", "<script src=\"http://evil.example/x.js\"></script>t", "t"},
        {"noscript", "<noscript><img src=\"http://evil.example/\"></noscript>t", "t"},
        {"template", "<template><img src=\"http://evil.example/\"></template>t", "t"},
        {"textarea comment trick", "<textarea><!--</textarea><img src=\"http://evil.example/\">-->",
         nullptr},
        {"style comment trick", "<style><!--</style><img src=\"http://evil.example/\">-->",
         nullptr},
        {"noembed trick", "<noembed><img src=\"http://evil.example/\"></noembed>", nullptr},
        {"an end tag inside style", "<style>p{}</style><p>x</p><style>a{}</sty</style>", "x"},
        {"entities in style", "<div style=\"background:&#x75;rl(http://evil.example/)\">d</div>",
         "d"},
        {"namespaced attribute on html",
         "<p xlink:href=\"http://evil.example/\" "
         "xml:base=\"http://evil.example/\">p</p>",
         "p"},
    };
    // Each case is held to three checks: the checker finds nothing, the host name appears nowhere
    // in the output (not even in a dropped attribute echoed as text), and any named text is still
    // inside the body.
    for (const auto& c : cases) {
        const std::string cleaned = FrameContent::sanitizeHtml(c.html, "w9");
        EXPECT_EQ(FrameContent::findUnsafeMarkup(cleaned), std::nullopt)
            << c.name << ": " << cleaned;
        // This search runs over the whole document, head included, so a base, link or meta left in
        // the head also fails.
        EXPECT_EQ(cleaned.find("evil"), std::string::npos) << c.name << ": " << cleaned;
        if (c.keptText) {
            // Only the body is searched, so text that was moved into the head would not count as
            // kept.
            EXPECT_NE(bodyOf(cleaned).find(c.keptText), std::string::npos)
                << c.name << ": " << cleaned;
        }
    }
}

// Links hidden from a reader that does not parse as a browser does: a browser sees each of
// these, so the cleaner must too, and route it.
TEST(FrameContentTest, LinksHiddenFromSimpleReadersAreRouted) {
    // Each case hides a link behind syntax that HTML parsing rules close earlier than a simple
    // reader expects. "<!-->" and "<!--->" are complete empty comments, "--!>" ends a comment,
    // "<?x>" is a bogus comment that ends at the first '>', and a '>' inside a quoted attribute
    // value does not end the tag. The anchor after each is real markup and must come out routed.
    const std::pair<const char*, const char*> cases[] = {
        {"<!-->", "<!--><a href=\"http://h.example/\">x</a>-->"},
        {"--!>", "<!-- --!><a href=\"http://h.example/\">x</a>-->"},
        {"<!--->", "<!---><a href=\"http://h.example/\">x</a>-->"},
        {"a bogus comment", "<?x><a href=\"http://h.example/\">x</a>?>"},
        {"a > in a quoted attribute", "<p title=\"a>b\"><a href=\"http://h.example/\">x</a>"},
    };
    for (const auto& [name, html] : cases) {
        const std::string cleaned = FrameContent::sanitizeHtml(html, "w9");
        // The exact routed anchor is required, not just the absence of the raw one, so a cleaner
        // that dropped the link would fail as well.
        EXPECT_NE(cleaned.find("<a href=\"../link?id=w9&amp;url=http%3A%2F%2Fh.example%2F\">x</a>"),
                  std::string::npos)
            << name << ": " << cleaned;
        EXPECT_EQ(FrameContent::findUnsafeMarkup(cleaned), std::nullopt) << name;
    }
}

TEST(FrameContentTest, ACheckerFindsEachKindOfUnsafeMarkup) {
    // Each string on its own must draw a finding. Among them: a route whose url parameter is not
    // fully encoded, a route to a javascript target, a comment, svg, an id attribute, any charset
    // other than utf-8, an unknown element, template, and a namespaced attribute.
    const char* unsafe[] = {
        "<iframe></iframe>",
        "<a href=\"http://h/\">x</a>",
        "<a href=\"../link?id=w&amp;url=javascript%3Ax\">x</a>",
        "<a href=\"../link?id=w&amp;url=http://h/\">x</a>",
        "<img src=\"http://h/a.png\">",
        "<img src=\"data:image/svg+xml,x\">",
        "<img srcset=\"cid:a 2x\">",
        "<p style=\"background:url(x)\">x</p>",
        "<style>@import 'x';</style>",
        "<!-- note -->",
        "<svg></svg>",
        "<p id=x>x</p>",
        "<p onclick=x>x</p>",
        "<base href=\"http://h/\">",
        "<meta http-equiv=refresh content=\"0;url=http://h/\">",
        "<meta charset=\"iso-8859-1\">",
        "<unknown-element></unknown-element>",
        "<template></template>",
        "<div xlink:href=\"x\"></div>",
    };
    for (const char* html : unsafe) {
        EXPECT_NE(FrameContent::findUnsafeMarkup(html), std::nullopt) << html;
    }
    // A document built the way the cleaner writes one passes. It has a routed link with an encoded
    // target, a png data image, a cid image with an empty alt, and inline colour styles.
    EXPECT_EQ(FrameContent::findUnsafeMarkup(
                  "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>p{color:red}</style>"
                  "</head><body><a href=\"../link?id=w9&amp;url=https%3A%2F%2Fh%2F\">x</a>"
                  "<img src=\"data:image/png;base64,AAAA\"><img src=\"cid:a@b\" alt=\"\">"
                  "<table width=\"100%\"><tr><td style=\"color:red\">c</td></tr></table>"
                  "</body></html>"),
              std::nullopt);
}

TEST(FrameContentTest, ANewsletterKeepsItsTextLinksAndLayout) {
    // The layout here uses tables, attributes, inline styles, a cid logo, a data image and a
    // tracked link. It checks that cleaning keeps what such mail needs to look right.
    const std::string html =
        "<html><head><style type=\"text/css\"><!-- .title { font-weight: bold } --></style>"
        "</head><body style=\"margin:0\"><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
        "border=\"0\" align=\"center\" bgcolor=\"#ffffff\"><tr><td class=\"title\" "
        "style=\"padding: 10px; font-family: Arial\"><img src=\"cid:logo@shop.example\" "
        "width=\"120\" height=\"40\" alt=\"Shop\"></td></tr><tr><td valign=\"top\" "
        "colspan=\"2\"><font face=\"Verdana\" color=\"#333333\" size=\"2\">Spring sale: "
        "<b>30% off</b> &mdash; <i>this week only</i> &amp; free delivery.</font><br>"
        "<a href=\"https://shop.example/sale?utm_source=mail&amp;id=7\" target=\"_blank\" "
        "style=\"color:#0066cc\">See the offers</a></td></tr><tr><td><ul><li>Shirts</li>"
        "<li>Shoes</li></ul><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" alt=\"\">"
        "</td></tr></table></body></html>";
    // This test uses the scope "v1" in place of "w9", so the link route below must carry "v1".
    const std::string cleaned = FrameContent::sanitizeHtml(html, "v1");
    EXPECT_EQ(FrameContent::findUnsafeMarkup(cleaned), std::nullopt);
    // Each fragment is searched for separately, so other output between fragments does not matter.
    // The parser inserts tbody, "&mdash;" becomes the character itself while "&amp;" stays
    // escaped, the style keeps its "<!--" wrapper, and the link loses target but keeps its style.
    const std::string expected[] = {
        "<style><!-- .title { font-weight: bold } --></style>",
        "<body style=\"margin:0\">",
        "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\" "
        "bgcolor=\"#ffffff\"><tbody><tr>",
        "<td class=\"title\" style=\"padding: 10px; font-family: Arial\">"
        "<img src=\"cid:logo@shop.example\" width=\"120\" height=\"40\" alt=\"Shop\" /></td>",
        "<td valign=\"top\" colspan=\"2\"><font face=\"Verdana\" color=\"#333333\" size=\"2\">"
        "Spring sale: <b>30% off</b> \u2014 <i>this week only</i> &amp; free delivery.</font><br "
        "/>",
        "<a href=\"" +
            FrameContent::escapeHtml(
                FrameContent::linkRoute("v1", "https://shop.example/sale?utm_source=mail&id=7")) +
            "\" style=\"color:#0066cc\">See the offers</a>",
        "<ul><li>Shirts</li><li>Shoes</li></ul>",
        "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" alt=\"\" />",
    };
    for (const auto& part : expected) {
        EXPECT_NE(cleaned.find(part), std::string::npos) << part << "\nin " << cleaned;
    }
}

TEST(FrameContentTest, BadBytesBecomeReplacementCharactersAndTextStays) {
    // The input holds a lone byte that can never start UTF-8 in the title, an accented letter as a
    // single Latin-1 byte, a valid four-byte emoji, and a three-byte sequence cut after two bytes.
    const std::string cleaned =
        FrameContent::sanitizeHtml("<p title=\"t\xFF\">caf\xE9 ok \xF0\x9F\x98\x80 \xE2\x82</p>"
                                   "<p>after</p>",
                                   "w9");
    // Each bad byte, and the cut sequence as a whole, becomes one U+FFFD, while the valid emoji
    // and all text after it, including the second paragraph, stay.
    EXPECT_EQ(bodyOf(cleaned),
              "<p title=\"t\uFFFD\">caf\uFFFD ok \U0001F600 \uFFFD</p><p>after</p>");
}

TEST(FrameContentTest, DeepNestingKeepsItsTextWithinBoundedMarkup) {
    std::string divs;
    // 200000 nested divs are far beyond kMaxDepth. The output must keep the innermost text while
    // holding at least one and at most kMaxDepth div tags.
    for (int i = 0; i < 200000; ++i) {
        divs += "<div>";
    }
    divs += "deep text";
    const std::string cleaned = FrameContent::sanitizeHtml(divs, "w9");
    EXPECT_NE(cleaned.find("deep text"), std::string::npos);
    EXPECT_GT(count(cleaned, "<div>"), 0u);
    EXPECT_LE(count(cleaned, "<div>"), FrameContent::kMaxDepth);
    EXPECT_EQ(FrameContent::findUnsafeMarkup(cleaned), std::nullopt);

    // Nesting the quick estimate before the parse misjudges (elements the parser clones into
    // each other) still ends in a bounded document that keeps its text.
    std::string misnested;
    for (int i = 0; i < 50000; ++i) {
        // Each "<b><div></b>" makes the parser move the div out of the b and open the formatting
        // again, so the nesting that comes out differs from the tag count a quick scan would see.
        misnested += "<b><div></b>";
    }
    misnested += "end";
    const std::string misnestedCleaned = FrameContent::sanitizeHtml(misnested, "w9");
    EXPECT_NE(misnestedCleaned.find("end"), std::string::npos);
    EXPECT_LE(count(misnestedCleaned, "<div>"), FrameContent::kMaxDepth);

    // Formatting the parser rebuilds in every paragraph would take gigabytes: past its budget
    // the mail is shown as its text.
    std::string rebuilt = "<p>";
    // A paragraph that opens 100 b elements with distinct ids is closed, and each of the 100000
    // paragraphs after it would get all 100 rebuilt as copies.
    for (int i = 0; i < 100; ++i) {
        rebuilt += "<b id=" + std::to_string(i) + ">";
    }
    rebuilt += "</p>";
    for (int i = 0; i < 100000; ++i) {
        rebuilt += "<p>x";
    }
    const std::string text = FrameContent::sanitizeHtml(rebuilt, "w9");
    // Counting exactly 100000 x in the body proves the text fallback keeps every paragraph's text
    // and nothing else adds an x.
    EXPECT_EQ(count(bodyOf(text), "x"), 100000u);
    EXPECT_EQ(FrameContent::findUnsafeMarkup(text), std::nullopt);
}

TEST(FrameContentTest, LargeTextComesThroughWhole) {
    // 10 MiB of plain text with a newline as every hundredth character (index 99, 199, ...) has
    // nothing to escape, so the body must equal the input byte for byte. That shows no size limit
    // cuts it and newlines are kept.
    std::string text(10 * 1024 * 1024, 'a');
    for (std::size_t i = 99; i < text.size(); i += 100) {
        text[i] = '\n';
    }
    text += "the end";
    const std::string body = bodyOf(FrameContent::sanitizeHtml(text, "w9"));
    EXPECT_EQ(body.size(), text.size());
    EXPECT_TRUE(body == text); // not EXPECT_EQ: its report of a difference would be huge
}

TEST(FrameContentTest, WebViewCleansEveryKindOfMarkup) {
    const struct {
        // Each case gives a content type, together with the type the body is served as when it is
        // passed through unchanged.
        const char* contentType;
        const char* servedAs; // null: cleaned as HTML
    } cases[] = {
        {"text/html", nullptr},
        {"TEXT/HTML ; charset=x", nullptr},
        {" text/html", nullptr},
        {"application/xhtml+xml", nullptr},
        {"image/svg+xml", "text/plain; charset=utf-8"},
        {"image/svg+xml;x=y", "text/plain; charset=utf-8"},
        {"text/xml", "text/plain; charset=utf-8"},
        {"application/xml", "text/plain; charset=utf-8"},
        {"application/rss+xml", "text/plain; charset=utf-8"},
        {"application/javascript", "text/plain; charset=utf-8"},
        {"text/xsl", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {"application/x-unknown", "text/plain; charset=utf-8"},
        {"text/plain; charset=ISO-2022-JP", "text/plain; charset=iso-2022-jp"},
        {"text/plain; charset=\"x\r\nSet-Cookie: a\"", "text/plain"},
        {"Application/PDF; name=x.pdf", "application/pdf"},
    };
    // The same SVG with a script and a remote image is used for every type. Cleaned as HTML it
    // leaves an empty body; served as text it must come back unchanged.
    const std::string markup = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script>"
                               "<image href=\"http://h/\"/></svg>";
    for (const auto& c : cases) {
        const auto content = WebView::frameContent(markup, c.contentType, "w9");
        if (c.servedAs) {
            EXPECT_EQ(content.contentType, c.servedAs) << c.contentType;
            EXPECT_EQ(content.body, markup) << c.contentType;
        } else {
            EXPECT_EQ(content.contentType, "text/html; charset=utf-8") << c.contentType;
            EXPECT_EQ(bodyOf(content.body), "") << c.contentType;
        }
    }

    WebView view;
    // loadHTMLString runs the cleaner, so only the paragraph text remains, without the handler and
    // without the script.
    view.loadHTMLString("<p onclick=\"x()\">hi</p><script>x()</script>");
    auto html = WebView::contentForKey(view.contentKey());
    ASSERT_TRUE(html);
    EXPECT_EQ(bodyOf(html->body), "<p>hi</p>");
    // loadData with a plain-text type stores the body as given and keeps the type.
    view.loadData("<script>not html</script>", "text/plain; charset=utf-8");
    auto text = WebView::contentForKey(view.contentKey());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, "<script>not html</script>");
    EXPECT_EQ(text->contentType, "text/plain; charset=utf-8");
    // SVG passed to loadData is served as plain text, so its onload never runs as markup.
    view.loadData("<svg onload=\"x()\"/>", "image/svg+xml");
    auto svg = WebView::contentForKey(view.contentKey());
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->contentType, "text/plain; charset=utf-8");
}

// Links name the view and the key their content is served under; a tap is taken only from the
// content the view shows now, never from a frame it replaced.
TEST(FrameContentTest, ALinkTapCountsOnlyFromTheContentTheViewShows) {
    WebView view;
    std::vector<std::string> opened;
    // The hook records each URL and returns false, so the test sees what would be opened without
    // anything loading.
    view.shouldStartLoad = [&](WebView&, const std::string& url, WebView::NavigationType) {
        opened.push_back(url);
        return false;
    };
    const std::string firstScope = view.linkScope();
    view.loadHTMLString("<a href=\"https://example.org/one\">one</a>");
    const std::string firstKey = view.contentKey();
    // The scope read before the first load already names the view id and the key that load is
    // stored under.
    EXPECT_EQ(firstScope, view.id() + "." + firstKey);
    EXPECT_NE(WebView::contentForKey(firstKey)->body.find(FrameContent::escapeHtml(
                  FrameContent::linkRoute(firstScope, "https://example.org/one"))),
              std::string::npos);
    EXPECT_TRUE(WebView::hasContentForKey(firstKey));
    view.loadHTMLString("<a href=\"https://example.org/two\">two</a>");
    // Loading new content removes the content stored under the earlier key.
    EXPECT_FALSE(WebView::hasContentForKey(firstKey));
    EXPECT_NE(view.contentKey(), firstKey);

    const Json stale = {{"type", "link"}, {"url", "https://example.org/one"}, {"key", firstKey}};
    // An event carrying the replaced key is refused before the hook, which is why opened holds
    // only the second URL.
    EXPECT_FALSE(view.handleEvent("link", stale));
    const Json current = {
        {"type", "link"}, {"url", "https://example.org/two"}, {"key", view.contentKey()}};
    EXPECT_TRUE(view.handleEvent("link", current));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/two"});
}

} // namespace
} // namespace quilm::kit
