/*
 * Decodes the modified UTF-7 of IMAP folder names. stringUsingModifiedUTF7Decoding copies literal
 * text and sends each "&" run to stringFromModifiedUTF7. That function decodes the run with
 * dataFromModifiedBase64 and reads the bytes as big-endian UTF-16. A failure anywhere makes the
 * whole name nothing.
 */
#include "codec/ModifiedUTF7Decoding.h"

#include "codec/Base64Encoding.h"
#include "platform/foundation/Text.h"

#include <algorithm>

namespace quilm {

std::optional<std::string>
ModifiedUTF7Decoding::stringUsingModifiedUTF7Decoding(std::string_view name) {
    if (name.find('&') == std::string_view::npos) {
        return std::string(name);
    }
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t amp = name.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(name.substr(i));
            break;
        }
        out.append(name.substr(i, amp - i));
        if (amp + 1 == name.size()) {
            return std::nullopt;
        }
        if (name[amp + 1] == '-') {
            out.push_back('&');
            i = amp + 2;
            continue;
        }
        // A run without a "-" extends to the end of the name. Setting i to dash + 1 then passes
        // the end, and the loop stops.
        const std::size_t dash = std::min(name.find('-', amp + 1), name.size());
        const auto decoded = stringFromModifiedUTF7(name.substr(amp + 1, dash - amp - 1));
        if (!decoded) {
            return std::nullopt;
        }
        out.append(*decoded);
        i = dash + 1;
    }
    return out;
}

std::optional<std::string> ModifiedUTF7Decoding::stringFromModifiedUTF7(std::string_view text) {
    const auto bytes = dataFromModifiedBase64(text);
    // Each UTF-16 unit needs two bytes, so an odd byte count cannot be decoded.
    if (!bytes || bytes->size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string units(bytes->size() / 2, u'\0');
    for (std::size_t k = 0; k < units.size(); ++k) {
        // Big-endian: the first byte of each pair is the high byte. Example: "AOk" decodes to 00
        // E9, which is U+00E9 "é".
        units[k] = static_cast<char16_t>(((*bytes)[2 * k] << 8) | (*bytes)[2 * k + 1]);
    }
    return Text::utf16ToUtf8(units);
}

std::optional<Bytes> ModifiedUTF7Decoding::dataFromModifiedBase64(std::string_view text) {
    // A single Base64 character carries only 6 bits, less than one byte, so a length of 4n + 1 can
    // never be valid.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string padded(text);
    std::replace(padded.begin(), padded.end(), ',', '/');
    // Pads to a multiple of 4: "AOk" becomes "AOk=". The buffer has room for 3 bytes, and
    // decodeBase64 sets `length` to the 2 bytes it actually wrote.
    padded.append((4 - padded.size() % 4) % 4, '=');
    Bytes out(padded.size() / 4 * 3);
    std::size_t length = out.size();
    std::size_t leftover = 0;
    if (!Base64Encoding::decodeBase64(padded.data(), padded.size(), out.data(), length, leftover)) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

} // namespace quilm
