/*
 * Checks that BidiControls removes the Unicode direction controls (embeddings, overrides, isolates
 * and the three marks) and keeps neighbouring code points, other scripts and damaged UTF-8 bytes
 * as they are. Each case goes through strip, contains and stripInPlace, which must agree, and
 * stripEach is checked on a list.
 */
#include "platform/foundation/BidiControls.h"

#include <gtest/gtest.h>

namespace quilm {
namespace {

TEST(BidiControlsTest, RemovesEachDirectionControlAndNothingElse) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"RLO subject", "\u202Egnp.exe", "gnp.exe"},
        {"RLO file name", "invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"embeddings and PDF", "\u202Aa\u202Bb\u202Cc\u202Dd\u202Ce", "abcde"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
        {"marks", "\u200Ea\u200Fb\u061Cc", "abc"},
        {"only controls", "\u202E\u202E\u2069\u200F", ""},
        // Neighbours of the controls are ordinary characters.
        {"ZWJ, NNBSP, U+2065, U+206A", "\u200D\u202F\u2065\u206A", "\u200D\u202F\u2065\u206A"},
        {"Arabic semicolon beside ALM", "\u061B", "\u061B"},
        {"Hebrew and Japanese stay", "שלום 日本語", "שלום 日本語"},
        // Damaged text keeps every byte that is not a whole control.
        {"cut control at the end", "a\xE2\x80", "a\xE2\x80"},
        {"cut ALM at the end", "a\xD8", "a\xD8"},
        {"stray lead byte before a control", "\xE2\xE2\x80\xAEx", "\xE2x"},
        {"lone continuation bytes", "\x80\xAE\xFF", "\x80\xAE\xFF"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BidiControls::strip(c.text), c.shown) << c.name;
        // contains must be true exactly when stripping changes the text, so a case whose shown
        // text equals its input also serves as a negative case for contains.
        EXPECT_EQ(BidiControls::contains(c.text), c.text != c.shown) << c.name;
        std::string inPlace = c.text;
        BidiControls::stripInPlace(inPlace);
        EXPECT_EQ(inPlace, c.shown) << c.name;
    }
    EXPECT_EQ(BidiControls::stripEach({"\u202Ea", "b", ""}),
              (std::vector<std::string>{"a", "b", ""}));
}

} // namespace
} // namespace quilm
