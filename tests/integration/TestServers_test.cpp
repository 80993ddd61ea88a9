// The loopback servers the integration tests rely on, checked with plain sockets and OpenSSL
// so that a fault here is not mistaken for a fault of the client.
#include "RawClient.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace quilm::test {
namespace {

// The three protocols whose greetings the tests check.
enum class Protocol { imap, pop3, smtp };

// Greeting line starts; "220 " keeps its space so only a final SMTP greeting line matches, not a
// "220-" continuation line.
const char* greetingPrefix(Protocol p) {
    switch (p) {
    case Protocol::imap:
        return "* OK";
    case Protocol::pop3:
        return "+OK";
    case Protocol::smtp:
        return "220 ";
    }
    return "";
}

class TestServersTest : public ServerTest {
protected:
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; callers ASSERT_TRUE on the returned pointer themselves.
    std::unique_ptr<RawClient> plain(int port) {
        std::string error;
        auto c = RawClient::connect(servers().host, port, error);
        EXPECT_TRUE(c) << error;
        return c;
    }

    // The check every good-certificate port should pass: the test CA and the name its certificate
    // was issued for.
    TlsCheck goodCheck() const { return {servers().caFile, servers().tlsName, true}; }

    // Same pattern for TLS; result.error explains a failed connection or verification.
    std::unique_ptr<RawClient> tls(int port, const TlsCheck& check) {
        TlsResult result;
        auto c = RawClient::connectTls(servers().host, port, check, result);
        EXPECT_TRUE(c) << "port " << port << ": " << result.error;
        return c;
    }

    // rfind(prefix, 0) == 0 is a starts-with test, looking for the prefix only at position 0.
    static void expectGreeting(RawClient& c, Protocol p) {
        auto greeting = c.readLine();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->rfind(greetingPrefix(p), 0), 0u) << *greeting;
    }

    static std::string imapQuoted(const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }

    // Logs in over IMAP and returns the tagged reply line.
    static std::string imapLogin(RawClient& c, const std::string& user, const std::string& pass) {
        // Always uses tag a1, so a second login on the same connection reuses it; a missing reply
        // gives "(no reply)", which no prefix check accepts.
        auto reply = c.imapCommand("a1", "LOGIN " + imapQuoted(user) + " " + imapQuoted(pass));
        return reply ? reply->tagged : "(no reply)";
    }

    // The pid and a per-process counter keep values from clashing with earlier runs or other
    // tests; e.g. the first call in process 4242 with "submitted" gives submitted-4242-1.
    static std::string unique(const std::string& what) {
        static int serial = 0;
        return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    }
};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

TEST_F(TestServersTest, EnvironmentNamesDistinctPortsAndReadableFiles) {
    const auto& s = servers();
    // The set drops duplicates, so a size of 14 proves the 14 listed ports distinct, and its
    // smallest element being at least 1024 also rules out the 0 a failed toPort leaves.
    std::set<int> ports{s.imapPort,
                        s.imapsPort,
                        s.pop3Port,
                        s.pop3sPort,
                        s.submissionPort,
                        s.submissionsPort,
                        s.lmtpPort,
                        s.relayPort,
                        s.imapsWrongNamePort,
                        s.pop3sWrongNamePort,
                        s.submissionsWrongNamePort,
                        s.imapsSelfSignedPort,
                        s.pop3sSelfSignedPort,
                        s.submissionsSelfSignedPort};
    EXPECT_EQ(ports.size(), 14u);
    EXPECT_GE(*ports.begin(), 1024);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_TRUE(std::filesystem::is_regular_file(s.caFile));
    EXPECT_TRUE(std::filesystem::is_regular_file(s.selfSignedCertFile));
    // These checks depend on the values the start script writes: the users' passwords and the
    // localhost mail domain.
    EXPECT_EQ(s.user("alice").password, "alice-secret");
    EXPECT_EQ(s.user("bob").address, "bob@localhost");
    EXPECT_NE(s.user("carol").password.find('"'), std::string::npos);
    EXPECT_THROW(s.user("nobody"), std::out_of_range);
}

