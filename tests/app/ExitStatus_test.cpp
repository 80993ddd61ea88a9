// The exit status of `receive` and `send` as the README's table gives it, over the real receive
// and send flows against scripted peers: 0 only when everything asked for was done, 5 only when
// some of it was.
#include "CommandFixture.h"
#include "app/ComposeCommand.h"
#include "app/ConnectionCommand.h"
#include "core/MailSteps.h"
#include "net/FakePeer.h"
#include "net/PopClient.h"
#include "net/SocketConnection.h"
#include "store/AccountInformation.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::FakePeer;

// Header lines and body end in CRLF, so a message ends with CRLF and the dot that follows it in a
// RETR reply lands on its own line.
std::string message(const std::string& subject) {
    return "From: a@example.org\r\nSubject: " + subject +
           "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nHello.\r\n";
}

// A POP3 server past the log-in: STAT with `count` messages, the UIDL and LIST listings given,
// then each RETR answered from `bodies` (an empty body closes the connection instead).
struct PopScript {
    // Reply to STAT; anything not starting with +OK ends the script right after it.
    std::string stat;
    // Reply to the full UIDL; empty ends the script after STAT, and "close" sends one listing line
    // and then drops the connection mid-reply.
    std::string uidl;
    // The default LIST reply is an empty listing.
    std::string list = "+OK\r\n.\r\n";
    // The reply to RETR n comes from bodies[n-1]; an empty or missing entry closes the connection
    // instead.
    std::vector<std::string> bodies;

    // Fixed order: greeting, USER, PASS and STAT, then "UIDL 1" answered with one line, then the
    // full UIDL.
    void operator()(FakePeer& p) const {
        p.send("+OK ready\r\n");
        p.receiveLine(); // USER
        p.send("+OK\r\n");
        p.receiveLine(); // PASS
        p.send("+OK\r\n");
        p.receiveLine(); // STAT
        p.send(stat);
        if (!stat.starts_with("+OK") || uidl.empty()) {
            return;
        }
        p.receiveLine(); // UIDL 1
        p.send("+OK 1 x\r\n");
        p.receiveLine(); // UIDL
        if (uidl == "close") {
            p.send("+OK\r\n1 a\r\n");
            p.closeConnection();
            return;
        }
        p.send(uidl);
        // At most 16 more commands, so a client that keeps asking cannot keep the peer running
        // forever.
        for (int commands = 0; commands < 16; ++commands) {
            const std::string line = p.receiveLine();
            // An empty line ends the session with a goodbye, just as QUIT does.
            if (line.empty() || line.starts_with("QUIT")) {
                p.send("+OK bye\r\n");
                return;
            }
            if (line.starts_with("LIST")) {
                p.send(list);
            } else if (line.starts_with("RETR ")) {
                // Worked: "RETR 2" yields 2, which reads bodies[1].
                const auto number = static_cast<std::size_t>(std::stoi(line.substr(5)));
                const std::string body = number <= bodies.size() ? bodies[number - 1] : "";
                if (body.empty()) {
                    p.closeConnection();
                    return;
                }
                // The body already ends in CRLF, so the terminating dot sits on its own line.
                p.send("+OK\r\n" + body + ".\r\n");
            } else {
                p.send("-ERR unexpected\r\n");
            }
        }
    }
};

// An SMTP server that takes everything but answers RCPT, DATA and the end of data as told.
struct SmtpScript {
    // The defaults accept the whole transaction; a case overrides rcpt, data or end to make that
    // step refuse.
    std::string rcpt = "250 ok\r\n";
    std::string data = "354 go on\r\n";
    std::string end = "250 queued\r\n";

    // AUTH gets one challenge and then success, whatever the credentials; every command other than
    // RCPT and DATA gets 250.
    void operator()(FakePeer& p) const {
        p.send("220 fake\r\n");
        for (int commands = 0; commands < 16; ++commands) {
            const std::string line = p.receiveLine();
            if (line.empty() || line.starts_with("QUIT")) {
                p.send("221 bye\r\n");
                return;
            }
            if (line.starts_with("AUTH")) {
                p.send("334 \r\n");
                p.receiveLine();
                p.send("235 ok\r\n");
            } else if (line.starts_with("RCPT")) {
                p.send(rcpt);
            } else if (line.starts_with("DATA")) {
                p.send(data);
                // Only a 354 reply leads on to reading the data, up to 200 lines or the lone dot
                // line, and then the end-of-data reply.
                if (data.starts_with("354")) {
                    for (int lines = 0; lines < 200 && p.receiveLine() != ".\r\n"; ++lines) {
                    }
                    p.send(end);
                }
            } else {
                p.send("250 ok\r\n");
            }
        }
    }
};

