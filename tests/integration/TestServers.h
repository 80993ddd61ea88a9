#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quilm::test {

struct TestUser {
    std::string name;     // login name
    std::string password; // may hold characters that need quoting (carol's does)
    std::string address;  // name@localhost; the relay accepts any domain for these users
};

// A message as the submission service handed it to the relay.
struct RelayedMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::string data; // DATA as received: dot-unstuffed, CRLF line ends
};

// The mail servers of this test binary (scripts/test-servers/start), started once before the
// first test and stopped after the last. Every port is on 127.0.0.1.
class TestServers {
public:
    // Fails (throws) if the servers are not running; the environment's set-up reports why.
    static const TestServers& get();

    std::string dir; // all server state; servers.env lives here
    std::string host;
    std::string tlsName;      // the name the good certificate is for
    std::string wrongTlsName; // the name the "wrong name" certificate is for
    std::string caFile;       // the throw-away CA that signed both
    std::string selfSignedCertFile;
    std::string relaySpool;

    int imapPort = 0;
    int imapsPort = 0;
    int pop3Port = 0;
    int pop3sPort = 0;
    int submissionPort = 0;
    int submissionsPort = 0;
    int lmtpPort = 0;
    int relayPort = 0;
    int imapsWrongNamePort = 0;
    int pop3sWrongNamePort = 0;
    int submissionsWrongNamePort = 0;
    int imapsSelfSignedPort = 0;
    int pop3sSelfSignedPort = 0;
    int submissionsSelfSignedPort = 0;
    // POP3 on the same mailboxes without the APOP challenge, for the other mechanisms.
    int pop3NoApopPort = 0;
    int pop3sNoApopPort = 0;
    // Servers without TLS that take only a password sent as it is (PLAIN, LOGIN, USER/PASS).
    int imapPlainOnlyPort = 0;
    int pop3PlainOnlyPort = 0;
    int submissionPlainOnlyPort = 0;

    std::vector<TestUser> users;
    std::map<std::string, std::string> values; // every KEY=value of servers.env

    const TestUser& user(const std::string& name) const; // throws for an unknown name

    // Stores raw (byte for byte, no headers added) as a new message of the mailbox, which is
    // created if missing. Use CRLF line ends to get exactly raw back over IMAP.
    bool deliver(const std::string& user, const std::string& raw,
                 const std::string& mailbox = "INBOX") const;
    // Stores many messages in the user's INBOX at once, as files in its maildir: thousands in a
    // second where deliver takes a process each. The server sees them at its next session.
    bool deliverMany(const std::string& user, const std::vector<std::string>& raws) const;
    // Expunges every message and deletes every mailbox but INBOX, Drafts, Sent and Trash.
    bool purge(const std::string& user) const { return purge(std::vector<std::string>{user}); }
    bool purge(const std::vector<std::string>& users) const;
    // Number of messages in the mailbox, or -1 if it cannot be read.
    int messageCount(const std::string& user, const std::string& mailbox = "INBOX") const;

    // Messages the relay has received so far, oldest first.
    std::vector<RelayedMessage> relayedMessages() const;
    void clearRelayed() const;

    // Parses servers.env; exposed for the environment and for tests of the parser.
    static bool parseEnv(const std::string& text, std::map<std::string, std::string>& out,
                         std::string& error);
    bool load(const std::string& dir, std::string& error);
};

// Integration tests that start with empty mailboxes and an empty relay spool.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    const TestServers& servers() const { return TestServers::get(); }
};

} // namespace quilm::test
