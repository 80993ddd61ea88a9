// The SMTP client against scripted peers (torn, stalled, oversized and refused replies; what a
// server receives in DATA). The message itself is MessageWriter's, tested in
// tests/mime/MessageWriter_test.cpp.
#include "mime/OutgoingMessage.h"
#include "net/FakePeer.h"
#include "net/SmtpClient.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::Arrived;
using test::arrivedFrom;
using test::FakePeer;
using test::messageWith;
using test::onlyCrLfLineEnds;
using test::Split;
using test::splitMessage;
using test::unstuffed;

// An SMTP server that answers each command by the first rule whose prefix it starts with
// (replies in turn, the last one repeated), takes DATA up to its end line, and records
// everything. It stops at QUIT or when the client goes away.
class SmtpPeer {
public:
    // One scripted answer: a command whose received line, CRLF included, starts with prefix gets
    // the next entry of replies. When several rules match, the earlier rule in the list wins.
    struct Rule {
        std::string prefix;
        std::vector<std::string> replies;
    };
    // rules_ is filled before the FakePeer starts its script, because the script reads rules_ at
    // once. commands_ and data_ are declared before peer_, so they exist before the script can
    // write to them.
    explicit SmtpPeer(std::vector<Rule> rules, std::string greeting = "220 fake ESMTP\r\n")
        : rules_(std::move(rules)) {
        peer_ = std::make_unique<FakePeer>([this, greeting](FakePeer& p) {
            p.send(greeting);
            // Counts how many replies each rule (by index) has given. For {"421", "421", "250"},
            // the first three matches take indexes 0, 1 and 2. A fourth match takes min(3, 2) = 2,
            // so "250" repeats.
            std::map<std::size_t, std::size_t> used;
            while (true) {
                const std::string line = p.receiveLine();
                // An empty line from receiveLine ends the script without a reply, which is how a
                // closed client shows up here.
                if (line.empty()) {
                    return;
                }
                // Every line is recorded before it is answered, QUIT included, so commands() lists
                // QUIT as the last entry.
                commands_.push_back(line);
                if (line == "QUIT\r\n") {
                    p.send("221 bye\r\n");
                    return;
                }
                // This default is sent when no rule prefix matches, so a peer built with empty
                // Rules accepts every command with 250.
                std::string reply = "250 OK\r\n";
                for (std::size_t i = 0; i < rules_.size(); ++i) {
                    if (line.starts_with(rules_[i].prefix)) {
                        const auto& replies = rules_[i].replies;
                        reply = replies[std::min(used[i]++, replies.size() - 1)];
                        break;
                    }
                }
                p.send(reply);
                // The peer reads a message body only after it has itself answered DATA with a 354.
                // A DATA refused by a rule leaves the peer reading commands.
                if (line == "DATA\r\n" && reply.starts_with("354")) {
                    std::string data;
                    // Body lines are kept byte for byte, including the closing dot line, so each
                    // data() entry ends with ".\r\n".
                    while (true) {
                        const std::string dataLine = p.receiveLine();
                        if (dataLine.empty()) {
                            return;
                        }
                        data += dataLine;
                        // Only a lone dot ends the body: a stuffed "..\r\n" line does not match
                        // and is kept as data.
                        if (dataLine == ".\r\n") {
                            break;
                        }
                    }
                    data_.push_back(data);
                    // The answer after the body is fixed and does not come from the rules.
                    p.send("250 2.0.0 queued\r\n");
                }
            }
        });
    }
    int port() const { return peer_->port(); }
    // Waits for the script to end; only then are the records complete.
    void finish() { peer_.reset(); }
    const std::vector<std::string>& commands() const { return commands_; }
    const std::vector<std::string>& data() const { return data_; }
    // Matches prefixes against whole recorded lines. A full command such as "RCPT TO:<x@y>"
    // therefore counts only exact addresses, while "MAIL FROM" counts every MAIL FROM line, with
    // or without SIZE.
    std::size_t count(std::string_view prefix) const {
        return static_cast<std::size_t>(
            std::count_if(commands_.begin(), commands_.end(),
                          [&](const std::string& c) { return c.starts_with(prefix); }));
    }

private:
    std::vector<Rule> rules_;
    std::vector<std::string> commands_;
    std::vector<std::string> data_;
    // Declared last so it is destroyed first: the script is done before the vectors it writes are
    // destroyed.
    std::unique_ptr<FakePeer> peer_;
};

