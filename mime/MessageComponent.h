#pragma once

#include "store/Serializable.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// How the raw text is framed. POP3 data doubles a leading "." and ends at a lone "." line; a
// message saved to a file by other programs is unframed, where such lines are text.
enum class MessageFraming { Pop3, Plain };

// The reading position in a raw message, shared by every node of one parse, and the caps that
// keep a hostile message from exhausting the stack or memory. The text must outlive the parse.
class MessageParseState {
public:
    static constexpr int kMaxDepth = 100;
    static constexpr std::size_t kMaxParts = 10000;

    explicit MessageParseState(std::string_view text, MessageFraming framing = MessageFraming::Pop3)
        : text_(text), framing_(framing) {}

    MessageFraming framing() const { return framing_; }

    // The next line up to LF, without the LF and with its CR; nothing at the end of the text.
    std::optional<std::string_view> nextLine();
    // Moves to the start of the next line whose first byte is `a` or `b`, the current one
    // included; false, at the end of the text, when there is none. Lines in between are
    // passed over many bytes at a time.
    bool skipToLineStartingWith(char a, char b);
    void skipToEnd() { position_ = text_.size(); }
    // The next line that is not blank, without CR and LF (boundary scans skip empty lines).
    std::optional<std::string_view> nextNonEmptyLine();
    bool atEnd() const { return position_ >= text_.size(); }
    const std::string_view& text() const { return text_; }
    // Bytes read so far: the offset of the next line, for diagnostics.
    std::size_t offset() const { return position_; }

    // False (and the parse failed) when the node would nest deeper than kMaxDepth.
    bool enterNode();
    void leaveNode() { --depth_; }
    // False (and the parse failed) when the message would hold more than kMaxParts parts.
    bool addPart();

    bool failed() const { return !error_.empty(); }
    // Why the parse stopped early; empty when it did not.
    const std::string& error() const { return error_; }

private:
    void fail(std::string message);

    std::string_view text_;
    MessageFraming framing_;
    std::size_t position_ = 0;
    int depth_ = 0;
    std::size_t parts_ = 0;
    std::string error_;
};

// Finds a multipart boundary inside lines in time linear in the line, whatever the boundary
// and the lines look like (Knuth-Morris-Pratt).
class BoundaryMatcher {
public:
    BoundaryMatcher() = default;
    explicit BoundaryMatcher(std::string_view boundary);
    bool empty() const { return boundary_.empty(); }
    std::size_t size() const { return boundary_.size(); }
    const std::string& text() const { return boundary_; }
    bool isFoundIn(std::string_view line) const;

private:
    std::string boundary_;
    std::vector<std::size_t> fallback_;
};

// A node of a received message while it is parsed: a message or part (CompositeMessage) or a
// part's body lines (MessageBody).
class MessageComponent {
public:
    explicit MessageComponent(MessageComponent* parent = nullptr) : parentMessage(parent) {}
    virtual ~MessageComponent() = default;
    MessageComponent(const MessageComponent&) = delete;
    MessageComponent& operator=(const MessageComponent&) = delete;

    // The store record for this node: a MessageInformation at the top, an
    // AttachmentInformation below; null for a node that has none. Bodies are moved into the
    // records, so a node is interpreted once.
    virtual std::shared_ptr<Serializable> interpret() { return nullptr; }
    // Reads this node from the state. True when the enclosing multipart (or the text) ended,
    // false when a sibling part follows.
    virtual bool parse(MessageParseState& state) {
        (void)state;
        return true;
    }

    // For a multipart, its own boundary; for a message/rfc822 part, the enclosing one's.
    const std::string& boundary() const { return boundary_.text(); }
    void setBoundary(std::string_view boundary) { boundary_ = BoundaryMatcher(boundary); }
    const BoundaryMatcher& boundaryMatcher() const { return boundary_; }
    MessageComponent* parentMessage = nullptr; // not owned; null at the top

private:
    BoundaryMatcher boundary_;
};

// Line helpers shared by the parser's nodes.
namespace message_lines {
// The line without trailing CR, spaces and TABs.
std::string_view trimmedEnd(std::string_view line);
bool isBlank(std::string_view line);
} // namespace message_lines

} // namespace quilm
