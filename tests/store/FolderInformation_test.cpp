/*
 * Checks account 1's binary folder file: record sizes, round trips, in-place overwrites that must
 * keep a record's size, and damaged files, from which only the records before the damage load.
 * Also checks IMAP UID search and delete on one record, the order and depth FolderTree gives a
 * folder list, and how a folder's server path is built from the parent's path and the account's
 * settings, or from an installed lookup instead of the files. The lookup is static, so the
 * server-name fixture clears it in SetUp and restores the previous one in TearDown.
 */
#include "TestHome.h"
#include "store/AccountInformation.h"
#include "store/FileUtil.h"
#include "store/FolderInformation.h"
#include "store/FolderTree.h"

#include <gtest/gtest.h>

namespace quilm {
namespace {

// Free helper, separate from CacheTest's, that also takes the parent id.
std::shared_ptr<FolderInformation> folder(std::int32_t id, std::int32_t parent,
                                          const std::string& name) {
    auto f = std::make_shared<FolderInformation>();
    f->folderId = id;
    f->parentFolderId = parent;
    f->folderNameOnLocal = name;
    return f;
}

class FolderStoreTest : public test::HomeTest {
protected:
    std::string path() const { return home.documents() + "/1/folder.dat"; }
};

// A default record with folderId 0 gives the smallest file, 44 bytes; the test pins its first
// eight and its last four bytes.
TEST_F(FolderStoreTest, EmptyRecordIs44BytesWithMarkerAndSize) {
    FolderInformation empty;
    empty.folderId = 0;
    ASSERT_TRUE(FolderInformation::saveAll({std::make_shared<FolderInformation>(empty)}, 1));
    const std::string bytes = test::readFile(path());
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("DLOF\x24\0\0\0", 8));
    EXPECT_EQ(bytes.substr(40, 4), std::string("\x02\0\0\0", 4)) << "member count last";
}

TEST_F(FolderStoreTest, RecordsRoundTripWithUIdLists) {
    auto a = folder(3, 0, "Projekte \xE6\x97\xA5");
    a->uId = "l12";
    a->folderPathOnServer = "INBOX/Projekte";
    a->unreadCount = 4;
    a->messageCount = 9;
    a->imapUIdArray = {ImapUId("101", 1.5), ImapUId("102", 2.5)};
    auto b = folder(-1, 0, "Inbox");
    ASSERT_TRUE(FolderInformation::saveAll({a, b}, 1));
    // The expected chunk is 36 + 2 × (3 + 10 + 14) + 2 × 18 = 126, where 3 and 14 match the
    // lengths of "l12" and "INBOX/Projekte" and 18 is counted once per UID entry.
    EXPECT_EQ(a->chunkSize(), 36 + 2 * (3 + 10 + 14) + 2 * 18);
    // That is 8 + 126 + 54 = 188 bytes: b takes the 44 bytes of an empty record plus 2 × 5 for its
    // five-letter name.
    EXPECT_EQ(FileUtil::getFileSize(path()), 8 + a->chunkSize() + 44 + 2 * 5);

    const auto loaded = FolderInformation::loadAll(1);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->folderNameOnLocal, a->folderNameOnLocal);
    EXPECT_EQ(loaded[0]->folderPathOnServer, "INBOX/Projekte");
    EXPECT_EQ(loaded[0]->unreadCount, 4);
    ASSERT_EQ(loaded[0]->imapUIdArray.size(), 2u);
    EXPECT_EQ(loaded[0]->imapUIdArray[1].uId, "102");
    EXPECT_EQ(loaded[0]->imapUIdArray[1].date, 2.5);
    EXPECT_EQ(loaded[1]->folderId, -1);

    // loadOneChunk finds one record by folder id; an unknown id yields nothing, and so does
    // getUIdFromFolderId.
    EXPECT_EQ(FolderInformation::loadOneChunk(1, -1)->folderNameOnLocal, "Inbox");
    EXPECT_FALSE(FolderInformation::loadOneChunk(1, 77));
    EXPECT_EQ(FolderInformation::getUIdFromFolderId(1, 3), "l12");
    EXPECT_FALSE(FolderInformation::getUIdFromFolderId(1, 77));
    EXPECT_TRUE(FolderInformation::loadAll(2).empty()) << "missing file";
}

