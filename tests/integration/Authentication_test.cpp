// The reply builders and the socket connection against a real Dovecot: every mechanism logs
// in, a wrong password is refused, and TLS is verified.
#include "TestServers.h"
#include "codec/Base64Encoding.h"
#include "net/SocketConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quilm {
namespace {

using test::ServerTest;

// Copies the bytes one for one into a string, for write calls that take text.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Reads until the reply's last line is complete (and, when `tag` is given, is the tagged one).
std::string readReply(SocketConnection& c, const std::string& tag = "") {
    std::string reply;
    // Stops after 10 seconds even if no complete reply has arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reply.ends_with("\r\n")) {
            // The search starts before the final CRLF, so it finds the line break ahead of the
            // last line. In "+ x\r\na OK\r\n" the last line is "a OK\r\n", and a reply of one line
            // is taken whole.
            const auto start = reply.rfind("\r\n", reply.size() - 3);
            const std::string last = reply.substr(start == std::string::npos ? 0 : start + 2);
            // Without a tag, any complete line ends the read. With one, untagged lines such as a
            // "+ " continuation keep it reading.
            if (tag.empty() || last.starts_with(tag + " ")) {
                break;
            }
        }
        // A read that returns zero or less stops the loop, and the reply so far is returned even
        // if incomplete.
        if (c.read() <= 0) {
            break;
        }
        reply.append(c.received());
    }
    return reply;
}

class AuthenticationTest : public ServerTest {
protected:
    // The test CA is trusted for every connection in these tests. TearDown clears it again, which
    // also undoes any file a test puts in its place.
    void SetUp() override {
        ServerTest::SetUp();
        SocketConnection::setExtraCAFile(servers().caFile);
    }
    void TearDown() override { SocketConnection::setExtraCAFile(""); }

    const test::TestUser& alice() const { return servers().user("alice"); }
};

enum class Pop3Login { UserPass, Apop, CramMd5, DigestMd5 };

// Expects the greeting to be in c.received() right after connectTo, since APOP takes its timestamp
// from it. Returns true only when the last reply of the exchange starts with "+OK".
bool pop3Login(SocketConnection& c, Pop3Login how, const std::string& user,
               const std::string& password) {
    const std::string greeting(c.received());
    switch (how) {
    case Pop3Login::UserPass:
        EXPECT_GT(c.write("USER " + user), 0);
        // A refused USER ends the login before the password is sent.
        if (!readReply(c).starts_with("+OK")) {
            return false;
        }
        EXPECT_GT(c.write("PASS " + password), 0);
        return readReply(c).starts_with("+OK");
    case Pop3Login::Apop: {
        const auto command = SocketConnection::apopCommand(greeting, user, password);
        // A greeting without a timestamp fails the test, not only the login.
        if (!command) {
            ADD_FAILURE() << "no APOP timestamp in " << greeting;
            return false;
        }
        EXPECT_GT(c.write(*command), 0);
        return readReply(c).starts_with("+OK");
    }
    case Pop3Login::CramMd5: {
        EXPECT_GT(c.write("AUTH CRAM-MD5"), 0);
        // The whole challenge line, including its "+ " prefix, goes to the reply builder.
        const std::string challenge = readReply(c);
        EXPECT_GT(c.write(text(SocketConnection::cramMd5(challenge, user, password))), 0);
        return readReply(c).starts_with("+OK");
    }
    case Pop3Login::DigestMd5: {
        EXPECT_GT(c.write("AUTH DIGEST-MD5"), 0);
        const std::string challenge = readReply(c);
        EXPECT_GT(c.write(text(SocketConnection::calculateDigestMD5_2(challenge, user, password,
                                                                      "localhost", "pop"))),
                  0);
        const std::string reply = readReply(c);
        // After a correct response the server sends a "+ " line carrying rspauth and waits for an
        // empty line; a refusal answers at once with something else.
        if (!reply.starts_with("+ ")) {
            return false; // refused: no server authentication follows
        }
        EXPECT_GT(c.write(""), 0); // acknowledge the server's rspauth
        return readReply(c).starts_with("+OK");
    }
    }
    // Reached only for a value outside the four enumerators.
    return false;
}

