#pragma once

#include "mime/ElementComponent.h"

namespace quilm {

// An atom (NIL included, kept as the three letters), a quoted string or a literal.
class ElementLeaf : public ElementComponent {
public:
    // Longer atoms are consumed whole but kept only up to this many bytes.
    static constexpr std::size_t kMaxAtomLength = 1024;

    std::string content;

    std::size_t parse(std::string_view text, std::size_t position) override;
    std::optional<std::string> getContent() const override { return content; }
    std::optional<std::string> getValueForKey(std::string_view) const override {
        return std::nullopt;
    }

private:
    std::size_t parseQuoted(std::string_view text, std::size_t position);
    // Nothing when the text at `position` is not a well-formed literal header "{n}".
    std::optional<std::size_t> parseLiteral(std::string_view text, std::size_t position);
};

} // namespace quilm