TEST_F(FolderStoreTest, OverwriteInPlaceKeepsSizeAndRefusesASizeChange) {
    auto a = folder(3, 0, "A");
    auto b = folder(4, 0, "B");
    ASSERT_TRUE(FolderInformation::saveAll({a, b}, 1));
    const auto size = FileUtil::getFileSize(path());

    // These changes keep a's record size, so it can be rewritten in place without touching b.
    a->unreadCount = 12;
    a->messageCount = 30;
    a->parentFolderId = 4;
    EXPECT_TRUE(FolderInformation::saveAsOverWriting(*a, 1));
    EXPECT_EQ(FileUtil::getFileSize(path()), size);
    auto loaded = FolderInformation::loadAll(1);
    EXPECT_EQ(loaded[0]->unreadCount, 12);
    EXPECT_EQ(loaded[0]->parentFolderId, 4);
    EXPECT_EQ(loaded[1]->folderNameOnLocal, "B");

    // A longer name changes the record size, so the overwrite is refused and both records stay as
    // they were; an id not on file is refused too.
    a->folderNameOnLocal = "A longer name";
    EXPECT_FALSE(FolderInformation::saveAsOverWriting(*a, 1));
    loaded = FolderInformation::loadAll(1);
    ASSERT_EQ(loaded.size(), 2u) << "the next record survives";
    EXPECT_EQ(loaded[0]->folderNameOnLocal, "A");
    EXPECT_EQ(loaded[1]->folderNameOnLocal, "B");
    EXPECT_FALSE(FolderInformation::saveAsOverWriting(*folder(9, 0, "A"), 1)) << "no such folder";
}

TEST_F(FolderStoreTest, DamagedFilesLoadTheRecordsBeforeTheDamage) {
    auto a = folder(3, 0, "A");
    a->imapUIdArray = {ImapUId("1", 1)};
    ASSERT_TRUE(FolderInformation::saveAll({a, folder(4, 0, "B")}, 1));
    const std::string good = test::readFile(path());
    // Offset where the second record starts: 8 bytes, then a's chunk.
    const std::size_t second = 8 + static_cast<std::size_t>(a->chunkSize());
    std::string hugeSize = good;
    // Per the case names, byte second + 4 lies in the second record's size field: 0x7F makes the
    // size run past the end, 0x04 makes it too small.
    hugeSize[second + 4] = '\x7F';
    std::string tinySize = good;
    tinySize[second + 4] = '\x04';
    std::string hugeUIdCount = good;
    // Offset 8 + 4 + 3 × 4 + 2 + 12 = 38 is changed so that, per the case name, the first record's
    // UID count runs past the end, losing both records.
    hugeUIdCount[8 + 4 + 3 * 4 + 2 + 12] = '\x7F';
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t folders;
    };
    const Case cases[] = {
        {"cut in the second record", good.substr(0, good.size() - 3), 1},
        {"second size past the end", hugeSize, 1},
        {"second size too small", tinySize, 1},
        {"first UID count past the end", hugeUIdCount, 0},
        {"garbage", std::string(100, '\xEE'), 0},
        {"a few bytes", "DLO", 0},
    };
    // Each case must load exactly the records before the damage; the other two readers parse the
    // same bytes, and for them only the absence of a crash is checked.
    for (const auto& c : cases) {
        test::writeFile(path(), c.bytes);
        EXPECT_EQ(FolderInformation::loadAll(1).size(), c.folders) << c.name;
        FolderInformation::loadOneChunk(1, 4);
        FolderInformation::getUIdFromFolderId(1, 4);
    }
}

TEST(FolderRecord, ImapUIdSearchAndDelete) {
    FolderInformation f;
    // UID "7" appears twice, and search returns the first, with date 1.
    f.imapUIdArray = {ImapUId("7", 1), ImapUId("8", 2), ImapUId("7", 3)};
    ASSERT_TRUE(f.searchImapUId("7"));
    EXPECT_EQ(f.searchImapUId("7")->date, 1);
    EXPECT_FALSE(f.searchImapUId("9"));
    f.deleteImapUId("7");
    ASSERT_EQ(f.imapUIdArray.size(), 2u);
    EXPECT_EQ(f.imapUIdArray[1].date, 3) << "only the first match goes";
}

// Flattens the sorted tree into (folderId, depth) pairs for comparison.
std::vector<std::pair<std::int32_t, int>> order(const FolderList& folders) {
    std::vector<std::pair<std::int32_t, int>> out;
    for (const auto& ex : FolderTree::createSortedFolderArray(folders)) {
        out.emplace_back(ex->folder->folderId, ex->depth);
    }
    return out;
}