// Four mechanisms, each with the right and a wrong password, make eight fresh connections, and
// each must return exactly the expected result.
TEST_F(AuthenticationTest, Pop3LogsInWithEveryMechanismAndRefusesAWrongPassword) {
    struct Case {
        const char* name;
        Pop3Login how;
    };
    const Case cases[] = {{"USER/PASS", Pop3Login::UserPass},
                          {"APOP", Pop3Login::Apop},
                          {"CRAM-MD5", Pop3Login::CramMd5},
                          {"DIGEST-MD5", Pop3Login::DigestMd5}};
    for (const auto& c : cases) {
        for (const bool right : {true, false}) {
            SocketConnection connection;
            ASSERT_EQ(connection.connectTo(servers().host, servers().pop3Port, false), 1) << c.name;
            EXPECT_EQ(
                pop3Login(connection, c.how, alice().name, right ? alice().password : "wrong"),
                right)
                << c.name << (right ? "" : " with a wrong password");
            connection.quit();
        }
    }
}

TEST_F(AuthenticationTest, ImapAuthenticatesWithSaslMechanisms) {
    struct Case {
        const char* mechanism;
        std::function<Bytes(const std::string&, const std::string&)> reply;
    };
    const Case cases[] = {{"CRAM-MD5",
                           [&](const std::string& challenge, const std::string& password) {
                               return SocketConnection::cramMd5(challenge, alice().name, password);
                           }},
                          {"DIGEST-MD5",
                           [&](const std::string& challenge, const std::string& password) {
                               return SocketConnection::calculateDigestMD5_2(
                                   challenge, alice().name, password, "localhost", "imap");
                           }},
                          {"PLAIN", [&](const std::string&, const std::string& password) {
                               return SocketConnection::saslPlain("", alice().name, password);
                           }}};
    for (const auto& c : cases) {
        for (const bool right : {true, false}) {
            SocketConnection connection;
            ASSERT_EQ(connection.connectTo(servers().host, servers().imapPort, false), 1);
            EXPECT_GT(connection.write(std::string("a AUTHENTICATE ") + c.mechanism), 0);
            const std::string challenge = readReply(connection);
            ASSERT_TRUE(challenge.starts_with("+")) << c.mechanism << ": " << challenge;
            EXPECT_GT(
                connection.write(text(c.reply(challenge, right ? alice().password : "wrong"))), 0);
            std::string reply = readReply(connection);
            // Only DIGEST-MD5 sends a second "+ " continuation. It is acknowledged with an empty
            // line, and the read then waits for the tagged "a" line.
            if (reply.starts_with("+ ")) {
                EXPECT_GT(connection.write(""), 0);
                reply = readReply(connection, "a");
            }
            // "a OK" must appear exactly when the password was right.
            EXPECT_EQ(reply.find("a OK") != std::string::npos, right)
                << c.mechanism << ": " << reply;
            EXPECT_GT(connection.write("z LOGOUT"), 0);
        }
    }
}

