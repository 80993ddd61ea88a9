#pragma once

#include "codec/StringEncoding.h"
#include "net/SocketConnection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

class MessageInformation;

// Sends queued messages to an outgoing server: greeting (EHLO with authentication, or HELO),
// then per message MAIL FROM, RCPT TO for each recipient and DATA with a header and one
// text/plain body built here. The character set and transfer encoding follow the interface
// language (langType). Used by the connection thread only.
//
// Results: 1 success; -1 no reply, a write failure or a refused AUTH command; -2 greeting or
// credentials refused; -6 cancelled; -10 time-out (login only); InvalidAddress for an address
// that would break the command or header line (nothing is sent); any other value is the
// server's three-digit reply code, whose text getServerMessage() then returns.
class SmtpClient : public SocketConnection {
public:
    // An address holding CR, LF or NUL: refused before anything is sent.
    static constexpr int InvalidAddress = -20;
    // Delay between the sends of a MAIL FROM or RCPT TO that the server asks to repeat.
    static constexpr double kRetryInterval = 0.5;
    static constexpr int kMaxSends = 6;

    SmtpClient() = default;

    // The client the program shares, made on first use.
    static SmtpClient& instance();

    // authenticationType: 0 CRAM-MD5, 1 DIGEST-MD5, 2 PLAIN; any other refuses the login.
    [[nodiscard]] int loginWithEHLO(const std::string& user, const std::string& password,
                                    int authenticationType);
    [[nodiscard]] int loginWithHELO();
    [[nodiscard]] int sendFrom(const std::string& from, const MessageInformation& message);
    [[nodiscard]] int sendTo(const std::string& address);
    [[nodiscard]] int sendBody(const MessageInformation& message);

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

    // One command and its reply: 1 for a 2xx or 3xx reply, -1 for no reply or a failed
    // write, else the reply code (the reply is kept for getServerMessage).
    [[nodiscard]] int transaction(std::string_view command);
    [[nodiscard]] int transactionAll(std::string_view text);
    // A whole reply, possibly of several lines and several reads; nothing on a failed read
    // or a reply larger than maxReplyLength (the server message then says which).
    [[nodiscard]] std::optional<std::string> readToEnd();
    // Whether the bytes hold a complete reply: they end with LF and their last line is a
    // final one (the code followed by a space or by the line end).
    static bool isIncludedLastLine(std::string_view reply);
    // The reply code of a complete reply, or nothing when it does not start with three
    // digits.
    static std::optional<int> replyCode(std::string_view reply);
    int getReturnCodeForSMTP(int result);

    // The name a server reads in EHLO or HELO: the host name, an address as a literal.
    static std::string greetingName(const std::string& host);
    // The character set and transfer encoding a body goes out in. With ISO-2022-JP, text it
    // cannot carry unchanged goes out as UTF-8 Base64, and lines too long for 7bit as
    // ISO-2022-JP Base64, so nothing the user wrote is lost.
    struct BodyForm {
        StringEncoding encoding;
        std::string transferEncoding; // "7bit", "quoted-printable" or "base64"
    };
    BodyForm bodyFormFor(const MessageInformation& message, const StringEncoding& encoding) const;
    // A header value as RFC 2047 encoded words of at most 75 characters, folded so lines stay
    // within 78 columns; `column` is where the value starts on its line. Words that
    // ISO-2022-JP cannot carry unchanged are written in UTF-8.
    static std::string encodedWords(std::string_view text, const StringEncoding& encoding,
                                    std::size_t column);

    bool isEsmtp = false;
    std::int32_t mailSize = 0;
    int langType = 0;
    // "@" and the domain of the last sender, for the Message-ID.
    std::string domain;
    // The part of the Message-ID before the "@"; the time when empty.
    std::string messageIdLocalPart;
    // Replies longer than this fail; lowered by tests.
    std::size_t maxReplyLength = kMaxReply;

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
    // The login outcome that is not a reply code: -10 time-out, -6 cancel, else -2.
    int loginFailure();
    int authenticate(const std::string& user, const std::string& password, int authenticationType);
    std::string lastReply_;
};

} // namespace quilm
