#include "platform/foundation/BidiControls.h"

#include <cstddef>

namespace quilm {

namespace {

// The length of the control that starts at `at`, or 0. A UTF-8 lead byte never appears inside
// another character, so a match at any byte is a whole character even in damaged text.
std::size_t controlLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    if (byte(0) == 0xD8) {
        // U+061C
        return left >= 2 && byte(1) == 0x9C ? 2 : 0;
    }
    if (byte(0) != 0xE2 || left < 3) {
        return 0;
    }
    const unsigned char second = byte(1);
    const unsigned char third = byte(2);
    if (second == 0x80 && (third == 0x8E || third == 0x8F)) {
        return 3; // U+200E, U+200F
    }
    if (second == 0x80 && third >= 0xAA && third <= 0xAE) {
        return 3; // U+202A..U+202E
    }
    if (second == 0x81 && third >= 0xA6 && third <= 0xA9) {
        return 3; // U+2066..U+2069
    }
    return 0;
}

} // namespace

bool BidiControls::contains(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (controlLength(utf8, i) != 0) {
            return true;
        }
    }
    return false;
}

std::string BidiControls::strip(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t length = controlLength(utf8, i);
        if (length != 0) {
            i += length;
            continue;
        }
        out.push_back(utf8[i]);
        ++i;
    }
    return out;
}

std::vector<std::string> BidiControls::stripEach(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        out.push_back(strip(line));
    }
    return out;
}

void BidiControls::stripInPlace(std::string& utf8) {
    if (contains(utf8)) {
        utf8 = strip(utf8);
    }
}

} // namespace quilm
