// Quoted-printable decoding of arbitrary text, and encode-then-decode of arbitrary bytes.
#include "codec/Base64Decoder.h"
#include "codec/Base64Encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

using quilm::Base64Decoder;
using quilm::Base64Encoding;
using quilm::Bytes;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What decoding the encoder's output gives back: a LF without CR before it gains one.
std::string expectedRoundTrip(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char previous = i > 0 ? text[i - 1] : '\0';
        if (text[i] == '\n' && previous != '\r') {
            out += "\r\n";
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Everything here reads zero-terminated text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string cString(text.c_str());

    Base64Decoder::useAvx2(true);
    const auto fast = Base64Encoding::dataWithQuotedPrintableEncodedCString(cString.c_str());
    Base64Decoder::useAvx2(false);
    const auto portable = Base64Encoding::dataWithQuotedPrintableEncodedCString(cString.c_str());
    Base64Decoder::useAvx2(true);
    check(fast == portable);
    check(!fast || fast->size() <= cString.size());

    const Bytes encoded = Base64Encoding::dataEncodedWithQuotedPrintable(cString.c_str());
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\n') {
            check(i - lineStart <= 77);
            lineStart = i + 1;
        }
    }
    const std::string encodedText(encoded.begin(), encoded.end());
    const auto decoded = Base64Encoding::dataWithQuotedPrintableEncodedCString(encodedText.c_str());
    check(decoded.has_value());
    check(std::string(decoded->begin(), decoded->end()) == expectedRoundTrip(cString));

    // Lines of 76 end at the first byte 0xFF and only ever add characters.
    const Bytes lines = Base64Encoding::dataWith76CRLF(cString.c_str());
    check(lines.size() >= std::min(cString.find('\xFF'), cString.size()));
    return 0;
}
