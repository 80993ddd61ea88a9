/*
 * Exercises the message list file of one account and folder through MessageListInformation's
 * static calls, each test starting from the empty home that HomeTest sets up. Records are 1160
 * bytes and kept in ascending receive date. Removal zeroes a record's id in place instead of
 * shrinking the file, so the tests tell apart the valid entries that loadAll returns from the raw
 * ids that rawIds reads straight off disk. Positions returned by inserts and lookups count valid
 * records only, and tests check that this mapping holds after other processes, raw writes, torn
 * tails and compaction change the file. The last tests build entries from MessageInformation and
 * check the preview text, dates and flag bits.
 */
#include "TestHome.h"
#include "platform/foundation/Text.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace quilm {
namespace {

using test::HomeTest;
using MLI = MessageListInformation;

// Every test below works on this one list; a second account or an unknown folder is used only
// where a missing list is wanted.
constexpr int kAccount = 1;
constexpr int kFolder = -1;

// The uId defaults to "uid" plus the id, so a removal by "uid2" hits id 2; pass a uId to give two
// entries the same UID or to change the UID of an id.
MLI entry(std::int32_t id, double date, const std::string& uId = "") {
    MLI e;
    e.messageId = id;
    e.receiveDate = date;
    e.uId = uId.empty() ? "uid" + std::to_string(id) : uId;
    e.subject = "subject " + std::to_string(id);
    return e;
}

// The ids of the entries loadAll returns, in file order. Removed records are left out, and a
// missing list gives an empty vector.
std::vector<std::int32_t> ids() {
    std::vector<std::int32_t> out;
    if (auto list = MLI::loadAll(kAccount, kFolder)) {
        for (const auto& e : *list) {
            out.push_back(e->messageId);
        }
    }
    return out;
}

// Ids of every record on file, invalid ones as 0.
std::vector<std::int32_t> rawIds() {
    const std::string bytes = test::readFile(MLI::getPath(kAccount, kFolder));
    std::vector<std::int32_t> out;
    // Only whole 1160-byte records are walked, so a tail shorter than a record is never read; the
    // first four bytes of each record are its id.
    for (std::size_t at = 0; at + 1160 <= bytes.size(); at += 1160) {
        std::int32_t id;
        std::memcpy(&id, bytes.data() + at, 4);
        out.push_back(id);
    }
    return out;
}

// An ASSERT inside a void helper ends only the helper, not the calling test. A negative return
// means the entry was refused.
void insertAll(std::initializer_list<MLI> entries) {
    for (const auto& e : entries) {
        ASSERT_GE(MLI::saveInAscendingOrder(e, kAccount, kFolder), 0);
    }
}

class MessageListTest : public HomeTest {};

// The offsets pin the layout: the id at 0, the receive date at 4, the sent date at 12, then flag,
// priority and attachment count as four-byte words, and four string slots at 32, 194, 296 and 458.
// Each number is little-endian, so 0x11223344 comes out as 44 33 22 11. Each string starts with a
// two-byte count of UTF-16 units, so 0x32 is the 50 kept of the 60-character sender and 0x15E is
// the 350 kept of the 1000-character body. The last slot runs from 458 to the record end at 1160.
TEST_F(MessageListTest, RecordLayoutIsByteExact) {
    MLI e;
    e.messageId = 0x11223344;
    e.receiveDate = 2.0;
    e.sentDate = -1.0;
    e.flag = 0x41;
    e.priority = 3;
    e.attachmentCount = 2;
    e.uId = "U";
    e.from = std::string(60, 'f');
    e.subject = "S";
    e.body = std::string(1000, 'b');
    ASSERT_TRUE(MLI::saveAll({std::make_shared<MLI>(e)}, kAccount, kFolder));
    const std::string bytes = test::readFile(MLI::getPath(kAccount, kFolder));
    ASSERT_EQ(bytes.size(), 1160u);
    auto at = [&](std::size_t offset, std::size_t n) { return bytes.substr(offset, n); };
    EXPECT_EQ(at(0, 4), std::string("\x44\x33\x22\x11", 4));
    EXPECT_EQ(at(4, 8), std::string("\0\0\0\0\0\0\0\x40", 8));
    EXPECT_EQ(at(12, 8), std::string("\0\0\0\0\0\0\xF0\xBF", 8));
    EXPECT_EQ(at(20, 4), std::string("\x41\0\0\0", 4));
    EXPECT_EQ(at(24, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(at(28, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(at(32, 4), std::string("\x01\0U\0", 4));
    EXPECT_EQ(at(194, 4), std::string("\x32\0f\0", 4)) << "the sender is cut to 50 units";
    EXPECT_EQ(at(296, 4), std::string("\x01\0S\0", 4));
    EXPECT_EQ(at(458, 4), std::string("\x5E\x01"
                                      "b\0",
                                      4))
        << "the preview is cut to 350 units";

    // Reading back gives the cut strings, so text longer than its slot is lost when it is saved.
    auto loaded = MLI::loadOneChunk(kAccount, kFolder, 0x11223344);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->from, std::string(50, 'f'));
    EXPECT_EQ(loaded->body, std::string(350, 'b'));
    EXPECT_EQ(loaded->sentDate, -1.0);
    EXPECT_EQ(loaded->priority, 3);
}

// The first insert creates the file with one record at index 0. Id 0 is what an invalid record
// holds, so an entry with that id is refused with -1 and the count stays at 1.
TEST_F(MessageListTest, InsertIntoMissingListWritesOneRecord) {
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(5, 10), kAccount, kFolder), 0);
    EXPECT_EQ(FileUtil::getFileSize(MLI::getPath(kAccount, kFolder)), 1160);
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(0, 10), kAccount, kFolder), -1) << "id 0 is refused";
    EXPECT_EQ(MLI::getMessageCount(kAccount, kFolder), 1);
}

