#include "mime/MessageBody.h"

namespace quilm {

bool MessageBody::parse(MessageParseState& state) {
    const BoundaryMatcher* boundary = parentMessage && !parentMessage->boundaryMatcher().empty()
                                          ? &parentMessage->boundaryMatcher()
                                          : nullptr;
    // Unframed text has no dot-stuffing and no end line: a line that starts with "." is text.
    const bool pop3 = state.framing() == MessageFraming::Pop3;
    startOffset_ = state.offset();
    while (const auto next = state.nextLine()) {
        const std::string_view line = *next;
        if (pop3 && line.starts_with("..")) {
            appendLine(line.substr(1));
        } else if (pop3 && (line == ".\r" || line == ".")) {
            finish();
            return true;
        } else if (line.starts_with('.')) {
            appendLine(line);
        } else if (boundary && line.starts_with('-') && boundary->isFoundIn(line)) {
            // Measured without the line end and transport padding, so LF-only mail closes too.
            const bool closing = message_lines::trimmedEnd(line).size() == boundary->size() + 4;
            finish();
            return closing;
        } else {
            appendLine(line);
        }
    }
    // A single part needs no terminator: a message fetched whole has no "." line. Inside a
    // multipart the part never ended; what was received is still kept, and marked as cut.
    finish();
    complete_ = boundary == nullptr;
    return true;
}

std::string_view MessageBody::content() const {
    std::string_view bytes(reinterpret_cast<const char*>(bodyData.data()), bodyData.size());
    if (!bytes.empty()) {
        bytes.remove_suffix(1);
    }
    return bytes;
}

void MessageBody::appendLine(std::string_view line) {
    bodyData.insert(bodyData.end(), line.begin(), line.end());
    // Lines are separated by CR alone; LF-only mail still gets its separators.
    if (line.empty() || line.back() != '\r') {
        bodyData.push_back('\r');
    }
}

void MessageBody::finish() {
    bodyData.push_back(0);
    complete_ = true;
}

} // namespace quilm