using Rules = std::vector<SmtpPeer::Rule>;

// A multi-line EHLO reply: "250-" marks continuation lines and "250 " the final one. It advertises
// SIZE, AUTH PLAIN and 8BITMIME, which the envelope tests rely on.
const std::string kEhloReply = "250-fake.example\r\n250-SIZE 1000000\r\n250-AUTH PLAIN CRAM-MD5\r\n"
                               "250 8BITMIME\r\n";

// ---- the reply reader ----

TEST(SmtpReply, CompleteOnlyWhenTheFinalLineHasArrived) {
    const std::vector<std::string> replies = {
        "250 OK\r\n",
        "250\r\n",
        "354 Start mail input; end with <CRLF>.<CRLF>\r\n",
        kEhloReply,
        "250-a b c\r\n250-d e\r\n250 done\r\n",
        "220 bare LF\n",
        "421-4.7.0 first\r\n421-second line\r\n421 4.7.0 closing\r\n",
    };
    for (const auto& reply : replies) {
        EXPECT_TRUE(SmtpClient::isIncludedLastLine(reply)) << reply;
        // Every strict prefix must count as incomplete, the empty one at cut 0 included. For
        // example, "250-a b c\r\n" ends a line but not the final line.
        for (std::size_t cut = 0; cut < reply.size(); ++cut) {
            EXPECT_FALSE(SmtpClient::isIncludedLastLine(reply.substr(0, cut)))
                << "cut " << cut << " of " << reply;
        }
    }
    // A code needs three digits, so two digits and a line end are not a reply.
    EXPECT_FALSE(SmtpClient::isIncludedLastLine("25\r\n"));
    EXPECT_EQ(SmtpClient::replyCode("550 5.1.1 no such user\r\n"), 550);
    // replyCode yields no value when the code is not three digits, or when the text is shorter
    // than a code.
    EXPECT_EQ(SmtpClient::replyCode("5x0 nonsense\r\n"), std::nullopt);
    EXPECT_EQ(SmtpClient::replyCode("55"), std::nullopt);
}

// Every byte boundary at once: the reply arrives one byte per read, and a second reply
// follows only after the client has answered the first in full.
TEST(SmtpReply, ByteByByteReplyIsReadWhole) {
    const std::string reply = "250-fake.example greets you\r\n250-SIZE\r\n250 HELP\r\n";
    FakePeer peer([&](FakePeer& p) {
        p.send("220 ready\r\n");
        if (p.receiveLine() != "EHLO [127.0.0.1]\r\n") {
            return;
        }
        // Each byte goes out in its own send with a pause, so the client must keep reading across
        // every boundary, including inside "\r\n".
        for (const char c : reply) {
            p.send(std::string(1, c));
            p.pause(2);
        }
        // NOOP is answered only after the whole EHLO reply has been sent. transaction returning 1
        // shows that readToEnd consumed exactly that reply and left nothing behind.
        if (p.receiveLine() == "NOOP\r\n") {
            p.send("250 2.0.0 OK\r\n");
        }
    });
    SmtpClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
    ASSERT_GT(client.write("EHLO [127.0.0.1]"), 0);
    EXPECT_EQ(client.readToEnd(), reply);
    EXPECT_EQ(client.transaction("NOOP"), 1);
}

TEST(SmtpReply, GreetingAndEhloSplitOverReadsLogIn) {
    FakePeer peer([&](FakePeer& p) {
        // The greeting's two lines come in separate sends, so the client must wait for the "220 "
        // final line before sending EHLO.
        p.send("220-first greeting line\r\n");
        p.pause(50);
        p.send("220 fake ESMTP\r\n");
        if (p.receiveLine() != "EHLO [127.0.0.1]\r\n") {
            return;
        }
        // The splits fall inside "AUTH PLAIN" and inside the final line, so the capability list
        // must be parsed only after the reads are joined.
        p.send("250-fake.example\r\n250-AUTH PL");
        p.pause(50);
        p.send("AIN\r\n250 SIZE 1000");
        p.pause(50);
        p.send("\r\n");
        if (p.receiveLine() != "AUTH PLAIN\r\n") {
            return;
        }
        p.send("334 \r\n");
        // user\0user\0secret
        if (p.receiveLine() == "dXNlcgB1c2VyAHNlY3JldA==\r\n") {
            p.send("235 2.7.0 Authentication successful\r\n");
        }
    });
    SmtpClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
    // Type 2 makes the client send AUTH PLAIN and then the credentials line this peer checks.
    EXPECT_EQ(client.loginWithEHLO("user", "secret", 2), 1);
    EXPECT_TRUE(client.isEsmtp);
}

