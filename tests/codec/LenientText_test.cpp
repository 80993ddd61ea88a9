/*
 * Checks that LenientText::decode turns bytes into UTF-8 text through a chain of fallbacks, and
 * that it reports in a repair string each time it had to go beyond the declared charset. It also
 * checks that legacyEncodingForLanguage picks a legacy charset for each language code. Each test
 * walks a table of cases under SCOPED_TRACE, so a failure names its row.
 */
#include "codec/LenientText.h"

#include <gtest/gtest.h>

#include <string>

namespace quilm {
namespace {

// Produces test input in a given charset; a failed encode is flagged with EXPECT_TRUE and yields
// an empty string, so the table can still be built.
std::string bytesIn(const char* charset, const std::string& text) {
    const auto bytes = StringEncoding::fromIANAName(charset).encode(text);
    EXPECT_TRUE(bytes) << charset;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

const std::string kJapanese = "\u65E5\u672C\u8A9E\u306E\u6587\u7AE0"; // 日本語の文章

TEST(LenientText, FallbackOrder) {
    const StringEncoding western = StringEncoding::fromIANAName("windows-1252");
    const StringEncoding japanese = StringEncoding::shiftJIS();
    // Each row pairs input bytes with a declared label, the legacy encoding to fall back on, the
    // text expected and whether a repair must be reported; the ISO-2022-JP row with back-to-back
    // escapes expects clean text and no repair.
    const struct {
        const char* name;
        std::string bytes;
        const char* declared;
        StringEncoding legacy;
        std::string text;
        bool repaired;
    } cases[] = {
        {"valid in the declared charset", "caf\xe9", "ISO-8859-1", western, "caf\u00e9", false},
        {"no charset, ASCII", "plain", "", western, "plain", false},
        {"no charset, UTF-8", "caf\xc3\xa9", "", western, "caf\u00e9", true},
        {"no charset, Latin-1", "T\xfcrkiye", "", western, "T\u00fcrkiye", true},
        {"UTF-8 declared, one Latin-1 byte", "caf\xc3\xa9 na\xefve", "utf-8", western,
         "caf\u00e9 na\u00efve", true},
        {"mislabelled as ASCII", "\xe9t\xe9", "us-ascii", western, "\u00e9t\u00e9", true},
        {"unknown charset, UTF-8 bytes", "\xc3\xa9", "x-no-such", western, "\u00e9", true},
        {"Big5 with a damaged character", "\xa7\xda\xaa\xbe\xb0 ok", "big5", western,
         "\u6211\u77e5\ufffd ok", true},
        {"ISO-2022-JP with back-to-back escapes", "\x1b$BF|K\\8l\x1b(B\x1b$B7oL>\x1b(B",
         "iso-2022-jp", western, "\u65E5\u672C\u8A9E\u4EF6\u540D", false},
        {"no charset, Shift_JIS, Japanese user", bytesIn("Shift_JIS", kJapanese), "", japanese,
         kJapanese, true},
        {"no charset, EUC-JP, Japanese user", bytesIn("EUC-JP", kJapanese), "", japanese, kJapanese,
         true},
        {"ISO-2022-JP label on Shift_JIS text", bytesIn("Shift_JIS", kJapanese), "ISO-2022-JP",
         japanese, kJapanese, true},
        {"UTF-8 with a stray byte, Japanese user", "caf\xc3\xa9 \xff", "utf-8", japanese,
         "caf\u00e9 \ufffd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The label goes in twice, once resolved through fromIANAName and once as written, so an
        // empty or unknown label reaches decode as an encoding that is not valid, next to its raw
        // name.
        const auto result = LenientText::decode(c.bytes, StringEncoding::fromIANAName(c.declared),
                                                c.declared, c.legacy);
        EXPECT_EQ(result.text, c.text);
        // A non-empty repair string counts as a repair; it is printed on failure to show which
        // fallback ran.
        EXPECT_EQ(!result.repair.empty(), c.repaired) << result.repair;
    }
}

TEST(LenientText, LegacyCharsetFollowsTheLanguage) {
    // Rows cover region suffixes written with both '-' and '_', and an empty code, which gets the
    // same charset as English.
    const struct {
        const char* language;
        const char* charset;
    } cases[] = {
        {"ja", "Shift_JIS"},    {"en", "windows-1252"}, {"en-GB", "windows-1252"},
        {"ru", "windows-1251"}, {"pl", "windows-1250"}, {"tr", "windows-1254"},
        {"zh-Hans", "GB18030"}, {"zh-Hant", "Big5"},    {"zh_TW", "Big5"},
        {"ko", "EUC-KR"},       {"th", "windows-874"},  {"", "windows-1252"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const StringEncoding legacy = LenientText::legacyEncodingForLanguage(c.language);
        ASSERT_TRUE(legacy.isValid());
        EXPECT_EQ(legacy, StringEncoding::fromIANAName(c.charset));
    }
}

} // namespace
} // namespace quilm
