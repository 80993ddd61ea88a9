/*
 * Builds a tree from an IMAP body structure reply and turns it into attachment records. parse
 * walks one parenthesized list, making a MimeElement for each nested list and an ElementLeaf for
 * anything else, and it stops at the first child that does not complete, keeping that child's
 * error. constructElementTree2 parses from the first "(" of the reply. convertToAttacmentTree then
 * picks the structure list, maps it through convertToAttachmentInformation and
 * convertToAttachmentArray, and numbers the records with setUIdAndBodyNumber last. Inside a basic
 * part, positions follow the IMAP field order: type, subtype and parameters first, the encoding at
 * 5 and, for a message part, its body at 8.
 */
#include "mime/MimeElement.h"

#include "codec/MimeString.h"
#include "codec/StringEncoding.h"
#include "mime/ElementLeaf.h"

#include <algorithm>
#include <cctype>

namespace quilm {

namespace {

// Every control byte and the space separate items; NUL is not one, but constructElementTree2 cuts
// the text at the first NUL anyway.
bool isSpace(char c) {
    return c >= 0x01 && c <= 0x20;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of one hex digit, or -1 so a malformed percent escape can be rejected.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An RFC 2231 extended value, charset'language'percent-encoded; nothing when it is not one
// or does not convert.
std::optional<std::string> decodeExtendedValue(std::string_view value) {
    const auto first = value.find('\'');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = value.find('\'', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    // Percent escapes become bytes; a % without two hex digits after it is kept as it is, so
    // "a%20b" gives "a b" but "a%2" stays "a%2". The language between the quotes is ignored.
    std::string bytes;
    for (std::size_t i = second + 1; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hexValue(value[i + 1]) >= 0 &&
            hexValue(value[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2])));
            i += 2;
        } else {
            bytes.push_back(value[i]);
        }
    }
    const std::string_view charset = value.substr(0, first);
    // An empty charset is read as ASCII; an unknown name yields nothing, and the caller then keeps
    // the raw value.
    const auto encoding =
        charset.empty() ? StringEncoding::ascii() : StringEncoding::fromIANAName(charset);
    if (!encoding.isValid()) {
        return std::nullopt;
    }
    return encoding.decode(bytes);
}

// Top-level media types that become attachment records, matched without regard to case; message is
// handled on its own by the caller.
bool isShownType(std::string_view type) {
    for (const std::string_view shown : {"text", "application", "image", "video", "audio"}) {
        if (equalsIgnoringCase(type, shown)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::size_t MimeElement::parse(std::string_view text, std::size_t position) {
    children.clear();
    parseError_.clear();
    // A parse that does not start at "(" fails and never returns a position past the end of the
    // text.
    if (position >= text.size() || text[position] != '(') {
        parseError_ = "body structure list expected";
        return std::min(position, text.size());
    }
    // Depth is checked before anything is consumed, and each nested list is built one level
    // deeper, so nesting stops at kMaxDepth levels.
    if (depth_ > kMaxDepth) {
        parseError_ = "body structure nested deeper than " + std::to_string(kMaxDepth) + " lists";
        return position;
    }
    ++position;
    while (true) {
        while (position < text.size() && isSpace(text[position])) {
            ++position;
        }
        if (position >= text.size()) {
            parseError_ = "body structure ends before its lists are closed";
            return text.size();
        }
        // The returned position is just past the closing parenthesis, where the enclosing list
        // resumes.
        if (text[position] == ')') {
            return position + 1;
        }
        std::unique_ptr<ElementComponent> element;
        if (text[position] == '(') {
            element = std::make_unique<MimeElement>(depth_ + 1);
        } else {
            element = std::make_unique<ElementLeaf>();
        }
        const std::size_t next = element->parse(text, position);
        const bool whole = element->isComplete();
        if (!whole) {
            parseError_ = element->parseError();
        }
        // An incomplete child is still kept, so the tree holds what was read up to the error.
        children.push_back(std::move(element));
        if (!whole) {
            return next;
        }
        position = next;
    }
}

const ElementComponent* MimeElement::child(std::size_t index) const {
    return index < children.size() ? children[index].get() : nullptr;
}

const MimeElement* MimeElement::childList(std::size_t index) const {
    return dynamic_cast<const MimeElement*>(child(index));
}

std::string MimeElement::childText(std::size_t index) const {
    const auto* element = child(index);
    return element ? element->getContent().value_or("") : "";
}

std::optional<std::string> MimeElement::getValueForKey(std::string_view key) const {
    // Keys sit at even places, so a value that happens to spell a key is never taken for one.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
        const auto name = children[i]->getContent();
        if (name && equalsIgnoringCase(*name, key)) {
            return children[i + 1]->getContent().value_or("");
        }
    }
    // A missing key gives an empty string rather than nullopt, the same result as a key with an
    // empty value.
    return std::string();
}

std::shared_ptr<AttachmentInformation> MimeElement::convertToAttachmentInformation() const {
    // A list in first place makes this a multipart part; its records become the children of one
    // container record.
    if (const auto* list = childList(0)) {
        auto record = std::make_shared<AttachmentInformation>();
        record->attachmentInfoArray = list->convertToAttachmentArray();
        return record;
    }
    const std::string type = childText(0);
    const bool isMessage = equalsIgnoringCase(type, "message");
    // Any other type gives no record, so convertToAttachmentArray also drops lists such as a
    // parameter list whose first item is a name.
    if (!isShownType(type) && !isMessage) {
        return nullptr;
    }
    auto record = std::make_shared<AttachmentInformation>();
    record->mimeType = type + "/" + childText(1);
    // Index 5 is the body encoding: type, subtype, parameters, id, description, encoding.
    record->encodeType = childText(5);
    if (const auto* parameters = child(2)) {
        if (const auto charset = parameters->getValueForKey("charset")) {
            record->characterSet = *charset;
        }
        if (const auto name = parameters->getValueForKey("name")) {
            // An empty name falls back to the RFC 2231 name* value; a name that does not decode as
            // RFC 2047 text is kept raw.
            if (!name->empty()) {
                record->fileName =
                    MimeString::stringByDecodingRFC2047MessageHeader(*name).value_or(*name);
            } else if (const auto extended = parameters->getValueForKey("name*");
                       extended && !extended->empty()) {
                record->fileName = decodeExtendedValue(*extended).value_or(*extended);
            }
        }
    }
    if (isMessage) {
        // The embedded message's parts hang directly below this part, so the numbers that
        // setUIdAndBodyNumber gives them are the ones IMAP uses (2.1, 2.2 for the parts of a
        // message in part 2; 2.1 for its body when it is not multipart).
        if (const auto* embedded = childList(8)) {
            if (embedded->childList(0)) {
                record->attachmentInfoArray = embedded->convertToAttachmentArray();
            } else if (auto body = embedded->convertToAttachmentInformation()) {
                record->attachmentInfoArray.push_back(std::move(body));
            }
        }
    }
    return record;
}

AttachmentList MimeElement::convertToAttachmentArray() const {
    AttachmentList parts;
    for (const auto& element : children) {
        const auto* list = dynamic_cast<const MimeElement*>(element.get());
        if (!list) {
            continue; // subtype and parameters
        }
        // A nested multipart gets its own container record instead of being flattened, so the
        // nesting of records matches the nesting of parts.
        if (list->childList(0)) {
            auto container = std::make_shared<AttachmentInformation>();
            container->attachmentInfoArray = list->convertToAttachmentArray();
            parts.push_back(std::move(container));
        } else if (auto part = list->convertToAttachmentInformation()) {
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

std::unique_ptr<MimeElement> MimeElement::constructElementTree2(std::string_view text,
                                                                std::string& error) {
    error.clear();
    // The reply is treated as zero-terminated text: nothing after a NUL byte belongs to it.
    text = text.substr(0, text.find('\0'));
    // Parsing starts at the first "(", so a prefix such as "* 1 FETCH " is skipped and the root is
    // the list of fetch items.
    const auto open = text.find('(');
    if (open == std::string_view::npos) {
        error = "no body structure list in the reply";
        return nullptr;
    }
    auto root = std::make_unique<MimeElement>();
    root->parse(text, open);
    // An error anywhere below the root leaves no tree; error then carries the message of the
    // failing child.
    if (!root->isComplete()) {
        error = root->parseError();
        return nullptr;
    }
    return root;
}

std::unique_ptr<MimeElement> MimeElement::constructElementTree2(std::string_view text) {
    std::string error;
    return constructElementTree2(text, error);
}

std::optional<AttachmentList> MimeElement::convertToAttacmentTree(const MimeElement& root,
                                                                  const std::string& uId) {
    // The list after a BODYSTRUCTURE (or BODY) item; a reply that also carries FLAGS would
    // otherwise hand over the flag list. Without such a key, the first list.
    const MimeElement* structure = nullptr;
    for (std::size_t i = 0; i + 1 < root.children.size() && !structure; ++i) {
        const auto key = root.children[i]->getContent();
        if (key &&
            (equalsIgnoringCase(*key, "BODYSTRUCTURE") || equalsIgnoringCase(*key, "BODY"))) {
            structure = root.childList(i + 1);
        }
    }
    // Fallback: the first child of the root that is a list.
    for (std::size_t i = 0; i < root.children.size() && !structure; ++i) {
        structure = root.childList(i);
    }
    if (!structure) {
        return std::nullopt;
    }
    AttachmentList parts;
    // A structure whose first item is a list is multipart and yields one record per part; a single
    // part yields one record.
    if (structure->childList(0)) {
        parts = structure->convertToAttachmentArray();
    } else if (auto part = structure->convertToAttachmentInformation()) {
        parts.push_back(std::move(part));
    }
    // Numbering runs only after the whole record tree exists, since the numbers follow its
    // nesting.
    AttachmentInformation::setUIdAndBodyNumber(parts, uId);
    return parts;
}

std::optional<std::string> MimeElement::scanString(std::string_view text, std::string_view key) {
    // The token after the first token equal to key; tokens are split at spaces and double quotes,
    // and empty ones are skipped. For "UID 42 FLAGS" and key "UID" it gives "42". The match is
    // case-sensitive, and a key that is the last token gives nothing.
    bool found = false;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto end = text.find_first_of(" \"", position);
        const auto token =
            text.substr(position, end == std::string_view::npos ? end : end - position);
        if (!token.empty()) {
            if (found) {
                return std::string(token);
            }
            found = token == key;
        }
        if (end == std::string_view::npos) {
            break;
        }
        position = end + 1;
    }
    return std::nullopt;
}

} // namespace quilm
