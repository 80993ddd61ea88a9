/*
 * Tests FileUtil's locked file handles and StorePath's path builders inside a temporary home.
 * Opening a path takes a lock on it: readers share it, while a "w" rewrite waits for them, writes
 * its content to a ".tmp" sibling, and makes the target appear only on a successful close, so
 * readers see old or new content, never a mix. The tests drive contention from threads, from a raw
 * flock descriptor and from forked children killed mid-write, shorten the lock timing for the
 * timeout case, and inject write failures through a fault hook.
 */
#include "FifoRelease.h"
#include "TestHome.h"
#include "store/FileUtil.h"
#include "store/MessageListInformation.h"
#include "store/StorePath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quilm {
namespace {

using namespace std::chrono_literals;
using test::HomeTest;

class FileUtilTest : public HomeTest {
protected:
    // Lock timing is static; restoring 10 s and 500 ms keeps the shortened values set by
    // LockHeldByAnotherProcessTimesOut out of later tests.
    void TearDown() override { FileUtil::setLockTiming(10s, 500ms); }
    std::string path() const { return home.documents() + "/file.dat"; }
};

TEST_F(FileUtilTest, ModesTruncateKeepOrRefuse) {
    test::writeFile(path(), std::string(5000, 'x'));
    {
        // "r+" keeps the existing content; the handle is dropped at the end of the block, so the
        // size check below runs with the file unlocked.
        auto file = FileUtil::open(path(), "r+");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size(), 5000);
    }
    EXPECT_EQ(FileUtil::getFileSize(path()), 5000);

    // "w" starts from empty content; the size on disk is checked only after close, because a
    // rewrite replaces the file at close.
    auto rewrite = FileUtil::open(path(), "w");
    ASSERT_TRUE(rewrite);
    EXPECT_EQ(rewrite->size(), 0);
    ASSERT_TRUE(FileUtil::close(std::move(rewrite)));
    EXPECT_EQ(FileUtil::getFileSize(path()), 0);

    const std::string missing = home.documents() + "/missing.dat";
    // "r" on a missing file fails and creates nothing, and getFileSize reports 0 for a missing
    // file rather than an error.
    EXPECT_FALSE(FileUtil::open(missing, "r"));
    EXPECT_FALSE(FileUtil::fileExists(missing));
    EXPECT_EQ(FileUtil::getFileSize(missing), 0);

    // Unlike "r", "r+" creates a missing file.
    auto created = FileUtil::open(missing, "r+");
    ASSERT_TRUE(created);
    EXPECT_TRUE(FileUtil::fileExists(missing));
}

TEST_F(FileUtilTest, RewriteWaitsForReadersAndKeepsOldContentUntilClosed) {
    test::writeFile(path(), std::string(5000, 'x'));
    auto reader = FileUtil::open(path(), "r");
    ASSERT_TRUE(reader);
    std::atomic<bool> opened{false};
    // The writer runs on its own thread and blocks inside open while the reader holds its lock.
    auto writer = std::async(std::launch::async, [&] {
        auto file = FileUtil::open(path(), "w");
        opened = true;
        if (!file) {
            return false;
        }
        file->write("new", 3);
        return FileUtil::close(std::move(file));
    });
    // 100 ms is ample for an unblocked open to return, so opened still being false shows the
    // writer is waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(opened) << "a rewrite must wait for the shared lock";
    EXPECT_EQ(FileUtil::getFileSize(path()), 5000);
    // Dropping the reader releases its lock and lets the writer's open return.
    reader.reset();
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(test::readFile(path()), "new");
}

