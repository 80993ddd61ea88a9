#include "TestHome.h"
#include "store/AccountInformation.h"
#include "store/AttachmentInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/RuleInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sys/wait.h>

namespace quilm {
namespace {

using MLI = MessageListInformation;

struct CommandResult {
    int status = -1;
    std::string out;
};

CommandResult runBinary(const std::string& args) {
    CommandResult run;
    FILE* pipe = ::popen((std::string(QUILM_BINARY) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) {
        return run;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        run.out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class StoreDumpTest : public test::HomeTest {
protected:
    void SetUp() override {
        MLI a;
        a.messageId = 3;
        a.receiveDate = 1700000000;
        a.flag = MLI::FlagUnseen | MLI::FlagToMe;
        a.uId = "U3";
        a.from = "Alice <alice@example.org>";
        a.subject = "Hello\x1b[2Jthere";
        a.body = "first line\n";
        MLI b = a;
        b.messageId = 4;
        b.uId = "U4";
        b.flag = 0;
        ASSERT_GE(MLI::saveInAscendingOrder(a, 1, -1), 0);
        ASSERT_GE(MLI::saveInAscendingOrder(b, 1, -1), 0);
        ASSERT_TRUE(MLI::removeMessage(1, -1, "U4"));
        ASSERT_GE(MLI::saveInAscendingOrder(a, 2, 5), 0);
        StateInformation state;
        state.accountArray = {{1, 1}, {2, 0}};
        state.pushedViewArray = {{PushedView::FolderList, {0, 40}, ""}};
        state.selectedAccountId = 1;
        ASSERT_TRUE(state.saveAll());
        PopUIdInformation uids;
        uids.popUIdArray = {PopUId("UIDL-1", 1700000000)};
        ASSERT_TRUE(uids.saveAll(1));
        AccountInformation account;
        account.accountId = 1;
        account.address = "me@example.org";
        account.password = "hunter2-secret";
        account.protocolType = 1;
        ASSERT_TRUE(account.save());
        SMTPInformation smtp;
        smtp.smtpId = 3;
        smtp.hostName = "smtp.example.org";
        smtp.password = "smtp-secret";
        ASSERT_TRUE(smtp.save());
        auto inbox = std::make_shared<FolderInformation>();
        inbox->folderId = -1;
        inbox->parentFolderId = 0;
        inbox->folderNameOnLocal = "Inbox";
        auto child = std::make_shared<FolderInformation>();
        child->folderId = 4;
        child->parentFolderId = -1;
        child->folderNameOnLocal = "Lists";
        ASSERT_TRUE(FolderInformation::saveAll({child, inbox}, 1));

        MessageInformation message;
        message.from = a.from;
        message.subject = "Hello";
        message.toArray = {"me@example.org"};
        message.body = "the text";
        auto part = std::make_shared<AttachmentInformation>();
        part->mimeType = "text/plain";
        part->fileName = "notes.txt";
        part->encodeType = "7bit";
        const std::string content = "twelve bytes";
        part->body.assign(content.begin(), content.end());
        message.attachmentInfoArray = {part};
        ASSERT_TRUE(message.saveAll(1, -1, 3));
        a.attachmentCount = MessageInformation::savedAttachmentCount();
        ASSERT_GE(MLI::saveInAscendingOrder(a, 1, -1), 0);

        auto rule = std::make_shared<RuleInformation>();
        rule->ruleId = 2;
        rule->folderId = 4;
        rule->conditionArray = {Condition(Condition::Subject, "report")};
        ASSERT_TRUE(RuleInformation::saveAll({rule}, 1));
        ASSERT_TRUE(
            ImapLogInformation(ImapLogInformation::SetSeen, "7,8", "INBOX", "1").addTask(1));
    }
};

TEST_F(StoreDumpTest, JsonListsAccountsFoldersAndValidMessages) {
    const CommandResult run = runBinary("store --json --home " + home.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto dump = nlohmann::json::parse(run.out);
    ASSERT_EQ(dump["accounts"].size(), 2u);
    const auto& inbox = dump["accounts"][0]["folders"][0];
    EXPECT_EQ(inbox["id"], -1);
    EXPECT_EQ(inbox["special"], "inbox");
    EXPECT_EQ(inbox["records"], 2);
    ASSERT_EQ(inbox["messages"].size(), 1u);
    const auto& m = inbox["messages"][0];
    EXPECT_EQ(m["id"], 3);
    EXPECT_EQ(m["flags"], (nlohmann::json{"unseen", "to-me"}));
    EXPECT_EQ(m["received"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(m["from"], "Alice <alice@example.org>");
    EXPECT_EQ(dump["accounts"][1]["folders"][0]["id"], 5);
    EXPECT_EQ(dump["accounts"][0]["uidset"][0]["uid"], "UIDL-1");
    EXPECT_TRUE(dump["accounts"][1]["uidset"].empty());
    EXPECT_EQ(dump["state"]["accounts"][0]["unreadCount"], 1);
    EXPECT_EQ(dump["state"]["pushedViews"][0]["view"], "folder list");
    EXPECT_EQ(dump["state"]["selectedAccountId"], 1);
    const auto& settings = dump["accounts"][0]["settings"];
    EXPECT_EQ(settings["address"], "me@example.org");
    EXPECT_EQ(settings["protocol"], "IMAP4");
    EXPECT_EQ(settings["hasPassword"], true);
    EXPECT_EQ(dump["smtpServers"][0]["hostName"], "smtp.example.org");
    const auto& tree = dump["accounts"][0]["folderTree"];
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[1]["name"], "Lists");
    EXPECT_EQ(tree[1]["depth"], 1);
    EXPECT_EQ(run.out.find("secret"), std::string::npos) << "a password was printed";
    const auto& record = m["message"];
    EXPECT_EQ(record["body"], "the text");
    EXPECT_EQ(record["to"][0], "me@example.org");
    ASSERT_EQ(record["parts"].size(), 1u);
    EXPECT_EQ(record["parts"][0]["fileName"], "notes.txt");
    EXPECT_EQ(record["parts"][0]["decodedFile"], "3-1bin.txt");
    EXPECT_EQ(record["parts"][0]["decodedSize"], 12);
    EXPECT_EQ(dump["accounts"][0]["rules"][0]["conditions"][0]["field"], "subject");
    EXPECT_EQ(dump["accounts"][0]["imapLog"][0]["task"], "set seen");
}

TEST_F(StoreDumpTest, TextEscapesControlCharactersAndChangesNothing) {
    const std::string before = test::readFile(MLI::getPath(1, -1));
    const CommandResult run = runBinary("store --home " + home.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("folder -1 (inbox): 2 records, 1 valid"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("subject \"Hello\\x1b[2Jthere\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("preview \"first line\\n\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(run.out.find("secret"), std::string::npos) << "a password was printed";
    EXPECT_NE(run.out.find("      \"Lists\" (id 4"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("part 1 \"text/plain\" name \"notes.txt\" encoding \"7bit\" file "
                           "3-1bin.txt (12 bytes)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(test::readFile(MLI::getPath(1, -1)), before);
}

TEST_F(StoreDumpTest, ADamagedPartCountEndsAtTheLastPartRecord) {
    // The list entry of message 3 claims 2^31 - 1 parts; one part record exists.
    std::string list = test::readFile(MLI::getPath(1, -1));
    const std::size_t size = MLI::getMessageSize();
    for (std::size_t at = 0; at + size <= list.size(); at += size) {
        if (list[at] == 3) {
            const std::int32_t huge = INT32_MAX;
            std::memcpy(list.data() + at + 28, &huge, 4);
        }
    }
    test::writeFile(MLI::getPath(1, -1), list);
    const CommandResult run = runBinary("store --json --home " + home.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto parts = nlohmann::json::parse(
        run.out)["accounts"][0]["folders"][0]["messages"][0]["message"]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["fileName"], "notes.txt");
    EXPECT_NE(parts[1]["error"].get<std::string>().find("2147483647"), std::string::npos);
}

TEST(StoreDumpCommand, ErrorsAndInformation) {
    struct Case {
        std::string args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"--version", 0, "quilmmail "},
        {"--help", 0, "usage: quilmmail"},
        {"store --home /nonexistent/quilm-home", 1, "no home directory"},
        {"frobnicate", 2, "unknown command frobnicate"},
        {"store --home", 2, "--home needs a directory"},
        {"store --bogus", 2, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        const CommandResult run = runBinary(c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_NE(run.out.find(c.text), std::string::npos) << c.args << ": " << run.out;
    }
}

} // namespace
} // namespace quilm
