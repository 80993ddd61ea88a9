// The connection thread receives into several accounts while the main thread retargets and
// stops it, moves, flags and deletes messages and edits folders: at the end every counter and
// every list agrees with the files.
#include "TestHome.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/FolderUtil.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace quilm {
namespace {

using CT = ConnectionThread;
using MLI = MessageListInformation;
// The three accounts that the thread receives into and the screens act on.
constexpr int kAccounts[] = {1, 2, 3};
// The folders that get message lists and are checked at the end; -1 is the inbox the receive
// writes into.
constexpr std::int32_t kFolders[] = {-1, -2, -5};

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// For each account this writes its record, an entry in the state's account array, a folder tree,
// and an empty message list for each checked folder. In the tree, folder 0 has parent -6 and the
// others sit under 0. Any ASSERT failure returns from this helper only, so the test body goes on.
void setUpAccounts() {
    StateInformation state;
    for (int accountId : kAccounts) {
        AccountInformation a;
        a.accountId = accountId;
        ASSERT_TRUE(a.save());
        state.accountArray.push_back({accountId, 0});
        FolderList folders;
        for (std::int32_t id : {0, -1, -2, -5}) {
            auto f = std::make_shared<FolderInformation>();
            f->folderId = id;
            f->parentFolderId = id == 0 ? -6 : 0;
            folders.push_back(f);
        }
        ASSERT_TRUE(FolderInformation::saveAll(folders, accountId));
        for (std::int32_t id : kFolders) {
            ASSERT_TRUE(MLI::saveAll({}, accountId, id));
        }
    }
    ASSERT_TRUE(state.saveAll());
}

// A scripted receive: a few messages per pass into the inbox, each stored as a receive must
// (under the store lock), with a checkpoint before each.
class ReceivingSteps : public CT::Steps {
public:
    // Atomic because the connection thread adds to it while the main loop's condition reads it.
    std::atomic<int> stored{0};

