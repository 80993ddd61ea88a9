#include "mime/MessageBody.h"

#include "platform/foundation/Memory.h"

namespace quilm {

bool MessageBody::parse(MessageParseState& state) {
    const BoundaryMatcher* boundary = parentMessage && !parentMessage->boundaryMatcher().empty()
                                          ? &parentMessage->boundaryMatcher()
                                          : nullptr;
    // Unframed text has no dot-stuffing and no end line: a line that starts with "." is text.
    const bool pop3 = state.framing() == MessageFraming::Pop3;
    startOffset_ = state.offset();
    // The end is found first, so the body is copied once into a buffer of its final size.
    // Only a line starting with "-" (a boundary) or "." (the POP3 end) can end it.
    std::size_t bodyEnd = state.text().size();
    bool closed = true;
    bool ended = false;
    while ((pop3 || boundary) && state.skipToLineStartingWith('-', '.')) {
        const std::size_t lineStart = state.offset();
        const std::string_view line = *state.nextLine();
        if (pop3 && (line == ".\r" || line == ".")) {
            ended = true;
        } else if (boundary && line.starts_with('-') && boundary->isFoundIn(line)) {
            // Measured without the line end and transport padding, so LF-only mail closes too.
            closed = message_lines::trimmedEnd(line).size() == boundary->size() + 4;
            ended = true;
        }
        if (ended) {
            bodyEnd = lineStart;
            break;
        }
    }
    if (!ended) {
        state.skipToEnd();
    }
    copyLines(state.text().substr(startOffset_, bodyEnd - startOffset_), pop3);
    // A single part needs no terminator: a message fetched whole has no "." line. Inside a
    // multipart the part never ended; what was received is still kept, and marked as cut.
    complete_ = ended || boundary == nullptr;
    return closed;
}

std::string_view MessageBody::content() const {
    std::string_view bytes(reinterpret_cast<const char*>(bodyData.data()), bodyData.size());
    if (!bytes.empty()) {
        bytes.remove_suffix(1);
    }
    return bytes;
}

Bytes MessageBody::takeContent() {
    Bytes bytes = std::move(bodyData);
    bodyData.clear();
    if (!bytes.empty()) {
        bytes.pop_back();
    }
    return bytes;
}

void MessageBody::copyLines(std::string_view lines, bool pop3) {
    bodyData.clear();
    // A CR for a last line without a line end, and the zero byte: never more than this.
    bodyData.reserve(lines.size() + 2);
    Memory::prepareForWriting(bodyData.data(), bodyData.capacity());
    while (!lines.empty()) {
        const std::size_t lf = lines.find('\n');
        std::string_view line = lines.substr(0, lf);
        lines.remove_prefix(lf == std::string_view::npos ? lines.size() : lf + 1);
        if (pop3 && line.starts_with("..")) {
            line.remove_prefix(1);
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
        bodyData.insert(bodyData.end(), bytes, bytes + line.size()); // one memcpy a line
        // Lines are separated by CR alone; LF-only mail still gets its separators.
        if (line.empty() || line.back() != '\r') {
            bodyData.push_back('\r');
        }
    }
    bodyData.push_back(0);
}

} // namespace quilm
