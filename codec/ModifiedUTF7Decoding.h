#pragma once

#include "platform/foundation/File.h"

#include <optional>
#include <string>
#include <string_view>

namespace quilm {

// The reverse of the modified UTF-7 of IMAP folder names. Every result is nothing when the
// name cannot be decoded.
class ModifiedUTF7Decoding {
public:
    // A name without "&" comes back unchanged; "&-" is "&"; "&" starts a run of modified
    // Base64 up to the next "-" or the end. A "&" as the last character is an error.
    static std::optional<std::string> stringUsingModifiedUTF7Decoding(std::string_view name);
    // Text from the UTF-16 big-endian bytes of a modified Base64 run.
    static std::optional<std::string> stringFromModifiedUTF7(std::string_view text);
    // "," read as "/", padding restored; a length of 4n + 1 cannot be Base64.
    static std::optional<Bytes> dataFromModifiedBase64(std::string_view text);
};

} // namespace quilm