TEST(SmtpReply, BrokenRepliesFailCleanly) {
    struct Case {
        const char* name;
        std::string partial; // sent after MAIL FROM
        bool close;          // then the peer closes; else it stalls
        std::size_t cap;
        const char* message;
    };
    // Every case must fail with -1 and leave message text in getServerMessage. "reply past the
    // cap" sends 70004 bytes with no line end against a 64 KiB cap.
    const Case cases[] = {
        {"closed mid-line", "250-first\r\n250 Sen", true, SocketConnection::kMaxReply, "closed"},
        {"closed before any reply", "", true, SocketConnection::kMaxReply, "closed"},
        {"stalled mid-reply", "250-first line\r\n", false, SocketConnection::kMaxReply, "in time"},
        {"reply past the cap", "250 " + std::string(70000, 'x'), false, 64 * 1024, "too large"},
        {"no reply code", "abc hello\r\n", false, SocketConnection::kMaxReply, "abc hello"},
    };
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            p.send("220 fake\r\n");
            // The peer misbehaves only once MAIL FROM arrives, so connecting and greeting succeed
            // first.
            if (!p.receiveLine().starts_with("MAIL FROM:")) {
                return;
            }
            p.send(c.partial);
            // A stalling peer stays open and silent, so only the client's connectionTimer can end
            // the read.
            if (!c.close) {
                p.pause(900);
            }
        });
        SmtpClient client;
        client.connectionTimer = 0.4;
        client.maxReplyLength = c.cap;
        ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1) << c.name;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client.sendFrom("me@example.com", messageWith("x")), -1) << c.name;
        // Whatever the failure, sendFrom must come back well within this bound rather than hang.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        EXPECT_NE(client.getServerMessage().find(c.message), std::string::npos) << c.name;
    }
}

TEST(SmtpReply, LoginFailuresMapToTheirCodes) {
    struct Case {
        const char* name;
        std::string greeting;
        std::string ehloReply; // empty: stall
        std::string authReply;
        int type;
        int expected;
    };
    // Refused greetings, refused EHLO and an unknown type give -2, a stalled EHLO gives -10, and a
    // refused mechanism with type 0 gives -1.
    const Case cases[] = {
        {"greeting refused", "554 no service\r\n", "", "", 2, -2},
        {"EHLO refused", "220 ok\r\n", "502 5.5.1 no EHLO\r\n", "", 2, -2},
        {"EHLO stalls", "220 ok\r\n", "", "", 2, -10},
        {"mechanism refused", "220 ok\r\n", kEhloReply, "504 5.5.4 unknown mechanism\r\n", 0, -1},
        {"unknown type", "220 ok\r\n", kEhloReply, "", 7, -2},
    };
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            p.send(c.greeting);
            // After a non-220 greeting the script ends and the peer closes without waiting for
            // EHLO.
            if (!c.greeting.starts_with("220") || !p.receiveLine().starts_with("EHLO")) {
                return;
            }
            if (c.ehloReply.empty()) {
                // The peer stalls and then closes, without ever answering EHLO.
                p.pause(700);
                return;
            }
            p.send(c.ehloReply);
            if (p.receiveLine().starts_with("AUTH")) {
                p.send(c.authReply);
            }
        });
        SmtpClient client;
        client.connectionTimer = 0.3;
        ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1) << c.name;
        EXPECT_EQ(client.loginWithEHLO("user", "secret", c.type), c.expected) << c.name;
        // Even after a stall, login must leave isTimeoutLastTransaction false. connectionTimer
        // must still hold the 0.3 set by the test.
        EXPECT_FALSE(client.isTimeoutLastTransaction) << c.name;
        EXPECT_EQ(client.connectionTimer, 0.3) << c.name;
        client.close();
    }
}

// ---- the envelope ----

