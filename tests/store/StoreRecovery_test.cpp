/*
 * Checks the repair run after a writer stopped uncleanly. StoreRecovery::recover deletes scratch
 * files left by interrupted writes, trims torn list records and removes a message listed in two
 * folders. It then recomputes folder, account and id counters from the lists and reports each kind
 * of repair. StoreLock decides when recovery runs: the lock file holds the holder's process id
 * while held and "clean" after a normal release. Acquiring over anything but "clean" repairs
 * first.
 */
#include "TestHome.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/FileUtil.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/StateInformation.h"
#include "store/StoreLock.h"
#include "store/StoreRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace quilm {
namespace {

using MLI = MessageListInformation;
using namespace std::chrono_literals;

class StoreRecoveryTest : public test::HomeTest {
protected:
    // Releasing the writer lock here, even after a failed assertion, means each test starts with
    // the lock free.
    void TearDown() override { StoreLock::release(); }

    std::string lockFile() const { return home.path() + "/writer.lock"; }

    // Writes the message record first, then its list entry in ascending order. receiveDate is 1000
    // + id and uId is "u" + id, and unseen sets only FlagUnseen.
    void addMessage(std::int32_t folderId, std::int32_t id, bool unseen) {
        MessageInformation m;
        m.subject = "Message " + std::to_string(id);
        ASSERT_TRUE(m.saveAll(1, folderId, id));
        MLI e;
        e.messageId = id;
        e.receiveDate = 1000 + id;
        e.uId = "u" + std::to_string(id);
        e.flag = unseen ? MLI::FlagUnseen : 0;
        ASSERT_GE(MLI::saveInAscendingOrder(e, 1, folderId), 0);
    }
};

// Scratch names cover a .tmp suffix with or without a tail of two numbers, listTemp.dat and its
// tailed form, a .part tail on an attachment, a .rest suffix, and a six-character suffix on a
// plist or JSON file. The finished files beside them must survive.
TEST_F(StoreRecoveryTest, ScratchFilesOfUnfinishedWritesGoAndNothingElse) {
    ASSERT_TRUE(ApplicationHome::makeDirectories(home.documents() + "/1/-1", 0700));
    const std::string d = home.documents();
    const struct {
        std::string path;
        bool scratch;
    } files[] = {
        {d + "/1/-1/7.dat.tmp", true},
        {d + "/1/-1/listTemp.dat", true},
        {d + "/1/-1/listTemp.dat.4242-7", true},
        {d + "/1/-1/8.dat.tmp.4242-8", true},
        {d + "/1/-1/7-1bin.txt.part4242-3", true},
        {d + "/1/imaplog.dat.rest", true},
        {d + "/account1.plist.Ab12Cd", true},
        {home.path() + "/preferences.plist.x1Y2z3", true},
        {home.path() + "/addressbook.json.Qw3Er4", true},
        {d + "/1/-1/7.dat", false},
        {d + "/1/-1/list.dat", false},
        {d + "/1/-1/7-1bin.txt", false},
        {d + "/1/-1/7-2bin.dat", false},
        {d + "/account1.plist", false},
        {home.path() + "/preferences.plist", false},
    };
    for (const auto& f : files) {
        test::writeFile(f.path, "x");
    }
    const auto report = StoreRecovery::recover();
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.scratchFilesRemoved, 9);
    for (const auto& f : files) {
        EXPECT_EQ(FileUtil::fileExists(f.path), !f.scratch) << f.path;
    }
}

