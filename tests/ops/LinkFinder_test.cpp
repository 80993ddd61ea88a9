/*
 * Tests LinkFinder, which finds web addresses and mail addresses in raw text, both through findAll
 * and through repeated calls to next. The links helper turns each link back into the text it
 * covers and checks that links run in order, never overlap and stay inside the text. The cases
 * cover trailing punctuation, brackets and quotes, addresses next to or inside links, non-ASCII
 * text and invalid bytes, text that looks like a link but is not, and megabyte-sized inputs.
 */
#include "ops/LinkFinder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quilm {
namespace {

using Kind = LinkFinder::Kind;
using Found = std::vector<std::pair<std::string, Kind>>;

// The links of `text` as the strings they cover.
Found links(std::string_view text) {
    Found found;
    // Holds the end of the previous link, so each new link must start at or after it.
    std::size_t previousEnd = 0;
    for (const auto& link : LinkFinder::findAll(text)) {
        EXPECT_GE(link.begin, previousEnd) << "links overlap or go back";
        // Checked before substr so that a link running past the end fails here and cannot be cut
        // off silently.
        EXPECT_LE(link.begin + link.length, text.size());
        previousEnd = link.begin + link.length;
        found.emplace_back(std::string(text.substr(link.begin, link.length)), link.kind);
    }
    return found;
}

TEST(LinkFinderTest, FindsWebAddressesAndMailAddressesInRawText) {
    const struct {
        const char* name;
        std::string text;
        Found found;
    } cases[] = {
        {"a query keeps its &",
         "go to http://x.example/?a=1&b=2 now",
         {{"http://x.example/?a=1&b=2", Kind::Web}}},
        {"at the start and the end",
         "https://a.example/p and http://b.example",
         {{"https://a.example/p", Kind::Web}, {"http://b.example", Kind::Web}}},
        {"the whole text", "http://a.example", {{"http://a.example", Kind::Web}}},
        {"scheme in any case", "HTTPS://A.Example/X", {{"HTTPS://A.Example/X", Kind::Web}}},
        {"sentence punctuation is left out",
         "see http://a.example/p.",
         {{"http://a.example/p", Kind::Web}}},
        {"several marks at the end",
         "http://a.example/p?!.';:,",
         {{"http://a.example/p", Kind::Web}}},
        {"punctuation inside stays",
         "http://a.example/a,b;c:d!e?f.g'h",
         {{"http://a.example/a,b;c:d!e?f.g'h", Kind::Web}}},
        {"a paren around the link is left out",
         "(see http://a.example/x).",
         {{"http://a.example/x", Kind::Web}}},
        {"a paren pair inside stays",
         "http://w.example/wiki/Foo_(bar)",
         {{"http://w.example/wiki/Foo_(bar)", Kind::Web}}},
        {"angle brackets", "<http://x.example/a>", {{"http://x.example/a", Kind::Web}}},
        {"quotes", "\"http://x.example/a\"", {{"http://x.example/a", Kind::Web}}},
        {"port, percent and fragment",
         "http://x.example:8080/a%20b#top",
         {{"http://x.example:8080/a%20b#top", Kind::Web}}},
        {"an @ inside a link stays in it",
         "http://h.example/x@y.z",
         {{"http://h.example/x@y.z", Kind::Web}}},
        {"an address", "mail bob@example.org now", {{"bob@example.org", Kind::Address}}},
        {"an address alone",
         "bob.smith+tag@mail.example.co.jp",
         {{"bob.smith+tag@mail.example.co.jp", Kind::Address}}},
        {"an address ends a sentence",
         "write to bob@example.org.",
         {{"bob@example.org", Kind::Address}}},
        {"an address in brackets", "Bob <bob@example.org>", {{"bob@example.org", Kind::Address}}},
        {"mailto: before an address",
         "mailto:bob@example.org",
         {{"bob@example.org", Kind::Address}}},
        {"leading dots are not the address",
         "..bob@example.org",
         {{"bob@example.org", Kind::Address}}},
        {"an address next to a link",
         "bob@example.org,http://x.example/a bob@example.org",
         {{"bob@example.org", Kind::Address},
          {"http://x.example/a", Kind::Web},
          {"bob@example.org", Kind::Address}}},
        {"Japanese around links",
         "詳細はhttp://x.example/a。連絡はbob@example.orgまで、またはhttps://y.example/です",
         {{"http://x.example/a", Kind::Web},
          {"bob@example.org", Kind::Address},
          {"https://y.example/", Kind::Web}}},
        {"invalid bytes only end links",
         "\xFFhttp://x.example\xFE\x80z@example.org\xC0",
         {{"http://x.example", Kind::Web}, {"z@example.org", Kind::Address}}},
        {"no host", "http:// x http://.x https://", {}},
        {"no scheme", "www.example.org ftp://x.example", {}},
        {"not addresses",
         "bob@ @example.org bob@localhost bob@example.c bob@example..org bob@a.b1 bob.@x.example "
         "bob@-x.example",
         {}},
        {"empty", "", {}},
    };
    // The case name is printed on a mismatch, because one loop covers the whole table.
    for (const auto& c : cases) {
        EXPECT_EQ(links(c.text), c.found) << c.name;
    }
}

TEST(LinkFinderTest, FindsLinksOneAtATimeAndThenNothing) {
    const std::string text = "a http://x.example b c@d.example";
    LinkFinder finder(text);
    const auto first = finder.next();
    const auto second = finder.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (LinkFinder::Link{2, 16, Kind::Web}));
    EXPECT_EQ(*second, (LinkFinder::Link{21, 11, Kind::Address}));
    // After the last link, next keeps returning nothing rather than starting over.
    EXPECT_FALSE(finder.next());
    EXPECT_FALSE(finder.next());
}