class SmtpEnvelope : public ::testing::Test {
protected:
    // Tests in this fixture read time from RunLoop::main().now(), so the waits between retries can
    // be checked exactly with EXPECT_DOUBLE_EQ.
    RunLoop::VirtualClockScope clock;
};

TEST_F(SmtpEnvelope, RetriesWhatTheServerAsksToRepeat) {
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> replies;
        int expected;
        std::size_t sends;
    };
    // sends is how many times the command reaches the peer. Six means five repeats, and three
    // sends mean 0.5 * 2 = 1.0 of waiting. A repeated 502 gives -1 for MAIL FROM but 502 for RCPT
    // TO, while 550 and 503 return at once.
    const Case cases[] = {
        {"MAIL FROM 502 every time", "MAIL FROM", {"502 5.5.1 busy\r\n"}, -1, 6},
        {"MAIL FROM 421 every time", "MAIL FROM", {"421 4.3.2 later\r\n"}, -1, 6},
        {"MAIL FROM 421 then 250",
         "MAIL FROM",
         {"421 later\r\n", "421 later\r\n", "250 OK\r\n"},
         1,
         3},
        {"MAIL FROM 550 at once", "MAIL FROM", {"550 5.7.1 refused\r\n"}, 550, 1},
        {"RCPT TO 502 every time", "RCPT TO", {"502 5.5.1 busy\r\n"}, 502, 6},
        {"RCPT TO 503 not retried", "RCPT TO", {"503 5.5.1 bad sequence\r\n"}, 503, 1},
    };
    for (const auto& c : cases) {
        SmtpPeer peer(Rules{{c.command, c.replies}});
        SmtpClient client;
        ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1) << c.name;
        const double start = RunLoop::main().now();
        // The RCPT TO cases call sendTo without a MAIL FROM first; this peer answers any command
        // it is sent.
        const int result = c.command == "MAIL FROM"
                               ? client.sendFrom("a@b.example", messageWith("x"))
                               : client.sendTo("c@d.example");
        EXPECT_EQ(result, c.expected) << c.name;
        // The waits between sends are half a second each, on the run loop's clock.
        EXPECT_DOUBLE_EQ(RunLoop::main().now() - start, 0.5 * static_cast<double>(c.sends - 1))
            << c.name;
        // When the result is a reply code, the server message must contain the enhanced status.
        // For example, substr(4, 5) of "550 5.7.1 refused" is "5.7.1".
        if (c.expected > 1) {
            EXPECT_NE(client.getServerMessage().find(c.replies.back().substr(4, 5)),
                      std::string::npos)
                << c.name;
        }
        client.quit();
        peer.finish();
        // Counts are read only after finish, once the peer's records are complete.
        EXPECT_EQ(peer.count(c.command), c.sends) << c.name;
    }
}

TEST_F(SmtpEnvelope, CancelledThreadSendsNothing) {
    SmtpPeer peer(Rules{{"MAIL FROM", {"502 busy\r\n"}}});
    SmtpClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
    Thread thread;
    Thread::Scope scope(thread);
    // The thread is cancelled before sendFrom runs, so the call must return -6 instead of retrying
    // the peer's 502.
    thread.cancel();
    EXPECT_EQ(client.sendFrom("a@b.example", messageWith("x")), -6);
    client.close();
    peer.finish();
    // At most one MAIL FROM may reach the peer: a cancelled thread never repeats the command.
    EXPECT_LE(peer.count("MAIL FROM"), 1u);
}

TEST(SmtpEnvelopeLines, LineBreaksInAddressesAreRefusedAndNothingIsSent) {
    SmtpPeer peer(Rules{});
    SmtpClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
    const MessageInformation message = messageWith("x");
    // A CRLF in the sender would start a second command on the wire, so the address is refused
    // before anything is written.
    EXPECT_EQ(client.sendFrom("a@b.example\r\nRCPT TO:<x@evil.example>", message),
              SmtpClient::InvalidAddress);
    EXPECT_NE(client.getServerMessage(), "");
    // A refused address leaves the connection usable for the next envelope command.
    EXPECT_EQ(client.sendFrom("a@b.example", message), 1);
    // The explicit length keeps the embedded NUL, which a plain literal would cut off. A bare LF
    // is refused as well as CRLF.
    const std::string bads[] = {"x@evil.example\r\nDATA", std::string("x@evil\0.example", 15),
                                "Name <x@evil.example>\n"};
    for (const auto& bad : bads) {
        EXPECT_EQ(client.sendTo(bad), SmtpClient::InvalidAddress) << bad;
    }
    EXPECT_EQ(client.sendTo("ok@example.com"), 1);
    client.quit();
    peer.finish();
    // No EHLO or HELO was sent, so the peer saw only the two valid envelope lines and QUIT.
    const std::vector<std::string> expected = {"MAIL FROM:<a@b.example>\r\n",
                                               "RCPT TO:<ok@example.com>\r\n", "QUIT\r\n"};
    EXPECT_EQ(peer.commands(), expected);
}

