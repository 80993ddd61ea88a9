/*
 * Checks the file of POP UIDs that one account keeps: a 12-byte header, then one entry per UID of
 * 12 bytes plus two per UTF-16 unit. Sets are read with the static loadAll, written whole by
 * saveAll or through saveAppended, and trimmed by date in memory. The server message number each
 * entry carries in memory is not written, so it comes back as -1. Cut, damaged or missing files
 * must still load what is intact, and an append must leave exactly the in-memory entries on file,
 * whatever the file held before.
 */
#include "TestHome.h"
#include "store/FileUtil.h"
#include "store/ImapUId.h"
#include "store/PopUIdInformation.h"

#include <gtest/gtest.h>

namespace quilm {
namespace {

class PopUIdTest : public test::HomeTest {
protected:
    // Account 4 is used throughout, so its file is 4/uidset.dat below Documents.
    std::string path() const { return home.documents() + "/4/uidset.dat"; }
};

TEST_F(PopUIdTest, EmptySetIsTwelveBytesAndMissingFileLoadsEmpty) {
    auto missing = PopUIdInformation::loadAll(4);
    ASSERT_TRUE(missing) << "a missing file is an empty set, not nothing";
    EXPECT_TRUE(missing->popUIdArray.empty());
    EXPECT_FALSE(FileUtil::fileExists(home.documents() + "/4")) << "loading creates nothing";

    ASSERT_TRUE(missing->saveAll(4));
    EXPECT_EQ(test::readFile(path()), std::string("\x03\0\0\0\0\0\0\0\x02\0\0\0", 12));
}

TEST_F(PopUIdTest, EntriesRoundTripInOrderWithoutSessionNumbers) {
    PopUIdInformation set;
    set.popUIdArray = {PopUId("abc", 10, 7), PopUId("\xE6\x97\xA5", 20.5, 8)};
    ASSERT_TRUE(set.saveAll(4));
    // The header is 12 bytes, then each entry takes 12 bytes plus 2 per UTF-16 unit: "abc" is 3
    // units, or 6 bytes, and the three-byte UTF-8 character is one unit, or 2 bytes.
    EXPECT_EQ(FileUtil::getFileSize(path()), 12 + (12 + 6) + (12 + 2));
    auto loaded = PopUIdInformation::loadAll(4);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->popUIdArray.size(), 2u);
    EXPECT_EQ(loaded->popUIdArray[0].uId, "abc");
    EXPECT_EQ(loaded->popUIdArray[1].uId, "\xE6\x97\xA5");
    EXPECT_EQ(loaded->popUIdArray[1].date, 20.5);
    EXPECT_EQ(loaded->popUIdArray[0].messageId, -1) << "the server number is not stored";

