/*
 * Tests StringEncoding, a value type that resolves charset names and aliases to a preferred IANA
 * name and converts between UTF-8 text and bytes in that charset. The tables check name lookup and
 * round trips in both directions. They check that one byte or character the charset cannot take
 * makes the whole conversion return nullopt, and that a failure does not spoil the next call. They
 * also check that output much larger than the input comes out complete, and that a value built on
 * one thread converts on another.
 */
#include "codec/StringEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace quilm {
namespace {

// Turns an expected byte string into Bytes so it can be compared with encode results.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(StringEncodingTest, NamesAndAliasesResolveToPreferredName) {
    const struct {
        const char* name;
        const char* iana; // empty: unknown
    } cases[] = {
        {"ISO-2022-JP", "ISO-2022-JP"},
        {"iso-2022-jp", "ISO-2022-JP"},
        {"csISO2022JP", "ISO-2022-JP"},
        {"Shift_JIS", "Shift_JIS"},
        {"shift_jis", "Shift_JIS"},
        {"SJIS", "Shift_JIS"},
        {"x-sjis", "Shift_JIS"},
        {"windows-31j", "Shift_JIS"},
        {"CP932", "Shift_JIS"},
        {"EUC-JP", "EUC-JP"},
        {"x-euc-jp", "EUC-JP"},
        {"utf-8", "UTF-8"},
        {"US-ASCII", "US-ASCII"},
        {"ascii", "US-ASCII"},
        {"ISO-8859-1", "ISO-8859-1"},
        {"latin1", "ISO-8859-1"},
        {"iso-8859-15", "ISO-8859-15"},
        {"Windows-1252", "windows-1252"},
        {"windows-1251", "windows-1251"},
        {"UTF-16BE", "UTF-16BE"},
        {"x-unknown-charset", ""},
        {"", ""},
        // Converter option syntax and path-like names are not charset names.
        {"ISO_2022,locale=ja,version=0", ""},
        {"UTF-8,swaplfnl", ""},
        {"../UTF-8", ""},
        {"UTF 8", ""},
    };
    // A name counts as known exactly when the row gives a preferred name, and an unknown name
    // reports an empty IANAName.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StringEncoding e = StringEncoding::fromIANAName(c.name);
        EXPECT_EQ(e.isValid(), *c.iana != '\0');
        EXPECT_EQ(e.IANAName(), c.iana);
    }
    // Aliases resolve to values equal to the named factories, and a failed lookup equals a
    // default-constructed StringEncoding.
    EXPECT_EQ(StringEncoding::fromIANAName("x-sjis"), StringEncoding::shiftJIS());
    EXPECT_EQ(StringEncoding::fromIANAName("ISO-2022-JP"), StringEncoding::iso2022JP());
    EXPECT_NE(StringEncoding::fromIANAName("EUC-JP"), StringEncoding::shiftJIS());
    EXPECT_EQ(StringEncoding::fromIANAName("nope"), StringEncoding());
}

TEST(StringEncodingTest, ConvertsBothWays) {
    const std::string japanese = "\u3042"; // あ
    const struct {
        StringEncoding encoding;
        std::string text;
        std::string bytes;
    } cases[] = {
        {StringEncoding::iso2022JP(), japanese, "\x1b$B$\"\x1b(B"},
        {StringEncoding::iso2022JP(), "a\u65E5\u672C\u8A9Eb", "a\x1b$BF|K\\8l\x1b(Bb"},
        {StringEncoding::shiftJIS(), "\u65E5\u672C\u8A9E", "\x93\xfa\x96\x7b\x8c\xea"},
        {StringEncoding::fromIANAName("EUC-JP"), japanese, "\xa4\xa2"},
        {StringEncoding::utf16BigEndian(), japanese + "A", std::string("\x30\x42\x00\x41", 4)},
        {StringEncoding::utf8(), japanese, "\xe3\x81\x82"},
        {StringEncoding::fromIANAName("ISO-8859-1"), "caf\u00e9", "caf\xe9"},
        {StringEncoding::fromIANAName("windows-1252"), "\u20ac", "\x80"},
        {StringEncoding::ascii(), "plain", "plain"},
        {StringEncoding::iso2022JP(), "", ""},
    };
    // Each row is checked both ways, so the bytes must be exactly the form encode produces,
    // including any escape sequence at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding.IANAName() + " " + c.text);
        EXPECT_EQ(c.encoding.decode(c.bytes), c.text);
        EXPECT_EQ(c.encoding.encode(c.text), bytesOf(c.bytes));
    }
    // An empty view may carry a null pointer.
    EXPECT_EQ(StringEncoding::utf8().decode(std::string_view()), "");
    EXPECT_EQ(StringEncoding::iso2022JP().encode(std::string_view()), Bytes{});
}

