/*
 * Tests the rule command, which files mail into folders by matching text in message fields.
 * RuleCommandTest sets up account 1 with a folder of its own named Lists and runs RuleCommand::run
 * in-process. It then reads the rule file, the account file and the message lists directly to see
 * what changed. receive writes an inbox message the way a receive leaves it, so that add and apply
 * can be seen moving mail. RuleWritesFail makes operations on rule.dat fail through File's fault
 * hook. The cases cover listing, adding, deleting by listed number, refusals, failed writes, and
 * the built binary.
 */
#include "CommandFixture.h"
#include "RunBinary.h"
#include "app/MessageCommand.h"
#include "app/RuleCommand.h"
#include "app/TextQuoting.h"
#include "platform/foundation/File.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/RuleInformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quilm {
namespace {

using MLI = MessageListInformation;
// Special folder ids. The cases show trash as -5, and show -2, -3 and -4 as folders that take no
// incoming mail.
constexpr std::int32_t kInbox = FolderInformation::Inbox;
constexpr std::int32_t kTrash = FolderInformation::Trash;

// Makes every write of an account's rules fail, as a full disk would, while it lives.
class RuleWritesFail {
public:
    RuleWritesFail() {
        // The hook receives each file operation with its path. It returns true for any path
        // containing /rule.dat, which makes that operation fail.
        File::setFaultHook([](File::Operation, const std::string& path) {
            return path.find("/rule.dat") != std::string::npos;
        });
    }
    // The hook is process-wide, so it is cleared when the guard ends. TearDown clears it again in
    // case a test stops early.
    ~RuleWritesFail() { File::setFaultHook(nullptr); }
    // Not copyable, since a copy's destructor would clear the hook while the original still lives.
    RuleWritesFail(const RuleWritesFail&) = delete;
    RuleWritesFail& operator=(const RuleWritesFail&) = delete;
};

// Bob's POP3 account (1) with a folder of his own, "Lists".
class RuleCommandTest : public test::CommandTest {
protected:
    int accountId = 0;
    // The id of Lists, as printed by folder add.
    std::int32_t lists = 0;
    std::string a; // the account id as an argument
    std::string l; // the folder id as an argument

    void SetUp() override {
        CommandTest::SetUp();
        accountId = addAccount();
        // Expected strings throughout name account 1, so the first account must get that id.
        ASSERT_EQ(accountId, 1);
        // Lists is created through the folder command, just as a user would create it.
        const auto added = run([&](CommandIo& io) {
            return MessageCommand::run("folder", {"add", "--account", "1", "--name", "Lists"},
                                       global(), io);
        });
        ASSERT_EQ(added.status, kExitOk) << added.err;
        // folder add prints the new folder id on out, and atoi reads its leading digits.
        lists = std::atoi(added.out.c_str());
        ASSERT_GT(lists, 0);
        a = std::to_string(accountId);
        l = std::to_string(lists);
    }
    void TearDown() override {
        File::setFaultHook(nullptr);
        CommandTest::TearDown();
    }

    test::CommandRun rule(const std::vector<std::string>& args) {
        return run([&](CommandIo& io) { return RuleCommand::run(args, global(), io); });
    }
    // Adds a condition, field containing value, to the rule of folder in account 1.
    test::CommandRun add(std::int32_t folder, const std::string& field, const std::string& value) {
        return rule({"add", "--account", a, "--folder", std::to_string(folder), "--field", field,
                     "--value", value});
    }

    // A message in the inbox as a receive leaves it, filed by no rule (it came before them).
    void receive(std::int32_t id, const std::string& from) {
        auto& cache = CachedInformation::cachedInformation();
        MessageInformation m;
        m.from = from;
        m.subject = "Message " + std::to_string(id);
        // The full message record is stored under the inbox and id before its list entry.
        ASSERT_TRUE(m.saveAll(accountId, kInbox, id));
        MLI e;
        e.messageId = id;
        e.attachmentCount = MessageInformation::savedAttachmentCount();
        e.receiveDate = 1000 + id;
        e.uId = "u" + std::to_string(id);
        e.from = m.from;
        e.subject = m.subject;
        ASSERT_GE(MLI::saveInAscendingOrder(e, accountId, kInbox), 0);
        auto inbox = cache.getFolder(accountId, kInbox);
        ASSERT_TRUE(inbox);
        // The folder count is raised and all folders are saved, then the account's maxMessageId is
        // raised to at least id.
        ++inbox->messageCount;
        ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(accountId), accountId));
        auto account = cache.getAccount(accountId);
        account->maxMessageId = std::max(account->maxMessageId, id);
        ASSERT_TRUE(account->save());
        forget();
    }

    // Collects the message ids listed in folder. A folder whose list cannot be loaded counts as
    // empty.
    std::set<std::int32_t> idsIn(std::int32_t folder) {
        std::set<std::int32_t> ids;
        for (const auto& e : MLI::loadAll(accountId, folder).value_or(MessageList{})) {
            ids.insert(e->messageId);
        }
        return ids;
    }
    // The local name of folder, or (none) if it cannot be loaded.
    std::string folderName(std::int32_t folder) {
        const auto f = FolderInformation::loadOneChunk(accountId, folder);
        return f ? f->folderNameOnLocal : "(none)";
    }
    // The raw files are compared byte for byte to show that refusals and failed writes changed
    // nothing.
    std::string ruleFile() const { return test::readFile(file("1/rule.dat")); }
    std::string accountFile() const { return test::readFile(file("account1.plist")); }
};

