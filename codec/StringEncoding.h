#pragma once

#include "platform/foundation/File.h"

#include <optional>
#include <string>
#include <string_view>

namespace quilm {

// A character encoding from ICU's converter registry, named by IANA names and their common
// aliases ("Shift_JIS", "x-sjis", "windows-31j", "latin1", ...). A default-constructed value is
// the invalid encoding, which is also what an unknown name gives.
//
// decode and encode are strict: bytes that are malformed or have no Unicode mapping, text that
// is not valid UTF-8 or has no mapping in the target, all give nothing rather than a
// replacement character. decodeLenient is for display and never fails. Each thread keeps its
// own opened converters, so values may be shared freely.
class StringEncoding {
public:
    StringEncoding() = default;

    // Case-insensitive; ICU also ignores "-", "_" and spaces when matching names.
    static StringEncoding fromIANAName(std::string_view name);

    static StringEncoding ascii();
    static StringEncoding utf8();
    static StringEncoding iso2022JP();
    static StringEncoding shiftJIS();
    static StringEncoding utf16BigEndian();

    bool isValid() const { return !converterName_.empty(); }
    // ICU's canonical converter name; empty when invalid.
    const std::string& converterName() const { return converterName_; }
    // The preferred MIME name where there is one ("Shift_JIS" for every alias of it), else the
    // IANA or Windows name, else the converter name. Empty when invalid.
    std::string IANAName() const;

    // Bytes in this encoding to UTF-8 text. An ISO-2022 designation that another one follows at
    // once (what joining two encoded words gives) is skipped: it designates nothing.
    std::optional<std::string> decode(std::string_view bytes) const;
    // As decode, but every malformed or unmapped sequence becomes U+FFFD and the rest is kept;
    // `replaced` (when given) receives how many were. Empty text when the encoding is invalid.
    std::string decodeLenient(std::string_view bytes, std::size_t* replaced = nullptr) const;
    // One byte per character (ASCII, ISO-8859-x, windows-125x, KOI8...).
    bool isSingleByte() const;
    // Stateful 7-bit encodings that switch character sets by escape sequences (ISO-2022-JP).
    bool isIso2022() const;
    // UTF-8 text to bytes in this encoding; stateful encodings end in their initial state.
    std::optional<Bytes> encode(std::string_view text) const;

    bool operator==(const StringEncoding&) const = default;

private:
    explicit StringEncoding(std::string converterName) : converterName_(std::move(converterName)) {}

    std::string converterName_;
};

} // namespace quilm
