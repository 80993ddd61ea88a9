/*
 * Carries one client connection to a mail server. connectTo resolves the host, tries each address
 * with a non-blocking connect, optionally runs a verified TLS handshake and reads the greeting;
 * after that, write, writeAll, read and readToEnd move commands and replies. Every transfer waits
 * through waitFor, which polls in short slices so the calling Thread's cancel flag is seen, and
 * which bounds both the single wait and the whole exchange that beginExchange starts. A failure
 * leaves its text in bufferForError for getServerMessage, and sets isCanceled or
 * isTimeoutLastTransaction for getReturnCode. The static helpers build the answers for APOP,
 * CRAM-MD5, DIGEST-MD5 and SASL PLAIN logins.
 */
#include "net/SocketConnection.h"

#include "codec/Base64Encoding.h"
#include "codec/MimeString.h"
#include "net/DigestCalc.h"
#include "net/DigestMd5.h"
#include "net/RandomBytes.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UserDefaults.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilm {

namespace {

// The longest single poll, so a cancel is noticed within about this many milliseconds even when
// the deadline is far off.
constexpr int kSliceMs = 100;

// Seconds on the steady clock, so a change of the wall clock neither extends nor cuts a time-out.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Guards the extra CA path, because setExtraCAFile may change it on one thread while a connect on
// another thread reads it.
std::mutex& caMutex() {
    static std::mutex m;
    return m;
}

std::string& caFileSetting() {
    static std::string path;
    return path;
}

// Turns a 16-byte MD5 digest into the hex text that CvtHex writes.
std::string hexOf(const unsigned char (&digest)[16]) {
    HashHex hex;
    CvtHex(digest, hex);
    return hex;
}

// True only for a literal IPv4 or IPv6 address, which startTls then verifies as an address rather
// than a host name; the one buffer is sized for IPv6, so it also holds an IPv4 result.
bool isIpLiteral(const std::string& host) {
    // A NUL would hide the rest of the name from inet_pton; such a name is no address.
    unsigned char buf[sizeof(in6_addr)];
    return host.find('\0') == std::string::npos && (::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
                                                    ::inet_pton(AF_INET6, host.c_str(), buf) == 1);
}

// The host name for a message: a control character (a NUL would end the message) shows as '?'.
std::string shown(const std::string& host) {
    std::string out = host;
    std::replace_if(
        out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    return out;
}

// Returns the text of the earliest queued OpenSSL error and then empties the queue, so a later
// check starts clean. With no error queued it returns the fallback; startTls passes "", which
// leaves its message without a parenthesis.
std::string openSslError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return std::string(fallback);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The Base64 text of a SASL challenge line: after the first space, up to the line end.
Bytes decodeChallenge(std::string_view line) {
    // A line without a space gives empty text, which decodes to no bytes. For example, "334 X\r\n"
    // gives "X" to decode.
    const auto space = line.find(' ');
    std::string_view text =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    const auto end = text.find_first_of("\r\n");
    if (end != std::string_view::npos) {
        text = text.substr(0, end);
    }
    return Base64Encoding::dataWithBase64EncodedString(text);
}

// Base64 text to send on a command line: without the encoder's terminating zero.
Bytes base64Of(const void* bytes, std::size_t length) {
    Bytes encoded =
        Base64Encoding::dataEncodedWithBase64(static_cast<const std::uint8_t*>(bytes), length);
    // The encoder's output ends with zero bytes, and these must not reach the wire.
    while (!encoded.empty() && encoded.back() == 0) {
        encoded.pop_back();
    }
    return encoded;
}

Bytes base64Of(std::string_view text) {
    return base64Of(text.data(), text.size());
}

} // namespace

SocketConnection::SocketConnection() {
    // A write to a peer that has gone must be an error result, not the end of the process.
    static std::once_flag ignorePipe;
    // call_once sets the handler once per process, however many connections are made.
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

SocketConnection::~SocketConnection() {
    close();
}

void SocketConnection::setExtraCAFile(const std::string& path) {
    std::lock_guard guard(caMutex());
    caFileSetting() = path;
}

std::string SocketConnection::extraCAFile() {
    {
        std::lock_guard guard(caMutex());
        // An empty setting falls through to the preference and then to the environment; when all
        // three are empty the result is "" and no extra CA file is loaded.
        if (!caFileSetting().empty()) {
            return caFileSetting();
        }
    }
    if (auto preference = UserDefaults::standardUserDefaults()->stringForKey("CA File");
        !preference.empty()) {
        return preference;
    }
    const char* env = std::getenv("QUILM_CA_FILE");
    return env ? env : "";
}

int SocketConnection::getCurrentLanguageType() {
    const auto languages =
        UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages");
    // With no preferred language the empty code is passed, and languageTypeForCode decides the
    // type.
    return MimeString::languageTypeForCode(languages.empty() ? "" : languages.front());
}

void SocketConnection::failWith(const std::string& message) {
    setServerMessage(message);
}

void SocketConnection::setServerMessage(std::string_view text) {
    // The buffer is cleared first and at most kBufferSize bytes are copied into its kBufferSize +
    // 1 bytes, so the last byte stays zero and getServerMessage always finds a terminator; longer
    // text is cut.
    bufferForError.fill(0);
    std::memcpy(bufferForError.data(), text.data(),
                std::min<std::size_t>(text.size(), kBufferSize));
}

std::string SocketConnection::getServerMessage() {
    // Reads up to the first NUL, and the clearing makes each message readable only once.
    std::string message(bufferForError.data());
    bufferForError.fill(0);
    return message;
}

int SocketConnection::connectTo(const std::string& host, int port, bool useSSL) {
    // Drops any earlier connection and TLS state, and starts the one exchange that bounds the
    // connect, the handshake and the greeting together.
    close();
    beginExchange();
    isTimeoutLastTransaction = isCanceled = false;
    bufferForError.fill(0);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // Both address families are asked for, and each result is tried in order until one connects.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        failWith("The server " + host + " was not found.");
        return HostNotFound;
    }
    std::string lastError = "The connection to " + host + " could not be made.";
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // Set before connect so that waitFor, which polls fd_, waits on this socket.
        fd_ = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            break;
        }
        // A non-blocking connect usually returns EINPROGRESS; writability then means the attempt
        // ended, and SO_ERROR says how it ended.
        if (errno == EINPROGRESS && waitFor(Direction::Out, now()) == Success) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                break;
            }
            lastError = "The connection to " + host + " failed: " + std::strerror(error) + ".";
        } else if (errno != EINPROGRESS) {
            lastError = "The connection to " + host + " failed: " + std::strerror(errno) + ".";
        }
        ::close(fd);
        fd_ = -1;
        // waitFor sets isCanceled, and a cancel stops the tries of further addresses.
        if (isCanceled) {
            break;
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        if (isCanceled) {
            return Cancelled;
        }
        // A time-out on the last address tried replaces that address's error text.
        if (isTimeoutLastTransaction) {
            isTimeoutLastTransaction = false;
            lastError = "The connection to " + host + " timed out.";
        }
        failWith(lastError);
        return NotConnected;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    hostName = host;
    failed_ = false;
    if (useSSL && !startTls()) {
        // The reason is taken before close, because getServerMessage clears it, and it is set
        // again after close.
        const std::string why = getServerMessage();
        close();
        if (isCanceled) {
            return Cancelled;
        }
        setServerMessage(why);
        return NotConnected;
    }
    if (isConnecting() < 0) {
        return NotConnected;
    }
    // A read of any size counts as the greeting. A time-out or a closed peer both become
    // NoGreeting; only a cancel keeps its own code.
    const int got = read();
    if (got > 0) {
        return Success;
    }
    return got == Cancelled ? Cancelled : NoGreeting;
}

