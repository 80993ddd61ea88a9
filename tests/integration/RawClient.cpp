/*
 * Gives integration tests a blocking TCP client that can be upgraded to TLS with OpenSSL, plus
 * base64 and MD5 helpers. connect opens the socket, and connectTls or startTls then attaches an
 * SSL object; from that point send and fill go through SSL instead of the raw socket. readLine and
 * readBytes both take from buffer_, which fill tops up, so bytes read ahead of a line are kept for
 * the next call. imapReadReply and smtpReply build protocol replies on readLine, and the Command
 * methods send one line before reading.
 */
#include "RawClient.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quilm::test {
namespace {

// Drains the whole OpenSSL error queue into one string joined by "; ". The result is empty when
// nothing was queued, so callers clear the queue first.
std::string opensslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text;
}

// True for an IPv4 or IPv6 literal; startTls uses it to keep address literals out of SNI.
bool isIpAddress(const std::string& name) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// readLine gives up once 1 MiB (1048576 bytes) is buffered without a CRLF, so a peer that never
// ends a line cannot grow buffer_ without bound.
constexpr size_t maxLine = 1 << 20;

} // namespace

// SSL objects are freed before the socket. The socket is closed last because the SSL object reads
// and writes fd_ but does not own it.
RawClient::~RawClient() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Accepts only a dotted IPv4 literal; a name such as "localhost" fails here with an error and no
// lookup is made.
std::unique_ptr<RawClient> RawClient::connect(const std::string& host, int port,
                                              std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return nullptr;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Ten-second receive and send time-outs make a silent server end recv or send with an error,
    // which fill and send report as false.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // The new client takes ownership of fd; every failure path above closes fd itself or has not
    // yet opened it.
    return std::unique_ptr<RawClient>(new RawClient(fd));
}

std::unique_ptr<RawClient> RawClient::connectTls(const std::string& host, int port,
                                                 const TlsCheck& check, TlsResult& result) {
    // Reset so a failure in connect leaves ok false, with only error filled in.
    result = TlsResult{};
    auto client = connect(host, port, result.error);
    if (!client) {
        return nullptr;
    }
    // On failure the client is dropped here, and its destructor frees whatever startTls had
    // already set up.
    result = client->startTls(check);
    if (!result.ok) {
        return nullptr;
    }
    return client;
}

TlsResult RawClient::startTls(const TlsCheck& check) {
    TlsResult result;
    // Cleared so each opensslErrors call below reports only what went wrong in this handshake.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        result.error = "SSL_CTX_new: " + opensslErrors();
        return result;
    }
    // Refuses anything older than TLS 1.2, and SSL_VERIFY_PEER aborts the handshake when the chain
    // does not verify.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Without caFile no trust anchor is loaded here, so verification of the server's chain fails.
    if (!check.caFile.empty() &&
        SSL_CTX_load_verify_locations(ctx_, check.caFile.c_str(), nullptr) != 1) {
        result.error = "cannot load " + check.caFile + ": " + opensslErrors();
        return result;
    }
    ssl_ = SSL_new(ctx_);
    // ctx_ and ssl_ are stored before any later step can fail; the destructor frees them either
    // way.
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        result.error = "SSL_new: " + opensslErrors();
        return result;
    }
    // SNI carries host names only, so it is skipped for address literals even when sendSni is set.
    if (check.sendSni && !isIpAddress(check.expectedName) &&
        SSL_set_tlsext_host_name(ssl_, check.expectedName.c_str()) != 1) {
        result.error = "SNI: " + opensslErrors();
        return result;
    }
    if (!check.expectedName.empty() && SSL_set1_host(ssl_, check.expectedName.c_str()) != 1) {
        result.error = "SSL_set1_host: " + opensslErrors();
        return result;
    }
    // A failed handshake may be caused by verification, so the verify result is read to name the
    // certificate problem next to the OpenSSL errors.
    if (SSL_connect(ssl_) != 1) {
        result.verifyResult = SSL_get_verify_result(ssl_);
        result.error = "handshake failed: " + opensslErrors();
        if (result.verifyResult != X509_V_OK) {
            result.error +=
                " (" + std::string(X509_verify_cert_error_string(result.verifyResult)) + ")";
        }
        return result;
    }
    // Checked again after a successful handshake, and any verify result other than X509_V_OK still
    // makes ok false.
    result.verifyResult = SSL_get_verify_result(ssl_);
    result.ok = result.verifyResult == X509_V_OK;
    if (!result.ok) {
        result.error = X509_verify_cert_error_string(result.verifyResult);
    }
    return result;
}

