#include "codec/MimeString.h"

#include "codec/Base64Encoding.h"
#include "codec/StringEncoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quilm {
namespace {

using MS = MimeString;

const std::string kJapanese =
    "\u65E5\u672C\u8A9E\u306E\u30E1\u30FC\u30EB\u3067\u3059"; // 日本語のメールです

Bytes encodeIn(const char* charset, std::string_view text) {
    const auto bytes = StringEncoding::fromIANAName(charset).encode(text);
    EXPECT_TRUE(bytes.has_value()) << charset;
    return bytes.value_or(Bytes{});
}

std::string base64(const Bytes& bytes) {
    const Bytes b = Base64Encoding::dataEncodedWithBase64(bytes.data(), bytes.size());
    return std::string(b.begin(), b.end() - 1); // without the zero byte
}

// Every byte as an "=XX" escape, which is valid Q text for any bytes.
std::string qEscaped(const Bytes& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "=%02X", b);
        out += hex;
    }
    return out;
}

std::string word(const std::string& charset, char letter, const Bytes& bytes) {
    const std::string text = letter == 'B' || letter == 'b' ? base64(bytes) : qEscaped(bytes);
    return "=?" + charset + "?" + letter + "?" + text + "?=";
}

std::string str(std::string_view s) {
    return std::string(s);
}

