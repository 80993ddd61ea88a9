/*
 * Computes the MD5 steps of digest authentication through the OpenSSL EVP interface. A small
 * wrapper chains updates and keeps one success flag, so any failing call, from allocation to
 * final, makes finish() return false and the step report failure. DigestCalcHA1 hashes
 * user:realm:password and, for md5-sess, hashes that raw digest again with the nonces.
 * DigestCalcResponse hashes method:uri into HA2, then hashes HA1, the nonce, the optional qop
 * fields and hex HA2 into the response. CvtHex turns each digest into lower-case hex.
 */
#include "net/DigestCalc.h"

#include "platform/foundation/Text.h"

#include <openssl/evp.h>

namespace quilm {

namespace {

class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) {
        // A null context or refused MD5 leaves ok_ false, so every later add() skips its update
        // and finish() reports failure.
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
    }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    Md5& add(std::string_view bytes) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
        return *this;
    }
    [[nodiscard]] bool finish(unsigned char (&out)[16]) {
        unsigned int length = 0;
        // Succeeds only when the digest is exactly 16 bytes, the size of the output array.
        ok_ = ok_ && EVP_DigestFinal_ex(ctx_, out, &length) == 1 && length == 16;
        return ok_;
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

} // namespace

void CvtHex(const unsigned char (&bin)[16], HashHex& hex) {
    static const char digits[] = "0123456789abcdef";
    // Sizes the string to 32 characters before the loop writes two hex digits per byte; byte 0xA5
    // becomes "a5".
    hex.assign(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[bin[i] >> 4];
        hex[2 * i + 1] = digits[bin[i] & 0xF];
    }
}

bool DigestCalcHA1(std::string_view algorithm, std::string_view userName, std::string_view realm,
                   std::string_view password, std::string_view nonce, std::string_view cNonce,
                   HashHex& sessionKey) {
    unsigned char ha1[16];
    if (!Md5().add(userName).add(":").add(realm).add(":").add(password).finish(ha1)) {
        return false;
    }
    // For md5-sess the second hash takes the 16 raw bytes of the first, not its hex. ha1 is read
    // by the update before finish overwrites it with the session key.
    if (Text::equalsIgnoringAsciiCase(algorithm, "md5-sess") &&
        !Md5()
             .add(std::string_view(reinterpret_cast<const char*>(ha1), 16))
             .add(":")
             .add(nonce)
             .add(":")
             .add(cNonce)
             .finish(ha1)) {
        return false;
    }
    CvtHex(ha1, sessionKey);
    return true;
}

bool DigestCalcResponse(const HashHex& ha1, std::string_view nonce, std::string_view nonceCount,
                        std::string_view cNonce, std::string_view qop, std::string_view method,
                        std::string_view digestUri, const HashHex& hEntity, HashHex& response) {
    unsigned char ha2[16];
    Md5 a2;
    a2.add(method).add(":").add(digestUri);
    if (qop == "auth-int") {
        // Only auth-int adds the entity hash to A2.
        a2.add(":").add(hEntity);
    }
    if (!a2.finish(ha2)) {
        return false;
    }
    HashHex ha2Hex;
    CvtHex(ha2, ha2Hex);

    unsigned char result[16];
    Md5 r;
    r.add(ha1).add(":").add(nonce).add(":");
    // An empty qop gives the older form HA1:nonce:HA2, without count, cnonce or qop.
    if (!qop.empty()) {
        r.add(nonceCount).add(":").add(cNonce).add(":").add(qop).add(":");
    }
    if (!r.add(ha2Hex).finish(result)) {
        return false;
    }
    CvtHex(result, response);
    return true;
}

} // namespace quilm
