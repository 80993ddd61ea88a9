#pragma once

#include "mime/MessageBody.h"
#include "mime/MessageComponent.h"
#include "store/AttachmentInformation.h"
#include "store/MessageInformation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// One received message or one of its MIME parts while it is parsed. A recursive descent over
// the message's lines, driven by the boundaries, builds a tree of these with MessageBody
// leaves; interpret turns the tree into the store's records.
class CompositeMessage : public MessageComponent {
public:
    using Children = std::vector<std::unique_ptr<CompositeMessage>>;

    // A top node; `localeId` is the locale of the Date field's patterns ("en_US").
    explicit CompositeMessage(std::string localeId = "en_US");
    // A node under `parent`, with its locale.
    explicit CompositeMessage(CompositeMessage* parent);

    // Multipart and message/rfc822 nodes: their parts, in order.
    std::optional<Children> childrenMessage;
    // Single parts: the body lines.
    std::unique_ptr<MessageBody> messageBody;
    // Header fields, decoded; filled on the top node only.
    std::string from;
    std::string subject;
    std::string replyTo;
    std::vector<std::string> toArray;
    std::vector<std::string> ccArray;
    std::vector<std::string> bccArray; // never filled by the parser
    std::optional<double> date;
    // Content fields, on every node, as sent.
    std::string mimeType;
    std::string fileName;
    std::string encodeType;
    std::string characterSet;
    std::string format; // locale of the Date patterns

    // Parses one message from its first header line. Check state.error() afterwards: past a
    // cap the tree holds only what came before.
    bool parse(MessageParseState& state) override;
    bool parseHeader(MessageParseState& state);
    void parseField(std::string_view field);
    void parseContentField(std::string_view name, std::string_view fieldValue);
    void parseMultiPart(MessageParseState& state);
    // The value's addresses, split at commas outside quotes, comments and angle brackets and
    // RFC 2047-decoded; blank pieces are left out. Repairs are logged at `offset`.
    static std::vector<std::string> divideByComma(std::string_view value, std::size_t offset = 0);

    // A MessageInformation at the top, an AttachmentInformation below.
    // The part bodies move into the records: interpret a tree once.
    std::shared_ptr<Serializable> interpret() override;
    std::shared_ptr<MessageInformation> interpretMessage();
    std::shared_ptr<AttachmentInformation> interpretAttachment();
    AttachmentList interpretChildren();

    // True when the node ended where its message or multipart said it would; a node cut off
    // by the end of the text is false.
    bool isComplete() const { return complete_; }

    // Neither text nor a container: a single-part message of such a type is a file.
    bool isFile() const;

private:
    void addChild(std::unique_ptr<CompositeMessage> child);
    bool parseNestedMultipartEnd(MessageParseState& state);
    // RFC 2045's default for a part without a usable Content-Type.
    void applyDefaultContentType();

    bool complete_ = false;
    int dateFieldsTried_ = 0;
    // Where the header field being read starts in the message text.
    std::size_t fieldOffset_ = 0;
};

} // namespace quilm