class ExitStatusTest : public test::CommandTest {
protected:
    // Unlike the other test fixtures, this factory makes a new MailSteps for each run, so the real
    // flows talk to the FakePeers over loopback.
    ConnectionCommand::StepsFactory steps = [] { return std::make_shared<MailSteps>(); };

    int addLocalAccount(int popPort, int smtpPort) {
        const auto added =
            account({"add", "--pop3", "--host", "127.0.0.1", "--port", std::to_string(popPort),
                     "--user", "bob", "--address", "bob@example.org", "--smtp-host", "127.0.0.1",
                     "--smtp-port", std::to_string(smtpPort)},
                    "pop-secret\nsmtp-secret\n");
        EXPECT_EQ(added.status, kExitOk) << added.err;
        return std::atoi(added.out.c_str());
    }
    test::CommandRun connection(const std::string& command, int accountId) {
        return run([&](CommandIo& io) {
            return ConnectionCommand::run(command, {"--account", std::to_string(accountId)},
                                          global(), steps, io);
        });
    }
    // Loads folder -1 from the store, then forgets the cache so the next command does not see this
    // load.
    std::size_t inboxSize(int accountId) {
        const auto list = MessageListInformation::loadAll(accountId, -1);
        forget();
        return list ? list->size() : 0;
    }
};

TEST_F(ExitStatusTest, ReceiveSaysWhetherAllSomeOrNothingWentThrough) {
    // A UIDL listing of two messages, with identifiers a and b.
    const std::string two = "+OK\r\n1 a\r\n2 b\r\n.\r\n";
    struct Case {
        const char* name;
        PopScript pop;
        int status;
        std::size_t stored;
    };
    // Worked: an empty second body cuts the connection after message 1 is stored, giving one
    // stored and a partial failure; an empty first body stores nothing and is a plain failure.
    const Case cases[] = {
        {"both received",
         {"+OK 2 20\r\n", two, "+OK\r\n.\r\n", {message("1"), message("2")}},
         kExitOk,
         2},
        {"nothing new", {"+OK 0 0\r\n", "", "", {}}, kExitOk, 0},
        {"STAT refused", {"-ERR mailbox locked\r\n", "", "", {}}, kExitFailure, 0},
        {"closed during UIDL", {"+OK 2 20\r\n", "close", "", {}}, kExitFailure, 0},
        {"the second message cut off",
         {"+OK 2 20\r\n", two, "+OK\r\n.\r\n", {message("1"), ""}},
         kExitPartialFailure,
         1},
        {"the first message cut off", {"+OK 2 20\r\n", two, "+OK\r\n.\r\n", {""}}, kExitFailure, 0},
    };
    for (const auto& c : cases) {
        // New peers for each case; the SMTP peer does nothing and only supplies a port for the
        // account.
        FakePeer pop(c.pop);
        FakePeer smtp([](FakePeer&) {});
        const int id = addLocalAccount(pop.port(), smtp.port());
        const auto result = connection("receive", id);
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
        EXPECT_EQ(inboxSize(id), c.stored) << c.name;
        // Deleting the account after each case means every case is checked against its own inbox.
        const auto removed = account({"delete", std::to_string(id)});
        EXPECT_EQ(removed.status, kExitOk) << removed.err;
    }
}

TEST_F(ExitStatusTest, ServersThatCannotBeReachedOrRefuseTheLogIn) {
    // A peer is started and torn down, with a probe connection letting its script end first, so
    // the port is left with nothing listening.
    int closedPort = 0;
    {
        FakePeer gone([](FakePeer&) {});
        closedPort = gone.port();
        SocketConnection probe;
        static_cast<void>(probe.connectTo("127.0.0.1", closedPort, false)); // lets it finish
    }
    // Both servers are on the closed port, so the POP3 connect is refused and the status is the
    // connect failure.
    const int unreachable = addLocalAccount(closedPort, closedPort);
    EXPECT_EQ(connection("receive", unreachable).status, kExitConnectFailed);

    // Greets and accepts USER, then refuses PASS.
    FakePeer refusing([](FakePeer& p) {
        p.send("+OK ready\r\n");
        p.receiveLine();
        p.send("+OK\r\n");
        p.receiveLine();
        p.send("-ERR wrong password\r\n");
    });
    const int refused = addLocalAccount(refusing.port(), closedPort);
    EXPECT_EQ(connection("receive", refused).status, kExitLoginFailed);
}