// Loops until every byte is written, dropping each written count from the front of the view; any
// error, time-out or closed peer returns false.
bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        long n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        } else {
            // MSG_NOSIGNAL makes a peer that has gone away give an error instead of a SIGPIPE
            // signal. EINTR is retried only on the plain socket path.
            n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool RawClient::sendLine(std::string_view line) {
    std::string text(line);
    text += "\r\n";
    return send(text);
}

// Appends whatever one successful read returns, up to 16 KiB, and repeats only after EINTR. End of
// stream, a time-out or an SSL error returns false.
bool RawClient::fill() {
    char chunk[16384];
    for (;;) {
        long n;
        if (ssl_) {
            n = SSL_read(ssl_, chunk, sizeof chunk);
        } else {
            n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

// Returns the text before the first CRLF and leaves the rest buffered. For example, a buffer of
// "A\r\nB" yields "A" and keeps "B" for the next call.
std::optional<std::string> RawClient::readLine() {
    for (;;) {
        auto end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (buffer_.size() > maxLine || !fill()) {
            return std::nullopt;
        }
    }
}

// Blocks until count bytes are buffered. On failure the partial data stays in buffer_.
std::optional<std::string> RawClient::readBytes(size_t count) {
    while (buffer_.size() < count) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

std::optional<RawClient::ImapReply> RawClient::imapCommand(const std::string& tag,
                                                           const std::string& command) {
    if (!sendLine(tag + " " + command)) {
        return std::nullopt;
    }
    return imapReadReply(tag);
}

// Lines accumulate in current until a response is complete. A literal's bytes are appended after a
// CRLF, and the line that follows is joined with no separator. For example, "* 1 FETCH (BODY[]
// {5}", five bytes, then ")" become one untagged entry, "* 1 FETCH (BODY[] {5}\r\n" followed by
// the five bytes and ")".
std::optional<RawClient::ImapReply> RawClient::imapReadReply(const std::string& tag) {
    ImapReply reply;
    std::string current;
    for (int lines = 0; lines < 100000; ++lines) {
        auto line = readLine();
        if (!line) {
            return std::nullopt;
        }
        current += *line;
        // A line ending in {n} announces n bytes of literal, then the response goes on.
        if (!line->empty() && line->back() == '}') {
            auto open = line->rfind('{');
            if (open != std::string::npos) {
                // The digits sit between the last '{' and the closing '}'. A trailing '+' (the
                // "{n+}" form) is dropped, and non-digit contents are treated as plain text.
                std::string digits = line->substr(open + 1, line->size() - open - 2);
                if (!digits.empty() && digits.back() == '+') {
                    digits.pop_back();
                }
                if (!digits.empty() &&
                    digits.find_first_not_of("0123456789") == std::string::npos) {
                    auto literal = readBytes(std::stoul(digits));
                    if (!literal) {
                        return std::nullopt;
                    }
                    current += "\r\n" + *literal;
                    continue;
                }
            }
        }
        // A response starting with the tag and a space ends the reply; any other response is
        // untagged. After 100000 lines nothing is returned.
        if (current.rfind(tag + " ", 0) == 0) {
            reply.tagged = current;
            return reply;
        }
        reply.untagged.push_back(current);
        current.clear();
    }
    return std::nullopt;
}

// Lines such as "250-A" continue a reply, and "250 B" or a bare "250" ends it. The text becomes
// "A\nB". A line shorter than 3 characters, or a failed read, returns code 0 with empty text.
RawClient::SmtpReply RawClient::smtpReply() {
    SmtpReply reply;
    for (int lines = 0; lines < 1000; ++lines) {
        auto line = readLine();
        if (!line || line->size() < 3) {
            return SmtpReply{};
        }
        if (!reply.text.empty()) {
            reply.text += "\n";
        }
        reply.text += line->size() > 4 ? line->substr(4) : "";
        if (line->size() == 3 || (*line)[3] == ' ') {
            // A non-numeric code gives 0, which callers already treat as an error.
            try {
                reply.code = std::stoi(line->substr(0, 3));
            } catch (const std::exception&) {
                reply.code = 0;
            }
            return reply;
        }
    }
    return SmtpReply{};
}

RawClient::SmtpReply RawClient::smtpCommand(const std::string& line) {
    if (!sendLine(line)) {
        return SmtpReply{};
    }
    return smtpReply();
}

std::string base64(std::string_view bytes) {
    // Four output characters for each started 3-byte group, plus one for the NUL that
    // EVP_EncodeBlock writes. For example, 5 bytes need 8 + 1, and the result is trimmed to the 8
    // characters returned.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unbase64(std::string_view text) {
    // Room for 3 bytes per 4 characters, plus slack for a last group shorter than 4.
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = 0;
    // Up to two trailing '=' are counted and removed from the decoded length. For example, 4
    // characters ending in one '=' decode to n = 3, leaving 2 bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) {
        ++pad;
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

namespace {
// Two lowercase hex digits per byte, high nibble first, so a 16-byte MD5 becomes 32 characters.
std::string hex(const unsigned char* bytes, unsigned int size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
} // namespace

// Returns the raw digest bytes; md5Hex turns them into hex.
std::string md5(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string md5Hex(std::string_view bytes) {
    std::string digest = md5(bytes);
    return hex(reinterpret_cast<const unsigned char*>(digest.data()),
               static_cast<unsigned int>(digest.size()));
}

// Keyed MD5 over data, returned as lowercase hex.
std::string hmacMd5Hex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
    return hex(digest, size);
}

} // namespace quilm::test