bool SocketConnection::startTls() {
    // Empties the error queue so that openSslError reports only errors of this setup.
    ERR_clear_error();
    // Every step must have worked before the handshake: one that silently failed could leave
    // the chain, the host name or the protocol version unchecked.
    const auto step = [&](TlsStep which, bool ok, const std::string& what) {
        // When failTlsStepForTesting names this step, the step fails as if OpenSSL had refused it.
        if (ok && failTlsStepForTesting != which) {
            return true;
        }
        std::string why = openSslError("");
        failWith("TLS with " + shown(hostName) + " could not be set up: " + what +
                 (why.empty() ? "" : " (" + why + ")") + ".");
        return false;
    };
    context_ = SSL_CTX_new(TLS_client_method());
    if (!step(TlsStep::Context, context_ != nullptr, "no TLS context could be made")) {
        return false;
    }
    if (!step(TlsStep::MinimumVersion, SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) == 1,
              "TLS 1.2 cannot be required")) {
        return false;
    }
    // With SSL_VERIFY_PEER and no callback, a chain that does not verify stops the handshake.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (!step(TlsStep::TrustStore, SSL_CTX_set_default_verify_paths(context_) == 1,
              "the system's trusted certificates cannot be loaded")) {
        return false;
    }
    // These certificates are loaded in addition to the system store, not instead of it.
    const std::string ca = extraCAFile();
    if (!ca.empty() && !step(TlsStep::ExtraCAFile,
                             SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr) == 1,
                             "the CA file " + ca + " cannot be read")) {
        return false;
    }
    ssl_ = SSL_new(context_);
    if (!step(TlsStep::Session, ssl_ != nullptr, "no TLS session could be made")) {
        return false;
    }
    // Checked on the session, which takes its mode from the context.
    if (!step(TlsStep::PeerVerification, (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0,
              "the certificate check cannot be turned on")) {
        return false;
    }
    if (!step(TlsStep::Socket, SSL_set_fd(ssl_, fd_) == 1, "the socket cannot be handed to TLS")) {
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An address literal is checked against the certificate's IP entries, and no server name is
    // sent for it, since SNI carries only host names.
    if (isIpLiteral(hostName)) {
        if (!step(TlsStep::HostName,
                  param && X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) == 1,
                  "the address to verify cannot be set")) {
            return false;
        }
    } else {
        // With its length, so a name holding a NUL is refused instead of checked up to the NUL;
        // an empty name would turn the check off.
        if (!step(TlsStep::HostName,
                  param && !hostName.empty() &&
                      X509_VERIFY_PARAM_set1_host(param, hostName.data(), hostName.size()) == 1,
                  "the host name to verify cannot be set")) {
            return false;
        }
        if (!step(TlsStep::ServerName, SSL_set_tlsext_host_name(ssl_, hostName.c_str()) == 1,
                  "the server name cannot be sent")) {
            return false;
        }
    }
    // All handshake waits share one start, so the handshake as a whole takes at most
    // connectionTimer, not that much per round trip.
    const double start = now();
    while (true) {
        ERR_clear_error();
        const int r = SSL_connect(ssl_);
        if (r == 1) {
            break;
        }
        const int error = SSL_get_error(ssl_, r);
        // The non-blocking socket needs more input or more output room, so the loop waits in that
        // direction and calls SSL_connect again.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const int w =
                waitFor(error == SSL_ERROR_WANT_READ ? Direction::In : Direction::Out, start);
            if (w != Success) {
                failWith(w == Cancelled ? "Cancelled."
                                        : "The TLS handshake with " + hostName + " timed out.");
                return false;
            }
            continue;
        }
        // A verify result other than OK means the certificate was rejected; any other failure is
        // reported with OpenSSL's error text.
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            failWith("The certificate of " + hostName +
                     " was not accepted: " + X509_verify_cert_error_string(verify) + ".");
        } else {
            failWith("TLS with " + hostName +
                     " could not be set up: " + openSslError("the TLS handshake failed") + ".");
        }
        return false;
    }
    isSSL = true;
    return true;
}

