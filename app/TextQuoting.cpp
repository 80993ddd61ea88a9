#include "app/TextQuoting.h"

#include "platform/foundation/DateFormat.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quilm {

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when the bytes there
// are not one (stray continuation, overlong form, surrogate, past U+10FFFF, cut short).
std::size_t utf8Sequence(const std::string& text, std::size_t at, char32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Code points that a terminal acts on rather than shows, beyond the C0 range.
bool isHiddenControl(char32_t c) {
    return c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendUnicodeEscape(std::string& out, char32_t c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
}

// Printable ASCII other than the quote and the backslash: copied as it is, in runs.
bool isPlainAscii(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

} // namespace

std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Room for an escape every eight bytes, so a large text (a body's CR line ends are escapes)
    // does not double its buffer near the end.
    out.reserve(text.size() + text.size() / 8 + 2);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t run = at;
        while (run < text.size() && isPlainAscii(static_cast<unsigned char>(text[run]))) {
            ++run;
        }
        if (run > at) {
            out.append(text, at, run - at);
            at = run;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[at]);
        switch (c) {
        case '\n':
            out += "\\n";
            ++at;
            continue;
        case '\r':
            out += "\\r";
            ++at;
            continue;
        case '\t':
            out += "\\t";
            ++at;
            continue;
        case '"':
            out += "\\\"";
            ++at;
            continue;
        case '\\':
            out += "\\\\";
            ++at;
            continue;
        default:
            break;
        }
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, at, codePoint);
        if (length == 0 || c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++at;
        } else if (isHiddenControl(codePoint)) {
            appendUnicodeEscape(out, codePoint);
            at += length;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    out += '"';
    return out;
}

std::string terminalSafeJson(const std::string& dumped) {
    std::string out;
    out.reserve(dumped.size());
    std::size_t at = 0;
    while (at < dumped.size()) {
        // ASCII below DEL is never escaped here.
        std::size_t run = at;
        while (run < dumped.size() && static_cast<unsigned char>(dumped[run]) < 0x7F) {
            ++run;
        }
        if (run > at) {
            out.append(dumped, at, run - at);
            at = run;
            continue;
        }
        char32_t codePoint = 0;
        std::size_t length = utf8Sequence(dumped, at, codePoint);
        if (length == 0) {
            // Not expected after the replacing dump; kept as one replacement character.
            out += "\\ufffd";
            ++at;
            continue;
        }
        // Such code points only occur inside JSON strings, where an escape is the same value.
        if (isHiddenControl(codePoint)) {
            appendUnicodeEscape(out, codePoint);
        } else {
            out.append(dumped, at, length);
        }
        at += length;
    }
    return out;
}

std::string isoUtcDate(double seconds) {
    // A date read from a file may be NaN or far out of range; converting it would be undefined.
    if (!DateFormat::isValidTime(seconds)) {
        return "?";
    }
    const auto t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) {
        return "?";
    }
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace quilm