TEST(TestServersEnvParse, UndoesTheShellQuotingOfTheStartScript) {
    std::map<std::string, std::string> values;
    std::string error;
    ASSERT_TRUE(TestServers::parseEnv("# comment\nA='plain'\n\nB='it'\\''s \"x\\ y\"'\nC=bare\n",
                                      values, error))
        << error;
    EXPECT_EQ(values["A"], "plain");
    EXPECT_EQ(values["B"], "it's \"x\\ y\"");
    EXPECT_EQ(values["C"], "bare");
    // An unclosed quote and a line without '=' both fail.
    EXPECT_FALSE(TestServers::parseEnv("D='open\n", values, error));
    EXPECT_FALSE(TestServers::parseEnv("no equals sign\n", values, error));
}

TEST_F(TestServersTest, ImapPlainLoginAcceptsRightAndRefusesWrongPassword) {
    auto c = plain(servers().imapPort);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::imap);
    // The wrong password is tried first on the same connection; a refused LOGIN leaves the session
    // open for the right one.
    EXPECT_TRUE(startsWith(imapLogin(*c, "alice", "wrong-password"), "a1 NO"));
    EXPECT_TRUE(startsWith(imapLogin(*c, "alice", "alice-secret"), "a1 OK"));
    auto logout = c->imapCommand("a2", "LOGOUT");
    ASSERT_TRUE(logout);
    EXPECT_TRUE(startsWith(logout->tagged, "a2 OK"));
}

TEST_F(TestServersTest, ImapQuotedStringCarriesQuoteAndBackslashInPassword) {
    // Carol's password holds a quote, so this passes only if imapQuoted escapes it as the server
    // expects.
    const auto& carol = servers().user("carol");
    auto c = plain(servers().imapPort);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::imap);
    EXPECT_TRUE(startsWith(imapLogin(*c, carol.name, carol.password), "a1 OK"));
}

TEST_F(TestServersTest, ImapCramMd5) {
    auto c = plain(servers().imapPort);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::imap);
    ASSERT_TRUE(c->sendLine("a1 AUTHENTICATE CRAM-MD5"));
    auto challenge = c->readLine();
    ASSERT_TRUE(challenge);
    // "+ " marks an IMAP continuation request; substr(2) drops it before decoding.
    ASSERT_TRUE(startsWith(*challenge, "+ ")) << *challenge;
    // The challenge is a base64 timestamp in angle brackets; the answer is the user name, a space
    // and the hex HMAC-MD5 of that timestamp keyed with the password, base64-encoded.
    std::string stamp = unbase64(challenge->substr(2));
    ASSERT_TRUE(startsWith(stamp, "<")) << stamp;
    ASSERT_TRUE(c->sendLine(base64("bob " + hmacMd5Hex("bob-secret", stamp))));
    auto reply = c->imapReadReply("a1");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(startsWith(reply->tagged, "a1 OK")) << reply->tagged;
}

// Value of key in a DIGEST-MD5 challenge (key="value" or key=value, comma-separated).
std::string digestField(const std::string& challenge, const std::string& key) {
    // Accepts a match only at the start or right after a comma, so looking up nonce skips the one
    // inside cnonce=. A quoted value ends at the next quote; an unquoted one at the next comma or
    // at the end, since npos makes the length reach past it. An absent key gives an empty string.
    auto at = challenge.find(key + "=");
    while (at != std::string::npos && at != 0 && challenge[at - 1] != ',') {
        at = challenge.find(key + "=", at + 1);
    }
    if (at == std::string::npos) {
        return {};
    }
    auto start = at + key.size() + 1;
    if (start < challenge.size() && challenge[start] == '"') {
        auto end = challenge.find('"', start + 1);
        return challenge.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    }
    return challenge.substr(start, challenge.find(',', start) - start);
}

