/*
 * Splits address text into its display name and bare address, and splits a header value into
 * separate addresses. scanForm recognises the "Name <addr>" and "addr (Name)" shapes, and
 * nameFromAddress and addressFromAddress try those shapes in order. getFirstName and getLastName
 * then cut the found name at its first run of spaces. splitAddressList is a separate single pass
 * that tracks quotes, nested comments and angle brackets to find the real separators; its pieces
 * are views into the input, so the input must outlive them.
 */
#include "codec/AddressUtil.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace quilm {

namespace {

// Line breaks are the only characters skipped between pieces; spaces belong to them.
std::size_t skipLineBreaks(std::string_view s, std::size_t pos) {
    while (pos < s.size() && (s[pos] == '\r' || s[pos] == '\n')) {
        ++pos;
    }
    return pos;
}

// Neither part is trimmed: "Ann Lee <a@x>" gives before "Ann Lee " and inside "a@x".
struct Form {
    std::string before; // text before the opening mark
    std::string inside; // text after it, up to the closing mark or the end
};

// before, open, inside[, close]: `before` and `inside` must not be empty.
std::optional<Form> scanForm(std::string_view s, char open, char close) {
    std::size_t pos = skipLineBreaks(s, 0);
    const std::size_t mark = s.find(open, pos);
    // An empty before fails here, so "<a@x>" is not a form; addressFromAddress handles that shape
    // itself.
    if (mark == std::string_view::npos || mark == pos) {
        return std::nullopt;
    }
    Form form{std::string(s.substr(pos, mark - pos)), {}};
    pos = skipLineBreaks(s, mark + 1);
    // With no closing mark, find gives npos and min clamps it, so inside runs to the end of the
    // text.
    const std::size_t end = std::min(s.find(close, pos), s.size());
    if (end == pos) {
        return std::nullopt;
    }
    form.inside = std::string(s.substr(pos, end - pos));
    return form;
}

// width receives the separator's byte length, so callers step over the three-byte ideographic
// space whole.
bool isSeparatorAt(std::string_view s, std::size_t i, std::size_t& width) {
    if (s[i] == ' ') {
        width = 1;
        return true;
    }
    // U+3000 IDEOGRAPHIC SPACE
    if (s.substr(i, 3) == "\xE3\x80\x80") {
        width = 3;
        return true;
    }
    return false;
}

std::pair<std::string, std::string> splitName(const std::string& address) {
    const std::string name = AddressUtil::nameFromAddress(address);
    // No name form was found, so both parts stay empty rather than splitting the bare address.
    if (name == address) {
        return {};
    }
    std::string_view s(name);
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (isSeparatorAt(s, i, width)) {
            std::size_t j = i + width;
            while (j < s.size() && isSeparatorAt(s, j, width)) {
                j += width;
            }
            // Only the first run of separators splits the name: "Ann Lee " gives "Ann" and "Lee ",
            // keeping the trailing space.
            return {std::string(s.substr(0, i)), std::string(s.substr(j))};
        }
    }
    return {name, {}};
}

} // namespace

std::string AddressUtil::nameFromAddress(const std::string& address) {
    if (auto form = scanForm(address, '<', '>')) {
        return form->before;
    }
    // The angle form is tried first; the paren form yields its inside, so "a@x (Ann)" gives "Ann".
    if (auto form = scanForm(address, '(', ')')) {
        return form->inside;
    }
    return address;
}

std::string AddressUtil::addressFromAddress(const std::string& address) {
    if (auto form = scanForm(address, '<', '>')) {
        return form->inside;
    }
    const std::string_view s(address);
    const std::size_t start = skipLineBreaks(s, 0);
    // The name is empty here: "<a@x>" gives "a@x", and a missing ">" takes the rest of the text.
    if (start < s.size() && s[start] == '<') {
        const std::size_t from = skipLineBreaks(s, start + 1);
        const std::size_t end = std::min(s.find('>', from), s.size());
        return std::string(s.substr(from, end - from));
    }
    if (auto form = scanForm(address, '(', ')')) {
        // "a@x (Ann)" gives "a@x " with its trailing space.
        return form->before;
    }
    return address;
}

std::vector<std::string_view> AddressUtil::splitAddressList(std::string_view value) {
    std::vector<std::string_view> pieces;
    auto add = [&](std::size_t start, std::size_t end) {
        std::string_view piece = value.substr(start, end - start);
        const std::size_t first = piece.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) {
            return;
        }
        piece = piece.substr(first, piece.find_last_not_of(" \t\r\n") + 1 - first);
        pieces.push_back(piece);
    };
    std::size_t start = 0;
    bool quoted = false;
    bool angle = false;
    int comment = 0;
    // Whether the piece so far may be a group name: no "<", "@" or quote in it yet.
    bool plainSoFar = true;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (comment > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                // Comments nest, so only the matching ")" returns the depth to zero.
                ++comment;
            } else if (c == ')') {
                --comment;
            }
            continue;
        }
        switch (c) {
        case '"':
            quoted = true;
            plainSoFar = false;
            break;
        case '(':
            comment = 1;
            break;
        case '<':
            angle = true;
            plainSoFar = false;
            break;
        case '>':
            angle = false;
            break;
        case '@':
            plainSoFar = false;
            break;
        case ':':
            // For "Team: a@x, b@y;", start moves past the colon, dropping "Team". The empty tail
            // after ";" is later discarded by add.
            if (!angle && plainSoFar) {
                start = i + 1;
            }
            break;
        case ',':
        case ';':
            // Separators inside <...> do not split a piece.
            if (!angle) {
                add(start, i);
                start = i + 1;
                plainSoFar = true;
            }
            break;
        default:
            break;
        }
    }
    // The last piece has no separator after it.
    add(start, value.size());
    return pieces;
}

// For example, "Ann Lee <a@x>" gives "Ann".
std::string AddressUtil::getFirstName(const std::string& address) {
    return splitName(address).first;
}

std::string AddressUtil::getLastName(const std::string& address) {
    return splitName(address).second;
}

} // namespace quilm
