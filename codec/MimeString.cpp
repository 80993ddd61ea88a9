/*
 * Implements MimeString. Header decoding scans a value for "=?" words and parses each one.
 * Adjacent words in one charset are collected as a pending byte run. That run is converted through
 * LenientText when the charset changes, when plain text comes between words, or when the input
 * ends. Header encoding writes a single B word, and the two address helpers split off the last
 * "<...>". A body is cut at its first NUL, its transfer encoding is undone, and it is handed to
 * LenientText. No state outlives a call; the decode loop's pending run and afterWord flag live
 * only inside it.
 */
#include "codec/MimeString.h"

#include "codec/Base64Encoding.h"
#include "codec/LenientText.h"
#include "codec/ModifiedUTF7Decoding.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Text.h"

#include <algorithm>
#include <array>

namespace quilm {

namespace {

// CR and LF count as whitespace, so the line breaks of a folded header are skipped like spaces.
bool isSkipped(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipWhitespace(std::string_view s, std::size_t i) {
    while (i < s.size() && isSkipped(s[i])) {
        ++i;
    }
    return i;
}

// The explicit length of 3 puts the NUL into the set; a plain literal would end at the NUL and
// search only for CR and LF.
bool hasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Returns -1 for anything that is not a hex digit, so each caller checks both digits before it
// combines them.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// One parsed word. As the pending run, it is the first word's charset with the bytes of every
// joined word appended.
struct EncodedWord {
    std::string charsetName; // as sent, without an RFC 2231 language suffix
    StringEncoding encoding; // invalid for an unknown name
    Bytes bytes;
    std::string raw; // the words as sent, for an unknown charset that gives no text
};

// The Q form, leniently: an "=" without two hex digits and bytes outside ASCII stay as they
// are, as other readers show them.
Bytes qDecodedLeniently(std::string_view text) {
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // An escape needs the "=" and two more characters. "=41" gives 'A'. A trailing "=4" fails
        // this test, so "=" and "4" are copied as they are.
        if (c == '=' && text.size() - i >= 3) {
            const int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
            const int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        // "_" becomes a space only outside an escape: "=5F" takes the branch above and yields a
        // literal "_".
        out.push_back(c == '_' ? ' ' : c);
    }
    return out;
}

// Parses the word whose "=?" ends just before `i`; on success `i` is past its "?=".
std::optional<EncodedWord> parseEncodedWord(std::string_view v, std::size_t& i) {
    // Whitespace before the charset is tolerated here. Whitespace inside the name is rejected
    // further down.
    const std::size_t charsetStart = skipWhitespace(v, i);
    const std::size_t q1 = v.find('?', charsetStart);
    if (q1 == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t letterStart = skipWhitespace(v, q1 + 1);
    const std::size_t q2 = v.find('?', letterStart);
    if (q2 == std::string_view::npos) {
        return std::nullopt;
    }
    // Searching from after the second "?" lets the text itself begin with "=".
    const std::size_t textStart = skipWhitespace(v, q2 + 1);
    const std::size_t close = v.find("?=", textStart);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view text = v.substr(textStart, close - textStart);
    // A "?" inside the text means the word has more than three fields, so it is rejected rather
    // than read in part.
    if (text.find('?') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view charset = v.substr(charsetStart, q1 - charsetStart);
    // Cuts an RFC 2231 language suffix, so "utf-8*en" gives "utf-8". A name such as "*en" becomes
    // empty and is rejected.
    charset = charset.substr(0, charset.find('*'));
    if (charset.empty() || charset.find_first_of(" \t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    EncodedWord word;
    word.charsetName.assign(charset);
    // An unknown name leaves the encoding invalid; flush and sameCharset then rely on the name and
    // raw text instead.
    word.encoding = StringEncoding::fromIANAName(charset);
    const std::string_view letter = v.substr(letterStart, q2 - letterStart);
    if (Text::equalsIgnoringAsciiCase(letter, "B")) {
        word.bytes = MimeString::dataUsingBase64Decoding(text);
    } else if (Text::equalsIgnoringAsciiCase(letter, "Q")) {
        word.bytes = qDecodedLeniently(text);
    } else {
        // Neither B nor Q: the word is malformed. `i` is written only on success, so the caller's
        // position stays at the word's "=?".
        return std::nullopt;
    }
    i = close + 2;
    return word;
}

// Builds one "=?charset?B?...?=" word. If the encoder's output ends with a zero byte, that byte is
// dropped so no NUL lands in the header text.
std::string encodedWord(const StringEncoding& encoding, const Bytes& bytes) {
    Bytes base64 = Base64Encoding::dataEncodedWithBase64(bytes.data(), bytes.size());
    if (!base64.empty() && base64.back() == 0) {
        base64.pop_back();
    }
    std::string out = "=?";
    out += encoding.IANAName();
    out += "?B?";
    out.append(base64.begin(), base64.end());
    out += "?=";
    return out;
}

} // namespace

std::string MimeString::IANACharSetNameOfStringEncoding(const StringEncoding& encoding) {
    return encoding.IANAName();
}

StringEncoding MimeString::stringEncodiingOfIANACharSetName(std::string_view name) {
    return StringEncoding::fromIANAName(name);
}

std::optional<std::string> MimeString::stringByDecodingRFC2047MessageHeader(std::string_view value,
                                                                            std::string* repair) {
    std::string out;
    if (repair) {
        repair->clear();
    }
    // Joins repair notes with "; " and ignores empty ones, so a clean conversion adds nothing.
    auto noteRepair = [&](std::string_view what) {
        if (repair && !what.empty()) {
            if (!repair->empty()) {
                *repair += "; ";
            }
            *repair += what;
        }
    };
    // Bytes of the run of adjacent words in one charset that is not yet converted.
    std::optional<EncodedWord> pending;
    // Converts the pending run and clears it. It must run before any plain text is appended, so
    // the output keeps the order of the input.
    auto flush = [&]() {
        if (!pending) {
            return;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(pending->bytes.data()),
                                     pending->bytes.size());
        // A NUL in bytes of an unknown charset means they are not text, so the words are output
        // exactly as sent. Without a NUL, unknown-charset bytes still go through LenientText
        // below.
        if (!pending->encoding.isValid() && bytes.find('\0') != std::string_view::npos) {
            // Binary bytes in a charset nobody knows say less than the word as sent.
            out += pending->raw;
            noteRepair("encoded word in unknown charset " + pending->charsetName + " kept as text");
            pending.reset();
            return;
        }
        LenientText::Result text =
            LenientText::decode(bytes, pending->encoding, pending->charsetName);
        out += text.text;
        noteRepair(text.repair);
        pending.reset();
    };
    // Valid encodings are compared as encodings, so two names for one encoding join into a single
    // run. Unknown ones are compared by name, ignoring ASCII case.
    auto sameCharset = [](const EncodedWord& a, const EncodedWord& b) {
        return a.encoding.isValid() ? a.encoding == b.encoding
                                    : Text::equalsIgnoringAsciiCase(a.charsetName, b.charsetName);
    };

    std::size_t i = 0;
    bool afterWord = false;
    for (;;) {
        // Whitespace between two encoded words is folding and goes; after a word and before
        // plain text it is a real space ("=?..?= au lait").
        const std::size_t next = skipWhitespace(value, i);
        if (!afterWord || value.substr(next).starts_with("=?")) {
            i = next;
        }
        afterWord = false;
        std::size_t open = value.find("=?", i);
        std::size_t wordEnd = 0;
        std::optional<EncodedWord> word;
        // A malformed word is plain text: look for the next one after its "=?".
        while (open != std::string_view::npos) {
            wordEnd = open + 2;
            word = parseEncodedWord(value, wordEnd);
            if (word) {
                break;
            }
            noteRepair("malformed encoded word kept as text");
            open = value.find("=?", open + 2);
        }
        // The plain span runs from the current position to the next valid word, or to the end. It
        // includes any whitespace kept before that word.
        const std::string_view plain =
            value.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
        if (!plain.empty()) {
            flush();
            out += plain;
        }
        if (open == std::string_view::npos) {
            break;
        }
        i = wordEnd;
        // A charset change ends the run, so bytes of two charsets are never converted together.
        if (pending && !sameCharset(*pending, *word)) {
            flush();
        }
        if (pending) {
            pending->bytes.insert(pending->bytes.end(), word->bytes.begin(), word->bytes.end());
            if (!word->encoding.isValid()) {
                // Raw text is kept only for unknown charsets, the only case in which flush uses
                // it. It holds each word from "=?" to "?=" without the folding whitespace between
                // words.
                pending->raw += value.substr(open, wordEnd - open);
            }
        } else {
            pending = std::move(word);
            if (!pending->encoding.isValid()) {
                pending->raw.assign(value.substr(open, wordEnd - open));
            }
        }
        afterWord = true;
    }
    // Converts a run that reaches the end of the value. The result is always a value, never
    // nothing.
    flush();
    return out;
}

std::optional<std::string>
MimeString::stringByEndodingRFC2047MessageHeader(std::string_view text,
                                                 const StringEncoding& encoding) {
    // Empty text gives an empty string rather than an empty encoded word.
    if (text.empty()) {
        return std::string();
    }
    // Encoding fails when the text cannot be represented in the charset. That failure is the only
    // reason this returns nothing.
    const auto bytes = encoding.encode(text);
    if (!bytes) {
        return std::nullopt;
    }
    return encodedWord(encoding, *bytes);
}

std::optional<std::string>
MimeString::stringByEndodingRFC2047MessageHeaderForMailAddress(std::string_view address,
                                                               const StringEncoding& encoding) {
    // This check comes before any splitting, so no part can carry a line break into the header.
    if (hasLineBreakOrNul(address)) {
        return std::nullopt;
    }
    // The last "<" opens the address, so a display name that contains "<" is encoded whole.
    const std::size_t lt = address.rfind('<');
    // `lt > 0` requires a name before the "<". "Ann <a@b>" gives the encoded word of "Ann "
    // followed by "<a@b>", with the space inside the word. "<a@b>" falls through and is returned
    // unchanged.
    if (lt != std::string_view::npos && lt > 0 && Text::hasSuffix(address, ">")) {
        auto name = stringByEndodingRFC2047MessageHeader(address.substr(0, lt), encoding);
        if (!name) {
            return std::nullopt;
        }
        name->append(address.substr(lt));
        return name;
    }
    if (Text::hasPrefix(address, "<")) {
        return std::string(address);
    }
    std::string out = "<";
    out += address;
    out += ">";
    return out;
}

std::optional<std::string> MimeString::stringForAddressOfSmtpCommand(std::string_view address) {
    if (hasLineBreakOrNul(address)) {
        return std::nullopt;
    }
    const std::size_t lt = address.rfind('<');
    // Unlike the header form, a leading "<" is accepted here. "Ann <a@b>" and "<a@b>" both give
    // "<a@b>". Text without a closing ">" is wrapped whole, so "a<b" gives "<a<b>".
    if (lt != std::string_view::npos && Text::hasSuffix(address, ">")) {
        return std::string(address.substr(lt));
    }
    std::string out = "<";
    out += address;
    out += ">";
    return out;
}

std::optional<std::string>
MimeString::stringWithCString(std::string_view bytes, const StringEncoding& encoding,
                              std::optional<std::string_view> transferEncoding) {
    // The name is gone by now: ASCII is what no charset gives, an invalid encoding an unknown one.
    const std::string name = !encoding.isValid()                   ? std::string("unknown")
                             : encoding == StringEncoding::ascii() ? std::string()
                                                                   : encoding.IANAName();
    std::string repair;
    std::string text = decodedBody(bytes, encoding, name, transferEncoding, &repair);
    if (!repair.empty()) {
        // The repair goes only to the log. The text is returned whatever was repaired.
        Diagnostics::warning(Diagnostics::Area::Parser, "part text: " + repair);
    }
    return text;
}

namespace {

std::string_view asText(const Bytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The content up to a NUL, with its transfer encoding undone; nothing when it has none.
std::optional<Bytes> transferDecoded(std::string_view& bytes,
                                     std::optional<std::string_view> transferEncoding) {
    // The view is taken by reference, so callers that fall back to the raw bytes also see them cut
    // at the first NUL.
    bytes = bytes.substr(0, bytes.find('\0'));
    if (transferEncoding && Text::equalsIgnoringAsciiCase(*transferEncoding, "base64")) {
        return MimeString::dataUsingBase64Decoding(bytes);
    }
    if (transferEncoding && Text::equalsIgnoringAsciiCase(*transferEncoding, "quoted-printable")) {
        // The decoder reads every text; nothing only for a null pointer.
        return Base64Encoding::dataWithQuotedPrintableEncodedString(bytes).value_or(Bytes());
    }
    return std::nullopt;
}

std::string textOf(std::string_view text, const StringEncoding& encoding,
                   std::string_view charsetName, std::string* repair) {
    LenientText::Result result = LenientText::decode(text, encoding, charsetName);
    // The repair string is overwritten, not appended to.
    if (repair) {
        *repair = std::move(result.repair);
    }
    return std::move(result.text);
}

} // namespace

std::string MimeString::decodedBody(std::string_view bytes, const StringEncoding& encoding,
                                    std::string_view charsetName,
                                    std::optional<std::string_view> transferEncoding,
                                    std::string* repair) {
    const auto decoded = transferDecoded(bytes, transferEncoding);
    return textOf(decoded ? asText(*decoded) : bytes, encoding, charsetName, repair);
}

std::string MimeString::decodedBody(Bytes&& bytes, const StringEncoding& encoding,
                                    std::string_view charsetName,
                                    std::optional<std::string_view> transferEncoding,
                                    std::string* repair) {
    // `text` points into `bytes`. Because of that, `bytes` may be released only once a decoded
    // copy exists, as in the branch below.
    std::string_view text = asText(bytes);
    const auto decoded = transferDecoded(text, transferEncoding);
    if (!decoded) {
        return textOf(text, encoding, charsetName, repair);
    }
    // Swapping with an empty vector gives up its storage, which clear() would not guarantee. This
    // means the encoded body, the decoded bytes and the text are not all held at once.
    Bytes().swap(bytes); // the encoded form goes before the text is made
    return textOf(asText(*decoded), encoding, charsetName, repair);
}

Bytes MimeString::dataUsingBase64Decoding(std::string_view text) {
    return Base64Encoding::dataWithBase64EncodedString(text);
}

std::optional<Bytes> MimeString::dataUsingQuotedPrintableDecoding(std::string_view text) {
    // Strict, unlike the lenient Q reading used for header words. Example: "a=3" or "a=G1" gives
    // nothing instead of keeping the "=".
    Bytes out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            return std::nullopt;
        }
        if (c == '=') {
            if (text.size() - i < 3) {
                return std::nullopt;
            }
            const int hi = hexValue(static_cast<unsigned char>(text[i + 1]));
            const int lo = hexValue(static_cast<unsigned char>(text[i + 2]));
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
            i += 2;
        } else if (c == '_') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> MimeString::stringUsingModifiedUTF7Decoding(std::string_view name) {
    return ModifiedUTF7Decoding::stringUsingModifiedUTF7Decoding(name);
}

std::optional<std::string> MimeString::stringFromModifiedUTF7(std::string_view text) {
    return ModifiedUTF7Decoding::stringFromModifiedUTF7(text);
}

std::optional<Bytes> MimeString::dataFromModifiedBase64(std::string_view text) {
    return ModifiedUTF7Decoding::dataFromModifiedBase64(text);
}

std::vector<std::string> MimeString::tokensByCommaDelimited(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    // The loop runs while i <= size, so the piece after the last comma is visited as well.
    // Example: " a , ,b " gives "a " and "b ", keeping trailing spaces. Empty text gives no
    // tokens.
    while (i <= text.size()) {
        const std::size_t comma = std::min(text.find(',', i), text.size());
        // Limiting the view to the comma stops the whitespace skip from running past it into the
        // next piece.
        const std::size_t start = skipWhitespace(text.substr(0, comma), i);
        if (start < comma) {
            tokens.emplace_back(text.substr(start, comma - start));
        }
        i = comma + 1;
    }
    return tokens;
}

std::vector<std::string> MimeString::stringLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Zero can serve as "no terminator" because a terminator always ends after position 0.
        std::size_t end = 0; // one past the terminator, when there is one at i
        if (c == '\n') {
            end = i + 1;
        } else if (c == '\r') {
            // CR LF counts as one terminator; a lone CR ends a line by itself.
            end = i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // C2 85 is the UTF-8 form of U+0085. The bounds test above ensures the second byte
            // exists before it is read.
            end = i + 2; // U+0085
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            end = i + 3; // U+2028, U+2029
        }
        if (end != 0) {
            lines.emplace_back(text.substr(start, end - start));
            start = end;
            i = end;
        } else {
            ++i;
        }
    }
    // A final line without a terminator is added here. Text that ends with a terminator gives no
    // empty last line, and empty text gives no lines.
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

int MimeString::languageTypeForCode(std::string_view code) {
    static constexpr std::array<std::string_view, 16> kQuotedPrintable = {
        "en", "fr", "de", "nl", "it", "es", "pt", "pt-PT",
        "da", "fi", "nb", "sv", "ru", "pl", "tr", "uk"};
    // "ja" is tested before the list and is not in it. Any other code not listed, including a
    // regional variant such as "en-GB", falls to 2.
    if (code == "ja") {
        return 0;
    }
    for (const auto lang : kQuotedPrintable) {
        if (code == lang) {
            return 1;
        }
    }
    return 2;
}

} // namespace quilm
