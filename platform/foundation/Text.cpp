/*
 * Converts text between UTF-8 and UTF-16, measures and cuts UTF-8 text in UTF-16 code units, and
 * offers byte-wise prefix, suffix and ASCII case helpers. The decodeUtf8 and appendUtf8 helpers do
 * the per-code-point work. Every UTF-8 reader here walks the text with decodeUtf8, so a malformed
 * byte counts as one U+FFFD in the same way in utf8ToUtf16, utf16Length and utf16Prefix, and their
 * counts agree.
 */
#include "platform/foundation/Text.h"

#include <cstdint>

namespace quilm {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing `i`; malformed sequences yield U+FFFD and
// consume one byte so that the rest of the text survives.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // The lead byte fixes the sequence length and the smallest code point that length may carry.
    // For example, C3 A9 starts with cp 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // The last continuation byte sits at i + extra, which must still be inside the text.
    if (i + extra >= s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past
    // U+10FFFF, and surrogate code points.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += extra + 1;
    return cp;
}

void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::u16string Text::utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        const char32_t cp = decodeUtf8(utf8, i);
        // Code points above the BMP become a surrogate pair. For U+1F600, subtracting 0x10000
        // gives 0xF600; its top ten bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void Text::appendUtf16AsUtf8(std::u16string_view utf16, std::string& out) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
                   utf16[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one is joined back into one code point, and both
            // units are consumed. This reverses the split in utf8ToUtf16.
            appendUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00), out);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A high surrogate without its low partner, or a low surrogate on its own, becomes
            // U+FFFD.
            appendUtf8(kReplacement, out);
        } else {
            appendUtf8(u, out);
        }
    }
}

std::string Text::utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    appendUtf16AsUtf8(utf16, out);
    return out;
}

std::size_t Text::utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            ++i;
            ++n;
            continue;
        }
        // Matches utf8ToUtf16 unit for unit: four-byte sequences count 2, and everything else
        // counts 1, including each malformed byte.
        n += decodeUtf8(utf8, i) >= 0x10000 ? 2 : 1;
    }
    return n;
}

std::string Text::utf16Prefix(std::string_view utf8, std::size_t units) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size() && n < units) {
        std::size_t next = i;
        const char32_t cp = decodeUtf8(utf8, next);
        const std::size_t w = cp >= 0x10000 ? 2 : 1;
        if (n + w > units) {
            // Half a surrogate pair is all that fits; it reads back as U+FFFD.
            std::string out(utf8.substr(0, i));
            appendUtf8(kReplacement, out);
            return out;
        }
        n += w;
        i = next;
    }
    // The result is the input's own bytes up to `i`, so malformed bytes inside the prefix are
    // copied unchanged. A units value of 0, or empty text, gives an empty string.
    std::string out(utf8.substr(0, i));
    return out;
}

bool Text::hasPrefix(std::string_view text, std::string_view prefix) {
    // The size test comes first, so compare never starts past the end; an empty prefix always
    // matches.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool Text::hasSuffix(std::string_view text, std::string_view suffix) {
    // The size test keeps text.size() - suffix.size() from wrapping around when the suffix is
    // longer than the text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Text::asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A–Z change; bytes of 0x80 and above pass through, so UTF-8 sequences are left
        // intact.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool Text::equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace quilm
