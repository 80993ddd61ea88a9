#include "mime/MessageComponent.h"

namespace quilm {

std::optional<std::string_view> MessageParseState::nextLine() {
    if (atEnd()) {
        return std::nullopt;
    }
    const std::size_t lf = text_.find('\n', position_);
    const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
    const std::string_view line = text_.substr(position_, end - position_);
    position_ = lf == std::string_view::npos ? text_.size() : lf + 1;
    return line;
}

std::optional<std::string_view> MessageParseState::nextNonEmptyLine() {
    while (auto line = nextLine()) {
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
    if (error_.empty()) {
        error_ = std::move(message);
    }
    // Nothing after a cap is trusted; the nodes still on the stack unwind at once.
    position_ = text_.size();
}

BoundaryMatcher::BoundaryMatcher(std::string_view boundary)
    : boundary_(boundary), fallback_(boundary.size(), 0) {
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
    return line.empty() || line.front() == '\r';
}

} // namespace message_lines

} // namespace quilm