TEST_F(TestServersTest, ImapDigestMd5) {
    auto c = plain(servers().imapPort);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::imap);
    ASSERT_TRUE(c->sendLine("a1 AUTHENTICATE DIGEST-MD5"));
    auto line = c->readLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(startsWith(*line, "+ ")) << *line;
    std::string challenge = unbase64(line->substr(2));
    // An absent realm gives an empty realm in both A1 and the answer.
    std::string nonce = digestField(challenge, "nonce");
    std::string realm = digestField(challenge, "realm");
    ASSERT_FALSE(nonce.empty()) << challenge;
    // cnonce is fixed; any value works as long as A1 and the answer use the same one. nc is 1 for
    // the first use of the nonce.
    const std::string user = "alice", password = "alice-secret", cnonce = "dGXedB9qfl9qY3T=";
    const std::string nc = "00000001", qop = "auth", uri = "imap/" + servers().tlsName;
    // RFC 2831 2.1.2.1: A1 starts with the raw digest, not its hex form.
    std::string a1 = md5(user + ":" + realm + ":" + password) + ":" + nonce + ":" + cnonce;
    // Both the client response and the server's rspauth have this form and differ only in A2:
    // "AUTHENTICATE:" plus the URI for the client, just ":" plus the URI for the server.
    auto response = [&](const std::string& a2) {
        return md5Hex(md5Hex(a1) + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" +
                      md5Hex(a2));
    };
    std::string answer = "username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" + nonce +
                         "\",cnonce=\"" + cnonce + "\",nc=" + nc + ",qop=" + qop +
                         ",digest-uri=\"" + uri + "\",response=" + response("AUTHENTICATE:" + uri) +
                         ",charset=utf-8";
    // The server answers a correct response with another continuation carrying rspauth.
    ASSERT_TRUE(c->sendLine(base64(answer)));
    line = c->readLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(startsWith(*line, "+ ")) << *line;
    // The server proves it knows the password too.
    EXPECT_EQ(unbase64(line->substr(2)), "rspauth=" + response(":" + uri));
    // An empty line acknowledges rspauth, after which the tagged reply follows.
    ASSERT_TRUE(c->sendLine(""));
    auto reply = c->imapReadReply("a1");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(startsWith(reply->tagged, "a1 OK")) << reply->tagged;
}

TEST_F(TestServersTest, ImapsVerifiesAgainstTheTestCaByNameAndByAddress) {
    auto c = tls(servers().imapsPort, goodCheck());
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::imap);
    EXPECT_TRUE(startsWith(imapLogin(*c, "alice", "alice-secret"), "a1 OK"));

    auto byAddress = tls(servers().imapsPort, {servers().caFile, "127.0.0.1", false});
    ASSERT_TRUE(byAddress);
    expectGreeting(*byAddress, Protocol::imap);
}