// Waits (at most 10 s) for the server's log to name `user` in a failed DIGEST-MD5 login to
// `service` ("imap", "pop3").
bool failedLoginLogged(const std::string& logFile, const std::string& service,
                       const std::string& user) {
    const std::string wanted = "user=<" + user + ">, method=DIGEST-MD5";
    // The whole file is reopened and reread on each try, for at most 100 tries 100 ms apart.
    for (int tries = 0; tries < 100; ++tries) {
        std::ifstream in(logFile);
        for (std::string line; std::getline(in, line);) {
            // The service, the failure and the user with its method must all appear on one log
            // line.
            if (line.find(" " + service + "-login: ") != std::string::npos &&
                line.find("auth failed") != std::string::npos &&
                line.find(wanted) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST_F(AuthenticationTest, DigestMd5UserNameReachesTheServerWhole) {
    // Unescaped, the first would hand the server the user "alice" and the realm "evil", the
    // second the user "alice". The server must see each name as it is, and know no such user.
    const std::string names[] = {"alice\",realm=\"ev\\il", "al\\ice"};
    for (const auto& name : names) {
        {
            SocketConnection connection;
            ASSERT_EQ(connection.connectTo(servers().host, servers().pop3Port, false), 1);
            // No such user exists, so the login must fail whatever the password.
            EXPECT_FALSE(pop3Login(connection, Pop3Login::DigestMd5, name, alice().password))
                << name;
            connection.quit();
        }
        {
            SocketConnection connection;
            ASSERT_EQ(connection.connectTo(servers().host, servers().imapPort, false), 1);
            EXPECT_GT(connection.write("a AUTHENTICATE DIGEST-MD5"), 0);
            const std::string challenge = readReply(connection);
            ASSERT_TRUE(challenge.starts_with("+ ")) << challenge;
            const Bytes reply = SocketConnection::calculateDigestMD5_2(
                challenge, name, alice().password, "localhost", "imap");
            // An empty reply would mean the builder rejected the name, which this test does not
            // accept.
            ASSERT_FALSE(reply.empty());
            EXPECT_GT(connection.write(text(reply)), 0);
            const std::string result = readReply(connection, "a");
            EXPECT_NE(result.find("a NO"), std::string::npos) << name << ": " << result;
            EXPECT_GT(connection.write("z LOGOUT"), 0);
            // Waiting for the tagged LOGOUT reply lets the server finish the session before the
            // connection is destroyed at the end of the block.
            readReply(connection, "z");
        }
        // Each login is logged once its connection is gone.
        const std::string& log = servers().values.at("DOVECOT_LOG");
        EXPECT_TRUE(failedLoginLogged(log, "pop3", name)) << name;
        EXPECT_TRUE(failedLoginLogged(log, "imap", name)) << name;
    }
}

TEST_F(AuthenticationTest, SubmissionAuthenticates) {
    SocketConnection connection;
    ASSERT_EQ(connection.connectTo(servers().host, servers().submissionPort, false), 1);
    EXPECT_GT(connection.write("EHLO client.example"), 0);
    const std::string ehlo = readReply(connection);
    // The EHLO reply must advertise CRAM-MD5 before it is tried.
    EXPECT_NE(ehlo.find("CRAM-MD5"), std::string::npos) << ehlo;
    EXPECT_GT(connection.write("AUTH CRAM-MD5"), 0);
    const std::string challenge = readReply(connection);
    ASSERT_TRUE(challenge.starts_with("334 ")) << challenge;
    EXPECT_GT(connection.write(
                  text(SocketConnection::cramMd5(challenge, alice().name, alice().password))),
              0);
    // 235 is the SMTP reply for a successful login.
    EXPECT_TRUE(readReply(connection).starts_with("235")) << "authenticated";
    connection.quit();
}

TEST_F(AuthenticationTest, TlsIsVerifiedAndNeverDowngraded) {
    struct Case {
        const char* name;
        int port;
        std::string host;
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {"the test CA's certificate", servers().imapsPort, "localhost", 1, ""},
        {"an IP address in the certificate", servers().pop3sPort, "127.0.0.1", 1, ""},
        {"a certificate for another name", servers().imapsWrongNamePort, "localhost", -1,
         "not accepted"},
        {"a self-signed certificate", servers().pop3sSelfSignedPort, "localhost", -1,
         "not accepted"},
        {"TLS asked of a plain port", servers().imapPort, "localhost", -1, "TLS"},
        {"the certificate's name, a NUL and another name", servers().imapsPort,
         std::string("localhost\0.evil.example", 23), -1, "host name to verify cannot be set"},
    };
    for (const auto& c : cases) {
        SocketConnection connection;
        // A short timer keeps the refused cases from waiting on the default.
        connection.connectionTimer = 5;
        // connectTo returns 1 for a verified TLS connection and -1 for any refusal.
        EXPECT_EQ(connection.connectTo(c.host, c.port, true), c.expected) << c.name;
        if (c.expected == 1) {
            EXPECT_TRUE(connection.isSSL) << c.name;
            // A verified connection already holds the server's greeting, "* OK" for IMAP or "+OK"
            // for POP3.
            EXPECT_TRUE(connection.received().starts_with("* OK") ||
                        connection.received().starts_with("+OK"))
                << c.name;
        } else {
            EXPECT_FALSE(connection.isSSL) << c.name;
            EXPECT_NE(connection.getServerMessage().find(c.message), std::string::npos) << c.name;
        }
    }
    // A set-up step that fails stops the connect even though the server would have passed.
    using Step = SocketConnection::TlsStep;
    // Each of the nine set-up steps is forced to fail in turn against a server that would
    // otherwise pass.
    for (const Step step :
         {Step::Context, Step::MinimumVersion, Step::TrustStore, Step::ExtraCAFile, Step::Session,
          Step::PeerVerification, Step::Socket, Step::HostName, Step::ServerName}) {
        SocketConnection connection;
        connection.connectionTimer = 5;
        connection.failTlsStepForTesting = step;
        EXPECT_EQ(connection.connectTo("localhost", servers().imapsPort, true), -1)
            << "step " << static_cast<int>(step);
        EXPECT_FALSE(connection.isSSL);
        EXPECT_NE(connection.getServerMessage().find("could not be set up"), std::string::npos)
            << "step " << static_cast<int>(step);
    }
    // Trusting only an unrelated certificate: the test CA's chain no longer verifies.
    SocketConnection::setExtraCAFile(servers().selfSignedCertFile);
    SocketConnection untrusted;
    EXPECT_EQ(untrusted.connectTo("localhost", servers().imapsPort, true), -1);
    EXPECT_NE(untrusted.getServerMessage().find("not accepted"), std::string::npos);
}

} // namespace
} // namespace quilm
