/*
 * Turns bytes of uncertain charset into text plus a repair note. decode tries the expected charset
 * strictly, then UTF-8, then a lenient read chosen either from the declaration or from a legacy
 * charset. That legacy charset comes from the user's first preferred language through
 * legacyEncodingForLanguage, and userLegacyEncoding caches it per thread. census and mixedUtf8
 * serve the legacy path by weighing and reading bytes that are not well-formed UTF-8. An empty
 * note means the strict decode succeeded.
 */
#include "codec/LenientText.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Utf8.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quilm {

namespace {

// Filled by one left-to-right pass of census; a one-byte ASCII sequence counts in neither field.
struct Utf8Census {
    std::size_t multiByte = 0; // well-formed sequences of two to four bytes
    std::size_t stray = 0;     // bytes that start none
};

// Steps by utf8SequenceAt, which gives a sequence's length or 0; a 0 advances one byte, so every
// byte is visited. Example: "a\xC3\xA9\xFF" gives multiByte 1 and stray 1.
Utf8Census census(std::string_view bytes) {
    Utf8Census c;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8SequenceAt(bytes, i);
        if (n == 0) {
            ++c.stray;
            ++i;
        } else {
            c.multiByte += n > 1 ? 1 : 0;
            i += n;
        }
    }
    return c;
}

// UTF-8 where it is well-formed, each other run of bytes read in the single-byte `legacy`.
std::string mixedUtf8(std::string_view bytes, const StringEncoding& legacy) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::size_t i = 0;
    // Each turn takes the longest well-formed run, copied unchanged, then the longest stray run,
    // decoded with legacy. At least one of the two runs is nonempty, so i always advances.
    while (i < bytes.size()) {
        std::size_t valid = i;
        for (std::size_t n; valid < bytes.size() && (n = utf8SequenceAt(bytes, valid)) != 0;) {
            valid += n;
        }
        out.append(bytes.substr(i, valid - i));
        std::size_t stray = valid;
        while (stray < bytes.size() && utf8SequenceAt(bytes, stray) == 0) {
            ++stray;
        }
        if (stray > valid) {
            out += legacy.decodeLenient(bytes.substr(valid, stray - valid));
        }
        i = stray;
    }
    return out;
}

// Names the charset in repair notes; an empty name reads as "no charset".
std::string shownName(std::string_view declaredName) {
    return declaredName.empty() ? std::string("no charset")
                                : "charset " + std::string(declaredName);
}

} // namespace

LenientText::Result LenientText::decode(std::string_view bytes, const StringEncoding& declared,
                                        std::string_view declaredName) {
    return decode(bytes, declared, declaredName, userLegacyEncoding());
}

// Attempts run in a fixed order. Only a strict decode of the expected charset returns without a
// note; every later path returns text with a note saying how it was read.
LenientText::Result LenientText::decode(std::string_view bytes, const StringEncoding& declared,
                                        std::string_view declaredName,
                                        const StringEncoding& legacy) {
    const StringEncoding ascii = StringEncoding::ascii();
    const StringEncoding utf8 = StringEncoding::utf8();
    // With no declared name, the declared encoding is ignored, and only pure ASCII passes
    // strictly.
    const StringEncoding expected = declaredName.empty() ? ascii : declared;
    if (auto text = expected.decode(bytes)) {
        return {std::move(*text), {}};
    }
    const std::string what = shownName(declaredName) + (expected.isValid() ? "" : " (unknown)");
    // Skipped when the expectation was UTF-8 itself, since that strict decode has just failed.
    if (expected != utf8) {
        if (auto text = utf8.decode(bytes)) {
            return {std::move(*text), "text with " + what + " read as UTF-8"};
        }
    }
    // ASCII and UTF-8 already failed strictly, so they are never trusted here. An ISO-2022
    // declaration counts only when an ESC byte is present, because those charsets switch sets by
    // escape sequences.
    const bool trustDeclared =
        expected.isValid() && expected != ascii && expected != utf8 &&
        (!expected.isIso2022() || bytes.find('\x1b') != std::string_view::npos);
    if (trustDeclared) {
        std::size_t replaced = 0;
        std::string text = expected.decodeLenient(bytes, &replaced);
        return {std::move(text), std::to_string(replaced) +
                                     " undecodable sequence(s) in text with " + what + " replaced"};
    }
    // Example: "caf\xE9" with no charset and a single-byte legacy charset. ASCII and UTF-8 both
    // fail and nothing is trusted. census finds no multi-byte sequence, so the note gives only the
    // legacy name after "read as".
    if (legacy.isValid() && legacy.isSingleByte()) {
        const Utf8Census c = census(bytes);
        std::string text = mixedUtf8(bytes, legacy);
        return {std::move(text), "8-bit text with " + what + " read as " +
                                     (c.multiByte > 0 ? "UTF-8 and " : "") + legacy.IANAName()};
    }
    const Utf8Census c = census(bytes);
    // A multi-byte legacy charset is used only when stray bytes outnumber well-formed UTF-8
    // sequences; otherwise the bytes are taken as damaged UTF-8 below.
    if (legacy.isValid() && c.multiByte < c.stray) {
        // EUC-JP is tried before Shift_JIS: Shift_JIS reads most EUC-JP text without an error,
        // as the wrong characters.
        if (legacy == StringEncoding::shiftJIS()) {
            const StringEncoding euc = StringEncoding::fromIANAName("EUC-JP");
            if (auto text = euc.decode(bytes)) {
                return {std::move(*text), "8-bit text with " + what + " read as EUC-JP"};
            }
        }
        std::size_t replaced = 0;
        std::string text = legacy.decodeLenient(bytes, &replaced);
        std::string repair = "8-bit text with " + what + " read as " + legacy.IANAName();
        if (replaced > 0) {
            repair += ", " + std::to_string(replaced) + " undecodable sequence(s) replaced";
        }
        return {std::move(text), std::move(repair)};
    }
    // Last resort: lenient UTF-8, with the number of replaced sequences in the note.
    std::size_t replaced = 0;
    std::string text = utf8.decodeLenient(bytes, &replaced);
    return {std::move(text), std::to_string(replaced) + " invalid byte sequence(s) in text with " +
                                 what + " replaced"};
}

