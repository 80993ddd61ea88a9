// A receive on one thread while the screens move, flag and delete on the main thread: at the
// end every counter and every cached list must agree with the files.
#include "TestHome.h"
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

using MLI = MessageListInformation;
// The single account, the user folder 5 next to -1 and -5, and the number of messages the receiver
// stores.
constexpr int kAccount = 1;
constexpr std::int32_t kUser = 5;
constexpr int kReceived = 120;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// This writes the account, puts it in the state's account array, builds folder 0 (parent -6) with
// -1, -5 and 5 under it, and gives those three empty message lists.
void setUpAccount() {
    AccountInformation a;
    a.accountId = kAccount;
    ASSERT_TRUE(a.save());
    StateInformation state;
    state.accountArray = {{kAccount, 0}};
    ASSERT_TRUE(state.saveAll());
    FolderList folders;
    for (std::int32_t id : {0, -1, -5, kUser}) {
        auto f = std::make_shared<FolderInformation>();
        f->folderId = id;
        f->parentFolderId = id == 0 ? -6 : 0;
        folders.push_back(f);
    }
    ASSERT_TRUE(FolderInformation::saveAll(folders, kAccount));
    for (std::int32_t id : {-1, -5, kUser}) {
        ASSERT_TRUE(MLI::saveAll({}, kAccount, id));
    }
}

// What a POP receive does for one message, under the store lock as the connection thread must.
void receiveOne(int n) {
    // Holding the store mutex for the whole sequence keeps the main thread's moves and flags from
    // seeing half a receive.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(kAccount);
    // The message id comes from the account's maxMessageId and is saved before the message. The
    // subject and UIDL use n instead.
    const std::int32_t id = ++account->maxMessageId;
    EXPECT_TRUE(account->save());
    auto message = std::make_shared<MessageInformation>();
    message->subject = "message " + std::to_string(n);
    EXPECT_TRUE(message->saveAll(kAccount, -1, id));
    auto entry = std::make_shared<MLI>(*message, id, "uidl-" + std::to_string(n), "", false);
    EXPECT_GE(MLI::saveInAscendingOrder(*entry, kAccount, -1), 0);
    auto inbox = cache().getFolder(kAccount, -1);
    ++inbox->messageCount;
    ++inbox->unreadCount;
    EXPECT_TRUE(FolderInformation::saveAsOverWriting(*inbox, kAccount));
    ++cache().accountForAccountId(kAccount)->unreadCount;
    EXPECT_TRUE(cache().stateInfo()->saveAll());
    // This only updates the cached inbox list if it is loaded; a later load reads the file
    // instead.
    cache().addMessageListIfCached(entry, kAccount, -1);
    cache().addMessage(message, kAccount, -1, id);
}

// Picks a random entry of a folder under the store mutex, or null when the list is empty or not
// loaded. The receiver only adds, so the entry is still in folderId when the main thread acts on
// it.
std::shared_ptr<MLI> pick(std::int32_t folderId, std::mt19937& random) {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto list = cache().getAllMessageLists(kAccount, folderId);
    if (!list || list->empty()) {
        return nullptr;
    }
    return (*list)[std::uniform_int_distribution<std::size_t>(0, list->size() - 1)(random)];
}

TEST(MessageOperationsStress, CountersAndListsAgreeWithTheFiles) {
    test::ScopedHome home;
    cache().reset();
    setUpAccount();
    ASSERT_TRUE(RunLoop::isMainThread());

    std::atomic<bool> received{false};
    std::thread receiver([&] {
        for (int n = 0; n < kReceived; ++n) {
            receiveOne(n);
        }
        received = true;
    });
    std::mt19937 random(7);
    const std::int32_t folders[] = {-1, -5, kUser};
    int operations = 0;
    // The loop runs until the receiver is done and at least 200 operations were tried. Empty picks
    // count too, so the busy work overlaps the receive.
    while (!received || operations < 200) {
        const std::int32_t from = folders[random() % 3];
        auto entry = pick(from, random);
        ++operations;
        if (!entry) {
            std::this_thread::yield();
            continue;
        }
        int index = 0;
        // Two of five cases move, one sets or clears unseen, one marks replied, and the last
        // deletes one time in four.
        switch (random() % 5) {
        case 0:
        case 1: {
            const std::int32_t to = folders[random() % 3];
            // A move into the folder the message is in is refused.
            EXPECT_EQ(MessageUtil::moveMessage(kAccount, from, entry->messageId, to, index, true),
                      to != from);
            break;
        }
        case 2:
            EXPECT_TRUE(MessageUtil::updateUnseenFlag(kAccount, from, {entry->messageId},
                                                      random() % 2 == 0));
            break;
        case 3:
            EXPECT_TRUE(MessageUtil::setReplied(kAccount, from, entry->messageId));
            break;
        default:
            if (random() % 4 == 0) {
                EXPECT_TRUE(
                    MessageUtil::removeMessage(kAccount, from, entry->messageId, true, true));
            }
        }
    }
    // Joined before the checks, so all 120 receives are finished and nothing changes the files
    // while they are compared.
    receiver.join();

    // For each folder the cached list must match the file entry by entry, messageId and flag
    // included. Every entry must have its message file, and the message count must equal the
    // entries. Unread counts are compared only outside uncounted folders, and their sum must equal
    // the account's unread total.
    int unreadInCountedFolders = 0;
    for (std::int32_t folderId : folders) {
        auto folder = cache().getFolder(kAccount, folderId);
        const auto onFile = MLI::loadAll(kAccount, folderId);
        ASSERT_TRUE(onFile);
        const auto cached = cache().getAllMessageLists(kAccount, folderId);
        ASSERT_EQ(cached->size(), onFile->size()) << "folder " << folderId;
        int unseen = 0;
        for (std::size_t i = 0; i < onFile->size(); ++i) {
            EXPECT_EQ((*cached)[i]->messageId, (*onFile)[i]->messageId) << "folder " << folderId;
            EXPECT_EQ((*cached)[i]->flag, (*onFile)[i]->flag) << "folder " << folderId;
            EXPECT_TRUE(MessageInformation::loadAll(kAccount, folderId, (*onFile)[i]->messageId))
                << "an entry without its message";
            unseen += MessageUtil::isFlagSet(*(*onFile)[i], MLI::FlagUnseen) ? 1 : 0;
        }
        EXPECT_EQ(folder->messageCount, static_cast<int>(onFile->size())) << "folder " << folderId;
        if (!MessageUtil::isUncountFolder(folderId)) {
            EXPECT_EQ(folder->unreadCount, unseen) << "folder " << folderId;
            unreadInCountedFolders += unseen;
        }
        // Only the saved message count is compared here; the saved unread count is not checked.
        const auto saved = FolderInformation::loadOneChunk(kAccount, folderId);
        EXPECT_EQ(saved->messageCount, folder->messageCount) << "folder " << folderId << " on file";
    }
    EXPECT_EQ(cache().accountForAccountId(kAccount)->unreadCount, unreadInCountedFolders);
    // Resets the shared cache and defaults so no later test inherits this run's state.
    cache().reset();
    UserDefaults::resetStandardUserDefaults();
}

} // namespace
} // namespace quilm
