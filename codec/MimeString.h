#pragma once

#include "codec/StringEncoding.h"
#include "platform/foundation/File.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// Text operations between raw mail bytes and Unicode text: charset names, RFC 2047 header
// words, the header and SMTP forms of addresses, bodies by transfer encoding, IMAP folder
// names and two small tokenisers. Stateless; "nothing" means the input cannot be decoded or
// encoded.
class MimeString {
public:
    static std::string IANACharSetNameOfStringEncoding(const StringEncoding& encoding);
    // Invalid when the name is unknown.
    static StringEncoding stringEncodiingOfIANACharSetName(std::string_view name);

    // Decodes every encoded word of a header value. Whitespace after an encoded word is
    // dropped, whitespace before one is kept. Adjacent words of one charset are joined as
    // bytes before conversion, so a character split between them survives. Never nothing: a
    // malformed word stays as its raw text, and the bytes of a word that do not convert (or
    // name an unknown charset) are read as LenientText reads a body. `repair`, when given,
    // receives what had to be repaired (empty when nothing).
    static std::optional<std::string>
    stringByDecodingRFC2047MessageHeader(std::string_view value, std::string* repair = nullptr);

    // The whole text as one B-encoded word, however long; empty text gives "". Nothing when the
    // text cannot be represented in the encoding.
    static std::optional<std::string>
    stringByEndodingRFC2047MessageHeader(std::string_view text, const StringEncoding& encoding);
    // "Name <addr>" gives the encoded word of "Name " followed by "<addr>"; "<addr>" stays as
    // it is; a bare address gains angle brackets. Nothing for text with CR, LF or NUL, which
    // would break the header line.
    static std::optional<std::string>
    stringByEndodingRFC2047MessageHeaderForMailAddress(std::string_view address,
                                                       const StringEncoding& encoding);
    // The "<addr>" of MAIL FROM and RCPT TO. Nothing for text with CR, LF or NUL, which would
    // smuggle in another command.
    static std::optional<std::string> stringForAddressOfSmtpCommand(std::string_view address);

    // A body (read up to its first zero byte) decoded by its Content-Transfer-Encoding:
    // "base64" and "quoted-printable" (any case) are undone first, every other name and none
    // convert the bytes as they are. Never nothing: bytes that are not valid in the encoding
    // are read as LenientText reads them, and the repair goes to the diagnostics log. An
    // invalid encoding stands for an unknown charset name, ASCII for none.
    static std::optional<std::string>
    stringWithCString(std::string_view bytes, const StringEncoding& encoding,
                      std::optional<std::string_view> transferEncoding);
    // The same for a caller that knows the charset as sent (empty when none) and records the
    // repair itself.
    static std::string decodedBody(std::string_view bytes, const StringEncoding& encoding,
                                   std::string_view charsetName,
                                   std::optional<std::string_view> transferEncoding,
                                   std::string* repair);
    // The same for bytes the caller gives up: after a transfer decoding they are freed before
    // the text is converted, so no more than two copies of a large body meet.
    static std::string decodedBody(Bytes&& bytes, const StringEncoding& encoding,
                                   std::string_view charsetName,
                                   std::optional<std::string_view> transferEncoding,
                                   std::string* repair);

    static Bytes dataUsingBase64Decoding(std::string_view text);
    // The Q form of encoded words: "_" is a space, "=" and two hex digits a byte. Nothing for
    // non-ASCII text or an "=" without two hex digits after it.
    static std::optional<Bytes> dataUsingQuotedPrintableDecoding(std::string_view text);

    static std::optional<std::string> stringUsingModifiedUTF7Decoding(std::string_view name);
    static std::optional<std::string> stringFromModifiedUTF7(std::string_view text);
    static std::optional<Bytes> dataFromModifiedBase64(std::string_view text);

    // The pieces between commas without their leading whitespace; blank pieces are left out.
    static std::vector<std::string> tokensByCommaDelimited(std::string_view text);
    // Lines ended by LF, CR, CR LF, U+0085, U+2028 or U+2029, each keeping its terminator.
    static std::vector<std::string> stringLines(std::string_view text);

    // The outgoing-mail class of an interface language code: 0 for "ja", 1 for the languages
    // sent as quoted-printable UTF-8, 2 for all others. Codes match exactly ("en-GB" is 2).
    static int languageTypeForCode(std::string_view code);
};

} // namespace quilm