// Inserted out of date order, 3 at date 20 lands between 1 at date 10 and 2 at date 30, giving 1,
// 3, 2.
TEST_F(MessageListTest, OrderedInsertPlacesEqualDatesBeforeAndReplacesEqualIds) {
    insertAll({entry(1, 10), entry(2, 30), entry(3, 20)});
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 3, 2}));

    // The return value is the index of the new record: 4 shares date 20 with 3 and lands at index
    // 1, in front of it.
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(4, 20), kAccount, kFolder), 1)
        << "an equal date goes before the existing record";
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 4, 3, 2}));

    MLI replacement = entry(3, 20, "new-uid"); // same receive date, new UID: stored again
    // Id 3 already has a record, so that record at index 2 is rewritten instead of a second one
    // being added, and the count stays at 4.
    EXPECT_EQ(MLI::saveInAscendingOrder(replacement, kAccount, kFolder), 2);
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 4, 3, 2})) << "replaced in place, not moved";
    EXPECT_EQ(MLI::getMessageCount(kAccount, kFolder), 4);
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, 3)->uId, "new-uid");

    // A date older than all the others puts the entry at index 0.
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(5, 1), kAccount, kFolder), 0);
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{5, 1, 4, 3, 2}));
}

// After uid1 is removed the raw ids are 0, 2, 3. Id 4 at date 25 is written at raw index 2,
// between 2 and 3, yet the call returns 1 because the invalid record in front is not counted.
TEST_F(MessageListTest, InsertReturnsIndexAmongValidRecords) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30)});
    ASSERT_TRUE(MLI::removeMessage(kAccount, kFolder, "uid1"));
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(4, 25), kAccount, kFolder), 1);
    EXPECT_EQ(rawIds(), (std::vector<std::int32_t>{0, 2, 4, 3}));
}

// Positions come from a remembered id column; changes made elsewhere must not fool it.
TEST_F(MessageListTest, IndexFollowsChangesFromOtherProcessesAndRawWrites) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30)});
    // The child removes uid1 in its own process and exits with 0 on success, so the parent's next
    // insert must notice an invalid first record that it did not write itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(MLI::removeMessage(kAccount, kFolder, "uid1") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The valid records are now 2 and 3, so 4 at date 40 goes to valid index 2.
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(4, 40), kAccount, kFolder), 2);

    // A write that bypasses the store entirely, right after our own change.
    const std::string path = MLI::getPath(kAccount, kFolder);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::int32_t zero = 0;
    // Offset 1160 is the id field of the second record, which holds 2. Zeroing it leaves 0, 0, 3,
    // 4 on file without the store knowing.
    ASSERT_EQ(::pwrite(fd, &zero, 4, 1160), 4);
    ::close(fd);
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(5, 50), kAccount, kFolder), 2)
        << "3, 4 and 5 are valid";
    // Valid index 0 must now map to the record holding 3, the first one not zeroed.
    EXPECT_EQ(MLI::loadOneChunkIndexOfValidMessage(kAccount, kFolder, 0)->messageId, 3);
}

