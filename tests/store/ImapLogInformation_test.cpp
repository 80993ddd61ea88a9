/*
 * Tests the per-account IMAP task queue file: addTask appends a task, loadAll reads every stored
 * task, and popFirstTask removes and returns the oldest, also while another thread is appending.
 * Account 3's queue lives in the fixture's home directory, and the tests also cover a torn last
 * record and the form of temporary UIDs.
 */
#include "TestHome.h"
#include "store/FileUtil.h"
#include "store/ImapLogInformation.h"

#include <gtest/gtest.h>

#include <thread>

namespace quilm {
namespace {

using Log = ImapLogInformation;

class ImapLogTest : public test::HomeTest {
protected:
    std::string path() const { return home.documents() + "/3/imaplog.dat"; }
};

TEST_F(ImapLogTest, EmptyTaskIs24BytesAndTasksQueueInOrder) {
    ASSERT_TRUE(Log(Log::DeleteFolder).addTask(3));
    // A task with no parameters gives a 24-byte file: the 12-byte prefix, then twelve zero bytes.
    // The explicit lengths keep the embedded zeros in the expected string.
    EXPECT_EQ(test::readFile(path()),
              std::string("GOLI\x10\0\0\0\x01\0\0\0", 12) + std::string(12, '\0'));

    ASSERT_TRUE(Log(Log::MoveMessages, "101,102\n7,8", "INBOX", "Archiv/2026").addTask(3));
    ASSERT_TRUE(Log(Log::SetSeen, "5", "INBOX", "1").addTask(3));
    const auto all = Log::loadAll(3);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[1]->parameter1, "101,102\n7,8");
    EXPECT_EQ((*all)[1]->parameter3, "Archiv/2026");

    auto first = Log::popFirstTask(3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->taskId, Log::DeleteFolder);
    EXPECT_EQ(Log::popFirstTask(3)->taskId, Log::MoveMessages);
    EXPECT_EQ(Log::popFirstTask(3)->parameter3, "1");
    EXPECT_FALSE(Log::popFirstTask(3));
    EXPECT_TRUE(FileUtil::fileExists(path()));
    // Popping the last task leaves an empty file rather than deleting it.
    EXPECT_EQ(FileUtil::getFileSize(path()), 0) << "one task popped from one leaves an empty file";
    EXPECT_FALSE(Log::popFirstTask(4)) << "no queue at all";
}

TEST_F(ImapLogTest, TasksAddedWhileAnotherThreadPopsAreNeverLost) {
    constexpr int kTasks = 200;
    std::thread adder([] {
        for (int i = 0; i < kTasks; ++i) {
            EXPECT_TRUE(Log(Log::SetReplied, std::to_string(i), "INBOX", "1").addTask(3));
        }
    });
    std::vector<int> popped;
    // The spin cap ends the loop if the adder stalls; anything still queued after the join is
    // drained below.
    for (int spins = 0; spins < 100000 && static_cast<int>(popped.size()) < kTasks; ++spins) {
        if (auto task = Log::popFirstTask(3)) {
            popped.push_back(std::stoi(task->parameter1));
        } else {
            std::this_thread::yield();
        }
    }
    adder.join();
    while (auto task = Log::popFirstTask(3)) {
        popped.push_back(std::stoi(task->parameter1));
    }
    // All 200 values in order means no task was lost or repeated when an append raced a pop.
    ASSERT_EQ(popped.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(popped[i], i) << "first in, first out";
    }
}

TEST_F(ImapLogTest, ATornLastRecordIsReplacedByTheNextTask) {
    ASSERT_TRUE(Log(Log::AddFolder, "Neu", "12").addTask(3));
    // Nine bytes of a further record header leave an incomplete record at the end of the file,
    // which loadAll must skip.
    test::writeFile(path(), test::readFile(path()) + std::string("GOLI\x40\0\0\0\x03", 9));
    ASSERT_EQ(Log::loadAll(3)->size(), 1u);
    // The next task replaces that torn tail and reads back as the second record.
    ASSERT_TRUE(Log(Log::SetReplied, "9", "INBOX", "1").addTask(3));
    const auto all = Log::loadAll(3);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1]->parameter1, "9");
}

TEST(ImapLogTempUid, IsTheLetterLAndTheTimeWithSixDecimals) {
    const std::string uid = Log::issueTempUID();
    // Nine is the shortest possible form: 'l', one integer digit, the dot and six decimals.
    ASSERT_GE(uid.size(), 9u);
    EXPECT_EQ(uid[0], 'l');
    const auto dot = uid.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(uid.size() - dot - 1, 6u);
    EXPECT_GT(std::stod(uid.substr(1)), 1.7e9);
}

} // namespace
} // namespace quilm
