#pragma once

#include "store/AttachmentInformation.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilm {

// One node of a parsed IMAP BODYSTRUCTURE: a parenthesised list (MimeElement) or an atom,
// quoted string or literal (ElementLeaf). The text comes from the server, so parsing never
// reads past the end of the view and records why it stopped early instead of guessing.
class ElementComponent {
public:
    ElementComponent() = default;
    virtual ~ElementComponent() = default;
    ElementComponent(const ElementComponent&) = delete;
    ElementComponent& operator=(const ElementComponent&) = delete;

    // Consumes one item of `text` starting at `position` and returns the position after it;
    // never more than text.size().
    virtual std::size_t parse(std::string_view text, std::size_t position);
    virtual std::optional<std::string> getContent() const;
    virtual std::optional<std::string> getValueForKey(std::string_view key) const;
    virtual std::shared_ptr<AttachmentInformation> convertToAttachmentInformation() const;
    virtual void log() const {}

    // False when the text ended, or a cap was reached, before this item was whole.
    bool isComplete() const { return parseError_.empty(); }
    const std::string& parseError() const { return parseError_; }

protected:
    std::string parseError_;
};

} // namespace quilm