TEST_F(MessageListTest, BatchInsertMergesInDateOrderKeepingOlderRecordsFirst) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30)});
    MessageList batch;
    // The batch dates interleave with 10, 20 and 30. Id 10 at date 5 goes first. Id 11 shares date
    // 20 with 2 but goes after it, unlike a single insert. Id 13 at date 40 goes last.
    for (auto [id, date] : {std::pair{10, 5.0}, {11, 20.0}, {12, 25.0}, {13, 40.0}}) {
        batch.push_back(std::make_shared<MLI>(entry(id, date)));
    }
    ASSERT_TRUE(MLI::saveArrayInAscendingOrder(batch, kAccount, kFolder));
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{10, 1, 2, 11, 12, 3, 13}));

    // Account 2 has no list yet, so the batch alone makes up the new file.
    ASSERT_TRUE(MLI::saveArrayInAscendingOrder(batch, 2, kFolder)) << "into a missing list";
    EXPECT_EQ(MLI::getMessageCount(2, kFolder), 4);
}

TEST_F(MessageListTest, RemovalInvalidatesInPlace) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30)});
    const auto before = FileUtil::getFileSize(MLI::getPath(kAccount, kFolder));
    auto removed = MLI::removeMessage(kAccount, kFolder, "uid2");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->messageId, 2) << "returns the entry as it was";
    // The file keeps its size: the record of 2 stays on disk with its id zeroed. getMessageCount,
    // which counts records on file, still gives 3, while loadAll gives two entries.
    EXPECT_EQ(FileUtil::getFileSize(MLI::getPath(kAccount, kFolder)), before);
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(MLI::getMessageCount(kAccount, kFolder), 3);
    // getMessageId returns the id read from the record that matches the UID, 0 for this invalid
    // one, while a UID with no record gives -1.
    EXPECT_EQ(MLI::getMessageId(kAccount, kFolder, "uid2"), 0) << "an invalid record keeps its UID";
    EXPECT_FALSE(MLI::removeMessage(kAccount, kFolder, "nope"));
}

TEST_F(MessageListTest, RemoveMessagesStopsOnceAsManyAsAskedAreGone) {
    insertAll({entry(1, 10, "dup"), entry(2, 20, "dup"), entry(3, 30), entry(4, 40)});
    // Both "dup" records come before uid4 in the file. Once they are invalidated, two records are
    // gone, matching the two UIDs asked for, and the record of uid4 stays valid.
    EXPECT_TRUE(MLI::removeMessages(kAccount, kFolder, {"dup", "uid4"}));
    EXPECT_EQ(rawIds(), (std::vector<std::int32_t>{0, 0, 3, 4}))
        << "two UIDs asked for, two records invalidated";
}

// A message that left the folder and came back before compaction has an invalid record with
// its UID in front of its valid one: every removal must reach the valid one.
TEST_F(MessageListTest, RemovalsSkipTheStaleRecordOfAMessageThatCameBack) {
    // Each lambda removes u1 by a different route, and all three must succeed without touching id
    // 2.
    const std::vector<std::pair<const char*, std::function<bool()>>> removals = {
        {"one by UID", [] { return MLI::removeMessage(kAccount, kFolder, "u1") != nullptr; }},
        {"several by UID",
         [] {
             return MLI::removeMessages(kAccount, kFolder, {"u1", "u3"});
         }},
        {"by id",
         [] {
             return MLI::removeMessagesWithMessageIds(kAccount, kFolder, {1, 3});
         }},
    };
    for (const auto& [name, remove] : removals) {
        // Saving an empty list resets the file, so each route starts from the same three records.
        ASSERT_TRUE(MLI::saveAll({}, kAccount, kFolder));
        insertAll({entry(1, 10, "u1"), entry(2, 20), entry(3, 30, "u3")});
        ASSERT_TRUE(MLI::removeMessage(kAccount, kFolder, "u1")) << "it leaves";
        // The returning message has date 40, so its valid record lands behind the invalid one that
        // still holds u1.
        insertAll({entry(1, 40, "u1")}); // and comes back
        ASSERT_TRUE(remove()) << name;
        const auto left = ids();
        // No valid record of id 1 may remain, which means the removal passed over the stale record
        // and reached the one at date 40.
        EXPECT_EQ(std::count(left.begin(), left.end(), 1), 0) << name;
        EXPECT_EQ(std::count(left.begin(), left.end(), 2), 1) << name;
    }
}

