/*
 * Turns raw mail text into a tree of CompositeMessage nodes, then turns that tree into a
 * MessageInformation record with AttachmentInformation children. parse reads a node's header
 * through parseHeader, parseField and parseContentField, and then takes one of three paths: a
 * multipart with a boundary is split into child nodes, a message/rfc822 becomes one child node,
 * and any other type hands the rest of the text to a MessageBody. Every node reads from one shared
 * MessageParseState, which holds the read position and decides through enterNode and addPart
 * whether another node or part may be made. After parse, interpretMessage on the top node copies
 * the header fields into the record and walks the children through interpretAttachment, taking
 * each body's content as it goes.
 */
#include "mime/CompositeMessage.h"

#include "codec/AddressUtil.h"
#include "codec/MimeString.h"
#include "codec/StringEncoding.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Text.h"

#include <chrono>

namespace quilm {

namespace {

// A date is a few dozen characters; a Date field past this is not read further.
constexpr std::size_t kMaxDateLength = 256;
// A cap on the Date fields the top-level header tries to read. dateFieldsTried_ counts each
// attempt, whether or not it parses.
constexpr int kMaxDateFields = 8;

// The size check comes first, so substr never yields fewer characters than the prefix. For
// example, "Multipart/Mixed" matches "multipart".
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           Text::equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Returns the first ASCII case-insensitive match found by a linear scan. For example, "attachment;
// FileName=a.pdf" finds "filename" at 12.
std::size_t findIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return std::string_view::npos;
    }
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (Text::equalsIgnoringAsciiCase(text.substr(i, word.size()), word)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Removes any number of trailing CRs, so "To: a\r\r" becomes "To: a".
std::string_view withoutCr(std::string_view line) {
    while (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// An all-separator text gives an empty view here instead of calling substr(npos), which would
// throw.
std::string_view withoutLeading(std::string_view text, std::string_view characters) {
    const std::size_t start = text.find_first_not_of(characters);
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// Every byte up to and including space counts as a separator, as does DEL. Bytes 0x80 and above
// count as ordinary, so UTF-8 in a value is kept.
bool isControlOrSpace(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

// Diagnostics takes a signed 64-bit offset, hence the cast.
void warn(std::string_view what, std::size_t offset) {
    Diagnostics::warning(Diagnostics::Area::Parser, what, static_cast<std::int64_t>(offset));
}

// `value` RFC 2047-decoded; what had to be repaired is logged against `field`.
std::string decodedHeader(std::string_view field, std::string_view value, std::size_t offset) {
    std::string repair;
    // When decoding gives nothing, the raw value is kept, so a header field is never dropped for
    // being undecodable.
    std::string decoded = MimeString::stringByDecodingRFC2047MessageHeader(value, &repair)
                              .value_or(std::string(value));
    if (!repair.empty()) {
        warn(std::string(field) + ": " + repair, offset);
    }
    return decoded;
}

// Overwrites target unconditionally. The "first occurrence wins" rule lives in the callers'
// emptiness checks.
void assignDecoded(std::string& target, std::string_view field, std::string_view value,
                   std::size_t offset) {
    target = decodedHeader(field, value, offset);
}

// Text a diagnostics line can show: short, one line.
std::string shown(std::string_view value) {
    // At most 60 bytes are shown, with "..." appended when the value was longer. Line breaks and
    // tabs become spaces so the warning stays on one line.
    constexpr std::size_t kShown = 60;
    std::string out(value.substr(0, kShown));
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    return value.size() > kShown ? out + "..." : out;
}

// Seconds since the epoch as a double. interpretMessage uses it when no Date field was readable.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

CompositeMessage::CompositeMessage(std::string localeId) : format(std::move(localeId)) {}

// A child takes its parent's format, or "en_US" when given no parent.
CompositeMessage::CompositeMessage(CompositeMessage* parent)
    : MessageComponent(parent), format(parent ? parent->format : std::string("en_US")) {}

// The return value tells the enclosing multipart whether its parts have ended. true stops
// parseMultiPart, while false lets it read another part.
bool CompositeMessage::parse(MessageParseState& state) {
    // When the state refuses another node, nothing more is read. Returning true also ends the
    // enclosing parts.
    if (!state.enterNode()) {
        return true;
    }
    // This guard calls leaveNode on every return below, so each successful enterNode is paired
    // with exactly one leaveNode.
    struct Leave {
        MessageParseState& state;
        ~Leave() { state.leaveNode(); }
    } leave{state};

    // false means the input ended while looking for the first boundary, so there are no parts to
    // read.
    if (!parseHeader(state)) {
        return true;
    }
    // The default is applied before branching, so a missing or subtype-less type takes the
    // text/plain or message/rfc822 path.
    applyDefaultContentType();
    // Without a boundary nothing can divide the parts: the content is read as one body.
    if (startsWithIgnoringCase(mimeType, "multipart") && !boundary().empty()) {
        childrenMessage.emplace();
        parseMultiPart(state);
        // A top-level multipart has no outer boundary to find, so it ends here. A nested one must
        // go on to the parent's next boundary line.
        if (!parentMessage) {
            return true;
        }
        return parseNestedMultipartEnd(state);
    }
    if (startsWithIgnoringCase(mimeType, "message/rfc822")) {
        childrenMessage.emplace();
        // An embedded message with no boundary of its own takes the enclosing multipart's
        // boundary. Its child node is then parsed against the same boundary line.
        if (boundary().empty() && parentMessage) {
            setBoundary(parentMessage->boundary());
        }
        // When addPart refuses, no child is made and the node ends with no children.
        if (!state.addPart()) {
            return true;
        }
        auto child = std::make_unique<CompositeMessage>(this);
        const bool closed = child->parse(state);
        complete_ = child->isComplete();
        addChild(std::move(child));
        return closed;
    }
    // Any other type is a leaf: a MessageBody reads its content, and that read decides whether the
    // enclosing parts were closed.
    messageBody = std::make_unique<MessageBody>(parentMessage);
    const bool closed = messageBody->parse(state);
    complete_ = messageBody->isComplete();
    return closed;
}

// Unfolds header lines into whole fields. fieldOffset_ follows the start of each field so that
// warnings point at it.
bool CompositeMessage::parseHeader(MessageParseState& state) {
    fieldOffset_ = state.offset();
    const auto first = state.nextLine();
    // A blank or missing first line means the header is empty, and the body starts here.
    if (!first || message_lines::isBlank(*first)) {
        return true;
    }
    // Appending keeps unfolding linear however many continuation lines a field has.
    std::string field(withoutCr(*first));
    for (;;) {
        const std::size_t lineOffset = state.offset();
        const auto line = state.nextLine();
        if (!line || message_lines::isBlank(*line)) {
            parseField(field);
            break;
        }
        // A line that starts with space or tab, or has no colon, continues the field. For example,
        // "Subject: a" followed by " b" unfolds to "Subject: a b".
        if (line->front() == ' ' || line->front() == '\t' ||
            line->find(':') == std::string_view::npos) {
            // A multipart whose sender left out the empty line: its first boundary line ends
            // the header, and the parts are still found.
            if (line->starts_with("--")) {
                // The gathered field is parsed and cleared before the "--" line is looked at, so
                // that line never joins it. When it is not this node's boundary, it starts a new
                // field, which parseField drops unless a colon appears.
                parseField(field);
                field.clear();
                if (boundaryMatcher().isFoundIn(*line)) {
                    warn("no empty line after the header", lineOffset);
                    return true;
                }
            }
            field += withoutCr(*line);
            continue;
        }
        // A new field begins, so the one gathered so far is parsed before the offset and the text
        // move on.
        parseField(field);
        fieldOffset_ = lineOffset;
        field.assign(withoutCr(*line));
    }
    if (boundary().empty()) {
        return true;
    }
    // When the header gave a boundary, everything up to its first boundary line (the preamble) is
    // skipped. false reports that the input ended first.
    while (const auto line = state.nextNonEmptyLine()) {
        if (boundaryMatcher().isFoundIn(*line)) {
            return true;
        }
    }
    return false;
}

// Splits at the first colon and strips leading spaces and tabs from the value, so "Date:\t Mon"
// gives "Mon". Sender, subject, recipients and date are read only on the top node, while content
// fields are read on every node.
void CompositeMessage::parseField(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = withoutLeading(field.substr(colon + 1), " \t");
    if (!parentMessage) {
        // The first occurrence of each single field wins; repeated recipient fields add up,
        // since every one of them names people the message went to.
        if (Text::equalsIgnoringAsciiCase(name, "From")) {
            if (from.empty()) {
                assignDecoded(from, "From", value, fieldOffset_);
            }
        } else if (Text::equalsIgnoringAsciiCase(name, "Subject")) {
            if (subject.empty()) {
                assignDecoded(subject, "Subject", value, fieldOffset_);
            }
        } else if (Text::equalsIgnoringAsciiCase(name, "Reply-To")) {
            if (replyTo.empty()) {
                assignDecoded(replyTo, "Reply-To", value, fieldOffset_);
            }
        } else if (Text::equalsIgnoringAsciiCase(name, "To") ||
                   Text::equalsIgnoringAsciiCase(name, "cc")) {
            auto& list = Text::equalsIgnoringAsciiCase(name, "To") ? toArray : ccArray;
            for (auto& address : divideByComma(value, fieldOffset_)) {
                list.push_back(std::move(address));
            }
        } else if (Text::equalsIgnoringAsciiCase(name, "Date")) {
            // A few unreadable Date fields may precede a good one; a flood of them is not read.
            if (!date && dateFieldsTried_ < kMaxDateFields) {
                ++dateFieldsTried_;
                // The counter rises before parsing, so readable and unreadable fields both count,
                // and each value is cut to 256 bytes. Once a date is set, later Date fields are
                // skipped; with two Date fields, the second is tried only if the first failed.
                date = DateFormat::parseMailDate(value.substr(0, kMaxDateLength));
                if (!date) {
                    warn("unreadable Date field \"" + shown(value) +
                             "\"; the time of receipt stands in",
                         fieldOffset_);
                }
            }
        }
    }
    // Content fields apply to every node, the top node included.
    parseContentField(name, value);
}

// Only the first Content-Type counts. For example, 'multipart/mixed; boundary="a b";
// charset=utf-8' gives the type "multipart/mixed", the boundary "a b" and the charset "utf-8".
void CompositeMessage::parseContentField(std::string_view name, std::string_view fieldValue) {
    if (Text::equalsIgnoringAsciiCase(name, "Content-Type")) {
        if (!mimeType.empty()) {
            return;
        }
        const std::size_t typeEnd = fieldValue.find_first_of(" ;");
        mimeType.assign(fieldValue.substr(0, typeEnd));
        std::string_view rest =
            typeEnd == std::string_view::npos ? std::string_view{} : fieldValue.substr(typeEnd);
        for (;;) {
            // Runs of tabs, spaces, '=' and ';' are skipped, so ";;" or "==" never yields an empty
            // parameter name.
            rest = withoutLeading(rest, "\t =;");
            if (rest.empty()) {
                break;
            }
            const std::size_t nameEnd = std::min(rest.find_first_of("\t =;"), rest.size());
            const std::string_view parameter = rest.substr(0, nameEnd);
            rest.remove_prefix(nameEnd);
            while (!rest.empty() && (isControlOrSpace(rest.front()) || rest.front() == '=')) {
                rest.remove_prefix(1);
            }
            std::string_view value;
            if (!rest.empty() && rest.front() == '"') {
                // An unclosed quote makes the rest of the field the value.
                const std::size_t close = rest.find('"', 1);
                value = rest.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                       : close - 1);
                rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
            } else {
                // An unquoted value ends at a tab, space or ';'.
                const std::size_t end = std::min(rest.find_first_of("\t ;"), rest.size());
                value = rest.substr(0, end);
                rest.remove_prefix(end);
            }
            if (Text::equalsIgnoringAsciiCase(parameter, "boundary")) {
                setBoundary(value);
            } else if (Text::equalsIgnoringAsciiCase(parameter, "charset")) {
                characterSet.assign(value);
            } else if (Text::equalsIgnoringAsciiCase(parameter, "name")) {
                // A name parameter overwrites any file name, including one a Content-Disposition
                // set earlier.
                assignDecoded(fileName, "file name", value, fieldOffset_);
            }
        }
    } else if (Text::equalsIgnoringAsciiCase(name, "Content-Transfer-Encoding")) {
        // Only the first Content-Transfer-Encoding counts. Its value is the first run of bytes
        // that are neither control nor space, so "\x01base64 x" gives "base64".
        if (!encodeType.empty()) {
            return;
        }
        std::string_view value = fieldValue;
        while (!value.empty() && isControlOrSpace(value.front())) {
            value.remove_prefix(1);
        }
        std::size_t end = 0;
        while (end < value.size() && !isControlOrSpace(value[end])) {
            ++end;
        }
        encodeType.assign(value.substr(0, end));
    } else if (Text::equalsIgnoringAsciiCase(name, "Content-Disposition") ||
               Text::equalsIgnoringAsciiCase(name, "Content-Description")) {
        // Content-Disposition and Content-Description set a file name only when none is set yet.
        // They look for the word "filename" anywhere in the value.
        if (!fileName.empty()) {
            return;
        }
        const std::size_t word = findIgnoringCase(fieldValue, "filename");
        if (word == std::string_view::npos) {
            return;
        }
        const std::size_t equals = fieldValue.find('=', word);
        if (equals == std::string_view::npos) {
            return;
        }
        std::string_view value = withoutLeading(fieldValue.substr(equals + 1), " \t");
        // A quoted name is the text inside the quotes: the quotes and any parameters after
        // them are not part of what the user saves.
        if (!value.empty() && value.front() == '"') {
            // A name with an opening quote but no closing quote is left as it stands, quote
            // included.
            const std::size_t close = value.find('"', 1);
            if (close != std::string_view::npos) {
                value = value.substr(1, close - 1);
            }
        }
        value = message_lines::trimmedEnd(value);
        assignDecoded(fileName, "file name", value, fieldOffset_);
    }
}

// Each round asks the state for room for another part, parses one child and keeps it, whatever
// state it is in. The loop stops when a child reports the end of the parts or the state has
// failed. The node is complete only if the last child was complete and nothing failed.
void CompositeMessage::parseMultiPart(MessageParseState& state) {
    for (;;) {
        if (!state.addPart()) {
            return;
        }
        auto child = std::make_unique<CompositeMessage>(this);
        const bool closed = child->parse(state);
        const bool whole = child->isComplete();
        addChild(std::move(child));
        if (closed || state.failed()) {
            complete_ = whole && !state.failed();
            // Only the top node warns about an unclosed multipart; nested ones would repeat the
            // same warning.
            if (!whole && !state.failed() && !parentMessage) {
                warn(mimeType + " never closed; the parts received are kept", state.offset());
            }
            return;
        }
    }
}

// Reads on to the parent's next boundary after a nested multipart. With boundary "xyz", "--xyz"
// (length 5 = 3 + 2) returns false, so the parent reads another part. "--xyz--" (length 7 > 6)
// returns true, ending the parent. A line of length 6 is passed over, and the end of the input
// returns true.
bool CompositeMessage::parseNestedMultipartEnd(MessageParseState& state) {
    const BoundaryMatcher& outer = parentMessage->boundaryMatcher();
    // A parent without a boundary has nothing to look for, so its parts count as ended.
    if (outer.empty()) {
        return true;
    }
    while (const auto next = state.nextNonEmptyLine()) {
        // Text between the nested closing line and the next outer boundary is the nested
        // multipart's epilogue; it does not start a part.
        if (!next->starts_with('-') || !outer.isFoundIn(*next)) {
            continue;
        }
        const std::string_view line = message_lines::trimmedEnd(*next);
        if (line.size() == outer.size() + 2 && line.starts_with("--")) {
            return false;
        }
        if (line.size() > outer.size() + 3) {
            return true;
        }
    }
    return true;
}

void CompositeMessage::addChild(std::unique_ptr<CompositeMessage> child) {
    // A part cut off by the end of the text is kept with what was received: most such
    // multiparts are whole messages whose sender left out the closing line.
    childrenMessage->push_back(std::move(child));
}

// A type containing '/' is kept as it is. Otherwise it is replaced, and a warning is given only
// when a non-empty type such as "text" lacked a subtype.
void CompositeMessage::applyDefaultContentType() {
    if (mimeType.find('/') != std::string::npos) {
        return;
    }
    // The parent may be a component of another kind; dynamic_cast then gives null, and the default
    // is text/plain.
    const auto* parent = dynamic_cast<const CompositeMessage*>(parentMessage);
    if (!mimeType.empty()) {
        warn("Content-Type \"" + shown(mimeType) + "\" names no subtype; read as text/plain",
             fieldOffset_);
    }
    // RFC 2045 and 2046: a part without a (valid) type is plain text, a digest's entries are
    // messages.
    mimeType = parent && Text::equalsIgnoringAsciiCase(parent->mimeType, "multipart/digest")
                   ? "message/rfc822"
                   : "text/plain";
}

// AddressUtil splits the list, and each address is decoded on its own, so a bad encoded word in
// one address does not change the others.
std::vector<std::string> CompositeMessage::divideByComma(std::string_view value,
                                                         std::size_t offset) {
    std::vector<std::string> pieces;
    for (const std::string_view piece : AddressUtil::splitAddressList(value)) {
        pieces.push_back(decodedHeader("address", piece, offset));
    }
    return pieces;
}

// The top node becomes a message record; every other node becomes an attachment record.
std::shared_ptr<Serializable> CompositeMessage::interpret() {
    if (!parentMessage) {
        return interpretMessage();
    }
    return interpretAttachment();
}

// With no readable Date field, the date is the moment of interpretation. Children are interpreted
// first, so a file body added below goes in front of them.
std::shared_ptr<MessageInformation> CompositeMessage::interpretMessage() {
    auto message = std::make_shared<MessageInformation>();
    message->from = from;
    message->subject = subject;
    message->toArray = toArray;
    message->ccArray = ccArray;
    message->replyTo = replyTo;
    message->date = date ? *date : now();
    message->attachmentInfoArray = interpretChildren();
    if (messageBody && (isFile() || !fileName.empty())) {
        // A message that is only a file (a scan, a photo, a named text file) keeps it as its
        // one part.
        message->attachmentInfoArray.insert(message->attachmentInfoArray.begin(),
                                            interpretAttachment());
    } else if (messageBody) {
        // With no charset parameter, the text is decoded as ASCII.
        const StringEncoding encoding =
            characterSet.empty() ? StringEncoding::ascii()
                                 : MimeString::stringEncodiingOfIANACharSetName(characterSet);
        std::string repair;
        message->body = MimeString::decodedBody(messageBody->takeContent(), encoding, characterSet,
                                                encodeType, &repair);
        if (!repair.empty()) {
            warn("message text: " + repair, messageBody->startOffset());
        }
    }
    return message;
}

// Any non-empty type outside text/, multipart/ and message/ counts as a file, such as
// "application/pdf" or "image/png".
bool CompositeMessage::isFile() const {
    return !mimeType.empty() && !startsWithIgnoringCase(mimeType, "text/") &&
           !startsWithIgnoringCase(mimeType, "multipart/") &&
           !startsWithIgnoringCase(mimeType, "message/");
}

// Copies the content fields, takes the body's content when there is one, and interprets the
// children recursively.
std::shared_ptr<AttachmentInformation> CompositeMessage::interpretAttachment() {
    auto part = std::make_shared<AttachmentInformation>();
    part->mimeType = mimeType;
    part->encodeType = encodeType;
    part->fileName = fileName;
    part->characterSet = characterSet;
    if (messageBody) {
        part->body = messageBody->takeContent();
    }
    part->attachmentInfoArray = interpretChildren();
    return part;
}

// The list is empty when there are no children. Otherwise each child becomes one attachment, in
// the order parsed.
AttachmentList CompositeMessage::interpretChildren() {
    AttachmentList parts;
    if (childrenMessage) {
        parts.reserve(childrenMessage->size());
        for (const auto& child : *childrenMessage) {
            parts.push_back(child->interpretAttachment());
        }
    }
    return parts;
}

} // namespace quilm
