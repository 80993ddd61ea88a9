#include "ops/LinkFinder.h"

namespace quilm {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9');
}

bool isWebChar(char c) {
    if (isAsciiAlnum(c)) {
        return true;
    }
    switch (c) {
    case '_':
    case '.':
    case '~':
    case '-':
    case '?':
    case '&':
    case '+':
    case '=':
    case '#':
    case '/':
    case '%':
    case ':':
    case ';':
    case ',':
    case '@':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
        return true;
    default:
        return false;
    }
}

// What ends a sentence rather than an address.
bool isTrailingPunctuation(char c) {
    switch (c) {
    case '.':
    case ',':
    case ';':
    case ':':
    case '!':
    case '?':
    case '\'':
        return true;
    default:
        return false;
    }
}

bool isHostStart(char c) {
    return isAsciiAlnum(c) || c == '_' || c == '-';
}

bool isLocalChar(char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool isDomainChar(char c) {
    return isAsciiAlnum(c) || c == '.' || c == '-';
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The length of "http://" or "https://" at `at`, 0 when neither starts there.
std::size_t schemeLength(std::string_view text, std::size_t at) {
    if (text[at] != 'h' && text[at] != 'H') {
        return 0;
    }
    if (startsWithIgnoringCase(text, at, "http://")) {
        return 7;
    }
    if (startsWithIgnoringCase(text, at, "https://")) {
        return 8;
    }
    return 0;
}

// The end of the web address whose scheme ends at `hostAt`. The caller has checked that a host
// character follows, which no trimming removes, so the address is never empty.
std::size_t webEnd(std::string_view text, std::size_t hostAt) {
    std::size_t end = hostAt;
    std::size_t opens = 0;
    std::size_t closes = 0;
    while (end < text.size() && isWebChar(text[end])) {
        opens += text[end] == '(' ? 1 : 0;
        closes += text[end] == ')' ? 1 : 0;
        ++end;
    }
    while (end > hostAt) {
        const char last = text[end - 1];
        if (last == ')' && closes > opens) {
            --closes;
        } else if (!isTrailingPunctuation(last)) {
            break;
        }
        --end;
    }
    return end;
}

// The end of a valid domain that starts at `from`, or kNone. Reads up to the first character
// that cannot be in a domain, which is never past the next "@".
std::size_t domainEnd(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && isDomainChar(text[end])) {
        ++end;
    }
    while (end > from && (text[end - 1] == '.' || text[end - 1] == '-')) {
        --end;
    }
    if (end == from || !isAsciiAlnum(text[from])) {
        return kNone;
    }
    std::size_t labels = 1;
    std::size_t lastLabel = from;
    for (std::size_t i = from; i < end; ++i) {
        if (text[i] != '.') {
            continue;
        }
        if (i == lastLabel) {
            return kNone; // an empty label, ".."
        }
        ++labels;
        lastLabel = i + 1;
    }
    if (labels < 2 || end - lastLabel < 2) {
        return kNone;
    }
    for (std::size_t i = lastLabel; i < end; ++i) {
        if (!isAsciiLetter(text[i])) {
            return kNone;
        }
    }
    return end;
}

} // namespace

std::optional<LinkFinder::Link> LinkFinder::next() {
    // Where the run of address characters before the current byte starts, if there is one.
    std::size_t localStart = kNone;
    while (at_ < text_.size()) {
        const std::size_t scheme = schemeLength(text_, at_);
        if (scheme != 0 && at_ + scheme < text_.size() && isHostStart(text_[at_ + scheme])) {
            const Link link{at_, webEnd(text_, at_ + scheme) - at_, Kind::Web};
            at_ += link.length;
            return link;
        }
        const char c = text_[at_];
        if (c == '@') {
            std::size_t begin = localStart;
            while (begin != kNone && begin < at_ && text_[begin] == '.') {
                ++begin;
            }
            if (begin != kNone && begin < at_ && text_[at_ - 1] != '.') {
                const std::size_t end = domainEnd(text_, at_ + 1);
                if (end != kNone) {
                    at_ = end;
                    return Link{begin, end - begin, Kind::Address};
                }
            }
            localStart = kNone;
        } else if (isLocalChar(c)) {
            if (localStart == kNone) {
                localStart = at_;
            }
        } else {
            localStart = kNone;
        }
        ++at_;
    }
    return std::nullopt;
}

std::vector<LinkFinder::Link> LinkFinder::findAll(std::string_view text) {
    std::vector<Link> links;
    LinkFinder finder(text);
    while (auto link = finder.next()) {
        links.push_back(*link);
    }
    return links;
}

} // namespace quilm