TEST_F(RuleCommandTest, AddedConditionsAreListedUnderTheirFoldersRule) {
    const auto first = add(lists, "from", "alice@example.org");
    ASSERT_EQ(first.status, kExitOk) << first.err;
    // add also applies the rule at once and reports how many messages moved. None exist yet.
    EXPECT_EQ(first.out, "moved 0\n");
    // A value holding quotes and a newline, which the listing escapes as quoted does.
    const auto joined = add(lists, "subject", "Weekly \"news\"\n");
    ASSERT_EQ(joined.status, kExitOk) << joined.err;
    const auto trash = add(kTrash, "any", "win");
    ASSERT_EQ(trash.status, kExitOk) << trash.err;
    // A second account with no rules, for the list-all output.
    ASSERT_EQ(addAccount(), 2);

    // Conditions are numbered from 1 within each folder's rule, and the Lists rule, added first,
    // is listed before the trash rule.
    const std::string accountOne = "account 1 \"bob@example.org\"\n"
                                   "  folder " +
                                   l + " \"Lists\"\n" +
                                   "    1 from \"alice@example.org\"\n"
                                   "    2 subject " +
                                   quoted("Weekly \"news\"\n") + "\n" + "  folder -5 " +
                                   quoted(folderName(kTrash)) + "\n" + "    1 any \"win\"\n";
    // With --account only that account is listed. Without it, every account is listed.
    const auto one = rule({"list", "--account", "1"});
    ASSERT_EQ(one.status, kExitOk) << one.err;
    EXPECT_EQ(one.out, accountOne);
    const auto all = rule({"list"});
    ASSERT_EQ(all.status, kExitOk) << all.err;
    EXPECT_EQ(all.out, accountOne + "account 2 \"bob@example.org\"\n  no rules\n");

    // One rule for the folder, as the screens keep them.
    const auto saved = RuleInformation::loadAll(accountId);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0]->folderId, lists);
    EXPECT_EQ((*saved)[0]->conditionArray.size(), 2u);
    EXPECT_EQ((*saved)[1]->folderId, kTrash);
}

TEST_F(RuleCommandTest, DeleteRemovesConditionsByTheirListedNumbers) {
    for (const char* value : {"a", "b", "c", "d"}) {
        ASSERT_EQ(add(lists, "cc", value).status, kExitOk) << value;
    }
    // The numbers refer to the listing before the delete, given in any order. Removing 4 and 1
    // from a, b, c, d leaves b and c, renumbered 1 and 2.
    const auto deleted =
        rule({"delete", "--account", a, "--folder", l, "--condition", "4", "--condition", "1"});
    ASSERT_EQ(deleted.status, kExitOk) << deleted.err;
    EXPECT_EQ(deleted.out, "");
    const std::string header = "account 1 \"bob@example.org\"\n  folder " + l + " \"Lists\"\n";
    EXPECT_EQ(rule({"list", "--account", a}).out, header + "    1 cc \"b\"\n    2 cc \"c\"\n");

    // The numbers follow what is left.
    ASSERT_EQ(rule({"delete", "--account", a, "--folder", l, "--condition", "2"}).status, kExitOk);
    EXPECT_EQ(rule({"list", "--account", a}).out, header + "    1 cc \"b\"\n");
    const auto saved = RuleInformation::loadAll(accountId);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    ASSERT_EQ((*saved)[0]->conditionArray.size(), 1u);
    EXPECT_EQ((*saved)[0]->conditionArray[0].value, "b");
}

