/*
 * Drives an SMTP session over the inherited socket connection: greeting with EHLO or HELO,
 * authenticating, then sending the envelope and the message. Every command goes through
 * transaction or transactionAll, which write it, read the whole possibly multi-line reply with
 * readToEnd and map it to Success, a reply code or NotConnected, keeping the reply in lastReply_
 * for the SASL steps that read the server's challenge. The flags isCanceled and
 * isTimeoutLastTransaction are consumed by loginFailure and getReturnCodeForSMTP, which turn a
 * failure into Cancelled or TimedOut. Calls go login, sendFrom, sendTo, then sendBody; sendFrom
 * sets domain and mailSize, and sendBody uses domain and resets mailSize.
 */
#include "net/SmtpClient.h"

#include "codec/MimeString.h"
#include "mime/MessageWriter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Thread.h"
#include "store/MessageInformation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <netinet/in.h>

namespace quilm {

namespace {

// The view points into `bytes` without copying, so it is valid only while `bytes` lives.
std::string_view asText(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool hasLineBreakOrNul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would stop before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

SmtpClient& SmtpClient::instance() {
    static SmtpClient shared;
    return shared;
}

// ---- replies ----

bool SmtpClient::isIncludedLastLine(std::string_view reply) {
    // A reply is whole only once its last line has ended; e.g. "250-a\r\n250 b\r\n" ends with the
    // line "250 b" and is whole, while "250-a\r\n" ends with "250-a" and is not.
    if (reply.empty() || reply.back() != '\n') {
        return false;
    }
    // The last line, without its line end.
    std::string_view line = reply.substr(0, reply.size() - 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const auto previous = line.find_last_of('\n');
    if (previous != std::string_view::npos) {
        line = line.substr(previous + 1);
    }
    // A last line too short to hold a code counts as unfinished, so readToEnd keeps reading.
    if (line.size() < 3) {
        return false;
    }
    // "250 text" and a bare "250" end a reply; "250-text" is followed by more lines.
    return line.size() == 3 || line[3] == ' ';
}

std::optional<int> SmtpClient::replyCode(std::string_view reply) {
    // Only the first three characters count: "550-..." and "550 ..." both give 550, and a reply
    // starting with a non-digit gives nothing.
    if (reply.size() < 3) {
        return std::nullopt;
    }
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9') {
            return std::nullopt;
        }
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

std::optional<std::string> SmtpClient::readToEnd() {
    std::string reply;
    while (!isIncludedLastLine(reply)) {
        const int n = read();
        // A read of zero or less ends the reply, and the server message is chosen by the failure
        // code, quoting any part of the reply already received.
        if (n <= 0) {
            const std::string got = reply.empty() ? std::string() : ": " + reply;
            switch (n) {
            case Cancelled:
                setServerMessage("Cancelled.");
                break;
            case TimedOut:
                setServerMessage("The server did not answer in time" + got);
                break;
            case PeerClosed:
            case 0:
                setServerMessage("The server closed the connection" + got);
                break;
            default:
                setServerMessage("The connection to the server failed" + got);
                break;
            }
            return std::nullopt;
        }
        reply.append(received());
        // The growing reply is bounded by maxReplyLength, so a server that never ends its last
        // line cannot make it grow without limit.
        if (reply.size() > maxReplyLength) {
            setServerMessage("The server's reply is too large.");
            return std::nullopt;
        }
    }
    return reply;
}

namespace {

int resultOfReply(SmtpClient& client, const std::optional<std::string>& reply) {
    if (!reply) {
        return SocketConnection::NotConnected;
    }
    // Any 2xx or 3xx reply counts as Success, so a 334 challenge after AUTH and a 354 after DATA
    // let the exchange go on; any other reply becomes the server message and is returned as its
    // code, e.g. "550 ..." gives 550.
    if (!reply->empty() && ((*reply)[0] == '2' || (*reply)[0] == '3')) {
        return SocketConnection::Success;
    }
    client.setServerMessage(*reply);
    const auto code = SmtpClient::replyCode(*reply);
    // A reply without a code is no answer to the command.
    return code && *code > 0 ? *code : SocketConnection::NotConnected;
}

} // namespace

int SmtpClient::transaction(std::string_view command) {
    // Clearing first means a failed write or read leaves no reply from an earlier command for the
    // SASL steps to read.
    lastReply_.clear();
    if (write(command) < 0) {
        return NotConnected;
    }
    auto reply = readToEnd();
    const int result = resultOfReply(*this, reply);
    if (reply) {
        lastReply_ = std::move(*reply);
    }
    return result;
}

int SmtpClient::transactionAll(std::string_view text) {
    lastReply_.clear();
    // A line break or NUL could end the line early and put further text before the server as a
    // separate command, so such text is not sent at all.
    if (hasLineBreakOrNul(text)) {
        setServerMessage("A command with a line break was not sent.");
        return NotConnected;
    }
    if (writeAll(text) < 0) {
        return NotConnected;
    }
    auto reply = readToEnd();
    const int result = resultOfReply(*this, reply);
    if (reply) {
        lastReply_ = std::move(*reply);
    }
    return result;
}

int SmtpClient::getReturnCodeForSMTP(int result) {
    if (result == Success) {
        return Success;
    }
    // A failure becomes Cancelled when a cancel was flagged, and the flag is cleared so the next
    // command starts fresh; Success passes through whatever the flag says.
    if (isCanceled) {
        isCanceled = false;
        return Cancelled;
    }
    return result;
}

// ---- login ----

std::string SmtpClient::greetingName(const std::string& host) {
    // An address literal must be bracketed in EHLO or HELO: a dotted IPv4 address becomes
    // "[address]", an IPv6 one "[IPv6:address]", and a host name is sent unchanged. The buffer is
    // sized for the larger, IPv6, form.
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), buf) == 1) {
        return "[" + host + "]";
    }
    if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
        return "[IPv6:" + host + "]";
    }
    return host;
}

