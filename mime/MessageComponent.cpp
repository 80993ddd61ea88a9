/*
 * Keeps the one reading position of a message parse and searches for boundaries. nextLine,
 * nextNonEmptyLine and skipToLineStartingWith all advance the same position_, so each node
 * continues where the previous one stopped. Reaching a depth or part cap moves the position to the
 * end, which stops the whole parse. BoundaryMatcher builds a Knuth-Morris-Pratt table once per
 * boundary and scans each line in one pass.
 */
#include "mime/MessageComponent.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quilm {

std::optional<std::string_view> MessageParseState::nextLine() {
    if (atEnd()) {
        return std::nullopt;
    }
    const std::size_t lf = text_.find('\n', position_);
    const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
    const std::string_view line = text_.substr(position_, end - position_);
    // A last line without an LF ends at the text end and still counts as a line.
    position_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    return line;
}

namespace {

// The first LF at or after `from` followed by `a` or `b`, or npos.
std::size_t findLineFeedBefore(std::string_view text, std::size_t from, char a, char b) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    // The bound i + 17 keeps the second load, which reads 16 bytes from i + 1, inside the text;
    // the scalar loop below finishes the tail.
    for (; i + 17 <= text.size(); i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
        const __m128i hit =
            _mm_and_si128(_mm_cmpeq_epi8(here, lf),
                          _mm_or_si128(_mm_cmpeq_epi8(next, va), _mm_cmpeq_epi8(next, vb)));
        if (const int mask = _mm_movemask_epi8(hit)) {
            // The lowest set bit of the mask is the first LF in the block whose next byte matches.
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    for (; i + 1 < text.size(); ++i) {
        if (text[i] == '\n' && (text[i + 1] == a || text[i + 1] == b)) {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

bool MessageParseState::skipToLineStartingWith(char a, char b) {
    if (atEnd()) {
        return false;
    }
    // The current position is taken as a line start, so a match there returns without scanning.
    if (text_[position_] == a || text_[position_] == b) {
        return true;
    }
    const std::size_t lf = findLineFeedBefore(text_, position_, a, b);
    position_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    return lf != std::string_view::npos;
}

std::optional<std::string_view> MessageParseState::nextNonEmptyLine() {
    while (auto line = nextLine()) {
        // All trailing CRs are removed, so a line of only CRs counts as empty.
        while (!line->empty() && line->back() == '\r') {
            line->remove_suffix(1);
        }
        if (!line->empty()) {
            return line;
        }
    }
    return std::nullopt;
}

bool MessageParseState::enterNode() {
    if (depth_ >= kMaxDepth) {
        fail("MIME parts nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return false;
    }
    ++depth_;
    return true;
}

bool MessageParseState::addPart() {
    if (parts_ >= kMaxParts) {
        fail("message has more than " + std::to_string(kMaxParts) + " MIME parts");
        return false;
    }
    ++parts_;
    return true;
}

void MessageParseState::fail(std::string message) {
    // Only the first error is kept; caps reached later while unwinding do not overwrite it.
    if (error_.empty()) {
        error_ = std::move(message);
    }
    // Nothing after a cap is trusted; the nodes still on the stack unwind at once.
    position_ = text_.size();
}

BoundaryMatcher::BoundaryMatcher(std::string_view boundary)
    : boundary_(boundary), fallback_(boundary.size(), 0) {
    // fallback_[i] is the length of the longest proper prefix of the boundary that ends at i; for
    // example, "abab" gives 0,0,1,2.
    for (std::size_t i = 1, k = 0; i < boundary_.size(); ++i) {
        while (k > 0 && boundary_[i] != boundary_[k]) {
            k = fallback_[k - 1];
        }
        if (boundary_[i] == boundary_[k]) {
            ++k;
        }
        fallback_[i] = k;
    }
}

bool BoundaryMatcher::isFoundIn(std::string_view line) const {
    if (boundary_.empty() || line.size() < boundary_.size()) {
        return false;
    }
    std::size_t k = 0;
    // On a mismatch k falls back through fallback_ instead of restarting, so the scan stays linear
    // in the line.
    for (const char c : line) {
        while (k > 0 && c != boundary_[k]) {
            k = fallback_[k - 1];
        }
        if (c == boundary_[k] && ++k == boundary_.size()) {
            return true;
        }
    }
    return false;
}

namespace message_lines {

std::string_view trimmedEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

bool isBlank(std::string_view line) {
    // A line is blank when it is empty or begins with CR, which is what a CRLF blank line becomes
    // once nextLine drops the LF.
    return line.empty() || line.front() == '\r';
}

} // namespace message_lines

} // namespace quilm
