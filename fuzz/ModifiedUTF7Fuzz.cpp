// Modified UTF-7 decoding of arbitrary folder names, and encode-then-decode of arbitrary text.
#include "codec/Base64Encoding.h"
#include "codec/ModifiedUTF7Decoding.h"
#include "platform/foundation/Text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using quilm::Base64Encoding;
using quilm::ModifiedUTF7Decoding;
using quilm::Text;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto decoded = ModifiedUTF7Decoding::stringUsingModifiedUTF7Decoding(input);
    if (input.find('&') == std::string::npos) {
        check(decoded == input);
    }

    // Encoding gives printable ASCII that decodes to the text as the encoder read it (bad
    // UTF-8 read as U+FFFD).
    const quilm::Bytes encoded = Base64Encoding::dataUsingModifiedUTF7Encoding(input);
    check(!encoded.empty() && encoded.back() == 0);
    const std::string wire(encoded.begin(), encoded.end() - 1);
    for (const char c : wire) {
        check(c >= 0x20 && c <= 0x7E);
    }
    const auto back = ModifiedUTF7Decoding::stringUsingModifiedUTF7Decoding(wire);
    check(back == Text::utf16ToUtf8(Text::utf8ToUtf16(input)));
    return 0;
}