int SmtpClient::loginFailure() {
    // A time-out wins over a cancel and clears both flags; any other failure, such as a refused
    // greeting or credentials, is reported as HostNotFound.
    if (isTimeoutLastTransaction) {
        isTimeoutLastTransaction = false;
        isCanceled = false;
        return TimedOut;
    }
    if (isCanceled) {
        isCanceled = false;
        return Cancelled;
    }
    return HostNotFound; // -2: greeting or credentials refused
}

namespace {

// The greeting that connectTo read, completed when the server sent it in several pieces;
// nothing when it did not arrive whole.
std::optional<std::string> completeGreeting(SmtpClient& client) {
    // The part connectTo already read is used when it ends a reply; otherwise readToEnd reads the
    // rest and it is appended.
    std::string greeting(client.received());
    if (SmtpClient::isIncludedLastLine(greeting)) {
        return greeting;
    }
    auto rest = client.readToEnd();
    if (!rest) {
        return std::nullopt;
    }
    return greeting + *rest;
}

} // namespace

int SmtpClient::loginWithEHLO(const std::string& user, const std::string& password,
                              int authenticationType) {
    // The language chosen here later picks the message's encoding in sendBody: ISO-2022-JP for
    // type 0, UTF-8 otherwise.
    langType = getCurrentLanguageType();
    const auto greeting = completeGreeting(*this);
    if (!greeting) {
        return loginFailure();
    }
    // Only a 2xx greeting opens the session; any other greeting is kept as the server message.
    if (!greeting->starts_with("2")) {
        setServerMessage(*greeting);
        return loginFailure();
    }
    if (transaction("EHLO " + greetingName(hostName)) != Success) {
        return loginFailure();
    }
    // isEsmtp is set only once EHLO has been accepted, so sendFrom adds SIZE only for such a
    // server.
    isEsmtp = true;
    // Whatever authenticate does to connectionTimer is undone once it returns.
    const double timer = connectionTimer;
    const int result = authenticate(user, password, authenticationType);
    connectionTimer = timer;
    return result;
}

