/*
 * Damages each kind of store file on disk and checks what its readers and its repairing writers
 * then load and report. storeWarnings gathers the Store-area warnings that Diagnostics logged
 * after a mark, so each step is judged only by the messages it produced itself. The first test
 * writes a file, reads it clean, cuts or extends it, then reads it again. The second damages a
 * task queue or a message list, then runs a writer or StoreRecovery over it and checks both the
 * logged text and the repaired content.
 */
#include "TestHome.h"
#include "platform/foundation/Diagnostics.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/RuleInformation.h"
#include "store/StateInformation.h"
#include "store/StoreRecovery.h"

#include <gtest/gtest.h>

#include <functional>

namespace quilm {
namespace {

using MLI = MessageListInformation;

// Entries of other areas or severities are skipped, so an unrelated log line cannot upset the
// counts checked below.
std::vector<std::string> storeWarnings(std::uint64_t mark) {
    std::vector<std::string> texts;
    for (const auto& entry : Diagnostics::entriesSince(mark)) {
        if (entry.area == Diagnostics::Area::Store &&
            entry.severity == Diagnostics::Severity::Warning) {
            texts.push_back(entry.text);
        }
    }
    return texts;
}

// The uId is "U" plus the id, and every other field keeps its default.
std::shared_ptr<MLI> listEntry(std::int32_t id, double received) {
    auto entry = std::make_shared<MLI>();
    entry->messageId = id;
    entry->receiveDate = received;
    entry->uId = "U" + std::to_string(id);
    return entry;
}

class DamagedStoreFileTest : public test::HomeTest {
protected:
    std::string documentsPath(const std::string& name) const {
        return home.documents() + "/" + name;
    }
};

// Every reader loads what is intact in front of the damage and says once, naming the file,
// what it skipped; an intact file says nothing.
TEST_F(DamagedStoreFileTest, ReadersKeepTheIntactPartAndLogTheSkipOnce) {
    struct Case {
        const char* file; // below Documents
        std::function<void()> write;
        std::string damage; // appended after cutting `cut` bytes off
        std::size_t cut;
        std::function<std::size_t()> read; // records loaded
        // These are the records expected from the clean file and from the damaged one; the last
        // field is a piece of the single warning that must follow the damaged read.
        std::size_t intact;
        std::size_t afterDamage;
        const char* says;
    };
    // The second folder copies the first and changes only its id. ASSERT_TRUE inside these void
    // lambdas ends the lambda, not the test.
    const auto folders = [] {
        auto a = std::make_shared<FolderInformation>();
        a->folderId = 3;
        a->folderNameOnLocal = "first";
        auto b = std::make_shared<FolderInformation>(*a);
        b->folderId = 4;
        ASSERT_TRUE(FolderInformation::saveAll({a, b}, 1));
    };
    const auto rules = [] {
        auto a = std::make_shared<RuleInformation>();
        a->conditionArray = {Condition(Condition::Subject, "report")};
        auto b = std::make_shared<RuleInformation>(*a);
        b->ruleId = 2;
        ASSERT_TRUE(RuleInformation::saveAll({a, b}, 1));
    };
    const auto tasks = [] {
        ASSERT_TRUE(ImapLogInformation::saveAll(
            {std::make_shared<ImapLogInformation>(ImapLogInformation::SetSeen, "7", "INBOX", "1"),
             std::make_shared<ImapLogInformation>(ImapLogInformation::SetSeen, "8", "INBOX", "0")},
            1));
    };
    const auto uids = [] {
        PopUIdInformation set;
        set.popUIdArray = {PopUId("A", 1), PopUId("B", 2)};
        ASSERT_TRUE(set.saveAll(1));
    };
    // The list is saved for account 1 at folder -1, which is the file 1/-1/list.dat.
    const auto list = [] {
        ASSERT_TRUE(MLI::saveAll({listEntry(1, 10), listEntry(2, 20)}, 1, -1));
    };
    const auto state = [] {
        StateInformation s;
        s.pushedViewArray = {{PushedView::FolderList, {0, 0}, "a"},
                             {PushedView::MessageList, {0, 0}, "b"}};
        ASSERT_TRUE(s.saveAll());
    };
    // The message is saved as id 7 in account 1 and folder -1, which is the file 1/-1/7.dat.
    const auto message = [] {
        MessageInformation m;
        m.from = "someone@example.org";
        m.body = "the text";
        ASSERT_TRUE(m.saveAll(1, -1, 7));
    };
    // In the first case, three bytes cut off folder.dat damage the second record, so one folder is
    // read. The second case appends 20 bytes and still reads both records, but must warn. The list
    // case appends 100 bytes behind two full records, which counts as a torn last record.
    const Case cases[] = {
        {"1/folder.dat", folders, "", 3, [] { return FolderInformation::loadAll(1).size(); }, 2, 1,
         "1 record read; a damaged record and all behind it"},
        {"1/folder.dat", folders, std::string(20, '\xEE'), 0,
         [] { return FolderInformation::loadAll(1).size(); }, 2, 2, "2 records read"},
        {"1/rule.dat", rules, "", 1, [] { return RuleInformation::loadAll(1)->size(); }, 2, 1,
         "1 record read"},
        {"1/imaplog.dat", tasks, "GOLI\x40", 0,
         [] { return ImapLogInformation::loadAll(1)->size(); }, 2, 2, "2 records read"},
        {"1/uidset.dat", uids, "", 4,
         [] { return PopUIdInformation::loadAll(1)->popUIdArray.size(); }, 2, 1,
         "damaged record; kept the entries before the damage"},
        {"1/-1/list.dat", list, std::string(100, '\x01'), 0,
         [] { return MLI::loadAll(1, -1)->size(); }, 2, 2,
         "a torn last record (100 bytes) skipped"},
        {"state.dat", state, "", 44,
         [] { return StateInformation::loadAll()->pushedViewArray.size(); }, 2, 1,
         "damaged record; kept what came before the damage"},
        {"1/-1/7.dat", message, "", 2,
         [] { return MessageInformation::loadAll(1, -1, 7) ? std::size_t{1} : 0; }, 1, 0,
         "damaged record; not loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " + " + std::to_string(c.damage.size()) + " bytes");
        c.write();
        const std::string path = documentsPath(c.file);
        // The mark is taken just before the read, so warnings from writing the file are not
        // counted.
        auto mark = Diagnostics::mark();
        EXPECT_EQ(c.read(), c.intact);
        EXPECT_TRUE(storeWarnings(mark).empty()) << "an intact file reported damage";

        const std::string good = test::readFile(path);
        // `cut` bytes come off the end of the good file before `damage` is appended; a cut of 0
        // only appends.
        test::writeFile(path, good.substr(0, good.size() - c.cut) + c.damage);
        mark = Diagnostics::mark();
        EXPECT_EQ(c.read(), c.afterDamage);
        const auto said = storeWarnings(mark);
        // Exactly one warning: a damaged read must neither stay silent nor repeat its report.
        ASSERT_EQ(said.size(), 1u);
        // rfind at position 0 tests that the text begins with the path below Documents followed by
        // a colon.
        EXPECT_EQ(said[0].rfind(std::string(c.file) + ": ", 0), 0u) << said[0];
        EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    }
}

// Writers that repair a damaged file say what they dropped or cut off.
TEST_F(DamagedStoreFileTest, RepairsAreLoggedWithWhatTheyDid) {
    const ImapLogInformation task(ImapLogInformation::SetSeen, "7", "INBOX", "1");
    // Two identical tasks are saved, then two bytes are cut off, leaving the first task intact and
    // the second torn.
    const auto tornQueue = [&] {
        ASSERT_TRUE(ImapLogInformation::saveAll({std::make_shared<ImapLogInformation>(task),
                                                 std::make_shared<ImapLogInformation>(task)},
                                                1));
        const std::string bytes = test::readFile(ImapLogInformation::getPath(1));
        test::writeFile(ImapLogInformation::getPath(1), bytes.substr(0, bytes.size() - 2));
    };
    // Four stray bytes behind two full records form a tail shorter than one record.
    const auto tornList = [] {
        ASSERT_TRUE(MLI::saveAll({listEntry(1, 10), listEntry(2, 20)}, 1, -1));
        test::writeFile(MLI::getPath(1, -1), test::readFile(MLI::getPath(1, -1)) + "torn");
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> repair;
        const char* says;
        std::function<void()> check;
    };
    // addTask keeps the intact task, drops the torn one and appends, giving 2 tasks. popFirstTask
    // takes the only intact task and drops the rest, giving 0. A list entry dated 30 is the
    // newest, so it is written where the torn bytes were, at index 2. One dated 5 goes to index 0
    // and the torn bytes are dropped. Recovery leaves exactly two full records.
    const Case cases[] = {
        {"append behind a torn task", tornQueue,
         [&] { ASSERT_TRUE(ImapLogInformation(task).addTask(1)); },
         "1/imaplog.dat: 1 record read; a damaged record and all behind it",
         [] { EXPECT_EQ(ImapLogInformation::loadAll(1)->size(), 2u); }},
        {"take the first task of a torn queue", tornQueue,
         [] { ASSERT_TRUE(ImapLogInformation::popFirstTask(1)); }, "dropped when the first task",
         [] { EXPECT_EQ(ImapLogInformation::loadAll(1)->size(), 0u); }},
        {"append to a torn list", tornList,
         [] { ASSERT_EQ(MLI::saveInAscendingOrder(*listEntry(3, 30), 1, -1), 2); },
         "1/-1/list.dat: a torn last record (4 bytes) overwritten",
         [] { EXPECT_EQ(MLI::loadAll(1, -1)->size(), 3u); }},
        {"insert into a torn list", tornList,
         [] { ASSERT_EQ(MLI::saveInAscendingOrder(*listEntry(3, 5), 1, -1), 0); },
         "1/-1/list.dat: a torn last record (4 bytes) dropped",
         [] { EXPECT_EQ(MLI::getMessageCount(1, -1), 3); }},
        {"recovery of a torn list",
         [&] {
             tornList();
             // Account 1 gets a folder file listing an Inbox before recovery runs, and recovery
             // must report one trimmed list.
             auto inbox = std::make_shared<FolderInformation>();
             inbox->folderId = FolderInformation::Inbox;
             ASSERT_TRUE(FolderInformation::saveAll({inbox}, 1));
         },
         [] { EXPECT_EQ(StoreRecovery::recover().listsTrimmed, 1); },
         "1/-1/list.dat: a torn last record (4 bytes) cut off",
         [] { EXPECT_EQ(test::readFile(MLI::getPath(1, -1)).size(), 2u * MLI::getMessageSize()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        // The mark is taken after the damage, so only warnings from the repair step are counted.
        const auto mark = Diagnostics::mark();
        c.repair();
        const auto said = storeWarnings(mark);
        ASSERT_FALSE(said.empty());
        // Only the last Store warning is matched, so earlier warnings from the same call do not
        // affect this check.
        EXPECT_NE(said.back().find(c.says), std::string::npos) << said.back();
        c.check();
    }
}

} // namespace
} // namespace quilm