TEST(MimeStringTest, DecodesEncodedWords) {
    const std::string jis = word("ISO-2022-JP", 'B', encodeIn("ISO-2022-JP", kJapanese));
    const struct {
        std::string value;
        std::optional<std::string> decoded;
    } cases[] = {
        {jis, kJapanese},
        {"Re: " + jis, "Re: " + kJapanese},
        {"=?iso-2022-jp?b?GyRCRnxLXDhsGyhC?=", "\u65E5\u672C\u8A9E"},
        {word("Shift_JIS", 'B', encodeIn("Shift_JIS", kJapanese)), kJapanese},
        {word("Shift_JIS", 'Q', encodeIn("Shift_JIS", kJapanese)), kJapanese},
        {word("x-sjis", 'q', encodeIn("Shift_JIS", kJapanese)), kJapanese},
        {"=?UTF-8?Q?hello_big_world?=", "hello big world"},
        {"=?UTF-8?Q?=E3=81=82_and_more?=", "\u3042 and more"},
        {"=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=", "ab"},
        {"=?UTF-8?B?YQ==?=\r\n\t=?UTF-8?B?Yg==?=", "ab"},
        // Adjacent words in different charsets each convert on their own.
        {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= =?UTF-8?B?6Kqe?=", "\u65E5\u672C\u8A9E"},
        {"=?ISO-8859-1?Q?caf=E9?= au lait", "caf\u00e9 au lait"}, // a space before plain text stays
        {"=?UTF-8?Q?a?=  \t =?UTF-8?Q?b?= c", "ab c"},            // but not between two words
        {"  plain subject", "plain subject"},
        {"no words here", "no words here"},
        {"", ""},
        {"=?UTF-8?Q?\?=", ""}, // empty text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(MS::stringByDecodingRFC2047MessageHeader(c.value), c.decoded);
    }
}

// A header is never blanked: a malformed word stays as written, bytes that do not convert
// become U+FFFD or are read by the fallback order, and the rest of the value is kept.
TEST(MimeStringTest, UndecodableHeaderDegradesInsteadOfVanishing) {
    const struct {
        std::string value;
        std::string decoded;
    } cases[] = {
        // An unknown charset whose bytes are UTF-8 reads as UTF-8.
        {"=?x-no-such-charset?B?w6k=?=", "\u00e9"},
        {"Re: =?UTF-8?B?YQ==?= =?x-no-such-charset?Q?b?=", "Re: ab"},
        {"=?UTF-8?Q?no end", "=?UTF-8?Q?no end"},
        {"=?UTF-8?Q?no end?", "=?UTF-8?Q?no end?"},
        {"=?UTF-8?X?abc?= tail", "=?UTF-8?X?abc?= tail"},
        {"=?UTF-8?QQ?abc?=", "=?UTF-8?QQ?abc?="},
        {"=?UTF-8?abc?=", "=?UTF-8?abc?="},
        {"what=?", "what=?"},
        // Lenient Q text: a broken escape and raw UTF-8 stay as they are.
        {"=?UTF-8?Q?a=4?=", "a=4"},
        {"=?UTF-8?Q?a=ZZb?=", "a=ZZb"},
        {"=?UTF-8?Q?caf\xc3\xa9?=", "caf\u00e9"},
        // One bad byte in Big5 becomes U+FFFD; the characters around it survive.
        {"=?big5?Q?re:=A7=DA=AA=BE=B0_ok?=", "re:\u6211\u77e5\ufffd ok"},
        // A malformed word before a good one does not hide the good one.
        {"=?bad =?UTF-8?Q?ok?=", "=?bad ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string repair;
        EXPECT_EQ(MS::stringByDecodingRFC2047MessageHeader(c.value, &repair), c.decoded);
        // A broken Q escape is read as other readers do, without a repair to report.
        if (std::string_view(c.value).find("?Q?a=") == std::string_view::npos &&
            std::string_view(c.value).find("?Q?caf") == std::string_view::npos) {
            EXPECT_NE(repair, "") << "a repair is reported";
        }
    }
}

// Japanese mailers cut long subjects into several words without regard to characters, so
// one character's bytes may be spread over two words.
TEST(MimeStringTest, CharacterSplitBetweenAdjacentWordsDecodes) {
    const struct {
        const char* charset;
        char letter;
        std::size_t cut; // inside the third character
        const char* between;
    } cases[] = {
        {"ISO-2022-JP", 'B', 3 + 2 * 2 + 1, " "},
        {"ISO-2022-JP", 'B', 3 + 2 * 2 + 1, "\r\n "},
        {"Shift_JIS", 'B', 2 * 2 + 1, " "},
        {"Shift_JIS", 'Q', 2 * 2 + 1, "\r\n\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.letter);
        const Bytes all = encodeIn(c.charset, kJapanese);
        const Bytes head(all.begin(), all.begin() + c.cut);
        const Bytes tail(all.begin() + c.cut, all.end());
        const std::string first = word(c.charset, c.letter, head);
        const std::string second = word(c.charset, c.letter, tail);
        // The fixture really cuts a character: the first word alone needs a repair.
        std::string repair;
        (void)MS::stringByDecodingRFC2047MessageHeader(first, &repair);
        EXPECT_NE(repair, "");

        EXPECT_EQ(MS::stringByDecodingRFC2047MessageHeader("Re: " + first + c.between + second),
                  "Re: " + kJapanese);
        // Only words that touch are joined: plain text or another charset in between keeps
        // the halves apart, so neither half decodes whole.
        for (const std::string& value :
             {first + " x " + second, first + " =?UTF-8?Q?x?= " + second}) {
            EXPECT_NE(MS::stringByDecodingRFC2047MessageHeader(value), "Re: " + kJapanese);
            EXPECT_NE(MS::stringByDecodingRFC2047MessageHeader(value)->find('x'),
                      std::string::npos);
        }
    }
}

TEST(MimeStringTest, EncodesHeaderAsOneWord) {
    const StringEncoding jis = StringEncoding::iso2022JP();
    EXPECT_EQ(MS::stringByEndodingRFC2047MessageHeader("\u65E5\u672C\u8A9E", jis),
              "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=");
    EXPECT_EQ(MS::stringByEndodingRFC2047MessageHeader("Hello", StringEncoding::utf8()),
              "=?UTF-8?B?SGVsbG8=?=");
    EXPECT_EQ(MS::stringByEndodingRFC2047MessageHeader("", jis), "");
    EXPECT_EQ(MS::stringByEndodingRFC2047MessageHeader("\U0001F600", jis), std::nullopt);
    EXPECT_EQ(MS::stringByEndodingRFC2047MessageHeader("x", StringEncoding()), std::nullopt);

    // No folding and no length limit: a long subject is still one word on one line.
    std::string subject;
    for (int i = 0; i < 20; ++i) {
        subject += kJapanese;
    }
    const auto encoded = MS::stringByEndodingRFC2047MessageHeader(subject, jis);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->find_first_of("\r\n "), std::string::npos);
    EXPECT_EQ(encoded->find("=?", 1), std::string::npos);
    EXPECT_EQ(MS::stringByDecodingRFC2047MessageHeader(*encoded), subject);
}

TEST(MimeStringTest, AddressForms) {
    const StringEncoding jis = StringEncoding::iso2022JP();
    const StringEncoding utf8 = StringEncoding::utf8();
    const struct {
        std::string address;
        StringEncoding encoding;
        std::string header;
        std::string command;
    } cases[] = {
        {"\u5C71\u7530 \u592A\u90CE <taro@example.jp>", jis,
         "=?ISO-2022-JP?B?GyRCOzNFRBsoQiAbJEJCQE86GyhCIA==?=<taro@example.jp>",
         "<taro@example.jp>"},
        {"Taro <taro@example.jp>", utf8, "=?UTF-8?B?VGFybyA=?=<taro@example.jp>",
         "<taro@example.jp>"},
        {"taro@example.jp", jis, "<taro@example.jp>", "<taro@example.jp>"},
        {"<taro@example.jp>", jis, "<taro@example.jp>", "<taro@example.jp>"},
        // The last "<" starts the address, so a "<" in the display name stays encoded.
        {"a<b <c@d>", utf8, "=?UTF-8?B?YTxiIA==?=<c@d>", "<c@d>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(MS::stringByEndodingRFC2047MessageHeaderForMailAddress(c.address, c.encoding),
                  c.header);
        EXPECT_EQ(MS::stringForAddressOfSmtpCommand(c.address), c.command);
    }
}

TEST(MimeStringTest, AddressWithLineBreakOrNulIsRefused) {
    const std::string cases[] = {
        "taro@example.jp>\r\nRCPT TO:<evil@example.com",
        "taro@example.jp\nDATA",
        "Taro\r <taro@example.jp>",
        "<taro@example.jp>\n",
        str(std::string_view("taro\0@example.jp", 16)),
    };
    for (const auto& address : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(MS::stringForAddressOfSmtpCommand(address), std::nullopt);
        EXPECT_EQ(
            MS::stringByEndodingRFC2047MessageHeaderForMailAddress(address, StringEncoding::utf8()),
            std::nullopt);
    }
}

TEST(MimeStringTest, DecodesBodyByTransferEncoding) {
    const Bytes sjis = encodeIn("Shift_JIS", kJapanese);
    const Bytes jis = encodeIn("ISO-2022-JP", kJapanese);
    const struct {
        std::string bytes;
        StringEncoding encoding;
        std::optional<std::string> transfer;
        std::optional<std::string> text;
    } cases[] = {
        {"plain text\r\n", StringEncoding::ascii(), std::nullopt, "plain text\r\n"},
        {str(std::string_view("cut\0here", 8)), StringEncoding::ascii(), std::nullopt, "cut"},
        {std::string(jis.begin(), jis.end()), StringEncoding::iso2022JP(), "7bit", kJapanese},
        {std::string(jis.begin(), jis.end()), StringEncoding::iso2022JP(), "X-unknown", kJapanese},
        {base64(sjis) + "\r\n", StringEncoding::shiftJIS(), "BASE64", kJapanese},
        {"caf=C3=A9 au =\r\nlait", StringEncoding::utf8(), "Quoted-Printable", "caf\u00e9 au lait"},
        // Never blanked: a cut Shift_JIS character becomes U+FFFD, a quoted-printable text
        // ending in "=" is a soft break, an unknown charset reads ASCII as it is.
        {base64(sjis).substr(0, 4), StringEncoding::shiftJIS(), "base64", "\u65E5\ufffd"},
        {"dangling =", StringEncoding::utf8(), "quoted-printable", "dangling "},
        {"text", StringEncoding(), std::nullopt, "text"},
        {"caf\xc3\xa9", StringEncoding::ascii(), std::nullopt, "caf\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes + " / " + c.transfer.value_or("(none)"));
        const std::optional<std::string_view> transfer =
            c.transfer ? std::optional<std::string_view>(*c.transfer) : std::nullopt;
        EXPECT_EQ(MS::stringWithCString(c.bytes, c.encoding, transfer), c.text);
    }
}

TEST(MimeStringTest, QuotedPrintableWordText) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"a_b=3Dc=3d", "a b=c="},
        {"=00=FF", str(std::string_view("\0\xff", 2))},
        {"", ""},
        {"=4", std::nullopt},
        {"=G0", std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = MS::dataUsingQuotedPrintableDecoding(c.text);
        ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
        if (bytes) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.bytes);
        }
    }
}