TEST_F(TestServersTest, ImapsIsNotTrustedWithoutTheTestCa) {
    TlsResult result;
    // An empty CA path leaves no trust in the test CA, so verification fails on the issuer, not on
    // the name.
    auto c = RawClient::connectTls(servers().host, servers().imapsPort,
                                   {"", servers().tlsName, true}, result);
    EXPECT_FALSE(c);
    EXPECT_EQ(result.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << result.error;
}

TEST_F(TestServersTest, WrongNamePortsFailOnlyTheNameCheck) {
    const auto& s = servers();
    for (auto [port, protocol] : {std::pair{s.imapsWrongNamePort, Protocol::imap},
                                  std::pair{s.pop3sWrongNamePort, Protocol::pop3},
                                  std::pair{s.submissionsWrongNamePort, Protocol::smtp}}) {
        SCOPED_TRACE(port);
        TlsResult result;
        // The good check must fail on the name alone; the same CA with wrongTlsName then succeeds,
        // showing the chain itself is valid.
        auto refused = RawClient::connectTls(s.host, port, goodCheck(), result);
        EXPECT_FALSE(refused);
        EXPECT_EQ(result.verifyResult, X509_V_ERR_HOSTNAME_MISMATCH) << result.error;

        auto accepted = tls(port, {s.caFile, s.wrongTlsName, true});
        ASSERT_TRUE(accepted);
        expectGreeting(*accepted, protocol);
    }
}

TEST_F(TestServersTest, SelfSignedPortsFailOnlyTheChainCheck) {
    const auto& s = servers();
    for (auto [port, protocol] : {std::pair{s.imapsSelfSignedPort, Protocol::imap},
                                  std::pair{s.pop3sSelfSignedPort, Protocol::pop3},
                                  std::pair{s.submissionsSelfSignedPort, Protocol::smtp}}) {
        SCOPED_TRACE(port);
        TlsResult result;
        // With the test CA the certificate is rejected as self-signed; trusting that certificate
        // itself as the CA file then succeeds with the usual name.
        auto refused = RawClient::connectTls(s.host, port, goodCheck(), result);
        EXPECT_FALSE(refused);
        EXPECT_EQ(result.verifyResult, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) << result.error;

        auto accepted = tls(port, {s.selfSignedCertFile, s.tlsName, true});
        ASSERT_TRUE(accepted);
        expectGreeting(*accepted, protocol);
    }
}

TEST_F(TestServersTest, Pop3UserPassPlainAndTls) {
    // The same steps run over plain and TLS, so both ports must reach the same mailboxes.
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "pop3s" : "pop3");
        auto c = secure ? tls(servers().pop3sPort, goodCheck()) : plain(servers().pop3Port);
        ASSERT_TRUE(c);
        expectGreeting(*c, Protocol::pop3);
        ASSERT_TRUE(c->sendLine("USER alice"));
        auto user = c->readLine();
        ASSERT_TRUE(user);
        EXPECT_TRUE(startsWith(*user, "+OK")) << *user;
        ASSERT_TRUE(c->sendLine("PASS alice-secret"));
        auto pass = c->readLine();
        ASSERT_TRUE(pass);
        EXPECT_TRUE(startsWith(*pass, "+OK")) << *pass;
        ASSERT_TRUE(c->sendLine("STAT"));
        auto stat = c->readLine();
        ASSERT_TRUE(stat);
        // SetUp purged every mailbox, so STAT must report zero messages of zero octets.
        EXPECT_EQ(*stat, "+OK 0 0");
    }
}

TEST_F(TestServersTest, Pop3RefusesWrongPassword) {
    auto c = plain(servers().pop3Port);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::pop3);
    ASSERT_TRUE(c->sendLine("USER bob"));
    ASSERT_TRUE(c->readLine());
    // Bob with alice's password: the user exists, so only the password is wrong.
    ASSERT_TRUE(c->sendLine("PASS alice-secret"));
    auto pass = c->readLine();
    ASSERT_TRUE(pass);
    EXPECT_TRUE(startsWith(*pass, "-ERR")) << *pass;
}

TEST_F(TestServersTest, Pop3ApopUsesTheGreetingTimestamp) {
    auto c = plain(servers().pop3Port);
    ASSERT_TRUE(c);
    auto greeting = c->readLine();
    ASSERT_TRUE(greeting);
    // The APOP timestamp is the greeting's <...> part, angle brackets included, and the digest is
    // the hex MD5 of that timestamp followed by the password.
    auto open = greeting->find('<');
    auto close = greeting->find('>', open);
    ASSERT_NE(open, std::string::npos) << *greeting;
    ASSERT_NE(close, std::string::npos) << *greeting;
    std::string stamp = greeting->substr(open, close - open + 1);
    ASSERT_TRUE(c->sendLine("APOP alice " + md5Hex(stamp + "alice-wrong")));
    auto refused = c->readLine();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(startsWith(*refused, "-ERR")) << *refused;

    // A new connection brings a new greeting whose timestamp must be used in place of the first
    // one.
    auto again = plain(servers().pop3Port);
    ASSERT_TRUE(again);
    greeting = again->readLine();
    ASSERT_TRUE(greeting);
    open = greeting->find('<');
    close = greeting->find('>', open);
    ASSERT_NE(close, std::string::npos) << *greeting;
    stamp = greeting->substr(open, close - open + 1);
    ASSERT_TRUE(again->sendLine("APOP alice " + md5Hex(stamp + "alice-secret")));
    auto accepted = again->readLine();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(startsWith(*accepted, "+OK")) << *accepted;
}

