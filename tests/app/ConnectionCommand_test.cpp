/*
 * Tests the receive and send connection commands in-process against ScriptedSteps, whose receive
 * and send callbacks post ConnectionThread events by hand instead of talking to servers. Each test
 * sets those callbacks, runs ConnectionCommand through a factory returning the shared steps
 * object, and then checks three things: the exit status, the plain or JSON lines on standard
 * output and the error text on standard error. The status follows from the posted error's title or
 * detail together with whether any work was done, which separates connect, log-in, partial and
 * plain failures. The steps object also records which accounts each flow ran for.
 */
#include "CommandFixture.h"
#include "ScriptedSteps.h"
#include "app/ConnectionCommand.h"
#include "ops/AccountUtil.h"
#include "platform/foundation/Localization.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quilm {
namespace {

using CT = ConnectionThread;
using Flow = std::function<bool(CT&, const AccountInformation&)>;

// Posts a complete, error-free receive of two messages, stored as messages 1 and 2 in folder -1,
// from the start of connecting to the end of receiving.
void receiveTwo(CT& t, const AccountInformation& a) {
    t.postStartReceiving(a.accountId);
    t.postStartConnecting(a.accountId, a.hostName, a.port);
    t.postStartLogin(a.accountId);
    t.postReceiveMessageList(a.accountId, -200);
    t.postMessageCountToRead(a.accountId, 2, -200);
    t.postMessageAdded(a.accountId, -1, 1, 0, 2, 1, -200);
    t.postMessageAdded(a.accountId, -1, 2, 1, 2, 2, -200);
    t.postDisconnecting(a.accountId);
    t.postMessageDeleting(a.accountId);
    t.postEndReceiving(a.accountId);
}

class ConnectionCommandTest : public test::CommandTest {
protected:
    std::shared_ptr<test::ScriptedSteps> steps = std::make_shared<test::ScriptedSteps>();

