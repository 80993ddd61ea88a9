// The reply builders and the socket connection against a real Dovecot: every mechanism logs
// in, a wrong password is refused, and TLS is verified.
#include "TestServers.h"
#include "mime/Base64Encoding.h"
#include "net/SocketConnection.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quilm {
namespace {

using test::ServerTest;

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Reads until the reply's last line is complete (and, when `tag` is given, is the tagged one).
std::string readReply(SocketConnection& c, const std::string& tag = "") {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reply.ends_with("\r\n")) {
            const auto start = reply.rfind("\r\n", reply.size() - 3);
            const std::string last = reply.substr(start == std::string::npos ? 0 : start + 2);
            if (tag.empty() || last.starts_with(tag + " ")) {
                break;
            }
        }
        if (c.read() <= 0) {
            break;
        }
        reply.append(c.received());
    }
    return reply;
}

class AuthenticationTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        SocketConnection::setExtraCAFile(servers().caFile);
    }
    void TearDown() override { SocketConnection::setExtraCAFile(""); }

    const test::TestUser& alice() const { return servers().user("alice"); }
};

enum class Pop3Login { UserPass, Apop, CramMd5, DigestMd5 };

bool pop3Login(SocketConnection& c, Pop3Login how, const std::string& user,
               const std::string& password) {
    const std::string greeting(c.received());
    switch (how) {
    case Pop3Login::UserPass:
        c.write("USER " + user);
        if (!readReply(c).starts_with("+OK")) {
            return false;
        }
        c.write("PASS " + password);
        return readReply(c).starts_with("+OK");
    case Pop3Login::Apop: {
        const auto command = SocketConnection::apopCommand(greeting, user, password);
        if (!command) {
            ADD_FAILURE() << "no APOP timestamp in " << greeting;
            return false;
        }
        c.write(*command);
        return readReply(c).starts_with("+OK");
    }
    case Pop3Login::CramMd5: {
        c.write("AUTH CRAM-MD5");
        const std::string challenge = readReply(c);
        c.write(text(SocketConnection::cramMd5(challenge, user, password)));
        return readReply(c).starts_with("+OK");
    }
    case Pop3Login::DigestMd5: {
        c.write("AUTH DIGEST-MD5");
        const std::string challenge = readReply(c);
        c.write(text(
            SocketConnection::calculateDigestMD5_2(challenge, user, password, "localhost", "pop")));
        const std::string reply = readReply(c);
        if (!reply.starts_with("+ ")) {
            return false; // refused: no server authentication follows
        }
        c.write(""); // acknowledge the server's rspauth
        return readReply(c).starts_with("+OK");
    }
    }
    return false;
}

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
            connection.write(std::string("a AUTHENTICATE ") + c.mechanism);
            const std::string challenge = readReply(connection);
            ASSERT_TRUE(challenge.starts_with("+")) << c.mechanism << ": " << challenge;
            connection.write(text(c.reply(challenge, right ? alice().password : "wrong")));
            std::string reply = readReply(connection);
            if (reply.starts_with("+ ")) {
                connection.write("");
                reply = readReply(connection, "a");
            }
            EXPECT_EQ(reply.find("a OK") != std::string::npos, right)
                << c.mechanism << ": " << reply;
            connection.write("z LOGOUT");
        }
    }
}

TEST_F(AuthenticationTest, SubmissionAuthenticates) {
    SocketConnection connection;
    ASSERT_EQ(connection.connectTo(servers().host, servers().submissionPort, false), 1);
    connection.write("EHLO client.example");
    const std::string ehlo = readReply(connection);
    EXPECT_NE(ehlo.find("CRAM-MD5"), std::string::npos) << ehlo;
    connection.write("AUTH CRAM-MD5");
    const std::string challenge = readReply(connection);
    ASSERT_TRUE(challenge.starts_with("334 ")) << challenge;
    connection.write(text(SocketConnection::cramMd5(challenge, alice().name, alice().password)));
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
    };
    for (const auto& c : cases) {
        SocketConnection connection;
        connection.connectionTimer = 5;
        EXPECT_EQ(connection.connectTo(c.host, c.port, true), c.expected) << c.name;
        if (c.expected == 1) {
            EXPECT_TRUE(connection.isSSL) << c.name;
            EXPECT_TRUE(connection.received().starts_with("* OK") ||
                        connection.received().starts_with("+OK"))
                << c.name;
        } else {
            EXPECT_FALSE(connection.isSSL) << c.name;
            EXPECT_NE(connection.getServerMessage().find(c.message), std::string::npos) << c.name;
        }
    }
    // Trusting only an unrelated certificate: the test CA's chain no longer verifies.
    SocketConnection::setExtraCAFile(servers().selfSignedCertFile);
    SocketConnection untrusted;
    EXPECT_EQ(untrusted.connectTo("localhost", servers().imapsPort, true), -1);
    EXPECT_NE(untrusted.getServerMessage().find("not accepted"), std::string::npos);
}

} // namespace
} // namespace quilm
