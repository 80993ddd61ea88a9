/*
 * Builds mail-store test fixtures in a fresh home. MailStoreTest writes an account, its default
 * folders and one user folder straight to the files, then adds messages with the counters a
 * receive leaves. SettingsTest starts instead from freshly initialised preferences. A test changes
 * the store through the code under test and then calls expectConsistent to compare the cached
 * folders, lists and counters with the files, or expectRepairedFiles to run StoreRecovery first
 * and read everything back from disk. StoreFault makes one chosen change under Documents/ fail;
 * arm comes before the operation and disarm after it, and TearDown also clears the hook in case a
 * test stops between them.
 */
#pragma once

#include "TestHome.h"
#include "ops/AccountUtil.h"
#include "ops/FolderUtil.h"
#include "platform/foundation/File.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/StoreRecovery.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quilm::test {

// Makes the n-th change below Documents/ fail, as a full disk or an I/O error would.
struct StoreFault {
    // The 1-based count of the matching change that is to fail; it is static and shared by all
    // tests, so arm resets it together with seen.
    static inline int failAt = 0;
    // Matching changes seen since arm; only paths containing /Documents/ count, because the &&
    // skips the increment for any other path.
    static inline int seen = 0;
    // Returning true makes File fail that one operation; with failAt 3 the third change below
    // Documents/ fails and later ones go through, since seen has then passed 3.
    static bool hook(File::Operation, const std::string& path) {
        return path.find("/Documents/") != std::string::npos && ++seen == failAt;
    }
    // Installs the hook for every File operation; with n of 0 no change ever matches, as seen is
    // already 1 at the first one, yet disarm still returns true.
    static void arm(int n) {
        failAt = n;
        seen = 0;
        File::setFaultHook(&hook);
    }
    // Whether the armed change was reached.
    static bool disarm() {
        File::setFaultHook(nullptr);
        // seen below failAt means the operation finished with fewer than n changes, which a test
        // uses to stop raising n.
        return seen >= failAt;
    }
};

// An account with its default folders and one user folder in a fresh home, messages put in
// place as a receive leaves them, and checks that the files, the cache and the counters agree.
class MailStoreTest : public HomeTest {
protected:
    using MLI = MessageListInformation;
    static constexpr int kAccount = 1;
    static constexpr std::int32_t kUser = 5; // "Lists", under the root

    // The process-wide cache; it is reset in SetUp and TearDown so folders and counters do not
    // leak from one test into the next.
    CachedInformation& cache = CachedInformation::cachedInformation();

    void SetUp() override { cache.reset(); }
    void TearDown() override {
        // Clears any hook left armed when a failing assertion ended the test before disarm.
        File::setFaultHook(nullptr);
        cache.reset();
        UserDefaults::resetStandardUserDefaults();
    }

    // IMAP folders carry the paths the server gave them ("." separated); POP folders none.
    void makeAccount(bool imap) {
        // Drops what an earlier makeAccount or receive cached, so the account written below is
        // what the cache reads.
        cache.reset();
        AccountInformation a;
        a.accountId = kAccount;
        a.address = "me@example.org";
        a.protocolType = imap ? 1 : 0;
        a.imapSeparator = ".";
        a.maxFolderId = kUser;
        a.maxMessageId = 100;
        ASSERT_TRUE(a.save());
        StateInformation state;
        state.accountArray = {{kAccount, 0}};
        ASSERT_TRUE(state.saveAll());
        // Server paths by default folder id; at throws std::out_of_range if createDefaultFolders
        // makes an id not listed here, so this map must follow that list.
        const std::map<std::int32_t, std::string> paths = {{0, ""},  {-1, "INBOX"},  {-2, "Sent"},
                                                           {-3, ""}, {-4, "Drafts"}, {-5, "Trash"}};
        FolderList folders = FolderUtil::createDefaultFolders();
        for (auto& f : folders) {
            f->folderPathOnServer = imap ? paths.at(f->folderId) : "";
        }
        // The user folder hangs off the root (id 0) and is written together with the defaults in
        // one saveAll.
        auto user = std::make_shared<FolderInformation>();
        user->folderId = kUser;
        user->parentFolderId = 0;
        user->folderNameOnLocal = "Lists";
        user->folderPathOnServer = imap ? "Lists" : "";
        user->uId = "folder5";
        folders.push_back(user);
        ASSERT_TRUE(FolderInformation::saveAll(folders, kAccount));
    }

    // A received message with the counters a receive leaves.
    void receive(std::int32_t folderId, std::int32_t id, bool unseen, const std::string& uId,
                 int parts = 0, const std::string& from = "Sender <s@example.org>") {
        // A fatal ASSERT in this helper returns only from the helper, so the calling test carries
        // on after it.
        MessageInformation m;
        m.from = from;
        m.subject = "Message " + std::to_string(id);
        for (int k = 1; k <= parts; ++k) {
            auto part = std::make_shared<AttachmentInformation>();
            part->mimeType = "text/plain";
            part->fileName = "part" + std::to_string(k) + ".txt";
            part->body = {'p', static_cast<std::uint8_t>('0' + k)};
            m.attachmentInfoArray.push_back(part);
        }
        ASSERT_TRUE(m.saveAll(kAccount, folderId, id));
        MLI e;
        e.messageId = id;
        // Read right after m.saveAll and before any other save, so the entry gets the part count
        // that save reports.
        e.attachmentCount = MessageInformation::savedAttachmentCount();
        e.receiveDate = 1000 + id;
        e.uId = uId;
        e.from = m.from;
        e.subject = m.subject;
        e.flag = unseen ? MLI::FlagUnseen : 0;
        // A negative result fails the test; receiveDate 1000 + id keeps the entries in id order.
        ASSERT_GE(MLI::saveInAscendingOrder(e, kAccount, folderId), 0);
        auto f = folder(folderId);
        ASSERT_TRUE(f);
        // Counters change in the cached folder and account and reach the disk only through the
        // saves below; a folder that isUncountFolder names gets the message but no unread.
        ++f->messageCount;
        f->imapUIdArray.emplace_back(uId, 0);
        if (unseen && !FolderUtil::isUncountFolder(folderId)) {
            ++f->unreadCount;
            ++cache.accountForAccountId(kAccount)->unreadCount;
        }
        // Every cached folder is rewritten, and then the state, so a later cache reset finds the
        // raised counters on file.
        ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
        ASSERT_TRUE(cache.stateInfo()->saveAll());
    }