TEST(FolderTreeOrder, SpecialsFirstThenNamesThenChildren) {
    // Special folders with negative ids come first as -1, -2, -5; the record with id 0 and parent
    // -6 is absent from the output. Named folders follow by name, each directly followed by its
    // children one level deeper: 2 "A", then its child 5 "Y" with grandchild 6 at depth 2, then 4
    // "z", then 3 "a" and 1 "b".
    const FolderList folders{folder(1, 0, "b"),      folder(-5, 0, "Trash"), folder(2, 0, "A"),
                             folder(-1, 0, "Inbox"), folder(3, 0, "a"),      folder(0, -6, ""),
                             folder(-2, 0, "Sent"),  folder(4, 2, "z"),      folder(5, 2, "Y"),
                             folder(6, 5, "deep")};
    EXPECT_EQ(order(folders),
              (std::vector<std::pair<std::int32_t, int>>{
                  {-1, 0}, {-2, 0}, {-5, 0}, {2, 0}, {5, 1}, {6, 2}, {4, 1}, {3, 0}, {1, 0}}));
}

TEST(FolderTreeOrder, OrphansAndCyclesEndUpUnderTheRoot) {
    // Parent 42 does not exist, 2 and 3 point at each other, and 4 hangs off the orphan, so all
    // four end at depth 0: "child of orphan", "orphan", "x", "y".
    const FolderList folders{folder(1, 42, "orphan"), folder(2, 3, "x"), folder(3, 2, "y"),
                             folder(4, 1, "child of orphan")};
    // Once a pass attaches nothing, everything left goes flat under the root, sorted by name.
    EXPECT_EQ(order(folders),
              (std::vector<std::pair<std::int32_t, int>>{{4, 0}, {1, 0}, {2, 0}, {3, 0}}));
}

} // namespace
} // namespace quilm

namespace quilm {
namespace {

class FolderServerNameTest : public test::HomeTest {
protected:
    void SetUp() override {
        // Keep the installed lookup and clear it, so naming reads the account and folder files.
        previous_ = FolderInformation::serverNamingLookup();
        FolderInformation::setServerNamingLookup(nullptr);
    }
    void TearDown() override { FolderInformation::setServerNamingLookup(previous_); }
    FolderInformation::ServerNamingLookup previous_;

    // Saves account 1 with separator "/", plus a record with id 0, parent -6 and no name, and an
    // inbox (id 5) whose server path is "INBOX".
    void saveAccount(int protocolType) {
        AccountInformation account;
        account.accountId = 1;
        account.protocolType = protocolType;
        account.imapSeparator = "/";
        ASSERT_TRUE(account.save());
        auto inbox = folder(5, 0, "Inbox");
        inbox->folderPathOnServer = "INBOX";
        ASSERT_TRUE(FolderInformation::saveAll({folder(0, -6, ""), inbox}, 1));
    }
};

TEST_F(FolderServerNameTest, ImapNamesAreEncodedUnderTheParentPath) {
    saveAccount(1);
    auto child = folder(6, 5, "Entwürfe");
    // With protocolType 1 the name is encoded in IMAP modified UTF-7 and appended to the parent
    // path "INBOX" with the account's "/", and folderNameOnServer decodes it back.
    child->setFolderNameOnServer(1, "Entw\xC3\xBCrfe");
    EXPECT_EQ(child->folderPathOnServer, "INBOX/Entw&APw-rfe");
    EXPECT_EQ(child->folderNameOnServer(1), "Entw\xC3\xBCrfe");

    auto top = folder(7, 0, "a&b");
    // A literal & is encoded as "&-".
    top->setFolderNameOnServer(1, "a&b");
    EXPECT_EQ(top->folderPathOnServer, "a&-b") << "the root has no path: the name stands alone";
    EXPECT_EQ(top->folderNameOnServer(1), "a&b");
}

TEST_F(FolderServerNameTest, PopAccountsHaveNoServerNames) {
    saveAccount(0);
    auto child = folder(6, 5, "x");
    child->folderPathOnServer = "kept";
    // With protocolType 0 the stored path stays untouched and the server name reads as empty.
    child->setFolderNameOnServer(1, "new");
    EXPECT_EQ(child->folderPathOnServer, "kept");
    EXPECT_EQ(child->folderNameOnServer(1), "");
}

TEST_F(FolderServerNameTest, AnInstalledLookupReplacesTheFiles) {
    const auto previous = FolderInformation::serverNamingLookup();
    // The lookup answers for any account and folder with true, "." and parent path "Lists";
    // account 42 and parent 3 exist in no file, so the result can only come from the lookup.
    FolderInformation::setServerNamingLookup([](int, std::int32_t) {
        return std::optional<FolderInformation::ServerNaming>({true, ".", "Lists"});
    });
    auto f = folder(8, 3, "");
    f->setFolderNameOnServer(42, "dev");
    EXPECT_EQ(f->folderPathOnServer, "Lists.dev");
    EXPECT_EQ(f->folderNameOnServer(42), "dev");
    FolderInformation::setServerNamingLookup(previous);
}

} // namespace
} // namespace quilm