int SocketConnection::waitFor(Direction direction, double startTime) {
    while (true) {
        // TLS may already hold decrypted bytes that poll cannot see on the socket, so these count
        // as ready.
        if (direction == Direction::In && ssl_ && SSL_pending(ssl_) > 0) {
            return Success;
        }
        pollfd p{fd_, static_cast<short>(direction == Direction::In ? POLLIN : POLLOUT), 0};
        // Example: with connectionTimer 20, an exchange started at 100 s and 4096 bytes moved,
        // this is 100 + 20 + 4 = 124. A wait started at 110 has its own limit of 130, so its
        // deadline is 124.
        const double exchangeEnd = exchangeStart_ + connectionTimer +
                                   static_cast<double>(exchangeBytes_) / kMinimumBytesPerSecond;
        const double deadline = std::min(startTime + connectionTimer, exchangeEnd);
        const double left = deadline - now();
        // The milliseconds left plus one, clamped to 0..100; for example, 0.05 s left gives 51 ms
        // and 3 s left gives 100 ms.
        const int slice = std::clamp(static_cast<int>(left * 1000) + 1, 0, kSliceMs);
        // With no time left, poll is skipped and the deadline check below ends the wait.
        const int r = left > 0 ? ::poll(&p, 1, slice) : 0;
        if (r > 0) {
            return Success; // data, space, or an end or error the next transfer will report
        }
        // Checked after each slice without data, so a cancel ends a wait within one slice.
        if (Thread::currentIsCancelled()) {
            isCanceled = true;
            return Cancelled;
        }
        if (deadline < now()) {
            // The message names a slow reply only when the byte-rate limit ran out first, not the
            // per-wait limit; otherwise callers write their own time-out text.
            if (exchangeEnd < startTime + connectionTimer) {
                setServerMessage("The server sent its reply too slowly.");
            }
            isTimeoutLastTransaction = true;
            return TimedOut;
        }
    }
}

