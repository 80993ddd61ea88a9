// Mail HTML from arbitrary bytes through the cleaner: whatever comes in, the document it writes,
// parsed again as a browser would, holds only allowed elements and attributes, no link but a link
// route, no image source but raster data: and cid:, no CSS that loads anything, and valid UTF-8.
#include "platform/kit/FrameContent.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using quilm::kit::FrameContent;

namespace {

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80                 ? 1
                             : c >= 0xC2 && c <= 0xDF ? 2
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xF0 && c <= 0xF4 ? 4
                                                      : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        const auto second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
            (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string cleaned = FrameContent::sanitizeHtml(input, "f1");
    if (const auto problem = FrameContent::findUnsafeMarkup(cleaned)) {
        std::fprintf(stderr, "unsafe markup: %s\nin: %s\n", problem->c_str(), cleaned.c_str());
        std::abort();
    }
    if (!isValidUtf8(cleaned) || cleaned.find('\0') != std::string::npos) {
        std::fprintf(stderr, "not valid UTF-8: %s\n", cleaned.c_str());
        std::abort();
    }
    return 0;
}