int SmtpClient::authenticate(const std::string& user, const std::string& password,
                             int authenticationType) {
    const auto text = [](const Bytes& b) { return std::string(asText(b)); };
    // A refused AUTH command means the server does not offer the mechanism.
    const auto start = [&](const char* command) -> int {
        const int r = transaction(command);
        if (r == Success) {
            return Success;
        }
        // A refused AUTH with no time-out or cancel returns NotConnected, distinct from the
        // HostNotFound that loginFailure gives for refused credentials.
        return isTimeoutLastTransaction || isCanceled ? loginFailure() : NotConnected;
    };
    // A failed final response goes through loginFailure, so refused credentials give HostNotFound
    // unless a time-out or cancel came first.
    const auto finish = [&](int r) -> int { return r == Success ? Success : loginFailure(); };
    switch (authenticationType) {
    case 0: {
        if (const int r = start("AUTH CRAM-MD5"); r != Success) {
            return r;
        }
        // The challenge is read from lastReply_, the 334 reply to AUTH; an empty result means no
        // response could be computed.
        const Bytes reply = cramMd5(lastReply_, user, password);
        if (reply.empty()) {
            setServerMessage("CRAM-MD5 is not available.");
            return loginFailure();
        }
        return finish(transactionAll(text(reply)));
    }
    case 1: {
        if (const int r = start("AUTH DIGEST-MD5"); r != Success) {
            return r;
        }
        const Bytes reply = calculateDigestMD5_2(lastReply_, user, password, hostName, "smtp");
        if (reply.empty()) {
            static_cast<void>(transactionAll("*")); // abandons the exchange (RFC 4954)
            setServerMessage("The server's DIGEST-MD5 challenge cannot be answered.");
            return loginFailure();
        }
        int r = transactionAll(text(reply));
        // The server's second challenge carries its proof; an empty response ends the
        // exchange, and the server's final reply says whether the login stands.
        if (r == Success && lastReply_.starts_with("334")) {
            r = transactionAll("");
        }
        return finish(r);
    }
    case 2: {
        if (const int r = start("AUTH PLAIN"); r != Success) {
            return r;
        }
        // The user name is sent first as both authorisation and authentication identity.
        int r = transactionAll(text(saslPlain(user, user, password)));
        // Only a refusal carrying a reply code is retried; a time-out, cancel or lost connection
        // ends the exchange here.
        if (r != Success && !isTimeoutLastTransaction && !isCanceled && r != NotConnected) {
            // Some servers refuse an authorisation identity; the exchange has ended, so the
            // second form goes in a new AUTH command.
            if (transaction("AUTH PLAIN") == Success) {
                r = transactionAll(text(saslPlain("", user, password)));
            }
        }
        return finish(r);
    }
    default:
        setServerMessage("The authentication method is not supported.");
        return loginFailure();
    }
}

int SmtpClient::loginWithHELO() {
    langType = getCurrentLanguageType();
    // Clearing isEsmtp keeps a later sendFrom from adding the SIZE parameter.
    isEsmtp = false;
    const auto greeting = completeGreeting(*this);
    if (!greeting) {
        return loginFailure();
    }
    if (!greeting->starts_with("2")) {
        setServerMessage(*greeting);
        return loginFailure();
    }
    return transaction("HELO " + greetingName(hostName)) == Success ? Success : loginFailure();
}

// ---- envelope ----