TEST_F(MessageListTest, LookupsByIdAndUId) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30)});
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, std::string("uid2"))->messageId, 2);
    EXPECT_FALSE(MLI::loadOneChunk(kAccount, kFolder, std::string("UID2"))) << "UIDs are exact";
    EXPECT_FALSE(MLI::loadOneChunk(kAccount, kFolder, 9));
    EXPECT_EQ(MLI::getMessageId(kAccount, kFolder, "uid3"), 3);
    EXPECT_EQ(MLI::getMessageId(kAccount, kFolder, "none"), -1);
    EXPECT_EQ(MLI::getMessageId(kAccount, 42, "uid3"), -1) << "missing list";
    // Unknown UIDs are skipped, and the rest are listed in the order their records lie in the
    // file, not in the order asked.
    EXPECT_EQ(MLI::getMessageIdArray(kAccount, kFolder, {"uid3", "none", "uid1"}),
              (std::vector<std::int32_t>{1, 3}))
        << "in file order";
    EXPECT_TRUE(MLI::getMessageIdArray(kAccount, 42, {"uid1"}).empty());
    // A missing list loads as nothing rather than as an empty list.
    EXPECT_FALSE(MLI::loadAll(kAccount, 42));
}

TEST_F(MessageListTest, FlagUpdates) {
    MLI first = entry(1, 10);
    first.flag = MLI::FlagUnseen | MLI::FlagToMe;
    insertAll({first, entry(2, 20)});
    auto flagOf = [](std::int32_t id) { return MLI::loadOneChunk(kAccount, kFolder, id)->flag; };

    // The last argument picks the change: 0 clears the given bits, 1 sets them and -1 toggles
    // them. The call returns the UID of the changed record, and nothing when the id is unknown.
    EXPECT_EQ(MLI::updateFlag(kAccount, kFolder, 1, MLI::FlagUnseen, 0), "uid1");
    EXPECT_EQ(flagOf(1), MLI::FlagToMe);
    EXPECT_EQ(MLI::updateFlag(kAccount, kFolder, 1, MLI::FlagReplied, 1), "uid1");
    EXPECT_EQ(flagOf(1), MLI::FlagToMe | MLI::FlagReplied);
    // The first pass sets FlagForwarded and FlagUnseen on a zero word; the second pass clears both
    // again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            MLI::updateFlag(kAccount, kFolder, 2, MLI::FlagForwarded | MLI::FlagUnseen, -1));
    }
    EXPECT_EQ(flagOf(2), 0) << "toggling twice restores the word";
    EXPECT_FALSE(MLI::updateFlag(kAccount, kFolder, 9, MLI::FlagUnseen, 1));
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, 1)->subject, "subject 1")
        << "only the flag word changes";
}

TEST_F(MessageListTest, FlagStateFollowsServerLists) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30)});
    EXPECT_TRUE(MLI::updateFlag(kAccount, kFolder, 3, MLI::FlagUnseen, 1));
    // Server says uid1 and uid2 are unseen; locally only 3 is.
    EXPECT_EQ(MLI::getUpdatedMessageId(kAccount, kFolder, MLI::FlagUnseen, {"uid1", "uid2"}),
              (std::vector<std::int32_t>{1, 2, 3}));
    // getUpdatedMessageId lists the ids whose bit disagrees with the UID list: 1 and 2 are listed
    // but lack the bit, and 3 has it but is not listed. updateFlagAll then sets the bit on listed
    // records and clears it on the rest, so a second comparison finds nothing.
    EXPECT_TRUE(MLI::updateFlagAll(kAccount, kFolder, MLI::FlagUnseen, {"uid1", "uid2"}));
    EXPECT_TRUE(
        MLI::getUpdatedMessageId(kAccount, kFolder, MLI::FlagUnseen, {"uid1", "uid2"}).empty());
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, 3)->flag, 0);

    // Only the records of the given ids get the bit, and record 1 keeps the Unseen bit that
    // updateFlagAll gave it.
    EXPECT_TRUE(MLI::updateFlagAllMessageIdArray(kAccount, kFolder, MLI::FlagReplied, {3}));
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, 3)->flag, MLI::FlagReplied);
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, 1)->flag, MLI::FlagUnseen);
}

