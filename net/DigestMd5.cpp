/*
 * Reads a decoded DIGEST-MD5 challenge and writes the client's reply. parseDigestDirectives walks
 * the text with one cursor and turns it into ordered name/value pairs, failing on any malformed
 * byte. parseDigestChallenge checks those pairs and keeps only realm, nonce, algorithm and
 * charset, ignoring unknown names. digestMd5Reply hashes the kept values through DigestCalc and
 * joins them, quoted where needed, into the reply.
 */
#include "net/DigestMd5.h"

#include "net/DigestCalc.h"
#include "platform/foundation/Text.h"

#include <cstring>

namespace quilm {

namespace {

bool isLws(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The range check keeps NUL out; strchr would otherwise match the string's terminator and
    // reject it anyway by accident of layout.
    return u > 0x20 && u < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Unquoted values are tokens in the grammar; servers are given a little more room (a Base64
// nonce, a realm with a slash), but never a quote, a comma or a control character.
bool isBareValueChar(char c) {
    // Bytes 0x80 and above pass, so non-ASCII realms are kept as they are.
    return !isControl(c) && c != ' ' && c != '"' && c != ',';
}

} // namespace

std::optional<DigestDirectives> parseDigestDirectives(std::string_view text) {
    DigestDirectives out;
    std::size_t pos = 0;
    // Every helper advances the same pos, so each step continues where the previous one stopped.
    const auto skip = [&](auto&& predicate) {
        while (pos < text.size() && predicate(text[pos])) {
            ++pos;
        }
    };
    const auto skipSeparators = [&] { skip([](char c) { return isLws(c) || c == ','; }); };
    // Leading commas and whitespace, and empty list elements, are allowed, as the list grammar
    // permits.
    skipSeparators();
    while (pos < text.size()) {
        const std::size_t nameStart = pos;
        skip(isTokenChar);
        // A name must have at least one token byte; "=x" or a name starting with a quote fails
        // here.
        if (pos == nameStart) {
            return std::nullopt;
        }
        std::string name(text.substr(nameStart, pos - nameStart));
        skip(isLws);
        if (pos == text.size() || text[pos] != '=') {
            return std::nullopt;
        }
        ++pos;
        skip(isLws);
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                char c = text[pos++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash takes the next byte literally: a\"b yields a"b. A backslash as the
                // last byte fails.
                if (c == '\\') {
                    if (pos == text.size()) {
                        return std::nullopt;
                    }
                    c = text[pos++];
                }
                // Tab, CR and LF may appear inside quotes; any other control byte fails.
                if (isControl(c) && !isLws(c)) {
                    return std::nullopt;
                }
                value.push_back(c);
            }
            if (!closed) {
                return std::nullopt;
            }
        } else {
            const std::size_t valueStart = pos;
            skip(isBareValueChar);
            // An empty bare value, as in "realm=,", fails.
            if (pos == valueStart) {
                return std::nullopt;
            }
            value = text.substr(valueStart, pos - valueStart);
        }
        skip(isLws);
        // After a value only a comma or the end may follow; nonce="a"b fails at b.
        if (pos < text.size() && text[pos] != ',') {
            return std::nullopt;
        }
        skipSeparators();
        // Repeated names are all kept in order; the challenge parser decides what a repeat means.
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

std::optional<DigestChallenge> parseDigestChallenge(std::string_view text) {
    const auto directives = parseDigestDirectives(text);
    if (!directives) {
        return std::nullopt;
    }
    DigestChallenge challenge;
    bool hasNonce = false;
    bool hasQop = false;
    bool offersAuth = false;
    bool hasCharset = false;
    bool hasAlgorithm = false;
    // A directive that may appear once and appears again leaves the meaning open: give up.
    const auto once = [](bool& seen) { return !std::exchange(seen, true); };
    for (const auto& [name, value] : *directives) {
        const std::string key = Text::asciiLower(name);
        // realm may repeat, and the last one wins.
        if (key == "realm") {
            challenge.realm = value;
        } else if (key == "nonce") {
            if (!once(hasNonce)) {
                return std::nullopt;
            }
            challenge.nonce = value;
        } else if (key == "qop") {
            if (!once(hasQop)) {
                return std::nullopt;
            }
            std::size_t start = 0;
            // Splits on commas, trimming whitespace. "auth-int, auth" gives "auth-int" and then
            // "auth", which matches. start moves past the end after the last option, ending the
            // loop.
            while (start <= value.size()) {
                std::size_t end = value.find(',', start);
                end = end == std::string::npos ? value.size() : end;
                std::string_view option = std::string_view(value).substr(start, end - start);
                while (!option.empty() && isLws(option.front())) {
                    option.remove_prefix(1);
                }
                while (!option.empty() && isLws(option.back())) {
                    option.remove_suffix(1);
                }
                offersAuth = offersAuth || Text::equalsIgnoringAsciiCase(option, "auth");
                start = end + 1;
            }
        } else if (key == "charset") {
            if (!once(hasCharset) || !Text::equalsIgnoringAsciiCase(value, "utf-8")) {
                return std::nullopt;
            }
            challenge.utf8 = true;
        } else if (key == "algorithm") {
            if (!once(hasAlgorithm)) {
                return std::nullopt;
            }
            challenge.algorithm = value;
        }
    }
    // An empty nonce counts as a missing one.
    if (challenge.nonce.empty() || (hasQop && !offersAuth)) {
        return std::nullopt;
    }
    return challenge;
}

std::string digestQuoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> digestMd5Reply(const DigestChallenge& challenge, std::string_view user,
                                          std::string_view password, std::string_view digestUri,
                                          std::string_view cnonce) {
    // The count stays at 1 because each reply uses its nonce only once.
    static constexpr std::string_view nc = "00000001";
    static constexpr std::string_view qop = "auth";
    // The digest covers the values themselves, not their quoted forms.
    HashHex ha1;
    HashHex response;
    // The method is "AUTHENTICATE", so A2 is "AUTHENTICATE:" plus digest-uri, with no entity hash
    // because qop is auth.
    if (!DigestCalcHA1(challenge.algorithm, user, challenge.realm, password, challenge.nonce,
                       cnonce, ha1) ||
        !DigestCalcResponse(ha1, challenge.nonce, nc, cnonce, qop, "AUTHENTICATE", digestUri,
                            HashHex{}, response)) {
        return std::nullopt;
    }
    std::string reply = "username=" + digestQuoted(user);
    reply += ",realm=" + digestQuoted(challenge.realm);
    reply += ",nonce=" + digestQuoted(challenge.nonce);
    reply += ",cnonce=" + digestQuoted(cnonce);
    reply += ",nc=";
    reply += nc;
    reply += ",qop=";
    reply += qop;
    reply += ",digest-uri=" + digestQuoted(digestUri);
    // The response, nc and qop are sent unquoted; the rest use quoted-strings.
    reply += ",response=" + response;
    // charset is echoed only when the challenge asked for utf-8.
    if (challenge.utf8) {
        reply += ",charset=utf-8";
    }
    return reply;
}

} // namespace quilm
