#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::test {

// How a test client checks the server's certificate.
struct TlsCheck {
    std::string caFile;       // the only trust anchor; empty trusts nothing
    std::string expectedName; // host name or IP address the certificate must be for
    bool sendSni = true;
};

// Outcome of a TLS handshake.
struct TlsResult {
    bool ok = false;
    long verifyResult = X509_V_OK; // SSL_get_verify_result
    std::string error;
};

// A line-oriented client for talking to the test servers without the product's code: TCP and
// OpenSSL directly. Every read and write gives up after 10 s.
class RawClient {
public:
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    static std::unique_ptr<RawClient> connect(const std::string& host, int port,
                                              std::string& error);
    // TLS from the first byte (imaps, pop3s, submissions). On failure, result says why.
    static std::unique_ptr<RawClient> connectTls(const std::string& host, int port,
                                                 const TlsCheck& check, TlsResult& result);
    // Upgrades a plain connection (after STARTTLS/STLS was accepted).
    TlsResult startTls(const TlsCheck& check);

    bool send(std::string_view bytes);
    bool sendLine(std::string_view line); // appends CRLF
    // The next line without its CRLF; nothing at end of stream, error or time-out.
    std::optional<std::string> readLine();
    std::optional<std::string> readBytes(size_t count);

    // IMAP: reads up to and including the reply tagged with tag. Literals are kept inline
    // with their {n} marker line. Nothing on error.
    struct ImapReply {
        std::vector<std::string> untagged; // each response, literals included
        std::string tagged;                // "tag OK ...", "tag NO ...", ...
    };
    std::optional<ImapReply> imapCommand(const std::string& tag, const std::string& command);
    std::optional<ImapReply> imapReadReply(const std::string& tag);

    // SMTP: a (possibly multi-line) reply; code 0 on error.
    struct SmtpReply {
        int code = 0;
        std::string text; // lines joined with \n, codes removed
    };
    SmtpReply smtpReply();
    SmtpReply smtpCommand(const std::string& line);

    bool isTls() const { return ssl_ != nullptr; }

private:
    explicit RawClient(int fd) : fd_(fd) {}
    bool fill();

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);
std::string md5(std::string_view bytes); // raw 16 bytes
std::string md5Hex(std::string_view bytes);
std::string hmacMd5Hex(std::string_view key, std::string_view data);

} // namespace quilm::test