int SocketConnection::read() {
    // Clears the last error and the flags, so that after return they describe this read only.
    bufferForError.fill(0);
    isTimeoutLastTransaction = isCanceled = false;
    receivedLength_ = 0;
    if (Thread::currentIsCancelled()) {
        isCanceled = true;
        return Cancelled;
    }
    if (fd_ < 0) {
        return NotConnected;
    }
    const double start = now();
    while (true) {
        const int w = waitFor(Direction::In, start);
        if (w != Success) {
            return w;
        }
        // Cleared so the received bytes are followed by zeros; the read takes at most kBufferSize
        // bytes, which leaves the extra last byte zero.
        bufferForStream.fill(0);
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, bufferForStream.data(), kBufferSize);
            if (n > 0) {
                receivedLength_ = static_cast<std::size_t>(n);
                exchangeBytes_ += receivedLength_;
                return n;
            }
            const int error = SSL_get_error(ssl_, n);
            // The TLS layer needs more bytes first, so the loop waits and reads again.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                continue;
            }
            failed_ = true;
            // A clean TLS close, or an end of file without one, counts as the peer having closed;
            // anything else counts as a lost connection.
            return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)
                       ? PeerClosed
                       : NotConnected;
        }
        const ssize_t n = ::recv(fd_, bufferForStream.data(), kBufferSize, 0);
        if (n > 0) {
            receivedLength_ = static_cast<std::size_t>(n);
            exchangeBytes_ += receivedLength_;
            return static_cast<int>(n);
        }
        // poll reported readiness but nothing was there, or a signal interrupted the call, so the
        // loop waits again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        failed_ = true;
        // recv returns 0 when the peer has closed the stream.
        return n == 0 ? PeerClosed : NotConnected;
    }
}

int SocketConnection::sendAll(const char* data, std::size_t length) {
    std::size_t done = 0;
    const double start = now();
    // Partial writes are normal on a non-blocking socket, so the loop resumes at done until every
    // byte is out; all waits share one start, so the whole send is bounded together.
    while (done < length) {
        const int w = waitFor(Direction::Out, start);
        if (w != Success) {
            return w;
        }
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_write(ssl_, data + done, static_cast<int>(length - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                exchangeBytes_ += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                continue;
            }
            failed_ = true;
            return NotConnected;
        }
        // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE, in addition to the
        // process-wide ignore.
        const ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            exchangeBytes_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            failed_ = true;
            return NotConnected;
        }
    }
    return static_cast<int>(length);
}

void SocketConnection::beginExchange() {
    // The exchange clock and byte count that waitFor uses for the byte-rate deadline.
    exchangeStart_ = now();
    exchangeBytes_ = 0;
}

int SocketConnection::beginTransfer() {
    // Each command starts a new exchange, so earlier traffic does not shorten its deadline.
    beginExchange();
    isTimeoutLastTransaction = isCanceled = false;
    if (Thread::currentIsCancelled()) {
        isCanceled = true;
        return Cancelled;
    }
    return fd_ < 0 ? NotConnected : Success;
}

int SocketConnection::write(std::string_view command) {
    if (const int r = beginTransfer(); r != Success) {
        return r;
    }
    // The view is given length 3 so the NUL is among the searched characters; a plain literal
    // would end at the NUL. Nothing is sent, and failed_ stays as it was.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        failWith("A command with a line break was not sent.");
        return NotConnected;
    }
    std::string line(command);
    line += "\r\n";
    return sendAll(line.data(), line.size());
}