StringEncoding LenientText::legacyEncodingForLanguage(std::string_view languageCode) {
    // Normalizes case and separators, so "zh_Hant_TW" becomes "zh-hant-tw", whose language part is
    // "zh".
    std::string code = Text::asciiLower(languageCode);
    std::replace(code.begin(), code.end(), '_', '-');
    const std::string_view full(code);
    const std::string_view language = full.substr(0, full.find('-'));
    // Chinese is chosen by script or region: the example above gives Big5, while "zh-cn" or a bare
    // "zh" gives GB18030.
    if (language == "zh") {
        const bool traditional = full.find("hant") != std::string_view::npos ||
                                 full.ends_with("-tw") || full.ends_with("-hk") ||
                                 full.ends_with("-mo");
        return StringEncoding::fromIANAName(traditional ? "Big5" : "GB18030");
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kByLanguage = {{
        {"ja", "Shift_JIS"},    {"ko", "EUC-KR"},       {"ru", "windows-1251"},
        {"uk", "windows-1251"}, {"be", "windows-1251"}, {"bg", "windows-1251"},
        {"sr", "windows-1251"}, {"mk", "windows-1251"}, {"kk", "windows-1251"},
        {"pl", "windows-1250"}, {"cs", "windows-1250"}, {"sk", "windows-1250"},
        {"hu", "windows-1250"}, {"hr", "windows-1250"}, {"sl", "windows-1250"},
        {"ro", "windows-1250"}, {"bs", "windows-1250"}, {"tr", "windows-1254"},
        {"az", "windows-1254"}, {"el", "windows-1253"}, {"he", "windows-1255"},
        {"iw", "windows-1255"}, {"ar", "windows-1256"}, {"fa", "windows-1256"},
        {"ur", "windows-1256"}, {"lt", "windows-1257"}, {"lv", "windows-1257"},
        {"et", "windows-1257"}, {"vi", "windows-1258"}, {"th", "windows-874"},
    }};
    for (const auto& [lang, charset] : kByLanguage) {
        if (language == lang) {
            return StringEncoding::fromIANAName(charset);
        }
    }
    // Any other language, including an empty code, falls back to windows-1252.
    return StringEncoding::fromIANAName("windows-1252");
}

StringEncoding LenientText::userLegacyEncoding() {
    const auto languages =
        UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages");
    const std::string first = languages.empty() ? std::string() : languages.front();
    // Asked for every undecodable text; the answer changes only with the preference.
    thread_local std::pair<std::string, StringEncoding> last{"\n", {}};
    // The "\n" seed differs from an empty first language, so the first call on each thread always
    // computes. Because the cache is per thread, it is shared with no other thread.
    if (last.first != first) {
        last = {first, legacyEncodingForLanguage(first)};
    }
    return last.second;
}

} // namespace quilm