TEST_F(FileUtilTest, ReaderWaitingOnReplacedFileReadsTheNewOne) {
    test::writeFile(path(), "old");
    auto writer = FileUtil::open(path(), "w");
    ASSERT_TRUE(writer);
    writer->write("new content", 11);
    // The reader starts while the rewrite holds the file; after close replaces it, the reader must
    // end up on the new file and read all 11 bytes, not the old 3.
    auto reader = std::async(std::launch::async, [&] {
        auto file = FileUtil::open(path(), "r");
        // A failed open gives size 0 and so an empty string, which fails the comparison below.
        std::string text(static_cast<std::size_t>(file ? file->size() : 0), '\0');
        if (file) {
            file->read(text.data(), text.size());
        }
        return text;
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(FileUtil::close(std::move(writer)));
    EXPECT_EQ(reader.get(), "new content");
}

TEST_F(FileUtilTest, LockHeldByAnotherProcessTimesOut) {
    test::writeFile(path(), "x");
    FileUtil::setLockTiming(300ms, 50ms);
    const int fd = ::open(path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A separate open file description stands in for another process holding the lock.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // With the 300 ms timing set above, open must give up and return nothing, and no sooner than
    // 300 ms after it started.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileUtil::open(path(), "r"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ::flock(fd, LOCK_UN);
    // Once the other lock is released, the same open succeeds.
    EXPECT_TRUE(FileUtil::open(path(), "r"));
    ::close(fd);
}

TEST_F(FileUtilTest, ExclusiveLockExcludesOtherThreads) {
    test::writeFile(path(), std::string(4, '\0'));
    // Four threads each run 50 read-increment-write cycles on one 4-byte counter; the yield
    // between read and write invites interleaving, so the final 4 × 50 = 200 holds only if each
    // "r+" handle excludes the others until it is dropped at the end of its iteration.
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto file = FileUtil::open(path(), "r+");
                ASSERT_TRUE(file);
                std::uint32_t n = 0;
                file->read(&n, 4);
                std::this_thread::yield();
                ++n;
                file->seek(0);
                file->write(&n, 4);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    auto file = FileUtil::open(path(), "r");
    std::uint32_t n = 0;
    file->read(&n, 4);
    EXPECT_EQ(n, static_cast<std::uint32_t>(kThreads * kRounds)) << "an increment was lost";
}

TEST_F(FileUtilTest, KilledRewriterLeavesOldOrNewContentNeverPart) {
    // 300 KiB written in 4 KiB pieces is 75 writes per rewrite, so a kill usually lands
    // mid-rewrite.
    constexpr std::size_t kSize = 300 * 1024;
    test::writeFile(path(), std::string(kSize, 'A'));
    for (int round = 0; round < 12; ++round) {
        // Each round forks a child that rewrites the file endlessly, alternating all-B (i even)
        // and all-A content; the parent kills it after 5 + 7 × round ms, from 5 ms in round 0 to
        // 82 ms in round 11.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit; the child ends only when the parent sends SIGKILL.
            for (int i = 0;; ++i) {
                auto file = FileUtil::open(path(), "w");
                const std::string piece(4096, i % 2 ? 'A' : 'B');
                for (std::size_t done = 0; file && done < kSize; done += piece.size()) {
                    file->write(piece.data(), piece.size());
                }
                EXPECT_TRUE(FileUtil::close(std::move(file)));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Wherever the kill landed, the file must be whole: full size and a single letter
        // throughout.
        const std::string content = test::readFile(path());
        ASSERT_EQ(content.size(), kSize) << "round " << round;
        EXPECT_TRUE(content == std::string(kSize, 'A') || content == std::string(kSize, 'B'))
            << "round " << round << ": mixed content";
    }
}

// Fault hook that makes every write operation fail and lets other operations through, used to make
// a rewrite's close fail.
bool failEveryWrite(File::Operation operation, const std::string&) {
    return operation == File::Operation::Write;
}

TEST_F(FileUtilTest, RewriteOfAMissingFileNeverShowsItEmptyOrHalfWritten) {
    const std::string target = home.documents() + "/new.dat";
    // A stale ".tmp" sibling, such as a killed writer leaves, must neither block the new rewrite
    // nor end up in its content.
    test::writeFile(target + ".tmp", "left by a killed writer");
    auto file = FileUtil::open(target, "w");
    ASSERT_TRUE(file);
    EXPECT_FALSE(FileUtil::fileExists(target)) << "the target appears only with its content";
    file->write("abc", 3);
    ASSERT_TRUE(FileUtil::close(std::move(file)));
    EXPECT_EQ(test::readFile(target), "abc");
    // Close leaves no ".tmp" behind, including the stale one.
    EXPECT_FALSE(FileUtil::fileExists(target + ".tmp"));

    const std::string failing = home.documents() + "/failing.dat";
    // The hook is global, so it is cleared right after the failing close.
    File::setFaultHook(&failEveryWrite);
    auto broken = FileUtil::open(failing, "w");
    ASSERT_TRUE(broken);
    broken->write("abc", 3);
    EXPECT_FALSE(FileUtil::close(std::move(broken)));
    File::setFaultHook(nullptr);
    // A failed close leaves neither the target nor its ".tmp".
    EXPECT_FALSE(FileUtil::fileExists(failing));
    EXPECT_FALSE(FileUtil::fileExists(failing + ".tmp"));
}

TEST_F(FileUtilTest, PathBuildersCreateOnlyWhatTheyShould) {
    const std::string docs = home.documents();
    struct stat st {};
    EXPECT_EQ(StorePath::uidSet(7), docs + "/7/uidset.dat");
    EXPECT_NE(::stat((docs + "/7").c_str(), &st), 0) << "the UID-set path creates nothing";
    // Unlike uidSet, folderList creates the account directory as a side effect.
    EXPECT_EQ(StorePath::folderList(7), docs + "/7/folder.dat");
    EXPECT_EQ(::stat((docs + "/7").c_str(), &st), 0);
    EXPECT_EQ(StorePath::message(8, -1, 12), docs + "/8/-1/12.dat");
    // Message paths create the folder directory as well.
    EXPECT_EQ(::stat((docs + "/8/-1").c_str(), &st), 0);
    EXPECT_EQ(StorePath::attachment(8, -1, 12, 3), docs + "/8/-1/12-3.txt");
    EXPECT_EQ(StorePath::decodedAttachment(8, 5, 12, 3, ".pdf"), docs + "/8/5/12-3bin.pdf");
    EXPECT_EQ(StorePath::messageList(8, 5), docs + "/8/5/list.dat");
    EXPECT_EQ(StorePath::messageListTemp(8, 5), docs + "/8/5/listTemp.dat");
    EXPECT_EQ(StorePath::ruleList(8), docs + "/8/rule.dat");
    EXPECT_EQ(StorePath::imapLog(8), docs + "/8/imaplog.dat");
    EXPECT_EQ(StorePath::accountSettings(3), docs + "/account3.plist");
    EXPECT_EQ(StorePath::smtpSettings(4), docs + "/smtp4.plist");
    EXPECT_EQ(StorePath::state(), docs + "/state.dat");
}

TEST(StorePathExtension, TypeFirstThenKnownFileNameExtension) {
    struct Case {
        const char* type;
        const char* name;
        const char* ext;
    };
    // The content type wins over the name (image/x-png with a.gif gives .png); for octet-stream
    // the name's extension is used with its case kept (.PDF), while archive.tar.gz, a name with no
    // dot, and image/jpg even with a .jpg name all give .dat.
    const Case cases[] = {
        {"TEXT/PLAIN", "", ".txt"},
        {"image/x-png", "a.gif", ".png"},
        {"video/quicktime", "", ".mov"},
        {"application/octet-stream", "Report.PDF", ".PDF"},
        {"application/octet-stream", "slides.pptx", ".pptx"},
        {"application/octet-stream", "archive.tar.gz", ".dat"},
        {"application/octet-stream", "noextension", ".dat"},
        {"image/jpg", "photo.jpg", ".dat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StorePath::extensionFor(c.type, c.name), c.ext) << c.type << " " << c.name;
    }
}

TEST_F(FileUtilTest, AFifoInPlaceOfAStoreFileIsRefusedWithoutWaiting) {
    const std::string list = MessageListInformation::getPath(1, 2);
    // A FIFO at the message-list path must make loadAll and every open mode fail instead of
    // blocking on it.
    ASSERT_TRUE(test::makeFifo(list));
    EXPECT_FALSE(test::readWithoutWaitingOnFifo(
        list, [] { return MessageListInformation::loadAll(1, 2).has_value(); }));
    for (const char* mode : {"r", "r+", "a", "w"}) {
        EXPECT_FALSE(test::readWithoutWaitingOnFifo(list, [&] {
            return FileUtil::open(list, mode) != nullptr;
        })) << mode;
    }

    // A FIFO where a rewrite puts its new content: refused, and the file keeps its content.
    test::writeFile(path(), "old");
    ASSERT_TRUE(test::makeFifo(path() + ".tmp"));
    EXPECT_FALSE(test::readWithoutWaitingOnFifo(
        path() + ".tmp", [&] { return FileUtil::open(path(), "w") != nullptr; }));
    EXPECT_EQ(test::readFile(path()), "old");
}

} // namespace
} // namespace quilm