TEST_F(TestServersTest, SubmissionOffersEveryMechanismAndRefusesWrongPassword) {
    auto c = plain(servers().submissionPort);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::smtp);
    auto ehlo = c->smtpCommand("EHLO client.localhost");
    ASSERT_EQ(ehlo.code, 250) << ehlo.text;
    // Each of the four mechanism names must appear somewhere in the EHLO reply text.
    for (const char* mech : {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5"}) {
        EXPECT_NE(ehlo.text.find(mech), std::string::npos) << mech << " in " << ehlo.text;
    }
    // The explicit length keeps the NUL separators a C string would stop at: 1 + 5 + 1 + 4 = 11
    // bytes for "\0alice\0nope"; 535 is the refusal code.
    auto refused = c->smtpCommand("AUTH PLAIN " + base64(std::string("\0alice\0nope", 11)));
    EXPECT_EQ(refused.code, 535) << refused.text;
}

TEST_F(TestServersTest, SubmittedMessageArrivesInTheRecipientsInbox) {
    const auto& s = servers();
    std::string subject = unique("submitted");
    auto c = plain(s.submissionPort);
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::smtp);
    ASSERT_EQ(c->smtpCommand("EHLO client.localhost").code, 250);
    // Same form: 1 + 3 + 1 + 10 = 15 bytes for "\0bob\0bob-secret"; 235 means authenticated.
    auto auth = c->smtpCommand("AUTH PLAIN " + base64(std::string("\0bob\0bob-secret", 15)));
    ASSERT_EQ(auth.code, 235) << auth.text;
    ASSERT_EQ(c->smtpCommand("MAIL FROM:<bob@localhost>").code, 250);
    auto unknown = c->smtpCommand("RCPT TO:<nobody@localhost>");
    // Any 5xx refusal of the unknown recipient passes; the accepted recipient follows.
    EXPECT_EQ(unknown.code / 100, 5) << unknown.text;
    auto rcpt = c->smtpCommand("RCPT TO:<alice@localhost>");
    ASSERT_EQ(rcpt.code, 250) << rcpt.text;
    ASSERT_EQ(c->smtpCommand("DATA").code, 354);
    // The second body line is dot-stuffed on the wire.
    ASSERT_TRUE(c->send("From: bob@localhost\r\nTo: alice@localhost\r\nSubject: " + subject +
                        "\r\n\r\nfirst line\r\n..leading dot\r\n.\r\n"));
    // The DATA terminator was part of the send, so the queue reply is read on its own.
    auto queued = c->smtpReply();
    ASSERT_EQ(queued.code, 250) << queued.text;
    EXPECT_EQ(c->smtpCommand("QUIT").code, 221);

    auto imap = plain(s.imapPort);
    ASSERT_TRUE(imap);
    expectGreeting(*imap, Protocol::imap);
    ASSERT_TRUE(startsWith(imapLogin(*imap, "alice", "alice-secret"), "a1 OK"));
    ASSERT_TRUE(imap->imapCommand("a2", "SELECT INBOX"));
    // Delivery goes through the relay and LMTP after DATA is acknowledged; wait up to 10 s.
    std::string uid;
    // 100 attempts 100 ms apart give the 10 s limit; searching for the unique subject means only
    // this test's message can match.
    for (int attempt = 0; attempt < 100 && uid.empty(); ++attempt) {
        auto found = imap->imapCommand("a3", "UID SEARCH SUBJECT " + subject);
        ASSERT_TRUE(found);
        ASSERT_TRUE(startsWith(found->tagged, "a3 OK")) << found->tagged;
        for (const auto& line : found->untagged) {
            // "* SEARCH " is 9 characters, so substr(9) keeps the UIDs; the length check skips an
            // empty result.
            if (startsWith(line, "* SEARCH ") && line.size() > 9) {
                uid = line.substr(9);
            }
        }
        if (uid.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_FALSE(uid.empty()) << "the submitted message did not arrive within 10 s";
    auto fetched = imap->imapCommand("a4", "UID FETCH " + uid + " BODY.PEEK[TEXT]");
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->untagged.size(), 1u);
    // The stored text has the stuffing dot removed: "..leading dot" on the wire becomes ".leading
    // dot".
    EXPECT_NE(fetched->untagged[0].find("first line\r\n.leading dot\r\n"), std::string::npos)
        << fetched->untagged[0];

    auto relayed = s.relayedMessages();
    // SetUp emptied the spool, so this message must be the only one relayed.
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].mailFrom, "bob@localhost");
    // Only alice is listed: the refused nobody@localhost never reached the relay.
    EXPECT_EQ(relayed[0].rcptTos, std::vector<std::string>{"alice@localhost"});
    EXPECT_NE(relayed[0].data.find("Subject: " + subject + "\r\n"), std::string::npos);
}

