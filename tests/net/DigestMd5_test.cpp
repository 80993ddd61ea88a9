/*
 * Tests the DIGEST-MD5 client in four ways: parsing a challenge into realm and nonce, quoting
 * directive values, building the reply from a challenge, and drawing the client nonce from the
 * random source. Most checks run twice, once on the piece itself and once through
 * SocketConnection::calculateDigestMD5_2, which takes a Base64 continuation line and returns the
 * reply in Base64, or an empty result when it refuses. Replies are parsed back with
 * parseDigestDirectives and compared as ordered name/value pairs. Only one sample is also compared
 * byte for byte.
 */
#include "codec/Base64Encoding.h"
#include "net/DigestCalc.h"
#include "net/DigestMd5.h"
#include "net/RandomBytes.h"
#include "net/SocketConnection.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quilm {
namespace {

// Copies the bytes unchanged into a string, for comparing and for passing to the text-taking
// Base64 decoder.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Frames a challenge as the server's continuation line: "+ ", then its Base64, then CRLF. This is
// the form calculateDigestMD5_2 parses.
std::string challengeLine(std::string_view challenge) {
    const Bytes b = Base64Encoding::dataEncodedWithBase64(
        reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size());
    return "+ " + text(b) + "\r\n";
}

TEST(DigestMd5, ChallengesAreReadOrRefused) {
    // realm and nonce default to empty, so a refused case needs only a name, the challenge and
    // false.
    struct Case {
        const char* name;
        std::string challenge;
        bool accepted;
        std::string realm = "";
        std::string nonce = "";
    };
    // The NUL case gives an explicit length of 21, the whole literal up to its closing quote,
    // because a plain pointer would stop at the NUL. In the quoted-realm case, the comma and
    // nonce= inside the quotes belong to the realm, so n is the only nonce.
    const Case cases[] = {
        // Accepted, with the values the reply needs.
        {"published example",
         "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
         "charset=utf-8",
         true, "elwood.innosoft.com", "OA6MG9tEQGm2hh"},
        {"no qop means auth", "nonce=\"n1\",algorithm=md5-sess", true, "", "n1"},
        {"auth among other options", "nonce=\"n1\",qop=\" auth-int , AUTH ,auth-conf\"", true, "",
         "n1"},
        {"bare qop token", "nonce=\"n1\",qop=auth", true, "", "n1"},
        {"quoted pairs undone", "realm=\"a\\\"b\\\\c\",nonce=\"n\\1\"", true, "a\"b\\c", "n1"},
        {"a quoted realm that looks like a nonce", "realm=\"x\\\",nonce=\\\"y\",nonce=\"n\"", true,
         "x\",nonce=\"y", "n"},
        {"white space, empty elements, upper case names",
         " ,NONCE = \"n\" ,, Realm=\"r\" ,\r\n\tstale=true,", true, "r", "n"},
        {"unknown directives skipped", "nonce=\"n\",maxbuf=65536,cipher=\"rc4,des\",x-y=z", true,
         "", "n"},
        {"the last realm offered", "realm=\"a\",realm=\"b\",nonce=\"n\"", true, "b", "n"},
        // Refused.
        {"unterminated quote", "realm=\"r\",nonce=\"abc", false},
        {"backslash at the end", "nonce=\"abc\\", false},
        {"duplicate nonce", "nonce=\"a\",realm=\"r\",nonce=\"b\"", false},
        {"duplicate nonce, same value", "nonce=\"a\",nonce=\"a\"", false},
        {"duplicate qop", "nonce=\"n\",qop=\"auth\",qop=\"auth\"", false},
        {"duplicate charset", "nonce=\"n\",charset=utf-8,charset=utf-8", false},
        {"duplicate algorithm", "nonce=\"n\",algorithm=md5-sess,algorithm=md5-sess", false},
        {"another charset", "nonce=\"n\",charset=iso-8859-1", false},
        {"no nonce", "realm=\"r\",qop=\"auth\"", false},
        {"empty nonce", "nonce=\"\",qop=\"auth\"", false},
        {"no qop auth", "nonce=\"n\",qop=\"auth-int,auth-conf\"", false},
        {"empty qop list", "nonce=\"n\",qop=\"\"", false},
        {"bare word", "nonce=\"n\",garbage", false},
        {"bytes after a quoted value", "nonce=\"n\"x,realm=\"r\"", false},
        {"no comma between directives", "nonce=\"n\" realm=\"r\"", false},
        {"no value", "nonce=\"n\",realm=", false},
        {"no name", "=\"x\",nonce=\"n\"", false},
        {"NUL in a quoted value", std::string("nonce=\"n\",realm=\"a\0b\"", 21), false},
        {"empty", "", false},
        {"not a challenge at all", "\x01\xFF\xFE random bytes", false},
    };
    // Each challenge goes both to the parser and through the full path, so the two must agree on
    // which challenges are refused.
    for (const auto& c : cases) {
        const auto parsed = parseDigestChallenge(c.challenge);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->realm, c.realm) << c.name;
            EXPECT_EQ(parsed->nonce, c.nonce) << c.name;
        }
        // The whole path refuses the same challenges: no reply to send.
        EXPECT_EQ(SocketConnection::calculateDigestMD5_2(challengeLine(c.challenge), "u", "p", "h",
                                                         "imap")
                      .empty(),
                  !c.accepted)
            << c.name;
    }
}