// What a killed writer can leave: a torn list record, a move that wrote the target's entry but
// not yet invalidated the source's, counters and an id counter behind the lists.
TEST_F(StoreRecoveryTest, CountersDuplicatesAndTornRecordsFollowTheLists) {
    AccountInformation account;
    account.accountId = 1;
    account.maxMessageId = 5;
    ASSERT_TRUE(account.save());
    FolderList folders;
    for (std::int32_t id : {0, -1, 5, -5}) {
        auto f = std::make_shared<FolderInformation>();
        f->folderId = id;
        // Folder 0 has parent -6, and the other folders hang under folder 0.
        f->parentFolderId = id == 0 ? -6 : 0;
        f->messageCount = 9; // all wrong
        f->unreadCount = 9;
        folders.push_back(f);
    }
    ASSERT_TRUE(FolderInformation::saveAll(folders, 1));
    StateInformation state;
    state.accountArray = {{1, 0}};
    ASSERT_TRUE(state.saveAll());
    addMessage(-1, 7, true);
    addMessage(-1, 8, false);
    addMessage(5, 7, true); // the interrupted move's second copy
    addMessage(5, 9, true);
    addMessage(-5, 11, true);
    MessageInformation orphan; // written, but killed before its list entry
    ASSERT_TRUE(orphan.saveAll(1, 5, 12));
    {
        // Appending 100 bytes of 0x07 after the two whole entries leaves a torn tail that recover
        // must cut off.
        const std::string torn = test::readFile(MLI::getPath(1, -1)) + std::string(100, '\x07');
        test::writeFile(MLI::getPath(1, -1), torn);
    }

    const auto report = StoreRecovery::recover();
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.listsTrimmed, 1);
    EXPECT_EQ(report.duplicatesRemoved, 1);

    // The list file holds fixed-size records, so trimming leaves exactly the two entries written.
    EXPECT_EQ(FileUtil::getFileSize(MLI::getPath(1, -1)), 2 * MLI::getMessageSize());
    ASSERT_TRUE(MLI::loadOneChunk(1, -1, 7)) << "the first copy in folder order stays";
    EXPECT_FALSE(MLI::loadOneChunk(1, 5, 7));
    EXPECT_FALSE(FileUtil::fileExists(MessageInformation::getPath(1, 5, 7)));
    EXPECT_TRUE(FileUtil::fileExists(MessageInformation::getPath(1, -1, 7)));
    const struct {
        std::int32_t folderId;
        std::int32_t messages;
        std::int32_t unread;
    } expected[] = {{-1, 2, 1}, {5, 1, 1}, {-5, 1, 0}};
    for (const auto& e : expected) {
        const auto folder = FolderInformation::loadOneChunk(1, e.folderId);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->messageCount, e.messages) << e.folderId;
        EXPECT_EQ(folder->unreadCount, e.unread) << e.folderId << " (trash counts no unread)";
    }
    // The account total sums the counted folders: 1 + 1 = 2, with folder -5 adding nothing.
    EXPECT_EQ(StateInformation::loadAll()->accountArray[0].unreadCount, 2);
    ASSERT_TRUE(account.load());
    // The recorded 5 rises to 12 because record 12 exists on disk, even though no list names it.
    EXPECT_EQ(account.maxMessageId, 12) << "no id on file is issued again";

    const auto again = StoreRecovery::recover();
    EXPECT_EQ(again.countersRepaired + again.duplicatesRemoved + again.listsTrimmed, 0)
        << "a repaired store needs nothing more";
}

TEST_F(StoreRecoveryTest, OnlyAnUncleanStopIsRepaired) {
    ASSERT_EQ(StoreLock::acquire(1s), StoreLock::Result::Acquired);
    EXPECT_TRUE(StoreLock::isHeld());
    // While the lock is held, the lock file holds this process's id and a newline.
    EXPECT_EQ(test::readFile(lockFile()), std::to_string(::getpid()) + "\n");
    StoreLock::release();
    EXPECT_FALSE(StoreLock::isHeld());
    EXPECT_EQ(test::readFile(lockFile()), "clean\n");

    const std::string scratch = home.documents() + "/state.dat.tmp";
    test::writeFile(scratch, "x");
    ASSERT_EQ(StoreLock::acquire(1s), StoreLock::Result::Acquired);
    EXPECT_TRUE(FileUtil::fileExists(scratch)) << "a clean stop leaves nothing to repair";
    StoreLock::release();

    // Anything but "clean" counts as an unclean stop, so acquiring runs recovery and the scratch
    // file is removed.
    test::writeFile(lockFile(), "4242\n"); // a holder that was killed
    ASSERT_EQ(StoreLock::acquire(1s), StoreLock::Result::Acquired);
    EXPECT_FALSE(FileUtil::fileExists(scratch));

    StoreLock::markNeedsRepair(); // a counter could not be written
    StoreLock::release();
    // markNeedsRepair keeps release from writing "clean", so the next acquire repairs again.
    EXPECT_NE(test::readFile(lockFile()), "clean\n");
}

} // namespace
} // namespace quilm
