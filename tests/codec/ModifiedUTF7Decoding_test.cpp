/*
 * Tests the decoder for IMAP's modified UTF-7 folder names. In these names '&' opens a run of
 * Base64 that uses ',' in place of '/' and holds UTF-16 big-endian units, and '-' closes the run.
 * Fixed tables cover whole names and the two lower-level pieces. A seeded random test encodes
 * names with Base64Encoding and expects the decoder to give back the same UTF-8.
 */
#include "codec/ModifiedUTF7Decoding.h"

#include "codec/Base64Encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace quilm {
namespace {

using UTF7 = ModifiedUTF7Decoding;

// A nullopt row marks a name the decoder rejects; a run left open at the end of a name still
// decodes, but a bare '&' at the end does not.
TEST(ModifiedUTF7DecodingTest, FolderNames) {
    const struct {
        std::string name;
        std::optional<std::string> decoded;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"Entw&APw-rfe", "Entw\u00FCrfe"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"&ZeVnLIqe-", "\u65E5\u672C\u8A9E"},
        {"a&ZeU-b&Zyw-", "a\u65E5b\u672C"},
        {"&2D3eAA-", "\U0001F600"},
        {"run to the end &ZeVnLIqe", "run to the end \u65E5\u672C\u8A9E"},
        {"&AP8A,wD,-", "\u00FF\u00FF\u00FF"},
        {"\u00FCber &- raw", "\u00FCber & raw"}, // 8-bit text outside runs is copied
        {"ends with &", std::nullopt},
        {"&A-", std::nullopt},    // one character cannot be Base64
        {"&AP-", std::nullopt},   // one byte is half a UTF-16 unit
        {"&Zg=a-", std::nullopt}, // padding inside the run
        {"ok &APw- &A-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTF7::stringUsingModifiedUTF7Decoding(c.name), c.decoded);
    }
}

TEST(ModifiedUTF7DecodingTest, ModifiedBase64Pieces) {
    // '+' and ',' are 62 and 63 and '8' is 60, so the 18 bits 111110 111111 111100 give 0xFB 0xFF,
    // and the last two zero bits are dropped.
    EXPECT_EQ(UTF7::dataFromModifiedBase64("+,8"), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(UTF7::dataFromModifiedBase64("Zm9v"), (Bytes{'f', 'o', 'o'}));
    EXPECT_EQ(UTF7::dataFromModifiedBase64(""), Bytes{});
    // Five characters leave one 6-bit character over, too few for a byte, so the input is refused.
    EXPECT_EQ(UTF7::dataFromModifiedBase64("Zm9vY"), std::nullopt);
    EXPECT_EQ(UTF7::stringFromModifiedUTF7("APw"), "\u00FC");
    EXPECT_EQ(UTF7::stringFromModifiedUTF7("AGEAYg"), "ab");
    // 'AG' carries 12 bits, which is one whole byte and only half of a UTF-16 unit, so it is
    // refused.
    EXPECT_EQ(UTF7::stringFromModifiedUTF7("AG"), std::nullopt);
}

TEST(ModifiedUTF7DecodingTest, RandomNamesRoundTripThroughEncoder) {
    std::mt19937 rng(41);
    // Mostly ASCII with '&' and '-', some controls, BMP letters and astral characters.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> ascii(0x20, 0x7E);
    // Stops below 0xD800 so no surrogate code point is drawn, since UTF-8 cannot hold one.
    std::uniform_int_distribution<int> bmp(0xA0, 0xD7FF);
    std::uniform_int_distribution<int> astral(0x10000, 0x10FFFF);
    std::uniform_int_distribution<int> length(0, 20);
    for (int round = 0; round < 2000; ++round) {
        std::u32string name;
        for (int n = length(rng); n > 0; --n) {
            const int k = kind(rng);
            // kind picks ASCII for 0 to 3, one of '&', '-', tab or DEL for 4, a BMP letter for 5
            // to 7 and an astral one for 8 and 9.
            name.push_back(static_cast<char32_t>(k < 4   ? ascii(rng)
                                                 : k < 5 ? U"&-\t\x7F"[round % 4]
                                                 : k < 8 ? bmp(rng)
                                                         : astral(rng)));
        }
        std::string utf8;
        // Hand-made UTF-8 encoding; for U+00FC the two-byte branch gives 0xC0|3 = 0xC3 and
        // 0x80|0x3C = 0xBC.
        for (const char32_t cp : name) {
            if (cp < 0x80) {
                utf8 += static_cast<char>(cp);
            } else if (cp < 0x800) {
                utf8 += static_cast<char>(0xC0 | (cp >> 6));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (cp >> 12));
                utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (cp >> 18));
                utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        const Bytes encoded = Base64Encoding::dataUsingModifiedUTF7Encoding(utf8);
        const std::string wire(encoded.begin(), encoded.end() - 1);
        // Every wire character must be printable ASCII, so tab and DEL must have gone into Base64
        // runs.
        for (const char c : wire) {
            ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << wire;
        }
        ASSERT_EQ(UTF7::stringUsingModifiedUTF7Decoding(wire), utf8) << wire;
    }
}

} // namespace
} // namespace quilm
