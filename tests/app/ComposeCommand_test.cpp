/*
 * Tests the compose command run in-process: arguments and a body become one queued message in the
 * account's outbox folder, built from the account's sender, its signature and the New Message
 * Template preference. Each test adds an account through the fixture, runs compose through a
 * factory that hands out one shared ScriptedSteps, then reads the stored message back through the
 * cache and MessageInformation. With --send, the same steps object records which accounts the send
 * flow ran for. That lets the tests check that only the composed account was sent and that
 * queueing happened before sending began.
 */
#include "CommandFixture.h"
#include "ScriptedSteps.h"
#include "app/ComposeCommand.h"
#include "app/PrefsCommand.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/Localization.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quilm {
namespace {

using CT = ConnectionThread;
// Folder id under which compose queues messages; outbox, getFolder and loadAll are all called with
// it.
constexpr std::int32_t kOutbox = -3;

class ComposeCommandTest : public test::CommandTest {
protected:
    // One ScriptedSteps per test, shared by every compose call, so the records of sent and
    // received accounts build up across calls and the send callback can be swapped between runs.
    std::shared_ptr<test::ScriptedSteps> steps = std::make_shared<test::ScriptedSteps>();

    // The body is fed as standard input; the factory captures this and returns the same steps
    // pointer on every call rather than a new object.
    test::CommandRun compose(const std::vector<std::string>& args, const std::string& body) {
        const ConnectionCommand::StepsFactory factory = [this] { return steps; };
        return run([&](CommandIo& io) { return ComposeCommand::run(args, global(), factory, io); },
                   body);
    }
    // A missing list yields an empty MessageList, so tests can assert emptiness without a null
    // check.
    MessageList outbox(int accountId) {
        const auto list =
            CachedInformation::cachedInformation().getAllMessageLists(accountId, kOutbox);
        return list ? *list : MessageList{};
    }
};

TEST_F(ComposeCommandTest, QueuesOneUnsentOutboxMessageAsTheComposerWrites) {
    // The signature holds CRLF, which the expected body shows copied unchanged into the %S spot of
    // the template.
    const int id = addAccount({"--signature", "Bob\r\nExample Ltd"});
    // The template is set through the prefs command; the expected body below shows %N and %A
    // becoming the account name and address, %% a single percent sign and %S the signature.
    ASSERT_EQ(run([&](CommandIo& io) {
                  return PrefsCommand::run(
                      {"set", "New Message Template", "\r\n-- \r\n%N <%A>%%\r\n%S"}, global(), io);
              }).status,
              kExitOk);
    // --to is given twice and the second keeps its display-name form; the body on standard input
    // uses LF line ends.
    const auto result = compose({"--account", std::to_string(id), "--to", "ann@example.net", "--to",
                                 "Cy <cy@example.net>", "--cc", "dee@example.net", "--bcc",
                                 "eve@example.net", "--subject", "Lunch"},
                                "Hello\nworld\n");
    ASSERT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(result.out, "1\n") << "the new message id alone";

    const auto entries = outbox(id);
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = *entries.front();
    EXPECT_EQ(entry.messageId, 1);
    EXPECT_TRUE(MessageUtil::isFlagSet(entry, 0x02)) << "only unsent mail is sent";
    const auto message = MessageInformation::loadAll(id, kOutbox, entry.messageId);
    ASSERT_TRUE(message);
    // From joins the name and address with no space between them, unlike the template's "%N <%A>".
    EXPECT_EQ(message->from, "Bob Brown<bob@example.org>");
    EXPECT_EQ(message->toArray,
              std::vector<std::string>({"ann@example.net", "Cy <cy@example.net>"}));
    EXPECT_EQ(message->ccArray, std::vector<std::string>({"dee@example.net"}));
    EXPECT_EQ(message->bccArray, std::vector<std::string>({"eve@example.net"}));
    EXPECT_EQ(message->subject, "Lunch");
    // Worked: "Hello\nworld\n" becomes "Hello\r\nworld\r\n", and then the expanded template
    // follows.
    EXPECT_EQ(message->body,
              "Hello\r\nworld\r\n\r\n-- \r\nBob Brown <bob@example.org>%\r\nBob\r\nExample Ltd");
    EXPECT_EQ(CachedInformation::cachedInformation().getFolder(id, kOutbox)->messageCount, 1);
    EXPECT_TRUE(steps->sent.empty()) << "queued only, without --send";
}

// With no template set, the default still places the signature after blank lines, and --bcc-me
// adds the account's own address to Bcc.
TEST_F(ComposeCommandTest, DefaultTemplateBccMeAndABodyFile) {
    const int id = addAccount({"--signature", "-- Bob", "--bcc-me"});
    test::writeFile(home.path() + "/body.txt", "From a file\r\n");
    // --body-file wins over standard input, so the text piped in must not show up; an empty
    // --subject is accepted as empty.
    const auto result = compose({"--account", std::to_string(id), "--to", "ann@example.net",
                                 "--subject", "", "--body-file", home.path() + "/body.txt"},
                                "standard input is not read");
    ASSERT_EQ(result.status, kExitOk) << result.err;
    const auto message = MessageInformation::loadAll(id, kOutbox, 1);
    ASSERT_TRUE(message);
    // The file's own CRLF is kept; after it come three more CRLFs and the signature, with no name
    // or address line such as the custom template in the test above produced.
    EXPECT_EQ(message->body, "From a file\r\n\r\n\r\n\r\n-- Bob");
    EXPECT_EQ(message->subject, "");
    EXPECT_EQ(message->bccArray, std::vector<std::string>({"bob@example.org"}));
}

TEST_F(ComposeCommandTest, LineBreaksInAddressesOrSubjectAreRefusedAndNothingIsQueued) {
    const int id = addAccount();
    const std::string n = std::to_string(id);
    const std::vector<std::vector<std::string>> cases{
        {"--to", "ann@example.net\r\nRCPT TO:<x@evil>"},
        {"--to", "ann@example.net\n"},
        {"--to", "ok@example.net", "--cc", "a\rb@example.net"},
        {"--to", "ok@example.net", "--bcc", std::string("c@example.net\0d", 15)},
        {"--to", "ok@example.net", "--subject", "Hi\r\nBcc: all@example.net"},
        {"--to", "  "},
    };
    // Every case shares --account and a valid subject, so the only fault in each run is the extra
    // pair.
    for (const auto& extra : cases) {
        std::vector<std::string> args{"--account", n, "--subject", "s"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = compose(args, "body");
        EXPECT_EQ(result.status, kExitUsage) << extra[1];
        // Nothing on standard output means no message id was printed.
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(outbox(id).empty());
    // Loading the account record itself shows maxMessageId still at 0: the refusal comes before
    // any id is reserved, not only before the outbox is written.
    AccountInformation account;
    account.accountId = id;
    ASSERT_TRUE(account.load());
    EXPECT_EQ(account.maxMessageId, 0) << "no message id was issued";

    // An unknown account is a plain failure rather than a usage error, and the message names the
    // id.
    const auto unknown = compose({"--account", "9", "--to", "a@b.c", "--subject", "s"}, "x");
    EXPECT_EQ(unknown.status, kExitFailure);
    EXPECT_NE(unknown.err.find("no account 9"), std::string::npos);
}

TEST_F(ComposeCommandTest, SendRunsTheSendFlowForThatAccountOnly) {
    ASSERT_EQ(addAccount(), 1);
    const int second = addAccount();
    // Starts at -1, so a send callback that never runs can be told apart from an empty outbox.
    std::int32_t queuedWhenSending = -1;
    steps->send = [&](CT& t, const AccountInformation& a) {
        {
            // The outbox count is read under the store mutex from inside the send flow, capturing
            // what was queued at the moment sending began.
            CachedInformation::Lock lock(CachedInformation::storeMutex());
            queuedWhenSending = CachedInformation::cachedInformation()
                                    .getFolder(a.accountId, kOutbox)
                                    ->messageCount;
        }
        // A minimal successful send: start, one message to send, one sent, end.
        t.postStartSending(a.accountId);
        t.postNumberOfMessagesToSend(a.accountId, 1);
        t.postMessageSent(a.accountId, 1, 0, 1, 1);
        t.postEndSending(a.accountId);
    };
    const auto result = compose({"--account", std::to_string(second), "--to", "ann@example.net",
                                 "--subject", "Now", "--send", "--json"},
                                "Hi");
    ASSERT_EQ(result.status, kExitOk) << result.err;
    EXPECT_EQ(steps->accounts(steps->sent), std::vector<int>({second}));
    EXPECT_TRUE(steps->received.empty());
    EXPECT_EQ(queuedWhenSending, 1) << "the message is queued before the send starts";
    EXPECT_EQ(result.out.rfind("1\n{", 0), 0u) << "the id first, then the events: " << result.out;
    EXPECT_NE(result.out.find("\"name\":\"messageSent\""), std::string::npos);

    // The second run posts only an error, with no message sent, so the status is failure while the
    // message stays queued under the next id, 2.
    steps->send = [](CT& t, const AccountInformation&) {
        t.postErrorOccured(L("ConnectionThread_FailedToSend"), "relay:25\n554 refused\n");
    };
    const auto failed = compose({"--account", std::to_string(second), "--to", "ann@example.net",
                                 "--subject", "Later", "--send", "--quiet"},
                                "Hi");
    EXPECT_EQ(failed.status, kExitFailure) << "nothing went out";
    EXPECT_EQ(failed.out, "2\n") << "the message stays queued under its id";
    // The server reply carried in the error detail reaches standard error.
    EXPECT_NE(failed.err.find("554 refused"), std::string::npos);
}

} // namespace
} // namespace quilm