    // A pass stores up to four messages and checks shouldContinue before each one. A stop
    // therefore ends the pass early with false and no end-of-receiving post. A zero id from
    // receiveOne ends the pass the same way.
    bool receiveMessagesFromPop(CT& thread, const AccountInformation& account) override {
        thread.postStartReceiving(account.accountId);
        for (int n = 0; n < 4; ++n) {
            if (!thread.shouldContinue()) {
                return false;
            }
            const std::int32_t id = receiveOne(account.accountId);
            if (id == 0) {
                return false;
            }
            thread.postMessageAdded(account.accountId, -1, id, 0, 4, n, CT::kNoFolderId);
        }
        thread.postEndReceiving(account.accountId);
        return true;
    }
    // Sending does nothing but post its start and end, so the run loop still sees both events.
    void sendMessages(CT& thread, const AccountInformation& account, bool) override {
        thread.postStartSending(account.accountId);
        thread.postEndSending(account.accountId);
    }
    // The IMAP steps only report failure and do nothing else.
    bool receiveMessagesFromImap(CT&, const AccountInformation&) override { return false; }
    bool checkImapLog(CT&, const AccountInformation&) override { return false; }
    void closeImapSession(CT&) override {}

private:
    // The whole store sequence runs under the store mutex, so a move or flag on the main thread
    // never sees part of a receive. The account's maxMessageId is raised and saved first; then
    // come the message file, the list entry inserted by date, the inbox counters, the account's
    // unread count in the state, and last the cache. It returns 0 when the account is not in the
    // cache.
    std::int32_t receiveOne(int accountId) {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto account = cache().getAccount(accountId);
        if (!account) {
            return 0;
        }
        const std::int32_t id = ++account->maxMessageId;
        EXPECT_TRUE(account->save());
        auto message = std::make_shared<MessageInformation>();
        message->subject = "message " + std::to_string(id);
        EXPECT_TRUE(message->saveAll(accountId, -1, id));
        auto entry = std::make_shared<MLI>(*message, id, "uidl-" + std::to_string(id), "", false);
        EXPECT_GE(MLI::saveInAscendingOrder(*entry, accountId, -1), 0);
        auto inbox = cache().getFolder(accountId, -1);
        ++inbox->messageCount;
        ++inbox->unreadCount;
        EXPECT_TRUE(FolderInformation::saveAsOverWriting(*inbox, accountId));
        // The account's unread total lives in the state information, so it is saved with the state
        // file.
        ++cache().accountForAccountId(accountId)->unreadCount;
        EXPECT_TRUE(cache().stateInfo()->saveAll());
        // The cached list only takes the entry if that list is already loaded; otherwise it is
        // read from file later.
        cache().addMessageListIfCached(entry, accountId, -1);
        cache().addMessage(message, accountId, -1, id);
        ++stored;
        return id;
    }
};

// Picks a random entry of a folder under the store mutex, or null for an empty or unloaded list.
// The connection thread only adds to the inbox, and the main thread does the moves and deletes. So
// the picked entry is still in folderId when the main thread uses it.
std::shared_ptr<MLI> pick(int accountId, std::int32_t folderId, std::mt19937& random) {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto list = cache().getAllMessageLists(accountId, folderId);
    if (!list || list->empty()) {
        return nullptr;
    }
    return (*list)[std::uniform_int_distribution<std::size_t>(0, list->size() - 1)(random)];
}

TEST(ConnectionThreadStore, ScreensAndTheThreadLeaveCountersAndListsAgreeingWithTheFiles) {
    test::ScopedHome home;
    cache().reset();
    setUpAccounts();
    ASSERT_TRUE(RunLoop::isMainThread());
    auto steps = std::make_shared<ReceivingSteps>();
    // The delegate gets a factory that hands out this single steps object, which lets the test
    // read stored from it.
    auto delegate = std::make_shared<QuilmMailAppDelegate>([steps] { return steps; });
    delegate->applicationDidFinishLaunching();

    std::mt19937 random(11);
    // The loop runs at least 400 steps and goes on until the thread has stored 40 messages. The
    // 20000 cap turns a stalled thread into a failure instead of a hang.
    for (int step = 0; step < 400 || steps->stored < 40; ++step) {
        ASSERT_LT(step, 20000) << "the thread stored too little";
        // This delivers the posts the thread queued to the main run loop, interleaving them with
        // the edits below.
        RunLoop::main().runPending();
        const int accountId = kAccounts[random() % 3];
        const std::int32_t from = kFolders[random() % 3];
        int index = 0;
        // The ten cases are chosen about equally often. Each of 1 through 8 does one thing:
        // retarget to an account, stop (1 in 4), move (two cases), flag, delete (1 in 3), read the
        // inbox (1 in 8), or add and rename a folder (1 in 8). Case 0 starts a connection with no
        // account given, and 9 yields.
        switch (random() % 10) {
        case 0:
            delegate->startConnection();
            break;
        case 1:
            delegate->startConnection(accountId, CT::kReceiveAndSend);
            break;
        case 2:
            if (random() % 4 == 0) {
                delegate->stopCurrentConnection();
            }
            break;
        case 3:
        case 4:
            if (auto entry = pick(accountId, from, random)) {
                const std::int32_t to = kFolders[random() % 3];
                // A move succeeds exactly when the target differs from the source folder; random
                // targets include the same folder.
                EXPECT_EQ(
                    MessageUtil::moveMessage(accountId, from, entry->messageId, to, index, true),
                    to != from);
            }
            break;
        case 5:
            if (auto entry = pick(accountId, from, random)) {
                EXPECT_TRUE(MessageUtil::updateUnseenFlag(accountId, from, {entry->messageId},
                                                          random() % 2 == 0));
            }
            break;
        case 6:
            if (auto entry = pick(accountId, from, random); entry && random() % 3 == 0) {
                EXPECT_TRUE(
                    MessageUtil::removeMessage(accountId, from, entry->messageId, true, true));
            }
            break;
        case 7:
            if (random() % 8 == 0) {
                EXPECT_TRUE(FolderUtil::readAllMessages(accountId, {-1}));
            }
            break;
        case 8:
            if (random() % 8 == 0) {
                const auto added = FolderUtil::addFolder(accountId, "Folder", 0);
                ASSERT_TRUE(added);
                EXPECT_TRUE(FolderUtil::renameFolder(accountId, added->folderId, "Renamed"));
            }
            break;
        default:
            std::this_thread::yield();
        }
    }
    // After terminating, the pending posts are run so the cache reflects everything before the
    // checks.
    delegate->applicationWillTerminate();
    RunLoop::main().runPending();

    // For each account and folder this checks four things. The cached list must equal the file
    // entry by entry, messageId and flag included, and every entry must have its message file. The
    // folder's message count must equal the entries, and its unread count must equal the unseen
    // flags in counted folders. The saved folder record must match the cache, and the account's
    // unread total must equal the sum over counted folders.
    for (int accountId : kAccounts) {
        int unreadInCountedFolders = 0;
        for (std::int32_t folderId : kFolders) {
            const std::string where =
                "account " + std::to_string(accountId) + " folder " + std::to_string(folderId);
            auto folder = cache().getFolder(accountId, folderId);
            const auto onFile = MLI::loadAll(accountId, folderId);
            ASSERT_TRUE(onFile) << where;
            const auto cached = cache().getAllMessageLists(accountId, folderId);
            ASSERT_EQ(cached->size(), onFile->size()) << where;
            int unseen = 0;
            for (std::size_t i = 0; i < onFile->size(); ++i) {
                EXPECT_EQ((*cached)[i]->messageId, (*onFile)[i]->messageId) << where;
                EXPECT_EQ((*cached)[i]->flag, (*onFile)[i]->flag) << where;
                EXPECT_TRUE(
                    MessageInformation::loadAll(accountId, folderId, (*onFile)[i]->messageId))
                    << where << ": an entry without its message";
                unseen += MessageUtil::isFlagSet(*(*onFile)[i], MLI::FlagUnseen) ? 1 : 0;
            }
            EXPECT_EQ(folder->messageCount, static_cast<int>(onFile->size())) << where;
            if (!MessageUtil::isUncountFolder(folderId)) {
                EXPECT_EQ(folder->unreadCount, unseen) << where;
                unreadInCountedFolders += unseen;
            }
            const auto saved = FolderInformation::loadOneChunk(accountId, folderId);
            ASSERT_TRUE(saved) << where;
            EXPECT_EQ(saved->messageCount, folder->messageCount) << where << " on file";
            EXPECT_EQ(saved->unreadCount, folder->unreadCount) << where << " on file";
        }
        EXPECT_EQ(cache().accountForAccountId(accountId)->unreadCount, unreadInCountedFolders)
            << "account " << accountId;
    }
    // The cache and standard defaults are reset so later tests in the process start empty.
    cache().reset();
    UserDefaults::resetStandardUserDefaults();
}

} // namespace
} // namespace quilm
