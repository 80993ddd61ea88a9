/*
 * Reads one leaf of a body structure. It first skips spaces and control bytes, then reads a quoted
 * string, a literal introduced by "{n}" and a line break, or else an atom. Each call clears
 * content and parseError_ first, never reads past the view, and records in parseError_ why an item
 * was cut short.
 */
#include "mime/ElementLeaf.h"

namespace quilm {

namespace {

bool isSpace(char c) {
    // Bytes 0x01 to 0x20 count as space; a zero byte does not, so it stays inside an atom.
    return c >= 0x01 && c <= 0x20;
}

} // namespace

std::size_t ElementLeaf::parse(std::string_view text, std::size_t position) {
    content.clear();
    parseError_.clear();
    while (position < text.size() && isSpace(text[position])) {
        ++position;
    }
    if (position >= text.size()) {
        parseError_ = "body structure ends where a value was expected";
        return text.size();
    }
    if (text[position] == '"') {
        return parseQuoted(text, position + 1);
    }
    if (text[position] == '{') {
        // When the braces do not form a literal header, as in "{abc}", the text is read below as
        // an atom.
        if (const auto end = parseLiteral(text, position)) {
            return *end;
        }
    }
    while (position < text.size() && !isSpace(text[position]) && text[position] != '(' &&
           text[position] != ')') {
        // Bytes past kMaxAtomLength are still consumed, so the returned position lands after the
        // whole atom.
        if (content.size() < kMaxAtomLength) {
            content.push_back(text[position]);
        }
        ++position;
    }
    return position;
}

std::size_t ElementLeaf::parseQuoted(std::string_view text, std::size_t position) {
    while (position < text.size()) {
        const char c = text[position++];
        if (c == '"') {
            return position;
        }
        // A backslash keeps the next byte as it is, so \" adds a quote without closing the string.
        if (c == '\\') {
            if (position >= text.size()) {
                break;
            }
            content.push_back(text[position++]);
            continue;
        }
        content.push_back(c);
    }
    parseError_ = "body structure ends inside a quoted string";
    return text.size();
}

std::optional<std::size_t> ElementLeaf::parseLiteral(std::string_view text, std::size_t position) {
    std::size_t cursor = position + 1;
    std::size_t length = 0;
    const std::size_t digitsStart = cursor;
    while (cursor < text.size() && text[cursor] >= '0' && text[cursor] <= '9') {
        // Any count beyond the text is truncated input; stop growing before it can overflow.
        if (length <= text.size()) {
            length = length * 10 + static_cast<std::size_t>(text[cursor] - '0');
        }
        ++cursor;
    }
    // An empty count or a missing close brace rules out a literal; it is an error only when digits
    // run into the end of the text.
    if (cursor == digitsStart || cursor >= text.size() || text[cursor] != '}') {
        if (cursor >= text.size() && cursor > digitsStart) {
            parseError_ = "body structure ends inside a literal";
            return text.size();
        }
        return std::nullopt;
    }
    ++cursor;
    if (cursor < text.size() && text[cursor] == '\r') {
        ++cursor;
    }
    if (cursor >= text.size()) {
        parseError_ = "body structure ends inside a literal";
        return text.size();
    }
    if (text[cursor] != '\n') {
        return std::nullopt; // "{n}" without a line break is just an atom
    }
    ++cursor;
    // Compared as a difference so that cursor + length cannot overflow. For example, "{10}\n" with
    // 4 bytes left keeps those 4 and reports the cut.
    if (length > text.size() - cursor) {
        content.assign(text.substr(cursor));
        parseError_ = "body structure ends inside a literal";
        return text.size();
    }
    content.assign(text.substr(cursor, length));
    return cursor + length;
}

} // namespace quilm