// digestQuoted must wrap the value in double quotes and put a backslash before each quote and
// backslash, so a"b becomes "a\"b". Parsing must undo exactly that.
TEST(DigestMd5, QuotedStringsEscapeQuoteAndBackslash) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"chris", "\"chris\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"chris\",realm=\"evil", "\"chris\\\",realm=\\\"evil\""},
    };
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(digestQuoted(value), quoted) << value;
        // Parsing v= followed by the quoted form must give back one directive holding the original
        // value, so an embedded ,realm=" stays inside it.
        const auto back = parseDigestDirectives("v=" + quoted);
        ASSERT_TRUE(back) << value;
        EXPECT_EQ(*back, (DigestDirectives{{"v", value}})) << value;
    }
}

// The expected reply is built independently: the response is recomputed with DigestCalcHA1 and
// DigestCalcResponse from the same user, password, challenge and client nonce, with nonce count
// 00000001, qop auth and the AUTHENTICATE method.
TEST(DigestMd5, ReplyKeepsEveryValueInItsOwnDirective) {
    struct Case {
        const char* name;
        std::string user;
        // Initialised as realm, nonce, algorithm and utf8 flag, which is the order the expected
        // sample reply bears out.
        DigestChallenge challenge;
        std::string digestUri;
    };
    const Case cases[] = {
        {"plain",
         "chris",
         {"elwood.innosoft.com", "OA6MG9tEQGm2hh", "md5-sess", true},
         "imap/elwood.innosoft.com"},
        {"user name with a realm in it",
         "chris\",realm=\"evil",
         {"", "n1", "md5-sess", false},
         "pop/localhost"},
        {"backslashes and quotes everywhere",
         "a\\b\"c\\",
         {"r\"e\\alm", "n\"o\\nce", "", true},
         "smtp/h\"o\\st"},
    };
    for (const auto& c : cases) {
        const std::string cnonce = "OA6MHXh6VqTrRk";
        const std::string reply =
            digestMd5Reply(c.challenge, c.user, "secret", c.digestUri, cnonce).value_or("");
        const auto directives = parseDigestDirectives(reply);
        ASSERT_TRUE(directives) << c.name << ": " << reply;
        HashHex ha1;
        ASSERT_TRUE(DigestCalcHA1(c.challenge.algorithm, c.user, c.challenge.realm, "secret",
                                  c.challenge.nonce, cnonce, ha1));
        HashHex response;
        ASSERT_TRUE(DigestCalcResponse(ha1, c.challenge.nonce, "00000001", cnonce, "auth",
                                       "AUTHENTICATE", c.digestUri, HashHex{}, response));
        // This is a sequence, so the comparison also fixes the order in which the reply writes its
        // directives.
        DigestDirectives expected = {{"username", c.user},         {"realm", c.challenge.realm},
                                     {"nonce", c.challenge.nonce}, {"cnonce", cnonce},
                                     {"nc", "00000001"},           {"qop", "auth"},
                                     {"digest-uri", c.digestUri},  {"response", response}};
        // charset=utf-8 comes last, and only when the challenge offered it.
        if (c.challenge.utf8) {
            expected.emplace_back("charset", "utf-8");
        }
        EXPECT_EQ(*directives, expected) << c.name << ": " << reply;
    }
    // The published example, byte for byte.
    EXPECT_EQ(
        digestMd5Reply(cases[0].challenge, "chris", "secret", cases[0].digestUri, "OA6MHXh6VqTrRk"),
        "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
        "cnonce=\"OA6MHXh6VqTrRk\",nc=00000001,qop=auth,digest-uri=\"imap/"
        "elwood.innosoft.com\",response=d388dad90d4bbd760a152321f2143af7,charset=utf-8");
    // The user's quote and the injected realm= stay escaped inside username, and the real realm
    // follows as its own directive even when it is empty.
    EXPECT_TRUE(digestMd5Reply(cases[1].challenge, cases[1].user, "secret", "pop/localhost", "c")
                    .value_or("")
                    .starts_with("username=\"chris\\\",realm=\\\"evil\",realm=\"\","));
}

// Puts a random source in for one test and the real one back after it.
class RandomSourceTest : public ::testing::Test {
protected:
    // Runs even after a failed assertion, so a replaced source never reaches later tests.
    void TearDown() override { setRandomSource(nullptr); }
};

TEST_F(RandomSourceTest, TheClientNonceComesFromTheRandomSourceOrThereIsNoReply) {
    const std::string challenge =
        challengeLine("nonce=\"n\",realm=\"r\",qop=\"auth\",algorithm=md5-sess,charset=utf-8");
    // Every requested byte becomes 0xAB, which makes the client nonce predictable for the search
    // below.
    setRandomSource([](unsigned char* out, std::size_t length) {
        std::memset(out, 0xAB, length);
        return true;
    });
    // The path returns the reply in Base64; decoding it gives the directive text to search.
    const std::string reply = text(Base64Encoding::dataWithBase64EncodedString(
        text(SocketConnection::calculateDigestMD5_2(challenge, "u", "p", "h", "imap"))));
    // Twelve 0xAB bytes in Base64.
    EXPECT_NE(reply.find(",cnonce=\"q6urq6urq6urq6ur\","), std::string::npos) << reply;

    // A failing source must make the whole path give up rather than fall back to another nonce,
    // and randomBytes must report the failure itself.
    setRandomSource([](unsigned char*, std::size_t) { return false; });
    EXPECT_TRUE(SocketConnection::calculateDigestMD5_2(challenge, "u", "p", "h", "imap").empty())
        << "no random bytes, no predictable client nonce either";
    unsigned char bytes[4];
    EXPECT_FALSE(randomBytes(bytes, sizeof bytes));

    // Restores the default source inside the test and shows that a reply comes back.
    setRandomSource(nullptr);
    EXPECT_FALSE(SocketConnection::calculateDigestMD5_2(challenge, "u", "p", "h", "imap").empty());
}

} // namespace
} // namespace quilm
