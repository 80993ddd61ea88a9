// The SMTP client against the real submission service and relay: every login mechanism, plain
// and TLS, and messages that come back out of the recipients' mailboxes as they were written.
#include "RawClient.h"
#include "TestServers.h"
#include "codec/MimeString.h"
#include "net/HeaderField.h"
#include "net/SmtpClient.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::RawClient;
using test::ServerTest;

// Wraps s in double quotes for an IMAP quoted string, escaping each quote and backslash with a
// backslash, so a"b becomes "a\"b".
std::string imapQuoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The value of a header field, folding undone; nothing when absent.
std::optional<std::string> field(const std::string& header, const std::string& name) {
    return test::headerField(header, name);
}

// One fetched message: header holds the raw header lines, each ending in CRLF; subject and body
// are decoded.
struct Received {
    std::string header;
    std::string subject; // decoded
    std::string body;    // decoded
};

// Every message of the user's INBOX, read over IMAP and decoded as a reader would.
std::vector<Received> inbox(const test::TestServers& servers, const std::string& user) {
    // Failures are recorded without stopping the test, and an empty list is returned so callers'
    // count checks then fail too.
    std::vector<Received> out;
    std::string error;
    auto imap = RawClient::connect(servers.host, servers.imapPort, error);
    if (!imap) {
        ADD_FAILURE() << error;
        return out;
    }
    // Reads and ignores the server greeting so the first tagged reply lines up with a1.
    imap->readLine();
    const auto login = imap->imapCommand("a1", "LOGIN " + imapQuoted(user) + " " +
                                                   imapQuoted(servers.user(user).password));
    if (!login || !login->tagged.starts_with("a1 OK")) {
        ADD_FAILURE() << "IMAP login of " << user;
        return out;
    }
    imap->imapCommand("a2", "SELECT INBOX");
    // BODY.PEEK[] fetches whole messages without setting \Seen, so a later call sees the same
    // mailbox state. The session is logged out before parsing because every reply is already in
    // memory.
    const auto fetched = imap->imapCommand("a3", "FETCH 1:* BODY.PEEK[]");
    imap->imapCommand("a4", "LOGOUT");
    if (!fetched) {
        return out;
    }
    for (const auto& response : fetched->untagged) {
        // Each untagged FETCH response carries the message as the literal announced by "{n}\r\n".
        // The n bytes after that marker are the raw message.
        const auto open = response.find('{');
        const auto close = response.find("}\r\n", open);
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::size_t length = std::stoul(response.substr(open + 1, close - open - 1));
        const std::string raw = response.substr(close + 3, length);
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) {
            ADD_FAILURE() << "no header end in " << raw.substr(0, 200);
            continue;
        }
        Received r;
        // The header keeps its last CRLF (end + 2), and the body starts after the blank line (end
        // + 4).
        r.header = raw.substr(0, end + 2);
        r.subject = MimeString::stringByDecodingRFC2047MessageHeader(
                        field(r.header, "Subject").value_or(""))
                        .value_or("<undecodable>");
        std::string charset = field(r.header, "Content-Type").value_or("");
        // The charset is the text between charset=" and the next quote. For example, text/plain;
        // charset="utf-8" gives utf-8, which names the encoding for decodedBody.
        charset = charset.substr(charset.find("charset=\"") + 9);
        charset = charset.substr(0, charset.find('"'));
        r.body = MimeString::decodedBody(
            raw.substr(end + 4), StringEncoding::fromIANAName(charset), charset,
            field(r.header, "Content-Transfer-Encoding").value_or(""), nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

class SmtpTest : public ServerTest {
protected:
    // Registers the test CA with SocketConnection so the SmtpClient's TLS sessions can verify the
    // test server. TearDown clears it so later tests are not affected.
    void SetUp() override {
        ServerTest::SetUp();
        SocketConnection::setExtraCAFile(servers().caFile);
    }
    void TearDown() override { SocketConnection::setExtraCAFile(""); }

    const test::TestUser& user(const std::string& name) const { return servers().user(name); }

    // Sends each message to its To, Cc and Bcc lists in one session; every step must succeed.
    void sendAll(SmtpClient& client, const std::vector<MessageInformation>& messages) {
        // Per message: one sendFrom, one sendTo for each To, Cc and Bcc address in that order,
        // then sendBody. An ASSERT here leaves only this helper, but the fatal failure is still
        // recorded for the test.
        for (const auto& m : messages) {
            ASSERT_EQ(client.sendFrom(m.from, m), 1) << client.getServerMessage();
            for (const auto* list : {&m.toArray, &m.ccArray, &m.bccArray}) {
                for (const auto& to : *list) {
                    ASSERT_EQ(client.sendTo(to), 1) << to << ": " << client.getServerMessage();
                }
            }
            ASSERT_EQ(client.sendBody(m), 1) << m.subject << ": " << client.getServerMessage();
        }
    }
};

// 2 transports × 3 mechanisms × right and wrong password make 12 sessions. Only the 6 with the
// right password send a message, all to bob, which is why 6 are expected at the end.
TEST_F(SmtpTest, EhloLogsInWithEveryMechanismPlainAndTls) {
    const struct {
        const char* name;
        int type;
    } mechanisms[] = {{"CRAM-MD5", 0}, {"DIGEST-MD5", 1}, {"PLAIN", 2}};
    for (const bool tls : {false, true}) {
        for (const auto& m : mechanisms) {
            const std::string label = std::string(m.name) + (tls ? " over TLS" : " plain");
            for (const bool right : {true, false}) {
                SmtpClient client;
                ASSERT_EQ(client.connectTo(
                              "localhost",
                              tls ? servers().submissionsPort : servers().submissionPort, tls),
                          1)
                    << label << ": " << client.getServerMessage();
                // m.type picks the mechanism by its number in the table above. A wrong password
                // must return -2 and leave a server message to show.
                const int result = client.loginWithEHLO(
                    user("carol").name, right ? user("carol").password : "wrong-password", m.type);
                EXPECT_EQ(result, right ? 1 : -2) << label << ": " << client.getServerMessage();
                EXPECT_EQ(client.isEsmtp, true) << label;
                if (right) {
                    // Logged in for real: the server takes a message from this session.
                    MessageInformation message;
                    message.from = user("carol").address;
                    message.subject = label;
                    message.toArray = {user("bob").address};
                    message.body = "sent after " + label + "\r\n";
                    sendAll(client, {message});
                } else {
                    EXPECT_NE(client.getServerMessage(), "") << label;
                }
                client.quit();
                client.close();
            }
        }
    }
    const auto got = inbox(servers(), "bob");
    EXPECT_EQ(got.size(), 6u);
}

TEST_F(SmtpTest, HeloWithoutAuthenticationThroughTheRelay) {
    SmtpClient client;
    // The relay is reached by its IPv4 address and spoken to with HELO, so isEsmtp must stay
    // false.
    ASSERT_EQ(client.connectTo("127.0.0.1", servers().relayPort, false), 1);
    ASSERT_EQ(client.loginWithHELO(), 1) << client.getServerMessage();
    EXPECT_FALSE(client.isEsmtp);
    MessageInformation message;
    message.from = "Relay Sender <" + user("alice").address + ">";
    message.subject = "through the relay";
    message.toArray = {user("bob").address};
    message.body = "no AUTH here\r\n";
    sendAll(client, {message});
    client.quit();
    client.close();
    const auto relayed = servers().relayedMessages();
    ASSERT_EQ(relayed.size(), 1u);
    // HELO sessions announce no SIZE, which a plain SMTP server would refuse.
    EXPECT_EQ(relayed[0].mailFrom, user("alice").address);
    const auto got = inbox(servers(), "bob");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subject, "through the relay");
    EXPECT_EQ(got[0].body, "no AUTH here\r\n");
}

TEST_F(SmtpTest, EveryRecipientGetsEveryMessageUnchanged) {
    std::string tenMegabytes;
    // Chunks are added until at least 10 MiB (10485760 bytes). Each chunk holds a line that is
    // just a dot and a line starting with "From", both of which must survive transfer unchanged.
    while (tenMegabytes.size() < 10u << 20) {
        tenMegabytes +=
            "Zeile " + std::to_string(tenMegabytes.size()) + " äöü 日本語\r\n.\r\nFrom here\r\n";
    }
    struct Body {
        const char* name;
        std::string text;
    };
    const Body bodies[] = {
        {"long line", std::string(6000, 'L') + "\r\n"},
        {"lone dot", "above\r\n.\r\nbelow\r\n"},
        {"From line", "From the start of a line\r\n>From quoted\r\n"},
        {"8-bit text", "Grüße, 日本語, emoji 😀\r\n"},
        {"Japanese", "日本語の本文。\r\n二行目です。\r\n"},
        {"empty", ""},
    };
    std::vector<MessageInformation> messages;
    std::map<std::string, std::string> expected; // subject -> body
    // 3 language types × 6 bodies give 18 messages. The subject ends in " <langType>", which keeps
    // subjects unique as keys of expected and lets each session below pick its own 6.
    for (int langType : {0, 1, 2}) {
        for (const auto& b : bodies) {
            MessageInformation m;
            m.from = "\"Alice, the Sender\" <" + user("alice").address + ">";
            m.subject = std::string(b.name) + " 件名 Überschrift " + std::to_string(langType);
            m.toArray = {"Bob Bär <" + user("bob").address + ">"};
            m.ccArray = {user("carol").address};
            // alice is also a blind copy under a display name; she must receive every message, yet
            // the name must appear in no header.
            m.bccArray = {"Alice Blind <" + user("alice").address + ">"};
            m.body = b.text;
            messages.push_back(m);
            expected[m.subject] = b.text;
        }
    }
    MessageInformation big;
    big.from = user("alice").address;
    big.subject = "ten megabytes";
    big.toArray = {user("bob").address};
    big.ccArray = {user("carol").address};
    big.bccArray = {user("alice").address};
    big.body = tenMegabytes;
    // With the 18 small messages, expected holds 19 entries; each mailbox and the relay must see
    // all of them.
    expected[big.subject] = tenMegabytes;

    for (int langType : {0, 1, 2}) {
        SmtpClient client;
        ASSERT_EQ(client.connectTo("localhost", servers().submissionPort, false), 1);
        ASSERT_EQ(client.loginWithEHLO(user("alice").name, user("alice").password, 2), 1)
            << client.getServerMessage();
        client.langType = langType;
        std::vector<MessageInformation> batch;
        std::copy_if(messages.begin(), messages.end(), std::back_inserter(batch),
                     [&](const MessageInformation& m) {
                         return m.subject.ends_with(" " + std::to_string(langType));
                     });
        // Only the session with langType 1 also carries the ten-megabyte message.
        if (langType == 1) {
            batch.push_back(big);
        }
        sendAll(client, batch);
        client.quit();
        client.close();
    }

    for (const std::string name : {"alice", "bob", "carol"}) {
        const auto got = inbox(servers(), name);
        EXPECT_EQ(got.size(), expected.size()) << name;
        for (const auto& r : got) {
            // Messages are matched by decoded subject, so this also checks that subjects survive
            // encoding for each langType.
            const auto it = expected.find(r.subject);
            ASSERT_NE(it, expected.end()) << name << " got " << r.subject;
            EXPECT_TRUE(r.body == it->second) << name << " " << r.subject << ": " << r.body.size()
                                              << " bytes, " << r.body.substr(0, 200);
            // The blind copy's recipient is in no header of what anyone gets.
            EXPECT_FALSE(field(r.header, "Bcc").has_value()) << name << " " << r.subject;
            EXPECT_EQ(r.header.find("Alice Blind"), std::string::npos) << name;
            EXPECT_TRUE(field(r.header, "Date").has_value());
            EXPECT_EQ(field(r.header, "MIME-Version"), "1.0");
        }
    }
    // The envelope named every recipient, the blind one included.
    const auto relayed = servers().relayedMessages();
    // One relayed transaction per message, each listing alice, bob and carol in the envelope, and
    // its data has no Bcc line.
    EXPECT_EQ(relayed.size(), expected.size());
    for (const auto& r : relayed) {
        EXPECT_EQ(r.mailFrom, user("alice").address);
        for (const std::string name : {"alice", "bob", "carol"}) {
            EXPECT_NE(std::find(r.rcptTos.begin(), r.rcptTos.end(), user(name).address),
                      r.rcptTos.end())
                << name;
        }
        EXPECT_EQ(r.data.find("\r\nBcc:"), std::string::npos);
    }
}

} // namespace
} // namespace quilm