TEST(SmtpEnvelopeLines, SizeOnlyAfterEhloAndMessageIdFromTheBareAddress) {
    for (const bool ehlo : {true, false}) {
        // The "dXNl" rule answers the credentials line that follows AUTH PLAIN. DATA needs its own
        // rule because the default 250 would not start the body.
        SmtpPeer peer(Rules{{"EHLO", {kEhloReply}},
                            {"AUTH PLAIN", {"334 \r\n"}},
                            {"dXNl", {"235 ok\r\n"}},
                            {"DATA", {"354 go ahead\r\n"}}});
        SmtpClient client;
        ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
        ASSERT_EQ(ehlo ? client.loginWithEHLO("user", "pw", 2) : client.loginWithHELO(), 1);
        MessageInformation message = messageWith("twelve chars");
        // The quoted display name holds an '@', so the domain must come from the address inside
        // the angle brackets.
        message.from = "\"Trick @ evil.example\" <me@right.example>";
        ASSERT_EQ(client.sendFrom(message.from, message), 1);
        EXPECT_EQ(client.domain, "@right.example");
        // The 12-byte body gives 12 * 8 / 3 = 32. That is the SIZE=32 expected on MAIL FROM after
        // EHLO, and sendBody resets the value to 0.
        EXPECT_EQ(client.mailSize, 12 * 8 / 3);
        ASSERT_EQ(client.sendTo("to@example.com"), 1);
        ASSERT_EQ(client.sendBody(message), 1);
        EXPECT_EQ(client.mailSize, 0);
        client.quit();
        peer.finish();
        const auto mail = std::find_if(peer.commands().begin(), peer.commands().end(),
                                       [](const auto& c) { return c.starts_with("MAIL FROM:"); });
        ASSERT_NE(mail, peer.commands().end());
        EXPECT_EQ(*mail, ehlo ? "MAIL FROM:<me@right.example> SIZE=32\r\n"
                              : "MAIL FROM:<me@right.example>\r\n");
        EXPECT_EQ(peer.count(ehlo ? "EHLO [127.0.0.1]" : "HELO [127.0.0.1]"), 1u);
        ASSERT_EQ(peer.data().size(), 1u);
        // The Message-ID is digits, a dot, six digits, then the domain taken from the bare sender
        // address.
        EXPECT_TRUE(std::regex_search(
            peer.data()[0], std::regex(R"(\r\nMessage-ID: <\d+\.\d{6}@right\.example>\r\n)")))
            << peer.data()[0];
    }
}

// ---- DATA as the server receives it ----

class SmtpData : public ::testing::Test {
protected:
    // Sends one message with the given language type; what the peer got as DATA.
    std::string sendAndReceive(const MessageInformation& message, int langType) {
        // DATA is answered with 354, so the body is taken and then acknowledged with 250.
        SmtpPeer peer(Rules{{"DATA", {"354 go ahead\r\n"}}});
        SmtpClient client;
        EXPECT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
        // langType is set before sendFrom, so it is in effect for the whole transaction.
        client.langType = langType;
        EXPECT_EQ(client.sendFrom("sender@example.com", message), 1);
        // Recipients go out as To, then Cc, then Bcc, each through sendTo.
        for (const auto* list : {&message.toArray, &message.ccArray, &message.bccArray}) {
            for (const auto& to : *list) {
                EXPECT_EQ(client.sendTo(to), 1);
            }
        }
        EXPECT_EQ(client.sendBody(message), 1) << client.getServerMessage();
        client.quit();
        peer.finish();
        EXPECT_EQ(peer.data().size(), 1u);
        // When no DATA arrived, an empty string is returned, so the callers' content checks fail
        // instead of indexing past the end.
        return peer.data().empty() ? std::string() : peer.data()[0];
    }
};

