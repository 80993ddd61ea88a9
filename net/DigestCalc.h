#pragma once

#include <string>
#include <string_view>

namespace quilm {

// The digest steps of HTTP/SASL digest authentication, with the argument order of their
// well-known reference routines. Hex output is lower case. The digest steps are false when the
// crypto library refuses MD5 (a FIPS-only build): the login must stop then.
using HashHex = std::string;

void CvtHex(const unsigned char (&bin)[16], HashHex& hex);
[[nodiscard]] bool DigestCalcHA1(std::string_view algorithm, std::string_view userName,
                                 std::string_view realm, std::string_view password,
                                 std::string_view nonce, std::string_view cNonce,
                                 HashHex& sessionKey);
[[nodiscard]] bool DigestCalcResponse(const HashHex& ha1, std::string_view nonce,
                                      std::string_view nonceCount, std::string_view cNonce,
                                      std::string_view qop, std::string_view method,
                                      std::string_view digestUri, const HashHex& hEntity,
                                      HashHex& response);

} // namespace quilm
