#pragma once

#include "net/SocketConnection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm {

class MessageInformation;

// Sends queued messages to an outgoing server: greeting (EHLO with authentication, or HELO),
// then per message MAIL FROM, RCPT TO for each recipient and DATA with the message that
// MessageWriter builds. The character set and transfer encoding follow the interface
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

    bool isEsmtp = false;
    std::int32_t mailSize = 0;
    // The interface language, read at login; it chooses the message's charset and transfer
    // encoding (see MessageWriter).
    int langType = 0;
    // "@" and the domain of the last sender, for the Message-ID.
    std::string domain;
    // Replies longer than this fail; lowered by tests.
    std::size_t maxReplyLength = kMaxReply;

private:
    // The login outcome that is not a reply code: -10 time-out, -6 cancel, else -2.
    int loginFailure();
    int authenticate(const std::string& user, const std::string& password, int authenticationType);
    std::string lastReply_;
};

} // namespace quilm