int SmtpClient::sendFrom(const std::string& from, const MessageInformation& message) {
    // Nothing means the address held a line break; a result is the address in angle brackets,
    // which the substr below depends on.
    const auto command = MimeString::stringForAddressOfSmtpCommand(from);
    if (!command) {
        setServerMessage("The sender address contains a line break.");
        return InvalidAddress;
    }
    // The bare address in its angle brackets: a display name never gives the domain. A local
    // part may hold a quoted "@"; the domain cannot.
    const std::string_view bare = std::string_view(*command).substr(1, command->size() - 2);
    const auto at = bare.rfind('@');
    // domain keeps its "@": "<a@b>" gives "@b", and an address with no "@" gives an empty domain.
    domain = at == std::string_view::npos ? std::string() : std::string(bare.substr(at));
    // The body's UTF-16 length times 8/3 estimates its encoded size, e.g. 3000 units add 8000; the
    // sum is computed in 64 bits and capped at INT32_MAX so mailSize cannot overflow.
    const std::int64_t size =
        std::int64_t{mailSize} + static_cast<std::int64_t>(Text::utf16Length(message.body)) * 8 / 3;
    mailSize = static_cast<std::int32_t>(std::min<std::int64_t>(size, INT32_MAX));
    // SIZE is an ESMTP extension: a server greeted with HELO would refuse the parameter.
    std::string line = "MAIL FROM:" + *command;
    if (isEsmtp) {
        line += " SIZE=" + std::to_string(mailSize);
    }
    int result = NotConnected;
    // A 502 or 421 reply is sent again, up to kMaxSends times with kRetryInterval between sends;
    // any other result, Success included, returns at once.
    for (int send = 1; send <= kMaxSends; ++send) {
        result = transaction(line);
        if (result != 502 && result != 421) {
            return getReturnCodeForSMTP(result);
        }
        if (send == kMaxSends) {
            break;
        }
        // A sleep that does not complete is taken as a cancel, so the 502 or 421 in hand is
        // reported as Cancelled.
        if (!Thread::sleepForTimeInterval(kRetryInterval)) {
            isCanceled = true;
            return getReturnCodeForSMTP(result);
        }
    }
    // After every send was answered 502 or 421, NotConnected is returned rather than the last
    // code.
    return getReturnCodeForSMTP(NotConnected);
}

int SmtpClient::sendTo(const std::string& address) {
    const auto command = MimeString::stringForAddressOfSmtpCommand(address);
    if (!command) {
        setServerMessage("The recipient address contains a line break.");
        return InvalidAddress;
    }
    const std::string line = "RCPT TO:" + *command;
    int result = NotConnected;
    for (int send = 1; send <= kMaxSends; ++send) {
        result = transaction(line);
        // Unlike sendFrom, only 502 is sent again, and after the last send its code itself is
        // returned.
        if (result != 502 || send == kMaxSends) {
            break;
        }
        if (!Thread::sleepForTimeInterval(kRetryInterval)) {
            isCanceled = true;
            break;
        }
    }
    return getReturnCodeForSMTP(result);
}

int SmtpClient::sendBody(const MessageInformation& message) {
    // mailSize is reset so the next sendFrom starts its estimate from the new message alone.
    mailSize = 0;
    // The whole message is built before DATA, so nothing can fail half-way through it.
    MessageWriter writer;
    writer.langType = langType;
    writer.domain = domain;
    std::string data = writer.createMail(message, langType == 0 ? StringEncoding::iso2022JP()
                                                                : StringEncoding::utf8());
    const int started = transaction("DATA");
    if (started != Success) {
        return getReturnCodeForSMTP(started);
    }
    // writeAll ends what it sends with CR LF, which is the end-of-data line's own.
    data.resize(data.size() - 2);
    if (writeAll(data) < 0) {
        return getReturnCodeForSMTP(NotConnected);
    }
    // The reply to the end-of-data line decides whether the message was accepted; a 2xx or 3xx
    // reply gives Success, and a lost reply gives NotConnected or Cancelled.
    return getReturnCodeForSMTP(resultOfReply(*this, readToEnd()));
}

} // namespace quilm
