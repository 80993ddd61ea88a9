#pragma once

#include "mime/ElementComponent.h"

#include <vector>

namespace quilm {

// One parenthesised list of a BODYSTRUCTURE reply, and the conversion of a parsed reply into
// the AttachmentInformation tree that later fetches parts by their IMAP part numbers.
class MimeElement : public ElementComponent {
public:
    // Deepest list accepted, counting the outermost as 1.
    static constexpr int kMaxDepth = 100;

    explicit MimeElement(int depth = 1) : depth_(depth) {}

    std::vector<std::unique_ptr<ElementComponent>> children;

    // Starts at the opening "(" and returns the position after the matching ")". Stops at the
    // end of the text or below kMaxDepth, leaving isComplete() false.
    std::size_t parse(std::string_view text, std::size_t position) override;
    // The value after `key` (any case) in a parameter list of key/value pairs; empty when the
    // key is absent.
    std::optional<std::string> getValueForKey(std::string_view key) const override;
    // One record for a single-part body; null for a type we do not show.
    std::shared_ptr<AttachmentInformation> convertToAttachmentInformation() const override;
    // The records of a multipart body's parts, nested multiparts as records with children.
    AttachmentList convertToAttachmentArray() const;

    // The tree of the first list in `text` (a FETCH reply line, say). Null, with `error` set,
    // when there is no list, the text ends before it closes, or it nests too deep.
    static std::unique_ptr<MimeElement> constructElementTree2(std::string_view text,
                                                              std::string& error);
    static std::unique_ptr<MimeElement> constructElementTree2(std::string_view text);
    // The parts of the body structure in `root`, numbered for fetching under `uId`; nothing
    // when the root holds no list.
    static std::optional<AttachmentList> convertToAttacmentTree(const MimeElement& root,
                                                                const std::string& uId);
    // The token after the one equal to `key`, splitting at spaces and double quotes.
    static std::optional<std::string> scanString(std::string_view text, std::string_view key);

    int depth() const { return depth_; }

private:
    const ElementComponent* child(std::size_t index) const;
    const MimeElement* childList(std::size_t index) const;
    std::string childText(std::size_t index) const;

    int depth_;
};

} // namespace quilm
