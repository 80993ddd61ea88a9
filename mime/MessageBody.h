#pragma once

#include "mime/MessageComponent.h"

namespace quilm {

// The body lines of one single part. Its parent is the parent of the part that owns it, so
// the boundary it watches for is the enclosing multipart's.
class MessageBody : public MessageComponent {
public:
    using MessageComponent::MessageComponent;

    // Each line with a CR and without its LF, then a zero byte once the body is finished.
    // Sized once for the whole body: a large attachment is copied a single time.
    Bytes bodyData;

    // True when the enclosing multipart closed, the "." line came (POP3 framing only) or the
    // text ended; false when a sibling part follows.
    bool parse(MessageParseState& state) override;

    // False when the text ended inside a multipart before this body's boundary came: the part
    // is cut, and keeps the lines that were received.
    bool isComplete() const { return complete_; }
    // The body without the zero byte that finishes it.
    std::string_view content() const;
    // The body without the zero byte, moved out: the records take it without a copy.
    Bytes takeContent();
    // Where the body's first line starts in the message text.
    std::size_t startOffset() const { return startOffset_; }

private:
    // Copies the body lines in `lines` (whole lines, LFs included) into bodyData.
    void copyLines(std::string_view lines, bool pop3);

    bool complete_ = false;
    std::size_t startOffset_ = 0;
};

} // namespace quilm
