/*
 * Default node behaviour: parse consumes nothing, and every lookup and conversion yields nothing.
 */
#include "mime/ElementComponent.h"

namespace quilm {

std::size_t ElementComponent::parse(std::string_view text, std::size_t position) {
    // A position past the end comes back as text.size(), so the result never exceeds the view.
    return position < text.size() ? position : text.size();
}

std::optional<std::string> ElementComponent::getContent() const {
    return std::nullopt;
}

std::optional<std::string> ElementComponent::getValueForKey(std::string_view) const {
    return std::nullopt;
}

std::shared_ptr<AttachmentInformation> ElementComponent::convertToAttachmentInformation() const {
    return nullptr;
}

} // namespace quilm