// Each row has one flaw, such as a cut sequence, an overlong form or a lone surrogate, and decode
// must return nullopt rather than the text before the flaw.
TEST(StringEncodingTest, DecodingIsStrict) {
    const struct {
        StringEncoding encoding;
        std::string bytes;
    } cases[] = {
        {StringEncoding::ascii(), "abc\xff"},
        {StringEncoding::utf8(), "caf\xc3"},      // truncated sequence
        {StringEncoding::utf8(), "\xc0\xaf"},     // overlong "/"
        {StringEncoding::utf8(), "\xed\xa0\x80"}, // encoded surrogate
        {StringEncoding::shiftJIS(), "\x93\xfa\x96"},
        {StringEncoding::iso2022JP(), "\x1b$BF|K"}, // ends inside a character
        {StringEncoding::iso2022JP(), "a\x80"},
        {StringEncoding::utf16BigEndian(), std::string("\xd8\x00\x00\x41", 4)},
        {StringEncoding::utf16BigEndian(), "\x30"},
        {StringEncoding(), "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding.converterName() + " " + c.bytes);
        EXPECT_EQ(c.encoding.decode(c.bytes), std::nullopt);
    }
}

// Characters the target charset lacks, and input that is not itself UTF-8, make encode return
// nullopt.
TEST(StringEncodingTest, EncodingIsStrict) {
    const struct {
        StringEncoding encoding;
        std::string text;
    } cases[] = {
        {StringEncoding::ascii(), "caf\u00e9"},
        {StringEncoding::fromIANAName("ISO-8859-1"), "\u65E5\u672C"},
        {StringEncoding::iso2022JP(), "\U0001F600"},
        {StringEncoding::iso2022JP(), "\u00e9t\u00e9"},
        {StringEncoding::utf8(), "bad \xff utf-8"}, // the input itself is not UTF-8
        {StringEncoding(), "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding.converterName() + " " + c.text);
        EXPECT_EQ(c.encoding.encode(c.text), std::nullopt);
    }
}

// A failed conversion must not leave state behind that spoils the next one.
TEST(StringEncodingTest, ConversionAfterFailureStartsClean) {
    const StringEncoding jis = StringEncoding::iso2022JP();
    EXPECT_EQ(jis.decode("\x1b$BF|K"), std::nullopt);
    // Decoding starts again in ASCII, so 'F|' comes back as the same two ASCII characters rather
    // than being read as part of the cut character.
    EXPECT_EQ(jis.decode("F|"), "F|");
    EXPECT_EQ(jis.encode("\U0001F600"), std::nullopt);
    // Likewise, a failed encode leaves no pending output, so 'ab' encodes to exactly its own two
    // bytes.
    EXPECT_EQ(jis.encode("ab"), bytesOf("ab"));
}

TEST(StringEncodingTest, OutputLargerThanFirstGuessIsComplete) {
    const StringEncoding cp1252 = StringEncoding::fromIANAName("windows-1252");
    // Each 0x80 byte decodes to the euro sign, which is three UTF-8 bytes, so 10000 bytes give
    // 30000 and the last three must form one whole euro sign.
    const std::string euros(10000, '\x80');
    const auto text = cp1252.decode(euros);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(text->size(), 30000u);
    EXPECT_EQ(text->substr(29997), "\u20ac");

    const std::string ascii(10000, 'x');
    // Each 'x' becomes the two bytes 0x00 and 'x', so 10000 letters give 20000 bytes.
    const auto utf16 = StringEncoding::utf16BigEndian().encode(ascii);
    ASSERT_TRUE(utf16.has_value());
    ASSERT_EQ(utf16->size(), 20000u);
    // The length argument keeps the leading NUL, where a plain literal would stop.
    EXPECT_EQ(textOf(*utf16).substr(19998), std::string("\0x", 2));
}

// Converters are opened per thread from the canonical name that a value carries, which for
// ISO-2022-JP is an ICU name with options, not the name it was looked up by.
TEST(StringEncodingTest, ValueWorksOnAnotherThread) {
    const StringEncoding jis = StringEncoding::iso2022JP();
    std::optional<std::string> decoded;
    std::optional<Bytes> encoded;
    // The worker captures by reference and writes the results, which are read only after join.
    std::thread worker([&] {
        decoded = jis.decode("\x1b$B$\"\x1b(B");
        encoded = jis.encode("\u3042");
    });
    worker.join();
    EXPECT_EQ(decoded, "\u3042");
    EXPECT_EQ(encoded, bytesOf("\x1b$B$\"\x1b(B"));
}

} // namespace
} // namespace quilm