TEST_F(RuleCommandTest, AddAndApplyFileMailReceivedBeforeTheRule) {
    receive(1, "Alice <alice@example.org>");
    receive(2, "bob@example.org");
    receive(3, "ALICE@lists.example.org");
    // Matching ignores case and looks for the value anywhere in the field. alice matches messages
    // 1 and 3 but not bob's message 2, so two move.
    const auto added = add(lists, "from", "alice");
    ASSERT_EQ(added.status, kExitOk) << added.err;
    EXPECT_EQ(added.out, "moved 2\n");
    EXPECT_EQ(idsIn(kInbox), (std::set<std::int32_t>{2}));
    EXPECT_EQ(idsIn(lists), (std::set<std::int32_t>{1, 3}));

    // Mail that came in without being filed (by another program, say).
    receive(4, "alice@example.org");
    // Message 4 matches alice and message 5 does not.
    receive(5, "carol@example.org");
    const auto applied = rule({"apply", "--account", a});
    ASSERT_EQ(applied.status, kExitOk) << applied.err;
    EXPECT_EQ(applied.out, "moved 1\n");
    // Inbox 2, 4, 5 and "Lists" 1, 3: each looked at once.
    EXPECT_TRUE(applied.err.ends_with("filed 5/5\n")) << applied.err;
    EXPECT_EQ(idsIn(kInbox), (std::set<std::int32_t>{2, 5}));
    EXPECT_EQ(idsIn(lists), (std::set<std::int32_t>{1, 3, 4}));
    // The stored message record moves from the inbox to Lists together with its list entry.
    EXPECT_TRUE(MessageInformation::loadAll(accountId, lists, 4)) << "the record moved with it";
    EXPECT_FALSE(MessageInformation::loadAll(accountId, kInbox, 4));

    // Nothing moves the second time: message 4 is already in Lists, and 2 and 5 do not match.
    const auto again = rule({"apply", "--account", a});
    ASSERT_EQ(again.status, kExitOk) << again.err;
    EXPECT_EQ(again.out, "moved 0\n");
}

// Each refusal must give its status and reason, print nothing on out, and leave rule.dat and
// account1.plist unchanged. It must also create no rule file for account 9.
TEST_F(RuleCommandTest, RefusalsExplainAndWriteNothing) {
    ASSERT_EQ(add(lists, "from", "alice").status, kExitOk);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const auto adding = [&](const std::string& folder, const std::string& field,
                            const std::string& value) {
        return std::vector<std::string>{"add",     "--account", a,         "--folder", folder,
                                        "--field", field,       "--value", value};
    };
    // Bad arguments give kExitUsage, while an unknown account gives kExitFailure. Account 9 with
    // the outbox still reports the account, so the account is checked before the folder. The case
    // with one good and one bad condition shows that every number is checked before anything is
    // deleted.
    const Case cases[] = {
        {"empty value", adding(l, "from", ""), kExitUsage, "--value needs a text to look for"},
        {"blank value", adding(l, "from", " \t "), kExitUsage, "--value needs a text to look for"},
        {"unknown field", adding(l, "date", "1/2/24"), kExitUsage,
         "--field takes from, to, cc, bcc, reply-to, subject or any, not \"date\""},
        {"no such folder", adding("99", "from", "bob"), kExitUsage, "account 1 has no folder 99"},
        {"outbox", adding("-3", "from", "bob"), kExitUsage, "takes no incoming mail"},
        {"sent", adding("-2", "from", "bob"), kExitUsage, "takes no incoming mail"},
        {"drafts", adding("-4", "from", "bob"), kExitUsage, "takes no incoming mail"},
        {"folder not a number", adding("Lists", "from", "bob"), kExitUsage,
         "--folder needs a whole number"},
        {"no value",
         {"add", "--account", a, "--folder", l, "--field", "from"},
         kExitUsage,
         "rule add needs --account N, --folder F, --field and --value"},
        {"unknown account",
         {"add", "--account", "9", "--folder", l, "--field", "from", "--value", "bob"},
         kExitFailure,
         "there is no account 9"},
        {"unknown account and the outbox",
         {"add", "--account", "9", "--folder", "-3", "--field", "from", "--value", "bob"},
         kExitFailure,
         "there is no account 9"},
        {"condition past the end",
         {"delete", "--account", a, "--folder", l, "--condition", "2"},
         kExitUsage,
         "has conditions 1 to 1, not 2; nothing was deleted"},
        {"a good condition and one past the end",
         {"delete", "--account", a, "--folder", l, "--condition", "1", "--condition", "5"},
         kExitUsage,
         "not 5; nothing was deleted"},
        {"condition 0",
         {"delete", "--account", a, "--folder", l, "--condition", "0"},
         kExitUsage,
         "--condition needs a whole number from 1"},
        {"a folder without a rule",
         {"delete", "--account", a, "--folder", "-5", "--condition", "1"},
         kExitUsage,
         "has no conditions"},
        {"delete in no such folder",
         {"delete", "--account", a, "--folder", "99", "--condition", "1"},
         kExitUsage,
         "account 1 has no folder 99"},
        {"delete without a condition",
         {"delete", "--account", a, "--folder", l},
         kExitUsage,
         "rule delete needs"},
        {"delete for an unknown account",
         {"delete", "--account", "9", "--folder", l, "--condition", "1"},
         kExitFailure,
         "there is no account 9"},
        {"apply without an account", {"apply"}, kExitUsage, "rule apply needs --account N"},
        {"apply for an unknown account",
         {"apply", "--account", "9"},
         kExitFailure,
         "there is no account 9"},
        {"list for an unknown account",
         {"list", "--account", "9"},
         kExitFailure,
         "there is no account 9"},
        {"unknown option",
         {"list", "--folder", l},
         kExitUsage,
         "rule list: unknown option --folder"},
        {"unknown action", {"show"}, kExitUsage, "rule: unknown action show"},
        {"no action", {}, kExitUsage, "rule needs list, add, delete or apply"},
    };
    const std::string rulesBefore = ruleFile();
    const std::string accountBefore = accountFile();
    // The file already holds the rule added above, so an unchanged file is a real check.
    ASSERT_FALSE(rulesBefore.empty());
    for (const auto& c : cases) {
        const auto refused = rule(c.args);
        EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.name << ": " << refused.err;
        EXPECT_EQ(refused.out, "") << c.name;
        EXPECT_EQ(ruleFile(), rulesBefore) << c.name;
        EXPECT_EQ(accountFile(), accountBefore) << c.name << ": no rule id issued";
        // Commands for account 9 must not create a rule file for it.
        EXPECT_FALSE(std::filesystem::exists(file("9/rule.dat"))) << c.name;
    }
}