int SocketConnection::writeAll(std::string_view text) {
    if (const int r = beginTransfer(); r != Success) {
        return r;
    }
    // Example: 9000 bytes go out as 4096, 4096 and 808. The n == 0 case covers empty text and
    // lengths that are multiples of 4096, where the last step has nothing left to send.
    for (std::size_t at = 0; at <= text.size(); at += kBufferSize) {
        const std::size_t n = std::min<std::size_t>(kBufferSize, text.size() - at);
        if (n == 0) {
            continue;
        }
        const int r = sendAll(text.data() + at, n);
        if (r < 0) {
            return r;
        }
    }
    const int r = sendAll("\r\n", 2);
    // The returned count is the text's length, without the added CR LF.
    return r < 0 ? r : static_cast<int>(text.size());
}

std::optional<std::string> SocketConnection::readToEnd(std::size_t expectedSize) {
    // Reset on each call, so lastReplyWasTooLarge describes only this reply.
    replyTooLarge_ = false;
    int n = read();
    if (n <= 0) {
        return std::nullopt;
    }
    // Only the first byte of the first read decides: a positive status starts with '+', and
    // anything else is kept as the server's message.
    if (bufferForStream[0] != '+') {
        setServerMessage(received());
        return std::nullopt;
    }
    std::string reply;
    if (expectedSize > 0) {
        // Room for the status line, dot-stuffing and the end line besides the data.
        reply.reserve(
            std::min(expectedSize + expectedSize / 32 + kBufferSize, kMaxReply + 2 * kBufferSize));
    }
    reply.append(received());
    // Kept across reads so that multiLineEnd scans each byte about once.
    std::size_t searchFrom = 0;
    for (;;) {
        switch (multiLineEnd(reply, searchFrom)) {
        case ReplyEnd::Complete:
            return reply;
        case ReplyEnd::DataAfterEnd:
            // A server does not speak before the next command: text after the end line means
            // the end line was not one, and the reply cannot be trusted.
            setServerMessage("The server sent more after the end of its reply.");
            close(); // nothing later on this stream could be told apart from this reply
            return std::nullopt;
        case ReplyEnd::NotYet:
            break;
        }
        // Checked after the append, so a reply may pass kMaxReply by up to one read before it is
        // refused.
        if (reply.size() > kMaxReply) {
            replyTooLarge_ = true;
            setServerMessage("The server's reply is too large.");
            close(); // the rest of it would be read as the next reply
            return std::nullopt;
        }
        n = read();
        if (n <= 0) {
            return std::nullopt;
        }
        reply.append(received());
    }
}

SocketConnection::ReplyEnd SocketConnection::multiLineEnd(std::string_view reply,
                                                          std::size_t& searchFrom) {
    // Dot-stuffing keeps this sequence out of the data, so its first appearance is the end
    // (also right after the status line of an empty listing).
    static constexpr std::string_view kEnd = "\r\n.\r\n";
    // min keeps a searchFrom beyond the text inside the range that find accepts.
    const std::size_t end = reply.find(kEnd, std::min(searchFrom, reply.size()));
    if (end == std::string_view::npos) {
        // The next search starts where an end line cut off by this read could begin.
        searchFrom = reply.size() - std::min(reply.size(), kEnd.size() - 1);
        return ReplyEnd::NotYet;
    }
    // The reply is complete only when the end line is its very last bytes.
    return end + kEnd.size() == reply.size() ? ReplyEnd::Complete : ReplyEnd::DataAfterEnd;
}

void SocketConnection::quit() {
    // The session ends either way; a server that cannot take QUIT is closed on.
    static_cast<void>(write("QUIT"));
}

void SocketConnection::close() {
    // The session is freed before the context it was made from.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (context_) {
        SSL_CTX_free(context_);
        context_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Resets the state of the connection so the next connectTo starts clean; bufferForError is
    // left for getServerMessage.
    isSSL = false;
    failed_ = false;
    hostName.clear();
}

