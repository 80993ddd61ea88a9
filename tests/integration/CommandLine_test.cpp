// The command line end to end against the real servers, as a user would use it: add an account
// with its outgoing server, write a message, send it, receive it back over POP3, and find it in
// the store as it was written, in English and in Japanese.
#include "TestHome.h"
#include "TestServers.h"
#include "app/RunBinary.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace quilm {
namespace {

using test::TestServers;

// Each test gets its own home directory through ScopedHome, so accounts and stored mail never
// carry over between tests.
class CommandLineTest : public test::ServerTest {
protected:
    test::ScopedHome home;

    // LANG is also cleared here because a failed assertion inside the compose loop would skip the
    // unsetenv after it.
    void TearDown() override { ::unsetenv("LANG"); }

    std::string writeFile(const std::string& name, const std::string& text) {
        const std::string path = home.path() + "/" + name;
        // Binary mode writes the text byte for byte; the temporary stream is flushed and closed at
        // the end of the statement, before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Every run is pointed at this test's home by the --home option put first.
    test::BinaryRun quilmmail(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home.path()});
        return test::runQuilmmail(args);
    }

    // A POP3 account of `user` with the submission server as its outgoing server; its id.
    std::string addAccount(const std::string& user) {
        const auto& u = servers().user(user);
        // One password file with a trailing newline serves both the POP3 login and the SMTP
        // authentication.
        const std::string password = writeFile(user + ".password", u.password + "\n");
        const auto run = quilmmail({"account",
                                    "add",
                                    "--pop3",
                                    "--host",
                                    servers().tlsName,
                                    "--port",
                                    std::to_string(servers().pop3Port),
                                    "--user",
                                    u.name,
                                    "--address",
                                    u.address,
                                    "--name",
                                    "Test " + user,
                                    "--password-file",
                                    password,
                                    "--smtp-host",
                                    servers().tlsName,
                                    "--smtp-port",
                                    std::to_string(servers().submissionPort),
                                    "--smtp-user",
                                    u.name,
                                    "--smtp-auth",
                                    "cram-md5",
                                    "--smtp-password-file",
                                    password});
        // EXPECT, not ASSERT, because the function returns a value; a failure still leaves the id
        // to compare.
        EXPECT_EQ(run.status, 0) << run.out;
        std::string id = run.out;
        // The program prints the new account's id; trailing CR and LF are stripped so that "1\n"
        // compares equal to "1".
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
            id.pop_back();
        }
        return id;
    }

    // The messages of a folder of the home, as the next start of the program sees them.
    std::vector<std::shared_ptr<MessageInformation>> messagesIn(int accountId, int folderId) {
        // The home is opened as the next start of the program would open it, and the cache is
        // reset so the records are read from disk.
        EXPECT_TRUE(ApplicationHome::useExisting(home.path()));
        CachedInformation::cachedInformation().reset();
        std::vector<std::shared_ptr<MessageInformation>> out;
        for (const auto& e :
             MessageListInformation::loadAll(accountId, folderId).value_or(MessageList{})) {
            // An entry whose record cannot be loaded is left out, so a missing record shows up as
            // a short list.
            if (auto m = MessageInformation::loadAll(accountId, folderId, e->messageId)) {
                out.push_back(m);
            }
        }
        return out;
    }
};