// Appends whole pieces until the text holds at least size bytes, so it may overrun by up to
// piece.size() - 1; the reserve covers that.
std::string repeat(std::string_view piece, std::size_t size) {
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size) {
        out += piece;
    }
    return out;
}

// Inputs that make a backtracking matcher run for minutes; a single pass just gives the answer.
TEST(LinkFinderTest, HostileInputsGiveTheRightAnswer) {
    constexpr std::size_t kMegabyte = 1 << 20;
    // None of these inputs contains a link, and each is a megabyte long.
    EXPECT_TRUE(links(std::string(kMegabyte, 'a')).empty());
    EXPECT_TRUE(links(std::string(kMegabyte, '@')).empty());
    EXPECT_TRUE(links(repeat("a@", kMegabyte)).empty());
    EXPECT_TRUE(links(repeat("a.b.c@", kMegabyte)).empty());
    EXPECT_TRUE(links(repeat("http://.", kMegabyte)).empty());
    EXPECT_TRUE(links(repeat("http:/", kMegabyte)).empty());

    // One address run of a megabyte, then a domain.
    const std::string longLocal = std::string(kMegabyte, 'a') + "@example.org";
    // The local part may be any length; all megabyte-plus bytes before the domain belong to the
    // address.
    EXPECT_EQ(links(longLocal), (Found{{longLocal, Kind::Address}}));
    // "http://http://..." is one link: every character is allowed in a web address.
    const std::string schemes = repeat("http://", kMegabyte);
    EXPECT_EQ(links(schemes), (Found{{schemes, Kind::Web}}));
    // A megabyte of closing parens and full stops after a link is all left out.
    EXPECT_EQ(links("http://x.example" + repeat(").", kMegabyte)),
              (Found{{"http://x.example", Kind::Web}}));
    const auto many = LinkFinder::findAll(repeat("b@c.example ", kMegabyte));
    EXPECT_EQ(many.size(), (kMegabyte + 11) / 12);
}

} // namespace
} // namespace quilm