int SocketConnection::isConnecting() const {
    // failed_ is set when a read or a send lost the connection, so the socket can still be open
    // yet report NotConnected.
    return fd_ < 0 || failed_ ? NotConnected : Success;
}

// A cancel wins over a time-out, and each flag is cleared once reported, so the same failure is
// not reported twice.
int SocketConnection::getReturnCode(bool outcome) {
    if (outcome) {
        return Success;
    }
    if (isCanceled) {
        isCanceled = false;
        return Cancelled;
    }
    if (isTimeoutLastTransaction) {
        isTimeoutLastTransaction = false;
        return TimedOut;
    }
    return Refused;
}

// ---- authentication helpers ----

std::optional<std::string> SocketConnection::calculateMd5(std::string_view bytes) {
    unsigned char digest[16];
    unsigned int length = 0;
    // Any failure, including a crypto library that refuses MD5, gives nothing rather than a wrong
    // digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
        length != sizeof digest) {
        return std::nullopt;
    }
    return hexOf(digest);
}

std::optional<std::string> SocketConnection::calculateHmacMd5(std::string_view text,
                                                              std::string_view key) {
    unsigned char digest[16];
    unsigned int length = 0;
    if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
             &length) == nullptr ||
        length != sizeof digest) {
        return std::nullopt;
    }
    return hexOf(digest);
}

Bytes SocketConnection::cramMd5(std::string_view challengeLine, const std::string& user,
                                const std::string& password) {
    const Bytes decoded = decodeChallenge(challengeLine);
    // The challenge is text: it ends at a NUL, and at 1023 bytes.
    std::string_view challenge(reinterpret_cast<const char*>(decoded.data()), decoded.size());
    // Without a NUL, find returns npos and min caps the length at 1023; for example, a 2000-byte
    // challenge without a NUL keeps 1023 bytes.
    challenge = challenge.substr(0, std::min<std::size_t>(challenge.find('\0'), 1023));
    const std::string_view key = std::string_view(password).substr(0, 1023);
    const auto digest = calculateHmacMd5(challenge, key);
    if (!digest) {
        return {};
    }
    // The answer is the Base64 of the user, a space and the hex HMAC.
    return base64Of(user + " " + *digest);
}

Bytes SocketConnection::calculateDigestMD5_2(std::string_view challengeLine,
                                             const std::string& user, const std::string& password,
                                             const std::string& host, const std::string& service) {
    const Bytes decoded = decodeChallenge(challengeLine);
    // A challenge that cannot be parsed gives an empty result, so the login stops.
    const auto challenge = parseDigestChallenge(
        std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
    if (!challenge) {
        return {};
    }
    // A fresh client nonce per exchange; a fixed or guessable one would let a replayed exchange
    // pass, so without random bytes there is no reply.
    unsigned char random[12];
    if (!randomBytes(random, sizeof random)) {
        return {};
    }
    // 12 random bytes encode to exactly 16 Base64 characters, with no padding.
    const Bytes cnonceBytes = base64Of(random, sizeof random);
    const std::string cnonce(cnonceBytes.begin(), cnonceBytes.end());
    // The digest URI is the service, a slash and the host, for example "smtp/" followed by the
    // host name.
    const auto reply = digestMd5Reply(*challenge, user, password, service + "/" + host, cnonce);
    if (!reply) {
        return {};
    }
    return base64Of(*reply);
}

std::optional<std::string> SocketConnection::apopCommand(std::string_view greeting,
                                                         const std::string& user,
                                                         const std::string& password) {
    const auto open = greeting.find('<');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    // The closing bracket is searched from the opening one, so a '>' that comes before the '<' is
    // skipped.
    const auto close = greeting.find('>', open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // The brackets stay part of the hashed text; the digest is the MD5 of that text followed by
    // the password.
    const std::string challenge(greeting.substr(open, close - open + 1));
    const auto digest = calculateMd5(challenge + password);
    if (!digest) {
        return std::nullopt;
    }
    return "APOP " + user + " " + *digest;
}

Bytes SocketConnection::saslPlain(const std::string& authorization, const std::string& user,
                                  const std::string& password) {
    // An empty authorisation id still leaves the leading NUL, as the three-field format needs.
    std::string message = authorization;
    message.push_back('\0');
    message += user;
    message.push_back('\0');
    message += password;
    return base64Of(message);
}

} // namespace quilm
