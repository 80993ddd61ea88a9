#pragma once

#include "codec/StringEncoding.h"

#include <string>
#include <string_view>

namespace quilm {

// Received text made readable whatever its bytes: a wrong or missing charset and stray bytes
// degrade to a best reading, never to nothing. The order tried:
//   1. the declared charset (US-ASCII when none is declared);
//   2. UTF-8, which much undeclared or mislabelled mail is;
//   3. the declared charset with each undecodable sequence as U+FFFD, when an 8-bit charset
//      other than UTF-8 was declared (a Big5 text with one damaged character stays Big5), or a
//      7-bit ISO-2022 one and the text holds its escape sequences;
//   4. otherwise (no charset, US-ASCII, UTF-8 or an unknown name): the legacy charset of the
//      user's language. A single-byte one (windows-1252 for most languages, windows-1251,
//      -1250, ... for others) reads each byte that is not part of a well-formed UTF-8 sequence,
//      so "café" in UTF-8 next to "naïve" in Latin-1 both survive. A multi-byte one (Japanese:
//      EUC-JP, then Shift_JIS; Chinese: GB18030 or Big5; Korean: EUC-KR) is used when the text
//      looks less like UTF-8 than like it, with U+FFFD for what it cannot read; else UTF-8 with
//      U+FFFD.
class LenientText {
public:
    struct Result {
        std::string text;
        // What had to be repaired, for the diagnostics log; empty when the text was valid in
        // the declared charset.
        std::string repair;
    };

    // `declaredName` is the charset parameter as sent (empty when none); `declared` its
    // encoding (invalid when the name is unknown).
    static Result decode(std::string_view bytes, const StringEncoding& declared,
                         std::string_view declaredName);
    // The same with the legacy charset given, for callers and tests that know the language.
    static Result decode(std::string_view bytes, const StringEncoding& declared,
                         std::string_view declaredName, const StringEncoding& legacy);

    // The legacy charset for a preferred-language code ("ja", "ru", "zh-Hant", "en-GB").
    static StringEncoding legacyEncodingForLanguage(std::string_view languageCode);
    // The one for the first of the user's preferred languages ("AppleLanguages").
    static StringEncoding userLegacyEncoding();
};

} // namespace quilm
