// RFC 2047 decoding of arbitrary header values, and encode-then-decode of the text it yields.
#include "codec/MimeString.h"
#include "codec/StringEncoding.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using quilm::MimeString;
using quilm::StringEncoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto decoded = MimeString::stringByDecodingRFC2047MessageHeader(input);
    if (!decoded) {
        return 0;
    }
    // Whatever decodes must survive our own encoding as one UTF-8 word.
    const auto encoded =
        MimeString::stringByEndodingRFC2047MessageHeader(*decoded, StringEncoding::utf8());
    if (encoded) {
        const auto back = MimeString::stringByDecodingRFC2047MessageHeader(*encoded);
        if (!back || *back != *decoded) {
            std::abort();
        }
    }
    MimeString::stringByEndodingRFC2047MessageHeaderForMailAddress(input, StringEncoding::utf8());
    MimeString::stringForAddressOfSmtpCommand(input);
    return 0;
}