TEST_F(ExitStatusTest, SendIsAFailureWhenNothingWentOut) {
    struct Case {
        const char* name;
        SmtpScript smtp;
        int status;
    };
    // Each refusal, whether at RCPT, at DATA or after the end of data, leaves the only queued
    // message unsent, so each is a failure and never partial.
    const Case cases[] = {
        {"accepted", {}, kExitOk},
        {"554 on DATA", {"250 ok\r\n", "554 no transaction\r\n"}, kExitFailure},
        {"451 after the end of data",
         {"250 ok\r\n", "354 go on\r\n", "451 try later\r\n"},
         kExitFailure},
        {"450 on RCPT", {"450 mailbox busy\r\n"}, kExitFailure},
    };
    for (const auto& c : cases) {
        // The POP3 peer gives the account a port; it answers the greeting and then three commands
        // with +OK.
        FakePeer pop([](FakePeer& p) {
            p.send("+OK ready\r\n");
            for (int i = 0; i < 3; ++i) {
                p.receiveLine();
                p.send("+OK\r\n");
            }
        });
        FakePeer smtp(c.smtp);
        const int id = addLocalAccount(pop.port(), smtp.port());
        // Compose queues one message first through the same real MailSteps factory; without --send
        // it only queues.
        const auto composed = run(
            [&](CommandIo& io) {
                return ComposeCommand::run({"--account", std::to_string(id), "--to",
                                            "carol@example.org", "--subject", "Hi"},
                                           global(), steps, io);
            },
            "Hello.\n");
        ASSERT_EQ(composed.status, kExitOk) << composed.err;
        const auto result = connection("send", id);
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
        const auto removed = account({"delete", std::to_string(id)});
        EXPECT_EQ(removed.status, kExitOk) << removed.err;
    }
}

// Identifiers with spaces stay whole, so neither message hides the other; a message too large
// to hold is left on the server, said once and not downloaded again.
TEST_F(ExitStatusTest, PopIdentifiersWithSpacesAndMessagesTooLargeToHold) {
    // One byte over the client's limit, so message 2 is listed as too large to hold.
    const std::string huge = std::to_string(PopClient::kMaxMessageSize + 1);
    // Every identifier starts with "id", so keeping only its first word would make them collide.
    const PopScript first{"+OK 3 20\r\n",
                          "+OK\r\n1 id 1\r\n2 id 2\r\n3 id 3\r\n.\r\n",
                          "+OK\r\n1 80\r\n2 " + huge + "\r\n3 80\r\n.\r\n",
                          {message("1"), "", message("3")}};
    FakePeer pop(first);
    FakePeer smtp([](FakePeer&) {});
    const int id = addLocalAccount(pop.port(), smtp.port());
    const auto result = connection("receive", id);
    // Partial because message 2 was not taken, and the error names it by number.
    EXPECT_EQ(result.status, kExitPartialFailure) << result.err;
    EXPECT_NE(result.err.find("message 2 ("), std::string::npos) << result.err;
    EXPECT_EQ(inboxSize(id), 2u) << "messages 1 and 3, whose identifiers share a first word";

    // The next receive has nothing new and says nothing: RETR 2 is never sent.
    FakePeer again(PopScript{"+OK 3 20\r\n", "+OK\r\n1 id 1\r\n2 id 2\r\n3 id 3\r\n.\r\n", "", {}});
    {
        // The port is pointed at the new peer by saving the account settings directly, and the
        // cache is then dropped so the command reloads them.
        AccountInformation settings;
        settings.accountId = id;
        ASSERT_TRUE(settings.load());
        settings.port = again.port();
        ASSERT_TRUE(settings.save());
        forget();
    }
    const auto second = connection("receive", id);
    EXPECT_EQ(second.status, kExitOk) << second.err;
    // No error text: the message that is too large was reported once and is not reported again.
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(inboxSize(id), 2u);
}

} // namespace
} // namespace quilm
