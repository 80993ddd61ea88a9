#include "platform/kit/ShownText.h"

#include "platform/foundation/BidiControls.h"

namespace quilm::kit {

std::string shownText(std::string_view text) {
    if (text.size() <= kMostShownBytes) {
        return BidiControls::strip(text);
    }
    std::size_t end = kMostShownBytes;
    // Back to the start of a UTF-8 sequence, so no character is cut in half.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return BidiControls::strip(text.substr(0, end)) + "\xE2\x80\xA6";
}

} // namespace quilm::kit