    // resetAllMessageId puts the in-memory server numbers back to -1, here the 8 given to the
    // second entry.
    set.resetAllMessageId();
    EXPECT_EQ(set.popUIdArray[1].messageId, -1);
}

TEST_F(PopUIdTest, RemoveBeforeDateKeepsTheLastEarlierEntry) {
    struct Case {
        std::vector<double> dates;
        double limit;
        std::vector<double> kept;
    };
    // Trimming works by position: it finds the last entry in array order dated before the limit
    // and drops every entry ahead of it. With limit 25, the order 30, 10, 20 keeps only 20,
    // because 30 lies in front of it. With nothing dated before the limit, as for limit 5, all
    // entries stay.
    const Case cases[] = {
        {{10, 20, 30}, 25, {20, 30}},     {{10, 20, 30}, 5, {10, 20, 30}},
        {{10, 20, 30}, 15, {10, 20, 30}}, {{10, 20, 30}, 99, {30}},
        {{30, 10, 20}, 25, {20}},         {{}, 25, {}},
    };
    for (const auto& c : cases) {
        PopUIdInformation set;
        for (double d : c.dates) {
            set.popUIdArray.emplace_back("u", d);
        }
        set.removeUIdBeforeTheDate(c.limit);
        std::vector<double> kept;
        for (const auto& e : set.popUIdArray) {
            kept.push_back(e.date);
        }
        EXPECT_EQ(kept, c.kept) << "limit " << c.limit;
    }
}

TEST_F(PopUIdTest, DamagedFilesLoadWhatIsIntact) {
    PopUIdInformation set;
    set.popUIdArray = {PopUId("first", 1), PopUId("second", 2)};
    ASSERT_TRUE(set.saveAll(4));
    const std::string good = test::readFile(path());
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t entries;
    };
    // A count larger than the entries on file still yields the two intact entries. A negative
    // count, or a UID length running past the end, yields none, and the load still succeeds.
    const Case cases[] = {
        {"empty file", "", 0},
        {"header only, cut", good.substr(0, 7), 0},
        {"second entry cut", good.substr(0, good.size() - 5), 1},
        {"huge count", std::string("\x03\0\0\0\xFF\xFF\xFF\x7F\x02\0\0\0", 12) + good.substr(12),
         2},
        {"negative count", std::string("\x03\0\0\0\xFF\xFF\xFF\xFF\x02\0\0\0", 12), 0},
        {"string length past the end",
         std::string("\x03\0\0\0\x01\0\0\0\x02\0\0\0\xFF\xFF\0\0", 16), 0},
    };
    for (const auto& c : cases) {
        test::writeFile(path(), c.bytes);
        auto loaded = PopUIdInformation::loadAll(4);
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->popUIdArray.size(), c.entries) << c.name;
    }
}

TEST_F(PopUIdTest, AnAppendedEntryLandsBehindTheOthersWhateverTheFileHeld) {
    PopUIdInformation set;
    set.popUIdArray = {PopUId("first", 1), PopUId("second", 2)};
    ASSERT_TRUE(set.saveAll(4));
    const std::string two = test::readFile(path());
    // What a kill can leave: the new entry written but not yet counted, or torn; or a file
    // that was rewritten meanwhile with another count.
    struct Case {
        const char* name;
        std::string onFile;
    };
    // Each case leaves a different tail or count on file, and saveAppended must end with the same
    // three entries in every case.
    const Case cases[] = {
        {"as saved", two},
        {"a torn entry behind", two + std::string("\x04\0\0\0th", 6)},
        {"a counted-out entry behind", two + two.substr(12, 12 + 10)},
        {"one entry short", two.substr(0, 12 + 12 + 10)},
        {"missing", ""},
    };
    for (const auto& c : cases) {
        test::writeFile(path(), c.onFile);
        PopUIdInformation grown = set;
        grown.popUIdArray.emplace_back("third", 3);
        ASSERT_TRUE(grown.saveAppended(4)) << c.name;
        const auto loaded = PopUIdInformation::loadAll(4);
        ASSERT_TRUE(loaded) << c.name;
        std::vector<std::string> ids;
        for (const auto& e : loaded->popUIdArray) {
            ids.push_back(e.uId);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "third"})) << c.name;
        // 12 header bytes, 12 bytes per entry, and 2 per UTF-16 unit of "first", "second" and
        // "third" (5 + 6 + 5) make 80 bytes, so nothing of the old tail survives.
        EXPECT_EQ(FileUtil::getFileSize(path()), 12 + 3 * 12 + 2 * (5 + 6 + 5)) << c.name;
    }
}

// The size is 12 bytes plus 2 per UTF-16 unit: four digits give 20, and a four-byte UTF-8
// character, which UTF-16 writes as two units, gives 16.
TEST(ImapUIdRecord, SizeOnFileCountsUtf16Units) {
    EXPECT_EQ(ImapUId("", 0).sizeOnFile(), 12);
    EXPECT_EQ(ImapUId("4711", 0).sizeOnFile(), 20);
    EXPECT_EQ(ImapUId("\xF0\x9F\x98\x80", 0).sizeOnFile(), 16);
}

} // namespace
} // namespace quilm