TEST_F(CommandLineTest, ComposeSendAndReceiveBackInEnglishAndJapanese) {
    const std::string id = addAccount("alice");
    // The first account of a fresh home gets id 1, which the inbox checks below rely on.
    ASSERT_EQ(id, "1");
    // The English body has a line holding a single dot, which SMTP reads as the end of the data
    // unless it is escaped, so it must come back intact.
    const struct {
        const char* lang;
        std::string subject;
        std::string body;
    } cases[] = {
        {"en_US.UTF-8", "Quarterly report, part 1",
         "Hello Bob,\n\n.\nFrom here on: the figures.\n"},
        {"ja_JP.UTF-8", "\u4f1a\u8b70\u306e\u3054\u6848\u5185",
         "\u3053\u3093\u306b\u3061\u306f\u3002\n\u660e\u65e5\u306e\u4f1a\u8b70\u3067\u3059\u3002"
         "\n"},
    };
    for (const auto& c : cases) {
        ::setenv("LANG", c.lang, 1);
        // The same body file is overwritten for each case before its compose runs.
        const std::string body = writeFile("body.txt", c.body);
        const auto sent =
            quilmmail({"compose", "--account", id, "--to", servers().user("alice").address, "--cc",
                       servers().user("bob").address, "--subject", c.subject, "--body-file", body,
                       "--send", "--quiet"});
        EXPECT_EQ(sent.status, 0) << c.lang << ": " << sent.out;
    }
    ::unsetenv("LANG");
    // Both messages went to alice, the account's own user, so one receive brings both back.
    const auto received = quilmmail({"receive", "--account", id, "--quiet"});
    ASSERT_EQ(received.status, 0) << received.out;

    const auto inbox = messagesIn(1, FolderInformation::Inbox);
    // The inbox lists them in sending order, so inbox[i] is checked against cases[i].
    ASSERT_EQ(inbox.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& m = inbox[i];
        EXPECT_EQ(m->subject, cases[i].subject);
        // The text as written, line ends aside, above the default template's empty lines.
        std::string text = m->body;
        std::string expected = cases[i].body;
        // CR and LF are removed from both sides so line-end conversions along the way do not
        // matter, and only the leading part is compared because the template adds lines after the
        // text.
        std::erase(text, '\r');
        std::erase(text, '\n');
        std::erase(expected, '\n');
        EXPECT_EQ(text.substr(0, expected.size()), expected) << cases[i].lang;
        ASSERT_EQ(m->toArray.size(), 1u);
        EXPECT_NE(m->toArray[0].find(servers().user("alice").address), std::string::npos);
        ASSERT_EQ(m->ccArray.size(), 1u);
        EXPECT_NE(m->ccArray[0].find(servers().user("bob").address), std::string::npos);
        EXPECT_NE(m->from.find("Test alice"), std::string::npos) << m->from;
    }
    // Two copies in Sent and none left in the outbox mean both sends completed.
    EXPECT_EQ(messagesIn(1, FolderInformation::Sent).size(), 2u);
    EXPECT_TRUE(messagesIn(1, FolderInformation::Outbox).empty());
    // Bob, copied on both, has received both on his side of the server.
    EXPECT_EQ(servers().messageCount("bob"), 2);
}

TEST_F(CommandLineTest, ServerFailuresGiveOneClearErrorAndTheirOwnExitStatus) {
    const std::string id = addAccount("alice");
    ASSERT_EQ(id, "1");
    const std::string wrong = writeFile("wrong.password", "not-the-password\n");
    // Wrong password: exit 4, the server named, nothing stored.
    ASSERT_EQ(quilmmail({"account", "delete", id}).status, 0);
    const auto added = quilmmail({"account", "add", "--pop3", "--host", servers().tlsName, "--port",
                                  std::to_string(servers().pop3Port), "--user", "alice",
                                  "--address", "alice@localhost", "--password-file", wrong});
    ASSERT_EQ(added.status, 0) << added.out;
    // Mail waits on the server so that a receive which wrongly got in would take it, which the
    // last check would see.
    ASSERT_TRUE(servers().deliver("alice", "Subject: waiting\r\n\r\nText\r\n"));
    // No --account here, so the run is not limited to one id.
    const auto refused = quilmmail({"receive", "--quiet"});
    EXPECT_EQ(refused.status, 4) << refused.out;
    // The error names the host that refused the login.
    EXPECT_NE(refused.out.find(servers().tlsName), std::string::npos) << refused.out;
    // A closed port: exit 3.
    const auto closed =
        quilmmail({"account", "add", "--pop3", "--host", "127.0.0.1", "--port", "1", "--user",
                   "alice", "--address", "alice@localhost", "--password-file", wrong});
    ASSERT_EQ(closed.status, 0) << closed.out;
    std::string closedId = closed.out;
    // Trailing CR and LF are cut; output made only of line ends becomes empty, because npos + 1
    // wraps to 0.
    closedId.erase(closedId.find_last_not_of("\r\n") + 1);
    const auto unreachable = quilmmail({"receive", "--account", closedId, "--quiet"});
    EXPECT_EQ(unreachable.status, 3) << unreachable.out;
    // The single message delivered above is still on the server after both failed runs.
    EXPECT_EQ(servers().messageCount("alice"), 1) << "nothing taken from the server";
}

} // namespace
} // namespace quilm