TEST_F(TestServersTest, SubmissionsOverTlsWithAuthLogin) {
    auto c = tls(servers().submissionsPort, goodCheck());
    ASSERT_TRUE(c);
    expectGreeting(*c, Protocol::smtp);
    ASSERT_EQ(c->smtpCommand("EHLO client.localhost").code, 250);
    auto user = c->smtpCommand("AUTH LOGIN");
    ASSERT_EQ(user.code, 334) << user.text;
    // The 334 text is base64 of the prompt; the username and then the password follow as base64
    // lines, carol's password holding a quote.
    EXPECT_EQ(unbase64(user.text), "Username:");
    ASSERT_EQ(c->smtpCommand(base64("carol")).code, 334);
    auto done = c->smtpCommand(base64(servers().user("carol").password));
    EXPECT_EQ(done.code, 235) << done.text;
}

TEST_F(TestServersTest, DeliverStoresExactBytesAndPurgeEmptiesEverything) {
    const auto& s = servers();
    // Non-ASCII UTF-8 bytes and CRLF line ends make any change of bytes show up.
    std::string raw = "From: a@localhost\r\nSubject: seeded\r\n\r\nbody \xe2\x9c\x89\r\n";
    ASSERT_TRUE(s.deliver("bob", raw));
    // This delivery creates the Archive mailbox.
    ASSERT_TRUE(s.deliver("bob", raw, "Archive"));
    EXPECT_EQ(s.messageCount("bob"), 1);
    EXPECT_EQ(s.messageCount("bob", "Archive"), 1);
    EXPECT_EQ(s.messageCount("alice"), 0);

    {
        auto imap = plain(s.imapPort);
        ASSERT_TRUE(imap);
        expectGreeting(*imap, Protocol::imap);
        ASSERT_TRUE(startsWith(imapLogin(*imap, "bob", "bob-secret"), "a1 OK"));
        ASSERT_TRUE(imap->imapCommand("a2", "SELECT INBOX"));
        auto fetched = imap->imapCommand("a3", "FETCH 1 BODY.PEEK[]");
        ASSERT_TRUE(fetched);
        ASSERT_EQ(fetched->untagged.size(), 1u);
        // The body arrives as an IMAP literal: its byte count in braces, CRLF, the bytes, then the
        // FETCH response's closing parenthesis; comparing the line's tail checks the bytes
        // exactly.
        std::string expected = "{" + std::to_string(raw.size()) + "}\r\n" + raw + ")";
        const auto& line = fetched->untagged[0];
        ASSERT_GE(line.size(), expected.size());
        EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
        imap->imapCommand("a4", "LOGOUT");
    }

    ASSERT_TRUE(s.purge("bob"));
    EXPECT_EQ(s.messageCount("bob"), 0);
    // purge deleted Archive, so doveadm fails and messageCount gives -1.
    EXPECT_EQ(s.messageCount("bob", "Archive"), -1) << "Archive should be gone";
    EXPECT_EQ(s.messageCount("alice"), 0);
}

} // namespace
} // namespace quilm::test
