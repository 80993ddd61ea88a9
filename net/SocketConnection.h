#pragma once

#include "platform/foundation/File.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quilm {

// One TCP connection to a mail server, optionally TLS from the first byte, with blocking,
// polled transfers bounded by a time-out and by the calling Thread's cancel flag.
// Base of the protocol clients.
class SocketConnection {
public:
    static constexpr int kBufferSize = 4096;
    // Replies larger than this are refused rather than buffered.
    static constexpr std::size_t kMaxReply = 256u << 20;
    // An exchange (a command and what answers it, or a connect and its greeting) may take
    // connectionTimer plus one second per this many bytes moved: a peer that trickles a byte
    // at a time cannot hold a run for ever, however often each wait is met.
    static constexpr double kMinimumBytesPerSecond = 1024.0;
    enum Result : int {
        Success = 1,
        Refused = 0,
        NotConnected = -1,
        HostNotFound = -2,
        NoGreeting = -3,
        PeerClosed = -5,
        Cancelled = -6,
        TimedOut = -10,
    };

    SocketConnection();
    virtual ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    // Connects, sets up TLS when asked (verifying the chain and the host name; there is no
    // fallback to plain text) and reads the greeting into bufferForStream.
    [[nodiscard]] int connectTo(const std::string& hostName, int port, bool useSSL);
    // Sends one command line; a command holding CR, LF or NUL is refused (-1), never sent.
    [[nodiscard]] int write(std::string_view command);
    // Sends text of any length in 4096-byte chunks, then CR LF. Returns the text's length.
    [[nodiscard]] int writeAll(std::string_view text);
    // Receives what has arrived (at most 4096 bytes) into bufferForStream.
    [[nodiscard]] int read();
    // Starts a new exchange for the overall deadline; write() and connectTo() do it
    // themselves. For a wait that no command of ours begins.
    void beginExchange();
    // A multi-line reply ending with the line "."; nothing on a negative reply, a failure, a
    // reply past kMaxReply, or bytes after the end line.
    // `expectedSize`, when the server said how large the reply will be, is reserved at once,
    // so a large reply is not copied as it grows.
    [[nodiscard]] std::optional<std::string> readToEnd(std::size_t expectedSize = 0);
    // Whether the last readToEnd() failed because the reply was past kMaxReply.
    bool lastReplyWasTooLarge() const { return replyTooLarge_; }
    // Whether `reply` (a status line and data) is a whole multi-line reply. `searchFrom` starts
    // at 0 and is kept between calls while the reply grows, so each byte is looked at once.
    enum class ReplyEnd { NotYet, Complete, DataAfterEnd };
    static ReplyEnd multiLineEnd(std::string_view reply, std::size_t& searchFrom);
    void quit();
    void close();
    int isConnecting() const;
    int getReturnCode(bool outcome);
    // The last negative reply, once.
    std::string getServerMessage();
    // Keeps a negative reply (or our own explanation of a failure) for getServerMessage.
    void setServerMessage(std::string_view text);
    // The bytes of the last read, as text.
    std::string_view received() const { return {bufferForStream.data(), receivedLength_}; }

    // 0 Japanese, 1 the western languages that take quoted-printable, 2 any other; from the
    // first of the user's preferred languages. Chooses the outgoing character set.
    static int getCurrentLanguageType();

    // Extra trusted CA certificates besides the system store: this setting, else the
    // preference "CA File", else $QUILM_CA_FILE.
    static void setExtraCAFile(const std::string& path);
    static std::string extraCAFile();

    // Authentication helpers shared by the clients. An empty result means the login must stop:
    // the crypto library refused MD5 (a FIPS-only build), or there was nothing to answer.
    [[nodiscard]] static std::optional<std::string> calculateMd5(std::string_view bytes);
    [[nodiscard]] static std::optional<std::string> calculateHmacMd5(std::string_view text,
                                                                     std::string_view key);
    // Base64 reply to a CRAM-MD5 challenge line ("+ <base64>" or "334 <base64>").
    [[nodiscard]] static Bytes cramMd5(std::string_view challengeLine, const std::string& user,
                                       const std::string& password);
    // Base64 reply to a DIGEST-MD5 challenge line; `service` is "smtp", "pop" or "imap".
    // Empty, and the login must stop, when the challenge is not one to answer (malformed, no
    // nonce, no qop "auth"; see parseDigestChallenge) or no random client nonce can be had.
    [[nodiscard]] static Bytes calculateDigestMD5_2(std::string_view challengeLine,
                                                    const std::string& user,
                                                    const std::string& password,
                                                    const std::string& host,
                                                    const std::string& service);
    // "APOP user digest" for a greeting carrying a <timestamp>; nothing when it has none.
    [[nodiscard]] static std::optional<std::string>
    apopCommand(std::string_view greeting, const std::string& user, const std::string& password);
    // Base64 of authorisation id, NUL, authentication id, NUL, password.
    [[nodiscard]] static Bytes saslPlain(const std::string& authorization, const std::string& user,
                                         const std::string& password);

    // The steps that set TLS up before the handshake; any that fails fails the connect (-1).
    enum class TlsStep {
        Context,
        MinimumVersion,
        TrustStore,
        ExtraCAFile,
        Session,
        PeerVerification,
        Socket,
        HostName,
        ServerName,
    };
    // Tests set this to see what a failure of that step does; it is never set otherwise.
    std::optional<TlsStep> failTlsStepForTesting;

    std::array<char, kBufferSize + 1> bufferForStream{};
    std::array<char, kBufferSize + 1> bufferForError{};
    double connectionTimer = 20.0;
    bool isSSL = false;
    std::string hostName;
    bool isTimeoutLastTransaction = false;
    bool isCanceled = false;

private:
    enum class Direction { In, Out };
    // Clears the last transfer's flags; Success, or why nothing can be sent.
    [[nodiscard]] int beginTransfer();
    // Waits until the socket can move data; -6 when cancelled, -10 on time-out.
    [[nodiscard]] int waitFor(Direction direction, double startTime);
    [[nodiscard]] int sendAll(const char* data, std::size_t length);
    [[nodiscard]] bool startTls();
    void failWith(const std::string& message);

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool failed_ = false;
    std::size_t receivedLength_ = 0;
    bool replyTooLarge_ = false;
    double exchangeStart_ = 0;
    std::size_t exchangeBytes_ = 0;
};

} // namespace quilm
