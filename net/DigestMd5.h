#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilm {

// The SASL DIGEST-MD5 exchange of RFC 2831: reading the server's challenge and writing the
// client's reply. Text here is the decoded challenge or the reply before Base64.

// Directives in order, quoted values with their quoted-pairs undone.
using DigestDirectives = std::vector<std::pair<std::string, std::string>>;

// `name=value` or `name="quoted"` separated by commas; nothing when the text is not that
// (an unterminated quote, a bare word, bytes after a quoted value, control characters).
[[nodiscard]] std::optional<DigestDirectives> parseDigestDirectives(std::string_view text);

struct DigestChallenge {
    std::string realm; // the last realm offered; empty when none
    std::string nonce;
    std::string algorithm;
    bool utf8 = false; // the server asked for charset=utf-8
};

// What the reply needs from a challenge. Nothing when the challenge is malformed, repeats a
// directive that may appear only once (nonce, qop, charset, algorithm), names a charset other
// than utf-8, has no nonce, or offers qop options without "auth" (no qop at all means "auth").
[[nodiscard]] std::optional<DigestChallenge> parseDigestChallenge(std::string_view text);

// `value` as a quoted-string: in double quotes, with a backslash before `"` and `\`.
std::string digestQuoted(std::string_view value);

// The reply for qop=auth, first use of the nonce (nc=00000001); nothing when MD5 fails.
[[nodiscard]] std::optional<std::string>
digestMd5Reply(const DigestChallenge& challenge, std::string_view user, std::string_view password,
               std::string_view digestUri, std::string_view cnonce);

} // namespace quilm