TEST(MimeStringTest, CharsetNames) {
    EXPECT_EQ(
        MS::IANACharSetNameOfStringEncoding(MS::stringEncodiingOfIANACharSetName("windows-31j")),
        "Shift_JIS");
    EXPECT_EQ(MS::IANACharSetNameOfStringEncoding(StringEncoding::iso2022JP()), "ISO-2022-JP");
    EXPECT_FALSE(MS::stringEncodiingOfIANACharSetName("x-no-such-charset").isValid());
}

TEST(MimeStringTest, CommaTokens) {
    const struct {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {" a@x, b@y,,  , Name <c@z> ,\te@w", {"a@x", "b@y", "Name <c@z> ", "e@w"}},
        {"single", {"single"}},
        {"", {}},
        {",, ,", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MS::tokensByCommaDelimited(c.text), c.tokens);
    }
}

TEST(MimeStringTest, LinesKeepTheirTerminators) {
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\r\nc\rd", {"a\n", "b\r\n", "c\r", "d"}},
        {"a\u2028b\u2029c\u0085d", {"a\u2028", "b\u2029", "c\u0085", "d"}},
        {"\r\r\n\n", {"\r", "\r\n", "\n"}},
        {"last\n", {"last\n"}},
        {"a\n\nb", {"a\n", "\n", "b"}},
        {"\u00e9\u20ac", {"\u00e9\u20ac"}}, // other multibyte characters are not breaks
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MS::stringLines(c.text), c.lines);
    }
}

TEST(MimeStringTest, LanguageTypes) {
    const struct {
        const char* code;
        int type;
    } cases[] = {
        {"ja", 0},    {"en", 1},    {"fr", 1}, {"pt", 1},    {"pt-PT", 1}, {"uk", 1},
        {"en-GB", 2}, {"ja-JP", 2}, {"zh", 2}, {"pt-BR", 2}, {"EN", 2},    {"", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(MS::languageTypeForCode(c.code), c.type);
    }
}

} // namespace
} // namespace quilm
