#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm {

// Text is UTF-8 in memory; records and character counts use UTF-16 code units.
// Invalid input (bad UTF-8 bytes, lone surrogates) becomes U+FFFD, never an error.
class Text {
public:
    static std::u16string utf8ToUtf16(std::string_view utf8);
    static std::string utf16ToUtf8(std::u16string_view utf16);
    // Appends to `out` instead of returning, for loops that reuse one buffer.
    static void appendUtf16AsUtf8(std::u16string_view utf16, std::string& out);
    static std::size_t utf16Length(std::string_view utf8);
    // The first `units` UTF-16 code units of the text, as UTF-8.
    static std::string utf16Prefix(std::string_view utf8, std::size_t units);
    static bool hasPrefix(std::string_view text, std::string_view prefix);
    static bool hasSuffix(std::string_view text, std::string_view suffix);
    // ASCII-only case folding; enough for protocol keywords, MIME types and addresses.
    static std::string asciiLower(std::string_view text);
    static bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
};

} // namespace quilm
