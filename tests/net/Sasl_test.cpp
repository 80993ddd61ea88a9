/*
 * Checks the digest and SASL reply builders of SocketConnection and DigestCalc. They are run
 * against published example values and against a crypto library that refuses MD5, and the shape of
 * the replies they build is checked. A challenge is built as the server sends it, a prefix plus
 * Base64 plus CR LF, and each reply is Base64-decoded before its fields are compared. DIGEST-MD5
 * replies are split into their fields and checked by recomputing the response from the realm,
 * nonce and cnonce they carry. The last test sets the preferred-language list in user defaults and
 * checks the language type derived from its first entry.
 */
#include "codec/Base64Encoding.h"
#include "net/DigestCalc.h"
#include "net/SocketConnection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

namespace quilm {
namespace {

// Copies the bytes unchanged, so a NUL inside survives.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

std::string decoded(const Bytes& base64) {
    return text(Base64Encoding::dataWithBase64EncodedString(text(base64)));
}

// The prefix is the server's continuation marker, "+ " or "334 " in these tests, followed by the
// Base64 challenge and CR LF.
std::string challengeLine(const std::string& prefix, const std::string& challenge) {
    const Bytes b = Base64Encoding::dataEncodedWithBase64(
        reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size());
    return prefix + text(b) + "\r\n";
}

TEST(Sasl, PublishedDigestVectors) {
    EXPECT_EQ(SocketConnection::calculateMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
    // RFC 2195
    EXPECT_EQ(SocketConnection::calculateHmacMd5("<1896.697170952@postoffice.reston.mci.net>",
                                                 "tanstaaftanstaaf"),
              "b913a602c7eda7a495b4e6e7334d3890");
    // RFC 2104 test case 6: an 80-byte key is hashed first
    EXPECT_EQ(
        SocketConnection::calculateHmacMd5("Test Using Larger Than Block-Size Key - Hash Key First",
                                           std::string(80, '\xaa')),
        "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    // RFC 1939
    EXPECT_EQ(SocketConnection::apopCommand(
                  "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", "mrose", "tanstaaf"),
              "APOP mrose c4c9334bac560ecc979e58001b3e22fb");
    // A greeting without an angle-bracket timestamp gives no APOP command.
    EXPECT_FALSE(SocketConnection::apopCommand("+OK POP3 server ready", "mrose", "x"));
}

// A crypto library that refuses MD5 (a build that allows FIPS algorithms only) must stop the
// login: no reply is built from a digest that was never computed.
TEST(Sasl, AnMd5RefusedByTheCryptoLibraryStopsEveryLogin) {
    // This turns on the fips=yes default property of the default library context, so MD5 can no
    // longer be fetched.
    ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
    struct Restore {
        // The destructor turns the property off at scope exit, even after a failed ASSERT, so
        // later tests get MD5 back.
        ~Restore() { EVP_default_properties_enable_fips(nullptr, 0); }
    } restore;
    EXPECT_FALSE(SocketConnection::calculateMd5("x"));
    EXPECT_FALSE(SocketConnection::calculateHmacMd5("x", "key"));
    EXPECT_FALSE(SocketConnection::apopCommand("+OK ready <1.2@host>", "u", "p"));
    EXPECT_TRUE(SocketConnection::cramMd5(challengeLine("+ ", "<1.2@host>"), "u", "p").empty());
    EXPECT_TRUE(SocketConnection::calculateDigestMD5_2(
                    challengeLine("+ ", "nonce=\"N1\",qop=\"auth\""), "u", "p", "h", "imap")
                    .empty());
    HashHex ha1;
    EXPECT_FALSE(DigestCalcHA1("", "u", "r", "p", "n", "c", ha1));
}

TEST(Sasl, CramMd5ReplyForEachChallengeForm) {
    const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    // Both prefixes are stripped before the challenge is decoded. Either way the reply decodes to
    // the user name, a space and the hex HMAC.
    for (const std::string prefix : {"+ ", "334 "}) {
        EXPECT_EQ(decoded(SocketConnection::cramMd5(challengeLine(prefix, challenge), "tim",
                                                    "tanstaaftanstaaf")),
                  "tim b913a602c7eda7a495b4e6e7334d3890")
            << prefix;
    }
}

TEST(Sasl, DigestStepsMatchThePublishedExample) {
    // RFC 2831 section 4, IMAP example
    HashHex ha1;
    ASSERT_TRUE(DigestCalcHA1("md5-sess", "chris", "elwood.innosoft.com", "secret",
                              "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk", ha1));
    HashHex response;
    // The empty HashHex is the entity hash, which qop "auth" does not use. The nonce count is 1,
    // in eight hex digits.
    ASSERT_TRUE(DigestCalcResponse(ha1, "OA6MG9tEQGm2hh", "00000001", "OA6MHXh6VqTrRk", "auth",
                                   "AUTHENTICATE", "imap/elwood.innosoft.com", HashHex{},
                                   response));
    EXPECT_EQ(response, "d388dad90d4bbd760a152321f2143af7");
}

// Splits "name=value" pairs separated by commas. A quoted value runs to the next quote, so commas
// inside it are kept: qop="auth,auth-int" gives "auth,auth-int". After a closing quote, the scan
// skips both the quote and the comma that follows it.
std::map<std::string, std::string> directives(const std::string& reply) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        const auto eq = reply.find('=', pos);
        std::string name = reply.substr(pos, eq - pos);
        std::string value;
        if (reply[eq + 1] == '"') {
            const auto close = reply.find('"', eq + 2);
            value = reply.substr(eq + 2, close - eq - 2);
            pos = close + 2;
        } else {
            const auto comma = reply.find(',', eq);
            value = reply.substr(eq + 1,
                                 comma == std::string::npos ? std::string::npos : comma - eq - 1);
            pos = comma == std::string::npos ? reply.size() : comma + 1;
        }
        out[name] = value;
    }
    return out;
}

TEST(Sasl, DigestMd5ReplyAnswersTheChallenge) {
    struct Case {
        const char* name;
        std::string challenge;
        std::string algorithm;
    };
    const Case cases[] = {
        {"quoted qop list with a comma",
         "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth,auth-int\",algorithm="
         "md5-sess,charset=utf-8",
         "md5-sess"},
        {"algorithm in capitals",
         "nonce=\"N1\",realm=\"r\",algorithm=MD5-SESS,charset=utf-8,qop=\"auth\"", "MD5-SESS"},
    };
    for (const auto& c : cases) {
        const Bytes reply = SocketConnection::calculateDigestMD5_2(
            challengeLine("+ ", c.challenge), "chris", "secret", "host.example", "imap");
        // Here the client is offered "auth,auth-int" or just "auth", and answers "auth" in both
        // cases. The digest-uri is built from the service and host.
        auto d = directives(decoded(reply));
        EXPECT_EQ(d["username"], "chris") << c.name;
        EXPECT_EQ(d["qop"], "auth") << c.name;
        EXPECT_EQ(d["nc"], "00000001") << c.name;
        EXPECT_EQ(d["digest-uri"], "imap/host.example") << c.name;
        EXPECT_EQ(d["charset"], "utf-8") << c.name;
        HashHex ha1;
        // The expected response is recomputed from the realm, nonce and cnonce the reply itself
        // carries. The algorithm name is passed in the case the challenge gave.
        ASSERT_TRUE(DigestCalcHA1(c.algorithm, "chris", d["realm"], "secret", d["nonce"],
                                  d["cnonce"], ha1));
        HashHex expected;
        ASSERT_TRUE(DigestCalcResponse(ha1, d["nonce"], "00000001", d["cnonce"], "auth",
                                       "AUTHENTICATE", "imap/host.example", HashHex{}, expected));
        EXPECT_EQ(d["response"], expected) << c.name;
    }
    const std::string challenge = challengeLine("334 ", cases[0].challenge);
    const auto first = directives(
        decoded(SocketConnection::calculateDigestMD5_2(challenge, "u", "p", "h", "smtp")));
    const auto second = directives(
        decoded(SocketConnection::calculateDigestMD5_2(challenge, "u", "p", "h", "smtp")));
    // Identical challenges must still get different cnonces, so replies are not repeated.
    EXPECT_NE(first.at("cnonce"), second.at("cnonce")) << "a fresh client nonce each time";
    EXPECT_TRUE(SocketConnection::calculateDigestMD5_2(challengeLine("+ ", "realm=\"r\""), "u", "p",
                                                       "h", "pop")
                    .empty())
        << "nothing to answer without a nonce";
}

TEST(Sasl, RepliesAreSingleLinesWithoutTerminators) {
    const std::string challenge =
        challengeLine("+ ", "nonce=\"n\",realm=\"r\",algorithm=md5-sess,charset=utf-8");
    for (const Bytes& reply :
         {SocketConnection::cramMd5(challengeLine("+ ", "<1.2@h>"), "u", "p"),
          SocketConnection::calculateDigestMD5_2(challenge, "u", "p", "h", "imap"),
          SocketConnection::saslPlain("", "u", "p")}) {
        const std::string line = text(reply);
        // The three-argument constructor keeps the NUL in the set, since a plain C string would
        // end before it.
        EXPECT_EQ(line.find_first_of(std::string("\0\r\n", 3)), std::string::npos) << line;
    }
}

TEST(Sasl, PlainMessage) {
    // The authorization identity is empty, so the decoded message is NUL, "tim", NUL, "tanstaaf":
    // 13 bytes.
    EXPECT_EQ(decoded(SocketConnection::saslPlain("", "tim", "tanstaaf")),
              std::string("\0tim\0tanstaaf", 13));
}

} // namespace
} // namespace quilm

#include "TestHome.h"
#include "platform/foundation/UserDefaults.h"

namespace quilm {
namespace {

class LanguageTypeTest : public test::HomeTest {
protected:
    // Resetting the defaults keeps the language list set here from reaching later tests.
    void TearDown() override { UserDefaults::resetStandardUserDefaults(); }
};

TEST_F(LanguageTypeTest, FollowsTheFirstPreferredLanguage) {
    struct Case {
        std::vector<std::string> languages;
        int type;
    };
    const Case cases[] = {
        {{"ja", "en"}, 0}, {{"en"}, 1}, {{"pt-PT"}, 1}, {{"en-GB", "ja"}, 2}, {{"zh-Hans"}, 2}};
    for (const auto& c : cases) {
        PropertyList::Array list;
        for (const auto& l : c.languages) {
            list.emplace_back(l);
        }
        // The language list is read from the "AppleLanguages" key, so it is written there before
        // each check.
        UserDefaults::standardUserDefaults()->setObject(list, "AppleLanguages");
        EXPECT_EQ(SocketConnection::getCurrentLanguageType(), c.type) << c.languages.front();
    }
}

} // namespace
} // namespace quilm