TEST_F(MessageListTest, IndexMappingSkipsInvalidRecords) {
    insertAll({entry(1, 10), entry(2, 20), entry(3, 30), entry(4, 40), entry(5, 50)});
    ASSERT_TRUE(MLI::removeMessages(kAccount, kFolder, {"uid2", "uid4"}));
    auto file = FileUtil::open(MLI::getPath(kAccount, kFolder), "r");
    ASSERT_TRUE(file);
    const off_t size = file->size();
    // Raw ids are now 1, 0, 3, 0, 5. A valid record maps to its rank among the valid ones. An
    // invalid record, as at file indexes 1 and 3, gets the rank of the nearest valid record in
    // front of it. File index 5 is past the end and gives -1.
    const int expectedValidIndex[] = {0, 0, 1, 1, 2};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(MLI::getIndexOfValidMessage(*file, size, i), expectedValidIndex[i]) << i;
    }
    EXPECT_EQ(MLI::getIndexOfValidMessage(*file, size, 5), -1);
    // The inverse maps the nth valid record back to its file index, and gives -1 once n reaches
    // the valid count of 3.
    const int expectedFileIndex[] = {0, 2, 4, -1};
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(MLI::getIndexInFileFromIndexOfValidMessage(*file, size, n), expectedFileIndex[n])
            << n;
    }
    // The handle is closed before the store opens the file on its own.
    file.reset();
    EXPECT_EQ(MLI::loadOneChunkIndexOfValidMessage(kAccount, kFolder, 1)->messageId, 3);
    EXPECT_FALSE(MLI::loadOneChunkIndexOfValidMessage(kAccount, kFolder, 3));
}

TEST_F(MessageListTest, CompactionRunsOnlyAboveFortyPercentInvalid) {
    for (int i = 1; i <= 10; ++i) {
        ASSERT_GE(MLI::saveInAscendingOrder(entry(i, i), kAccount, kFolder), 0);
    }
    // Four invalid records out of ten is a ratio of 0.4, which does not exceed the 0.4 threshold,
    // so the call succeeds without rewriting. The last argument is 6 here and 5 below, matching
    // the valid count at each call.
    ASSERT_TRUE(MLI::removeMessages(kAccount, kFolder, {"uid1", "uid3", "uid5", "uid7"}));
    EXPECT_TRUE(MLI::compressFileByDeletingInvalidMessages(kAccount, kFolder, 6));
    EXPECT_EQ(MLI::getMessageCount(kAccount, kFolder), 10) << "0.4 is not more than 0.4";

    // With uid9 also gone, 5 of 10 records are invalid, a ratio of 0.5, so the file is rewritten
    // with only the valid records. No file may remain at the temp path afterwards.
    ASSERT_TRUE(MLI::removeMessages(kAccount, kFolder, {"uid9"}));
    EXPECT_TRUE(MLI::compressFileByDeletingInvalidMessages(kAccount, kFolder, 5));
    EXPECT_EQ(rawIds(), (std::vector<std::int32_t>{2, 4, 6, 8, 10}));
    EXPECT_FALSE(FileUtil::fileExists(MLI::getTempPath(kAccount, kFolder)));
    EXPECT_EQ(MLI::loadOneChunk(kAccount, kFolder, 8)->subject, "subject 8");

    // A folder with no list counts as done: the call returns true and no file is created.
    EXPECT_TRUE(MLI::compressFileByDeletingInvalidMessages(kAccount, 77, 0));
    EXPECT_FALSE(FileUtil::fileExists(home.documents() + "/1/77/list.dat")) << "creates no list";
}

// The entry with id 0 is left out of the file, so the records after it close up instead of leaving
// an invalid slot.
TEST_F(MessageListTest, SaveAllSkipsInvalidEntries) {
    MessageList list{std::make_shared<MLI>(entry(1, 1)), std::make_shared<MLI>(entry(0, 2)),
                     std::make_shared<MLI>(entry(3, 3))};
    ASSERT_TRUE(MLI::saveAll(list, kAccount, kFolder));
    EXPECT_EQ(rawIds(), (std::vector<std::int32_t>{1, 3}));
}

