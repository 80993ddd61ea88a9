/*
 * Exercises the process-wide CachedInformation cache against store files written under a test
 * home. Folders, accounts and SMTP settings are saved to disk first, then read through the cache
 * to check object sharing, pruning and reloading. Every test starts and ends with a reset cache, a
 * cleared busy-account provider and reset standard user defaults, so state cannot leak from one
 * test into the next. Message lists, memory compaction, the IMAP log, the pushed-view stack and
 * folder server naming are covered in turn.
 */
#include "TestHome.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>

#include <thread>

namespace quilm {
namespace {

class CacheTest : public test::HomeTest {
protected:
    // A reference to the single shared instance: every test works on the same object, which is why
    // SetUp and TearDown both reset it.
    CachedInformation& cache = CachedInformation::cachedInformation();
    void SetUp() override { cache.reset(); }
    void TearDown() override {
        cache.reset();
        // The provider is static state on the class, so one installed by
        // CompactMemoryKeepsWhatIsInUse must not survive into later tests.
        CachedInformation::setBusyAccountProvider(nullptr);
        UserDefaults::resetStandardUserDefaults();
    }

    // Builds a top-level folder record (parent 0) with only an id and a local name set; other
    // fields keep their defaults.
    static std::shared_ptr<FolderInformation> folder(std::int32_t id, const std::string& name) {
        auto f = std::make_shared<FolderInformation>();
        f->folderId = id;
        f->parentFolderId = 0;
        f->folderNameOnLocal = name;
        return f;
    }

    // ASSERT_TRUE in a void helper returns only from the helper on failure; the calling test
    // carries on.
    static void saveAccount(int id, bool enable = true) {
        AccountInformation a;
        a.accountId = id;
        a.enable = enable;
        ASSERT_TRUE(a.save());
    }