    // Standard input is left empty; the factory returns the same steps object on every call.
    test::CommandRun connect(const std::string& command, const std::vector<std::string>& args) {
        const ConnectionCommand::StepsFactory factory = [this] { return steps; };
        return run([&](CommandIo& io) {
            return ConnectionCommand::run(command, args, global(), factory, io);
        });
    }
    // Treats standard output as one JSON object per line, returning each object's numeric event
    // field in order and, when out is given, the whole objects too; a line that is not JSON throws
    // from parse and fails the test.
    static std::vector<int> lines(const std::string& json, std::vector<nlohmann::json>* out) {
        std::vector<int> events;
        std::istringstream in(json);
        std::string line;
        while (std::getline(in, line)) {
            const auto object = nlohmann::json::parse(line);
            events.push_back(object.at("event").get<int>());
            if (out) {
                out->push_back(object);
            }
        }
        return events;
    }
};

TEST_F(ConnectionCommandTest, ExitStatusFollowsTheErrorsOfTheRun) {
    ASSERT_EQ(addAccount(), 1);
    // Builds a receive flow that starts, posts one error with a localized title and the given
    // detail, and reports false.
    const auto fail = [](const std::string& title, const std::string& detail) {
        return [=](CT& t, const AccountInformation& a) {
            t.postStartReceiving(a.accountId);
            t.postErrorOccured(L(title), detail);
            return false;
        };
    };
    struct Case {
        const char* name;
        Flow receive;
        int status;
        std::string errText; // expected on standard error
    };
    const std::vector<Case> cases{
        {"everything received",
         [](CT& t, const AccountInformation& a) {
             receiveTwo(t, a);
             return true;
         },
         kExitOk, ""},
        {"server not reached",
         fail("ConnectionThread_FailedToConnectIncomingServer", "pop.example.org:995\nrefused"),
         kExitConnectFailed,
         "Cannot Connect to the Incoming Server\n  pop.example.org:995\n  refused"},
        {"log-in refused", fail("ConnectionThread_LoginConnectIncomingServer", "-ERR denied"),
         kExitLoginFailed, "-ERR denied"},
        {"log-in timed out", fail("ConnectionThread_Error_Timeout_LoginIncomingServer", ""),
         kExitLoginFailed, L("ConnectionThread_Error_Timeout_LoginIncomingServer")},
        {"one message of two failed",
         [](CT& t, const AccountInformation& a) {
             // One message stored before the error makes this a partial failure rather than a
             // plain one.
             t.postMessageAdded(a.accountId, -1, 1, 0, 2, 1, -200);
             t.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"), "-ERR gone");
             return false;
         },
         kExitPartialFailure, "-ERR gone"},
        {"flows not available", fail("ConnectionThread_Error_NotAvailable", ""), kExitFailure,
         L("ConnectionThread_Error_NotAvailable")},
        {"control characters in a reply are escaped",
         fail("ConnectionThread_LoginConnectIncomingServer", "-ERR \x1b[31mred"), kExitLoginFailed,
         "-ERR \\x1b[31mred"},
    };
    // All cases run against the same account, replacing only the receive callback each time.
    for (const auto& c : cases) {
        steps->receive = c.receive;
        const auto result = connect("receive", {"--account", "1"});
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
        // An empty errText means standard error must be entirely empty, not merely free of some
        // text.
        if (c.errText.empty()) {
            EXPECT_EQ(result.err, "") << c.name;
        } else {
            // Other cases need their text somewhere in standard error; the escape case expects the
            // ESC byte shown as the four characters \x1b, so a raw terminal sequence from a server
            // does not reach the terminal.
            EXPECT_NE(result.err.find(c.errText), std::string::npos) << c.name << "\n"
                                                                     << result.err;
        }
    }
    EXPECT_TRUE(steps->sent.empty()) << "receive never sends";
}

TEST_F(ConnectionCommandTest, SendFailuresAreToldApartByWhatWentOut) {
    ASSERT_EQ(addAccount(), 1);
    // Worked detail: host and port on the first line, then the localized password-error label and
    // the 535 reply; this detail, with nothing sent, gives the log-in failure status.
    const std::string logon = "smtp.example.org:587\n" +
                              L("ConnectionThread_FailedToLogonOutgoingServer_PassError") +
                              ":535 no\n";
    // Detail for an unreachable server: host and port, then the two localized connect-failure
    // texts.
    const std::string connectLine = "smtp.example.org:587\n" +
                                    L("ConnectionThread_FailedToConnectOutgoingServer") + " " +
                                    L("ConnectionThread_FailedToConnectMessage") + "\n";
    struct Case {
        const char* name;
        bool oneSent;
        std::string title;
        std::string detail;
        int status;
    };
    // All but the last case share the FailedToSend title, so the status comes from the detail and
    // from whether a message went out: the same log-on detail gives a log-in failure with nothing
    // sent but a partial failure once one message was sent.
    const Case cases[] = {
        {"log-in refused, nothing sent", false, L("ConnectionThread_FailedToSend"), logon,
         kExitLoginFailed},
        {"not reached, nothing sent", false, L("ConnectionThread_FailedToSend"), connectLine,
         kExitConnectFailed},
        {"one server refused, another sent", true, L("ConnectionThread_FailedToSend"), logon,
         kExitPartialFailure},
        {"a recipient refused, nothing sent", false, L("ConnectionThread_FailedToSend"),
         "smtp.example.org:587\n550 no such user\n", kExitFailure},
        {"no server", false, "Error", L("ConnectionThread_Error_NoSmtpServer"), kExitFailure},
    };
    for (const auto& c : cases) {
        // Capturing c by reference holds because the callback runs inside this iteration's connect
        // call.
        steps->send = [&](CT& t, const AccountInformation& a) {
            t.postStartSending(a.accountId);
            t.postNumberOfMessagesToSend(a.accountId, 2);
            if (c.oneSent) {
                // One message sent out of the two announced is enough to turn the error into a
                // partial failure.
                t.postMessageSent(a.accountId, 7, 0, 2, 1);
            }
            t.postEndSending(a.accountId);
            // The error is posted after the end of sending, and the status still reflects it.
            t.postErrorOccured(c.title, c.detail);
        };
        const auto result = connect("send", {"--account", "1", "--quiet"});
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
        EXPECT_EQ(result.out, "") << "quiet prints nothing but errors";
        EXPECT_NE(result.err.find(c.title), std::string::npos) << c.name;
    }
    EXPECT_TRUE(steps->received.empty()) << "send never receives";
    EXPECT_TRUE(steps->sentAfterReceive.empty());
}

TEST_F(ConnectionCommandTest, JsonGivesEveryEventInOrder) {
    ASSERT_EQ(addAccount(), 1);
    // Far more events than one wake-up of the main thread takes: none may be lost.
    constexpr int kMessages = 1500;
    // Every event is posted before the callback returns, so the command has to keep them all
    // queued in order rather than only the latest.
    steps->receive = [](CT& t, const AccountInformation& a) {
        t.postStartReceiving(a.accountId);
        t.postMessageCountToRead(a.accountId, kMessages, -200);
        for (int i = 1; i <= kMessages; ++i) {
            t.postMessageAdded(a.accountId, -1, i, i - 1, kMessages, i, -200);
        }
        t.postMessagesDeleted(a.accountId, -1, {1, 2});
        t.postEndReceiving(a.accountId);
        return true;
    };
    const auto result = connect("receive", {"--json", "--account", "1"});
    ASSERT_EQ(result.status, kExitOk) << result.err;
    std::vector<nlohmann::json> objects;
    const auto events = lines(result.out, &objects);
    // Worked: start, count to read, 1500 added, the deletion and end of receiving make 1504; one
    // more, kEndConnection, closes the run.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kMessages + 5));
    EXPECT_EQ(events.front(), CT::kStartReceiving);
    EXPECT_EQ(events.back(), CT::kEndConnection) << "the end of the run is the last object";
    for (int i = 1; i <= kMessages; ++i) {
        // Object 0 is the start and object 1 the count to read, so message i is object i + 1.
        const auto& added = objects[static_cast<std::size_t>(i + 1)];
        ASSERT_EQ(added["name"], "messageAdded");
        ASSERT_EQ(added["messageIndex"], i) << "in the order posted";
        ASSERT_EQ(added["messageCount"], kMessages);
    }
    // Object 1502 is the deletion, right after the last added message.
    EXPECT_EQ(objects[kMessages + 2]["messageIds"], nlohmann::json::array({1, 2}));
}

TEST_F(ConnectionCommandTest, PlainLinesNameTheAccountAndTheStep) {
    ASSERT_EQ(addAccount({"--label", "Work"}), 1);
    steps->receive = [](CT& t, const AccountInformation& a) {
        receiveTwo(t, a);
        return true;
    };
    const auto result = connect("receive", {"--account", "1"});
    ASSERT_EQ(result.status, kExitOk) << result.err;
    // A plain line starts with the account id and its label in quotes, then the localized text of
    // the step.
    EXPECT_NE(result.out.find("account 1 \"Work\": " +
                              std::string(L("ConnectionThread_Status_Start_Receiving")) + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("pop.example.org:995"), std::string::npos) << result.out;
    // Each added message prints as its place in the total and where it was stored; comparing
    // positions checks the order.
    const std::size_t first = result.out.find("1 of 2: stored as message 1 in folder -1\n");
    const std::size_t second = result.out.find("2 of 2: stored as message 2 in folder -1\n");
    ASSERT_NE(first, std::string::npos) << result.out;
    ASSERT_NE(second, std::string::npos) << result.out;
    EXPECT_LT(first, second);
    EXPECT_NE(result.out.find("received 2\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << "no live line when not on a terminal";
}

TEST_F(ConnectionCommandTest, OnATerminalOneLineIsRewrittenInPlace) {
    ASSERT_EQ(addAccount(), 1);
    steps->receive = [](CT& t, const AccountInformation& a) {
        receiveTwo(t, a);
        t.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"), "-ERR late");
        return false;
    };
    const ConnectionCommand::StepsFactory factory = [this] { return steps; };
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    // Unlike the fixture's run, this CommandIo is built with three extra flags set, which the
    // checks below tie to output on a terminal.
    CommandIo io{in, out, err, false, true, true};
    EXPECT_EQ(ConnectionCommand::run("receive", {"--account", "1"}, global(), factory, io),
              kExitPartialFailure);
    const std::string shown = out.str();
    // "\r" followed by ESC [K returns to the start of the line and clears it before each step is
    // written.
    EXPECT_EQ(shown.rfind("\r\x1b[K", 0), 0u) << "each step overwrites the line";
    EXPECT_NE(shown.find("2 of 2: stored as message 2 in folder -1 [####################]"),
              std::string::npos)
        << shown;
    // Worked: 1 of 2 fills half of the 20-character bar with #, and 2 of 2 fills all of it.
    EXPECT_NE(shown.find("1 of 2: stored as message 1 in folder -1 [##########----------]"),
              std::string::npos)
        << shown;
    // Progress is drawn with \r alone, so the single newline is the one that ends the live line
    // before the error.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1)
        << "the line ends once, before the error, so the error stands on its own line";
    EXPECT_NE(err.str().find("-ERR late"), std::string::npos);
}

TEST_F(ConnectionCommandTest, AllAccountsAreServedInOrderAndOneFailingIsPartial) {
    ASSERT_EQ(addAccount(), 1);
    ASSERT_EQ(addAccount(), 2);
    ASSERT_EQ(addAccount(), 3);
    // Account 2 fails to connect while 1 and 3 succeed, so the --all run is partial and still
    // reaches account 3 after the failure.
    steps->receive = [](CT& t, const AccountInformation& a) {
        if (a.accountId == 2) {
            t.postErrorOccured(L("ConnectionThread_FailedToConnectIncomingServer"), "");
            return false;
        }
        receiveTwo(t, a);
        return true;
    };
    const auto all = connect("receive", {"--all", "--quiet"});
    EXPECT_EQ(all.status, kExitPartialFailure) << all.err;
    EXPECT_EQ(steps->accounts(steps->received), std::vector<int>({1, 2, 3}));

    // Without an account named, every account is served; send does the same.
    steps->received.clear();
    steps->receive = [](CT&, const AccountInformation&) { return true; };
    EXPECT_EQ(connect("receive", {}).status, kExitOk);
    EXPECT_EQ(steps->accounts(steps->received), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(connect("send", {}).status, kExitOk);
    EXPECT_EQ(steps->accounts(steps->sent), std::vector<int>({1, 2, 3}));

    // A named account that does not exist is a plain failure, and the message names the id.
    const auto missing = connect("receive", {"--account", "9"});
    EXPECT_EQ(missing.status, kExitFailure);
    EXPECT_NE(missing.err.find("no account 9"), std::string::npos);
}

TEST_F(ConnectionCommandTest, ARunDoesNotStayConnectedToIdle) {
    // The account is added straight through AccountUtil with protocol type 1 and only an address,
    // then forget drops whatever the add left cached.
    AccountInformation imap;
    imap.protocolType = 1;
    imap.address = "kai@example.org";
    ASSERT_TRUE(AccountUtil::addAccount(imap));
    forget();
    // Left alone, the thread would idle on the session for about 20 seconds.
    steps->idleLimit = 200;
    const auto result = connect("receive", {"--account", std::to_string(imap.accountId)});
    EXPECT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(steps->accounts(steps->received), std::vector<int>({imap.accountId}));
    // Fewer than 50 idle checks shows the run stopped instead of waiting out the idle period.
    EXPECT_LT(steps->idleChecks.load(), 50);
    EXPECT_EQ(steps->sessionsClosed.load(), 1) << "the session is closed, not left open";
}

// With no accounts at all, receive fails rather than succeeding over an empty set, and no receive
// flow runs.
TEST_F(ConnectionCommandTest, NoAccountsIsAFailureNotASilentSuccess) {
    const auto result = connect("receive", {});
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_NE(result.err.find("there are no accounts"), std::string::npos);
    EXPECT_TRUE(steps->received.empty());
}

} // namespace
} // namespace quilm
