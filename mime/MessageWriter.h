#pragma once

#include "codec/StringEncoding.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

class MessageInformation;

// Writes an outgoing message as RFC 5322 text: the header block, the address lists, encoded
// words and one transfer-encoded text/plain body. The transfer encoding follows the interface
// language (langType); the caller chooses the character set. Used for SMTP DATA and for the
// copy a server folder keeps (IMAP APPEND).
class MessageWriter {
public:
    // The character set and transfer encoding a body goes out in. With ISO-2022-JP, text it
    // cannot carry unchanged goes out as UTF-8 Base64, and lines too long for 7bit as
    // ISO-2022-JP Base64, so nothing the user wrote is lost.
    struct BodyForm {
        StringEncoding encoding;
        std::string transferEncoding; // "7bit", "quoted-printable" or "base64"
    };

    // The header block, each line ending CR LF, the last an empty line. The Bcc list is not
    // written: recipients must not learn who else got the message blind.
    std::string createMailHeader(const MessageInformation& message,
                                 const StringEncoding& encoding) const;
    // Every line after Date.
    void appendMailHeaderExceptData(std::string& mailData, const MessageInformation& message,
                                    const StringEncoding& encoding) const;
    // "Field: first" and "\t,next" continuation lines; nothing for an empty list.
    static void appendAddressArray(const std::vector<std::string>& addresses, std::string& mailData,
                                   std::string_view fieldName, const StringEncoding& encoding);
    // The whole message as a server folder keeps it: "Date: " with `date`, the header lines
    // and the transfer-encoded body, CR LF line ends, no dot-stuffing.
    std::string createMessageText(const MessageInformation& message, const StringEncoding& encoding,
                                  double date) const;
    // The transfer-encoded body, dot-stuffed with CR LF line ends, ending with the
    // end-of-data line "." CR LF.
    std::string createMailData(const MessageInformation& message,
                               const StringEncoding& encoding) const;
    // createMailHeader followed by createMailData, with the body converted once: what SMTP
    // sends after DATA.
    std::string createMail(const MessageInformation& message, const StringEncoding& encoding) const;

    BodyForm bodyFormFor(const MessageInformation& message, const StringEncoding& encoding) const;
    // A header value as RFC 2047 encoded words of at most 75 characters, folded so lines stay
    // within 78 columns; `column` is where the value starts on its line. Words that
    // ISO-2022-JP cannot carry unchanged are written in UTF-8.
    static std::string encodedWords(std::string_view text, const StringEncoding& encoding,
                                    std::size_t column);

    // The interface language type: 1 writes the body quoted-printable, 2 Base64, any other 7bit
    // when the charset is ISO-2022-JP and the text fits it, else Base64.
    int langType = 0;
    // "@" and the domain of the sender, for the Message-ID.
    std::string domain;
    // The part of the Message-ID before the "@"; the time when empty.
    std::string messageIdLocalPart;

private:
    // The body as text in its outgoing charset, and how it goes out.
    struct Body {
        BodyForm form;
        std::string bytes;
    };
    Body bodyOf(const MessageInformation& message, const StringEncoding& encoding) const;
    void appendHeaderLines(std::string& mailData, const MessageInformation& message,
                           const StringEncoding& encoding, const BodyForm& form) const;
    static std::string encodedData(Body body);
    static std::string encodedBody(Body body, bool stuffDots);
};

} // namespace quilm