TEST_F(RuleCommandTest, AFailedWriteIsAFailureAndChangesNothing) {
    ASSERT_EQ(add(lists, "from", "alice").status, kExitOk);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // Three kinds of write: a condition joining an existing rule, a new rule for trash, and a
    // deleted condition.
    const Case cases[] = {
        {"a condition joining a rule",
         {"add", "--account", a, "--folder", l, "--field", "to", "--value", "x"}},
        {"a new rule", {"add", "--account", a, "--folder", "-5", "--field", "to", "--value", "x"}},
        {"a deleted condition", {"delete", "--account", a, "--folder", l, "--condition", "1"}},
    };
    const std::string before = ruleFile();
    for (const auto& c : cases) {
        test::CommandRun failed;
        {
            // The guard lives for this one command only, so ruleFile can read the file afterwards.
            RuleWritesFail writesFail;
            failed = rule(c.args);
        }
        EXPECT_EQ(failed.status, kExitFailure) << c.name << ": " << failed.err;
        EXPECT_NE(failed.err.find("the rules of account 1 could not be saved; nothing was changed"),
                  std::string::npos)
            << c.name << ": " << failed.err;
        // A failed save must re-file no mail, so out stays empty.
        EXPECT_EQ(failed.out, "") << c.name << ": nothing re-filed";
        EXPECT_EQ(ruleFile(), before) << c.name;
    }
    // The rule stays exactly as it was before the failed writes.
    EXPECT_EQ(rule({"list", "--account", a}).out, "account 1 \"bob@example.org\"\n  folder " + l +
                                                      " \"Lists\"\n    1 from \"alice\"\n");
}

TEST_F(RuleCommandTest, TheBinaryRunsRuleCommands) {
    const std::string h = home.path();
    // --home works before the command here and after its arguments in the list call below.
    const auto added =
        test::runQuilmmail({"--home", h, "rule", "add", "--account", a, "--folder", l, "--field",
                            "reply-to", "--value", "list@example.org"});
    ASSERT_EQ(added.status, kExitOk) << added.out;
    const auto listed = test::runQuilmmail({"rule", "list", "--home", h});
    ASSERT_EQ(listed.status, kExitOk) << listed.out;
    EXPECT_NE(listed.out.find("    1 reply-to \"list@example.org\"\n"), std::string::npos)
        << listed.out;
    const auto unknown = test::runQuilmmail({"--home", h, "rule", "frob"});
    EXPECT_EQ(unknown.status, kExitUsage);
    // The binary prints its usage error on the same captured output that run.out holds.
    EXPECT_NE(unknown.out.find("rule: unknown action frob"), std::string::npos) << unknown.out;
    // The help text must document rule apply.
    EXPECT_NE(test::runQuilmmail({"--help"}).out.find("rule apply --account N"), std::string::npos);
}

} // namespace
} // namespace quilm
