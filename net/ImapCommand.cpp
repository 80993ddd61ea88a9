/*
 * Builds an IMAP command as pieces that are sent in turn. The first piece holds the command line,
 * and each literal opens a new piece that starts with the literal's bytes. Any CR, LF or NUL in
 * text or a string marks the command invalid rather than letting it break the line. A UID set that
 * fails the syntax check also marks it invalid.
 */
#include "net/ImapCommand.h"

#include "net/DigestMd5.h"

#include <algorithm>

namespace quilm {

namespace {

bool breaksLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool hasEightBit(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

} // namespace

// Starting with one empty piece guarantees text and astring a back() to append to.
ImapCommand::ImapCommand(std::string_view text) : pieces_{std::string()} {
    this->text(text);
}

ImapCommand& ImapCommand::text(std::string_view text) {
    if (breaksLine(text)) {
        valid_ = false;
    }
    pieces_.back() += text;
    return *this;
}

ImapCommand& ImapCommand::astring(std::string_view value) {
    if (breaksLine(value)) {
        valid_ = false;
        return *this;
    }
    // Plain ASCII goes quoted. 8-bit bytes go as a literal: "{5}" ends the current piece, the
    // bytes start the next, and later text follows them there.
    if (!hasEightBit(value)) {
        pieces_.back() += quoted(value);
        return *this;
    }
    pieces_.back() += "{" + std::to_string(value.size()) + "}";
    literalSizes_.push_back(value.size());
    pieces_.emplace_back(value);
    return *this;
}

ImapCommand& ImapCommand::uIdSet(std::string_view set) {
    if (!isUIdSet(set)) {
        valid_ = false;
        return *this;
    }
    pieces_.back() += set;
    return *this;
}

// Hides each literal's bytes by skipping its size into the piece, so a line ending "{3}" followed
// by the piece "abc" shows as "{3}[3 bytes]".
std::string ImapCommand::description() const {
    std::string line = pieces_.front();
    for (std::size_t i = 1; i < pieces_.size(); ++i) {
        line += "[" + std::to_string(literalSizes_[i - 1]) + " bytes]";
        line += std::string_view(pieces_[i]).substr(literalSizes_[i - 1]);
    }
    return line;
}

std::string ImapCommand::quoted(std::string_view value) {
    // IMAP's quoted string escapes the same two characters as SASL's.
    return digestQuoted(value);
}

bool ImapCommand::isUIdSet(std::string_view set) {
    if (set.empty() || set.front() == ',' || set.back() == ',' || set.back() == ':') {
        return false;
    }
    // Starting true rejects a leading ':' as well. For example, "3:5,9" passes, while "3,,4" and
    // "3:" fail.
    bool previousWasSeparator = true;
    for (const char c : set) {
        const bool separator = c == ',' || c == ':';
        if (separator && previousWasSeparator) {
            return false;
        }
        if (!separator && !(c >= '0' && c <= '9') && c != '*') {
            return false;
        }
        previousWasSeparator = separator;
    }
    return true;
}

} // namespace quilm