    static MessageListInformation entry(std::int32_t id, double date) {
        MessageListInformation e;
        e.messageId = id;
        e.receiveDate = date;
        // The uId is derived from the id, so id 3 gives "u3", which the lookup by string in the
        // message-list test relies on.
        e.uId = "u" + std::to_string(id);
        return e;
    }
};

TEST_F(CacheTest, FoldersLoadedOneByOneAreMergedIntoTheFullList) {
    ASSERT_TRUE(FolderInformation::saveAll(
        {folder(1, "a"), folder(2, "b"), folder(3, "c"), folder(4, "d")}, 1));
    EXPECT_FALSE(cache.getFolder(1, 9)) << "not on file";
    const auto three = cache.getFolder(1, 3);
    ASSERT_TRUE(three);
    // Repeated lookups must return the same pointer, not an equal copy.
    EXPECT_EQ(cache.getFolder(1, 3), three) << "the same shared object";
    // The full list must place the folder already cached by id at its file position (index 2 for
    // id 3) and reuse that object instead of loading a second one.
    const auto all = cache.getAllFolders(1);
    ASSERT_EQ(all->size(), 4u);
    std::vector<std::int32_t> ids;
    for (const auto& f : *all) {
        ids.push_back(f->folderId);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ((*all)[2], three);
    // A change made through one holder shows up through the list because both hold the same
    // object.
    three->unreadCount = 7;
    EXPECT_EQ(cache.getAllFolders(1)->at(2)->unreadCount, 7) << "a change is seen by every holder";
}

TEST_F(CacheTest, AccountsFollowTheStateListAndMissingOnesAreNotCached) {
    saveAccount(1);
    saveAccount(2, false);
    EXPECT_FALSE(cache.getAccount(5));
    auto state = cache.stateInfo();
    // Each pair is an account id and a count; the count is read back below as the account's
    // unreadCount, e.g. 3 for account 1.
    state->accountArray = {{1, 3}, {2, 0}};
    EXPECT_EQ(cache.getAllAccounts().size(), 2u);
    EXPECT_EQ(cache.availableAccountCount(), 1) << "account 2 is disabled";
    ASSERT_TRUE(cache.accountForAccountId(1));
    EXPECT_EQ(cache.accountForAccountId(1)->unreadCount, 3);
    EXPECT_FALSE(cache.accountForAccountId(5));

    // Keep the cached object so its identity can be compared after account 1 leaves the state list
    // and comes back.
    const auto first = cache.getAccount(1);
    state->accountArray = {{2, 0}};
    const auto remaining = cache.getAllAccounts();
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining[0]->accountId, 2);
    state->accountArray = {{1, 0}, {2, 0}};
    EXPECT_NE(cache.getAccount(1), first) << "a pruned account is loaded afresh";
}

TEST_F(CacheTest, ServersAreReloadedWholeInStateOrder) {
    for (int id : {4, 2}) {
        SMTPInformation s;
        s.smtpId = id;
        s.hostName = "smtp" + std::to_string(id);
        ASSERT_TRUE(s.save());
    }
    // The state lists SMTP ids 4, 2 and 9, but only 4 and 2 have saved settings.
    cache.stateInfo()->smtpIdArray = {{4}, {2}, {9}};
    const auto before = cache.getSMTP(4);
    // Fetching the whole list reloads every server, even 4, which was cached just before; the
    // order follows the state list, so 4 comes before 2.
    const auto all = cache.getAllSMTPInformation();
    ASSERT_EQ(all.size(), 2u) << "a server without settings is left out";
    EXPECT_EQ(all[0]->hostName, "smtp4");
    EXPECT_NE(all[0], before);
}

TEST_F(CacheTest, MessageListEntriesAreAddedOnlyToCachedListsInDateOrder) {
    // Put one entry (id 1, date 10) on file for account 1, folder -1, before anything is cached.
    ASSERT_GE(MessageListInformation::saveInAscendingOrder(entry(1, 10), 1, -1), 0);
    auto added = std::make_shared<MessageListInformation>(entry(2, 5));
    cache.addMessageListIfCached(added, 1, -1);
    EXPECT_FALSE(cache.isMessageListCached(1, -1)) << "never loaded: no effect";

    // Write the entry to the file as well, so the first real load reads two entries.
    ASSERT_GE(MessageListInformation::saveInAscendingOrder(*added, 1, -1), 0);
    const auto list = cache.getAllMessageLists(1, -1);
    ASSERT_EQ(list->size(), 2u) << "the next load reads the file";

    // Date 7 falls between 5 and 10, so entry 3 lands at index 1 of the ascending list; the
    // identical second add is ignored.
    cache.addMessageListIfCached(std::make_shared<MessageListInformation>(entry(3, 7)), 1, -1);
    cache.addMessageListIfCached(std::make_shared<MessageListInformation>(entry(3, 7)), 1, -1);
    ASSERT_EQ(list->size(), 3u) << "an id already there is not added twice";
    EXPECT_EQ((*list)[1]->messageId, 3);
    // A lookup by uId string finds the same shared entry as the one at its position.
    EXPECT_EQ(cache.getMessageList(1, -1, std::string("u3")), (*list)[1]);
    cache.removeMessageFromCachedMessageList(1, -1, 3);
    EXPECT_FALSE(cache.getMessageList(1, -1, 3));
    EXPECT_FALSE(cache.getAllMessageLists(1, 77)) << "no list file";
}

TEST_F(CacheTest, CompactMemoryKeepsWhatIsInUse) {
    // Three enabled accounts, each with an inbox folder (-1) on file and all in the state list.
    for (int id : {1, 2, 3}) {
        saveAccount(id);
        ASSERT_TRUE(FolderInformation::saveAll({folder(-1, "Inbox")}, id));
    }
    cache.stateInfo()->accountArray = {{1, 0}, {2, 0}, {3, 0}};
    cache.setSelectedAccount(1);
    cache.setSelectedMessage(11);
    CachedInformation::setBusyAccountProvider([] { return std::optional<int>(2); });
    for (int id : {1, 2, 3}) {
        for (int m : {11, 12}) {
            // Cache messages 11 and 12 in folder -1 of every account.
            cache.addMessage(std::make_shared<MessageInformation>(), id, -1, m);
        }
    }
    const auto folder3 = cache.getFolder(3, -1);
    const auto folder2 = cache.getFolder(2, -1);

    // A call from another thread must leave the cache unchanged, checked with message 12 of
    // account 1.
    std::thread([&] { cache.compactMemory(); }).join();
    EXPECT_TRUE(cache.getMessage(1, -1, 12)) << "only the main thread compacts";

    cache.compactMemory();
    EXPECT_TRUE(cache.getMessage(1, -1, 11)) << "the selected message stays";
    EXPECT_FALSE(cache.getMessage(1, -1, 12));
    // Message 11 is kept only for the selected account 1; account 2's copy goes.
    EXPECT_FALSE(cache.getMessage(2, -1, 11)) << "the busy account's messages go";
    EXPECT_EQ(cache.getFolder(2, -1), folder2) << "but its folders stay";
    EXPECT_NE(cache.getFolder(3, -1), folder3) << "an idle account's folders are reloaded";
}

TEST_F(CacheTest, QueueStateAndScreenStack) {
    // Adding an entry both caches it under account 1 and writes it to that account's log file.
    ASSERT_TRUE(cache.addImapLog(
        1, std::make_shared<ImapLogInformation>(ImapLogInformation::SetReplied, "5")));
    EXPECT_EQ(cache.getImapLog(1)->size(), 1u);
    EXPECT_EQ(ImapLogInformation::loadAll(1)->size(), 1u) << "written through to the file";

    EXPECT_FALSE(cache.peekView());
    cache.pushView({PushedView::FolderList, {}, ""});
    cache.pushView({PushedView::MessageList, {}, "opt"});
    EXPECT_EQ(cache.peekView()->viewOption, "opt");
    cache.popView();
    EXPECT_EQ(cache.peekView()->viewId, PushedView::FolderList);
    // The second pop runs on an empty stack and must be harmless: peekView still returns nothing.
    cache.popView();
    cache.popView();
    EXPECT_FALSE(cache.peekView());
    EXPECT_EQ(cache.selectedFolder(), -200);
}

TEST_F(CacheTest, FolderServerNamesComeFromCachedAccounts) {
    AccountInformation a;
    a.accountId = 1;
    a.protocolType = 1;
    a.imapSeparator = ".";
    ASSERT_TRUE(a.save());
    // Account 1 has protocolType 1 and separator ".", and the parent's saved path is
    // "INBOX.Lists".
    auto parent = folder(5, "Lists");
    parent->folderPathOnServer = "INBOX.Lists";
    ASSERT_TRUE(FolderInformation::saveAll({parent}, 1));
    cache.getFolder(1, 5)->folderPathOnServer = "INBOX.Renamed"; // not saved yet
    auto child = folder(6, "x");
    child->parentFolderId = 5;
    // The child's path is built from the parent's path as held in the cache ("INBOX.Renamed"), not
    // the one on file, joined with the account's separator.
    child->setFolderNameOnServer(1, "dev");
    EXPECT_EQ(child->folderPathOnServer, "INBOX.Renamed.dev");
}

} // namespace
} // namespace quilm
