/*
 * Checks quoted() and terminalSafeJson() against their expected output. quoted() wraps text in
 * double quotes and keeps printable UTF-8 as it is. It turns quotes, backslashes, C0 and DEL
 * bytes, C1 and bidirectional controls, and bytes of invalid UTF-8 into escapes.
 * terminalSafeJson() must strip the same controls from a JSON dump while the text still parses
 * back to the same value.
 */
#include "app/TextQuoting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quilm {
namespace {

TEST(TextQuoting, EscapesEverythingATerminalWouldActOn) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",
         "\"plain caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"a\"b\\c\n\r\t", "\"a\\\"b\\\\c\\n\\r\\t\""},
        {"\x1b]0;title\x07", "\"\\x1b]0;title\\x07\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"del\x7f", "\"del\\x7f\""},
        // C1 controls: U+0080, U+009B (CSI), U+009F.
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\"\\u0080\\u009b\\u009f\""},
        {"\xc2\xa0 kept", "\"\xc2\xa0 kept\""},
        // Bidirectional controls.
        {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f",
         "\"\\u202a\\u202e\\u2066\\u2069\\u200e\\u200f\""},
        {"\xe2\x80\x8d zwj kept", "\"\xe2\x80\x8d zwj kept\""},
        // Invalid UTF-8: stray continuation, bad lead, cut sequence, overlong, surrogate.
        {"\x80\xff", "\"\\x80\\xff\""},
        {"cut\xe2\x80", "\"cut\\xe2\\x80\""},
        {"\xc0\xaf", "\"\\xc0\\xaf\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        // An encoded C1 control must not hide behind a broken sequence before it.
        {"\xe2\xc2\x9b", "\"\\xe2\\u009b\""},
    };
    for (const auto& c : cases) {
        // Streaming the expected string names the failing case, since the whole table runs in one
        // test.
        EXPECT_EQ(quoted(c.text), c.expected) << c.expected;
    }
}

TEST(TextQuoting, JsonKeepsItsValuesWithTheControlsEscaped) {
    const std::string text = "x\xc2\x9b\xe2\x80\xae\x7f\xe2\x81\xa9y";
    const nlohmann::json value{{"k\xc2\x9b", text}};
    // dump writes non-ASCII characters as raw UTF-8 by default, so the controls in both the key
    // and the value reach terminalSafeJson as raw bytes.
    const std::string safe = terminalSafeJson(value.dump(2));
    EXPECT_EQ(safe.find("\xc2\x9b"), std::string::npos) << safe;
    EXPECT_EQ(safe.find("\xe2\x80\xae"), std::string::npos) << safe;
    EXPECT_EQ(safe.find('\x7f'), std::string::npos) << safe;
    EXPECT_NE(safe.find("\\u009b"), std::string::npos) << safe;
    EXPECT_EQ(nlohmann::json::parse(safe), value);
}

} // namespace
} // namespace quilm