TEST_F(MessageListTest, TornTrailingRecordIsIgnored) {
    insertAll({entry(1, 10), entry(2, 20)});
    const std::string path = MLI::getPath(kAccount, kFolder);
    std::string bytes = test::readFile(path);
    // 500 bytes is less than one 1160-byte record, so readers treat them as a torn tail and ignore
    // them.
    bytes += std::string(500, '\x7F');
    test::writeFile(path, bytes);
    EXPECT_EQ(ids(), (std::vector<std::int32_t>{1, 2}));
    // The new record is written over the torn bytes. Appended behind them, it would start at 2820,
    // off the 1160-byte grid, and rawIds would read the third id out of the torn bytes at 2320.
    EXPECT_EQ(MLI::saveInAscendingOrder(entry(3, 30), kAccount, kFolder), 2);
    EXPECT_EQ(rawIds(), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(MessageListEntry, PreviewDropsLineBreaksExceptAtTheEnd) {
    struct Case {
        std::string body;
        std::string preview;
    };
    // Every line break is removed except one at the very end, which is kept as a single "\n" even
    // when the body ends in "\r\n".
    const Case cases[] = {
        {"a\r\nb\n", "ab\n"},       {"line1\r\nline2\r\n", "line1line2\n"}, {"\n", "\n"}, {"", ""},
        {"no breaks", "no breaks"},
    };
    for (const auto& c : cases) {
        MessageInformation m;
        m.body = c.body;
        EXPECT_EQ(MLI(m, 1, "", "", false).body, c.preview) << c.body;
    }
}

// A large body costs no copy of its text in the entry: it keeps what the record keeps.
TEST(MessageListEntry, ALargeBodyKeepsOnlyWhatTheRecordHolds) {
    MessageInformation m;
    std::string withoutBreaks;
    // 20000 repetitions make a body far larger than the preview, so the bound below shows that the
    // entry cut the text instead of keeping all of it.
    for (int i = 0; i < 20000; ++i) {
        m.body += "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 line\r\n"; // CJK, an emoji
        withoutBreaks += "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 line";
    }
    const MLI e(m, 1, "", "", false);
    // The bound allows four bytes for each kept UTF-16 unit plus two units of slack. Comparing
    // prefixes in UTF-16 units checks that the cut lands where it would on the break-free text.
    EXPECT_LE(e.body.size(), static_cast<std::size_t>(4 * (MLI::kBodyUnits + 2)));
    EXPECT_EQ(Text::utf16Prefix(e.body, MLI::kBodyUnits),
              Text::utf16Prefix(withoutBreaks, MLI::kBodyUnits));
}

TEST(MessageListEntry, DatesAndOwnAddressFlags) {
    MessageInformation m;
    m.from = "Sender <s@example.org>";
    m.subject = "Hi";
    m.date = 1000;
    m.toArray = {"Other <o@example.org>", "\"Me\" <ME@Example.org>"};
    m.ccArray = {"o@example.org"};
    m.bccArray = {"<me@example.org>"};
    // The attachment count comes from this static setting, not from m, so it must be set before
    // the entries are built.
    MessageInformation::setSavedAttachmentCount(3);

    MLI received(m, 7, "u7", "My Name <me@example.org>", false);
    EXPECT_EQ(received.messageId, 7);
    EXPECT_EQ(received.uId, "u7");
    EXPECT_EQ(received.from, m.from);
    EXPECT_EQ(received.attachmentCount, 3);
    // sentDate takes m.date, while receiveDate is not taken from m.
    EXPECT_EQ(received.sentDate, 1000);
    EXPECT_GT(received.receiveDate, 1.7e9);
    EXPECT_EQ(received.flag, MLI::FlagUnseen | MLI::FlagToMe | MLI::FlagBccMe);

    // A message being sent gets only FlagUnsent, and its two dates are equal.
    MLI sending(m, 8, "", "", true);
    EXPECT_EQ(sending.flag, MLI::FlagUnsent) << "no account address, no own-address bits";
    EXPECT_EQ(sending.sentDate, sending.receiveDate);
}

} // namespace
} // namespace quilm