    int accountUnread() { return cache.accountForAccountId(kAccount)->unreadCount; }
    std::shared_ptr<FolderInformation> folder(std::int32_t id) {
        return cache.getFolder(kAccount, id);
    }
    // A missing or unreadable log reads as an empty queue.
    ImapLogList queued() { return ImapLogInformation::loadAll(kAccount).value_or(ImapLogList{}); }
    std::vector<std::int32_t> folderIdsOnFile() {
        std::vector<std::int32_t> ids;
        for (const auto& f : FolderInformation::loadAll(kAccount)) {
            ids.push_back(f->folderId);
        }
        return ids;
    }
    // Folder id -> the message ids its list holds, read from the files.
    std::map<std::int32_t, std::set<std::int32_t>> places() {
        // Built from the files alone; a folder whose list is empty or can't be loaded gets no key
        // at all.
        std::map<std::int32_t, std::set<std::int32_t>> out;
        for (const auto& f : FolderInformation::loadAll(kAccount)) {
            for (const auto& e : MLI::loadAll(kAccount, f->folderId).value_or(MessageList{})) {
                out[f->folderId].insert(e->messageId);
            }
        }
        return out;
    }

    // The cached folders are those on file; every listed message opens; the folder and account
    // counters agree with the lists.
    void expectConsistent(const std::string& where) {
        // Taken from the files, not the cache, so a folder present in only one of them shows as a
        // size mismatch.
        const auto onFile = FolderInformation::loadAll(kAccount);
        const auto& cachedFolders = *cache.getAllFolders(kAccount);
        ASSERT_EQ(cachedFolders.size(), onFile.size()) << where;
        int accountUnreadOnFile = 0;
        for (const auto& fp : onFile) {
            const auto& f = *fp;
            const auto cached = folder(f.folderId);
            ASSERT_TRUE(cached) << where << " folder " << f.folderId;
            EXPECT_EQ(cached->parentFolderId, f.parentFolderId) << where << " " << f.folderId;
            EXPECT_EQ(cached->folderNameOnLocal, f.folderNameOnLocal) << where;
            EXPECT_EQ(cached->folderPathOnServer, f.folderPathOnServer) << where;
            const auto list = MLI::loadAll(kAccount, f.folderId).value_or(MessageList{});
            int unseen = 0;
            // Every entry needs its record with subject "Message <id>", so a message made outside
            // receive must carry that subject too.
            for (const auto& e : list) {
                const auto record = MessageInformation::loadAll(kAccount, f.folderId, e->messageId);
                ASSERT_TRUE(record) << where << ": no record for " << e->messageId;
                EXPECT_EQ(record->subject, "Message " + std::to_string(e->messageId)) << where;
                if (auto c = cache.getMessageList(kAccount, f.folderId, e->messageId)) {
                    EXPECT_EQ(c->flag, e->flag) << where << ": flags of " << e->messageId;
                } else {
                    ADD_FAILURE() << where << ": " << e->messageId << " not in the cached list";
                }
                unseen += (e->flag & MLI::FlagUnseen) ? 1 : 0;
            }
            // Unseen messages in an uncounted folder add nothing to the folder or to the account.
            const int counted = FolderUtil::isUncountFolder(f.folderId) ? 0 : unseen;
            EXPECT_EQ(cached->messageCount, static_cast<int>(list.size()))
                << where << " folder " << f.folderId;
            EXPECT_EQ(cached->unreadCount, counted) << where << " folder " << f.folderId;
            accountUnreadOnFile += counted;
        }
        // The account total must be the sum over folders: with 2 unseen in the inbox and 1 in the
        // trash it is 2.
        EXPECT_EQ(accountUnread(), accountUnreadOnFile) << where;
    }

    // What the next start finds after repairing what a failed write left.
    void expectRepairedFiles(const std::string& where) {
        // complete is expected after any failure; the reset then drops the cache the failed
        // operation left, so the check reads only repaired files.
        EXPECT_TRUE(StoreRecovery::recover().complete) << where;
        cache.reset();
        expectConsistent(where + ", after the repair");
    }
};

// A fresh home with the first preference values, for the account and server registry.
class SettingsTest : public HomeTest {
protected:
    CachedInformation& cache = CachedInformation::cachedInformation();

    void SetUp() override {
        cache.reset();
        // Defaults are cleared before initialize, so every test starts from the first-run values.
        UserDefaults::resetStandardUserDefaults();
        UserDefaultsInitialize::initialize();
    }
    void TearDown() override {
        // An empty connection control removes one a test installed through AccountUtil.
        AccountUtil::setConnectionControl({});
        File::setFaultHook(nullptr);
        cache.reset();
        UserDefaults::resetStandardUserDefaults();
    }
};

} // namespace quilm::test