TEST_F(SmtpData, DotStuffedWithCrLfOnlyAndIdenticalAfterUnstuffing) {
    // The body mixes LF, CRLF and a bare CR. canonical is the same text with every line break
    // turned into CRLF.
    const std::string body = ".\n..two dots\r\nFrom here\rbare CR\n.\n\nlast line\n";
    const std::string canonical =
        ".\r\n..two dots\r\nFrom here\r\nbare CR\r\n.\r\n\r\nlast line\r\n";
    const std::string data = sendAndReceive(messageWith(body), 0);
    EXPECT_TRUE(onlyCrLfLineEnds(data));
    EXPECT_TRUE(data.ends_with("\r\nlast line\r\n.\r\n")) << data;
    // Lines that begin with a dot gain one more: "." becomes ".." and "..two dots" becomes "...two
    // dots". "From here" arrives unchanged.
    EXPECT_NE(data.find("\r\n\r\n..\r\n...two dots\r\nFrom here"), std::string::npos) << data;
    // Removing the added dots must give back exactly the canonical body.
    const Split split = splitMessage(unstuffed(data));
    EXPECT_EQ(split.body, canonical);
}

TEST_F(SmtpData, BccIsNotWrittenButStillReceivesTheEnvelope) {
    MessageInformation message = messageWith("hi\n");
    message.ccArray = {"Carol <carol@example.com>"};
    message.bccArray = {"Secret Person <hidden@example.com>", "other-hidden@example.com"};
    SmtpPeer peer(Rules{{"DATA", {"354 go ahead\r\n"}}});
    SmtpClient client;
    ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
    client.langType = 1;
    ASSERT_EQ(client.sendFrom(message.from, message), 1);
    for (const auto& to :
         {message.toArray[0], message.ccArray[0], message.bccArray[0], message.bccArray[1]}) {
        ASSERT_EQ(client.sendTo(to), 1);
    }
    ASSERT_EQ(client.sendBody(message), 1);
    client.quit();
    peer.finish();
    EXPECT_EQ(peer.count("RCPT TO:<hidden@example.com>"), 1u);
    EXPECT_EQ(peer.count("RCPT TO:<other-hidden@example.com>"), 1u);
    ASSERT_EQ(peer.data().size(), 1u);
    const std::string& data = peer.data()[0];
    // Neither the Bcc header nor any text of the hidden addresses may reach the data, even though
    // both addresses got RCPT TO.
    EXPECT_EQ(data.find("Bcc"), std::string::npos);
    EXPECT_EQ(data.find("hidden"), std::string::npos);
    EXPECT_NE(data.find("\r\nCc: "), std::string::npos);
}

TEST_F(SmtpData, BodiesArriveIdenticalAfterDecoding) {
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"long line", std::string(5000, 'a') + " " + std::string(3000, 'b') + "\r\n"},
        {"lone dot", "before\r\n.\r\nafter\r\n"},
        {"From line", "From the start\r\nFrom here\r\n"},
        {"8-bit text", "Grüße aus Köln, ça va? 日本語のテキスト 😀\r\n"},
        {"Japanese", "日本語の本文です。\r\n.\r\n二行目\r\n"},
        {"trailing spaces", "space at end   \r\ntab at end\t\r\n"},
        {"empty", ""},
        {"no final line break", "end without newline"},
    };
    // Every body is sent with each of the three language types, and each must arrive with CRLF
    // line ends only.
    for (int langType : {0, 1, 2}) {
        for (const auto& c : cases) {
            const std::string label = std::string(c.name) + " langType " + std::to_string(langType);
            const Arrived got = arrivedFrom(sendAndReceive(messageWith(c.body), langType));
            EXPECT_TRUE(got.crLfOnly) << label;
            // 998 is the SMTP limit on characters in a line, not counting its CRLF.
            EXPECT_LE(got.longestLine, 998u) << label;
            // 7bit text cannot end inside a line: it gains the line break SMTP needs.
            const std::string expected =
                langType == 0 && c.body == "end without newline" ? c.body + "\r\n" : c.body;
            // The check compares bodies after arrivedFrom has decoded them, not the bytes on the
            // wire.
            EXPECT_TRUE(got.body == expected) << label << ": got " << got.body.substr(0, 200);
        }
    }
}

} // namespace
} // namespace quilm
