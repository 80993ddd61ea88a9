/*
 * Tests FolderUtil's folder and bulk-message operations against a store that the MailStoreTest
 * fixture builds, checking the records on disk, the cached objects, the unread counters and the
 * tasks queued for the server. Each test makes an IMAP or a POP account with makeAccount, receives
 * messages into folders, runs one operation, and then compares folder paths, parent ids, counts
 * and the parameters of the queued tasks. Calls made from a thread other than the main one, and
 * calls on POP accounts, are expected to queue nothing. The fault test reruns each operation with
 * its first, second and later store write failing. It checks that a failure leaves folders,
 * messages and rules where they were, and that the stores stay consistent either way.
 */
#include "MailStoreFixture.h"
#include "ops/FolderUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "store/FileUtil.h"
#include "store/StorePath.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace quilm {
namespace {

using test::MailStoreTest;
using test::StoreFault;
using MLI = MessageListInformation;

// Adds helpers for running an operation off the main thread and for putting rules on file.
class FolderUtilTest : public MailStoreTest {
protected:
    // Runs `work` on a thread other than the main one, as the connection thread would.
    template <class F> auto offMainThread(F work) {
        // The result is value-initialised first, so the return type of work must be
        // default-constructible and assignable; a null pointer or false stays if work returns
        // nothing different.
        decltype(work()) result{};
        // join blocks until work has finished, so the reference capture is still valid and result
        // is read only after the thread's write.
        std::thread([&] { result = work(); }).join();
        return result;
    }

    // Files one rule whose target is folderId, with a single empty condition. ASSERT_TRUE in a
    // void helper returns only from the helper, so a caller carries on after a failed add.
    void addRule(std::int32_t folderId) {
        auto rule = std::make_shared<RuleInformation>();
        rule->folderId = folderId;
        rule->conditionArray.push_back({});
        ASSERT_TRUE(RuleUtil::addRule(rule, kAccount));
    }
    std::vector<std::int32_t> ruleFoldersOnFile() {
        std::vector<std::int32_t> out;
        // Reads the rules back from disk, not from the cache. A failed load becomes an empty list
        // through value_or, so a missing rule file reads as no rules.
        for (const auto& r : RuleInformation::loadAll(kAccount).value_or(RuleList{})) {
            out.push_back(r->folderId);
        }
        return out;
    }
};

// The default folders come in a fixed order with ids -5 to 0, all at parent 0 and with zero
// counts. Their names are localised keys, their server paths are built from root and separator
// placeholders, and their UIDs start with 'l'.
TEST_F(FolderUtilTest, DefaultFoldersInOrderWithPlaceholdersAndDistinctTemporaryUIds) {
    const auto folders = FolderUtil::createDefaultFolders();
    struct Expected {
        std::int32_t id;
        const char* key;
        std::string path;
    };
    // The placeholder root and the placeholder separator are joined with nothing between them, and
    // the folder's own name follows directly.
    const std::string prefix = "quilmMailDefaultRootquilmMailDefaultSeparator";
    const Expected expected[] = {{-5, "Default_Folder_Trash", prefix + "defaultTrash"},
                                 {-4, "Default_Folder_Draft", prefix + "defaultDraft"},
                                 {-3, "Default_Folder_Send", prefix + "defaultSend"},
                                 {-2, "Default_Folder_Sent", prefix + "defaultSent"},
                                 {-1, "Default_Folder_Post", prefix + "defaultInbox"},
                                 {0, "Default_Folder_Root", "quilmMailDefaultRoot"}};
    ASSERT_EQ(folders.size(), std::size(expected));
    // Collecting the UIDs in a set shows that they are distinct when its size equals the folder
    // count.
    std::set<std::string> uIds;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& f = *folders[i];
        EXPECT_EQ(f.folderId, expected[i].id);
        EXPECT_EQ(f.parentFolderId, 0);
        EXPECT_EQ(f.folderNameOnLocal, L(expected[i].key));
        EXPECT_EQ(f.folderPathOnServer, expected[i].path);
        EXPECT_EQ(f.unreadCount, 0);
        EXPECT_EQ(f.messageCount, 0);
        // Asserted first so that uId[0] reads a real character rather than the terminator of an
        // empty string.
        ASSERT_FALSE(f.uId.empty());
        EXPECT_EQ(f.uId[0], 'l');
        uIds.insert(f.uId);
    }
    EXPECT_EQ(uIds.size(), folders.size()) << "queued operations tell folders apart by UID";
}

// Only ids -5 to -2 are uncounted. The inbox (-1), the root (0), user folders and an id below the
// defaults (-6) all count.
TEST_F(FolderUtilTest, UncountedFolders) {
    for (std::int32_t id : {-6, -1, 0, 1, 5}) {
        EXPECT_FALSE(FolderUtil::isUncountFolder(id)) << id;
    }
    for (std::int32_t id : {-5, -4, -3, -2}) {
        EXPECT_TRUE(FolderUtil::isUncountFolder(id)) << id;
    }
}

// Adding fails for an unknown account or an unknown parent. Otherwise it takes the next folder id,
// builds the server path from the parent's path, and queues one AddFolder task.
TEST_F(FolderUtilTest, AddingAFolder) {
    makeAccount(true);
    EXPECT_FALSE(FolderUtil::addFolder(2, "X", 0)) << "no such account";
    EXPECT_FALSE(FolderUtil::addFolder(kAccount, "X", 42)) << "no such parent";

    // The name is UTF-8 for "Café". Its server path is the parent path "Lists", the separator ".",
    // and the name in IMAP's modified UTF-7.
    const auto added = FolderUtil::addFolder(kAccount, "Caf\xC3\xA9", kUser);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->folderId, kUser + 1);
    EXPECT_EQ(added->parentFolderId, kUser);
    EXPECT_EQ(added->folderPathOnServer, "Lists.Caf&AOk-") << "parent path, separator, UTF-7";
    ASSERT_FALSE(added->uId.empty());
    EXPECT_EQ(added->uId[0], 'l') << "temporary until the server's folder replaces it";
    // The new folder's message list exists on disk from the start, even though it is empty.
    EXPECT_TRUE(MLI::loadAll(kAccount, added->folderId)) << "its empty list exists";
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::AddFolder);
    EXPECT_EQ(tasks[0]->parameter1, "Lists.Caf&AOk-");
    // The task carries the new local folder id as a decimal string, so it can be matched to its
    // folder when replayed.
    EXPECT_EQ(tasks[0]->parameter2, std::to_string(kUser + 1));
    EXPECT_EQ(tasks[0]->parameter3, "");

    // The counter is on disk, and a second folder takes the next id.
    cache.reset();
    // The account is loaded fresh from disk after the cache is dropped, so maxFolderId shows the
    // counter that was written, not a cached value.
    AccountInformation reloaded;
    reloaded.accountId = kAccount;
    ASSERT_TRUE(reloaded.load());
    EXPECT_EQ(reloaded.maxFolderId, kUser + 1);
    // Parent 0 means top level, and the id goes up by one again: kUser + 2.
    EXPECT_EQ(FolderUtil::addFolder(kAccount, "Two", 0)->folderId, kUser + 2);
    const auto ids = folderIdsOnFile();
    // The new id appears exactly once among the folder records, so the save added one record and
    // did not duplicate any.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kUser + 2), 1);
    expectConsistent("after adding");
}

// Operations run on another thread, as the connection thread applies server changes, and they
// queue nothing back. An added folder is left without a UID there.
TEST_F(FolderUtilTest, ServerChangesAreNeverQueuedBack) {
    makeAccount(true);
    receive(kUser, 7, true, "u7");
    receive(-1, 8, true, "u8");
    const auto added =
        offMainThread([] { return FolderUtil::addFolder(kAccount, "FromServer", 0); });
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->uId.empty()) << "the thread sets the server's UID itself";
    EXPECT_TRUE(offMainThread([] { return FolderUtil::renameFolder(kAccount, kUser, "L2"); }));
    EXPECT_TRUE(offMainThread([] { return FolderUtil::readAllMessages(kAccount, {kUser}); }));
    EXPECT_TRUE(
        offMainThread([] { return FolderUtil::moveAllMessagesToTrashbox(kAccount, {-1}); }));
    EXPECT_TRUE(offMainThread([] { return FolderUtil::deleteAllMessages(kAccount, {-5}); }));
    EXPECT_TRUE(
        offMainThread([&] { return FolderUtil::deleteFolder(kAccount, added->folderId, false); }));
    EXPECT_TRUE(queued().empty());
    expectConsistent("after the server's changes");
}

// On a POP account the same operations run on the main thread and still queue nothing. An added
// folder gets neither a UID nor a server path.
TEST_F(FolderUtilTest, PopAccountsQueueNothing) {
    makeAccount(false);
    receive(kUser, 7, true, "u7");
    receive(-1, 8, true, "u8");
    const auto added = FolderUtil::addFolder(kAccount, "Sub", kUser);
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->uId.empty());
    EXPECT_EQ(added->folderPathOnServer, "");
    EXPECT_TRUE(FolderUtil::renameFolder(kAccount, kUser, "L2"));
    EXPECT_TRUE(FolderUtil::moveFolder(kAccount, {added}, 0));
    EXPECT_TRUE(FolderUtil::readAllMessages(kAccount, {kUser}));
    EXPECT_TRUE(FolderUtil::moveAllMessagesToTrashbox(kAccount, {-1}));
    EXPECT_TRUE(FolderUtil::deleteAllMessages(kAccount, {-5}));
    EXPECT_TRUE(FolderUtil::deleteFolder(kAccount, added->folderId, false));
    EXPECT_TRUE(queued().empty());
    // Read from disk, which shows that the rename of a POP folder was saved and that it changes
    // the local name.
    EXPECT_EQ(FolderInformation::loadOneChunk(kAccount, kUser)->folderNameOnLocal, "L2");
    expectConsistent("after the changes");
}

// Renaming rewrites the server path of the folder and of every descendant, but leaves alone a
// top-level folder whose name only starts with the same text.
TEST_F(FolderUtilTest, RenamingCarriesTheSubfoldersAlong) {
    makeAccount(true);
    const auto sub = FolderUtil::addFolder(kAccount, "Sub", kUser);
    const auto subSub = FolderUtil::addFolder(kAccount, "Deep", sub->folderId);
    const auto sibling = FolderUtil::addFolder(kAccount, "ListsArchive", 0);
    ASSERT_TRUE(sub && subSub && sibling);
    EXPECT_EQ(subSub->folderPathOnServer, "Lists.Sub.Deep");

    ASSERT_TRUE(FolderUtil::renameFolder(kAccount, kUser, "Mail"));
    EXPECT_EQ(folder(kUser)->folderNameOnLocal, "Mail");
    EXPECT_EQ(folder(kUser)->folderPathOnServer, "Mail");
    // The pointers returned by addFolder already show the new paths, so the rename changed those
    // same objects.
    EXPECT_EQ(sub->folderPathOnServer, "Mail.Sub");
    EXPECT_EQ(subSub->folderPathOnServer, "Mail.Sub.Deep");
    // "ListsArchive" starts with "Lists" but has no separator after it, so it is not treated as a
    // child.
    EXPECT_EQ(sibling->folderPathOnServer, "ListsArchive") << "a shared prefix is not a parent";
    const auto tasks = queued();
    // The three AddFolder tasks come first and one RenameFolder task follows with the old and new
    // path; the descendants get no task of their own.
    ASSERT_EQ(tasks.size(), 4u) << "three adds, one rename";
    EXPECT_EQ(tasks[3]->taskId, ImapLogInformation::RenameFolder);
    EXPECT_EQ(tasks[3]->parameter1, "Lists");
    EXPECT_EQ(tasks[3]->parameter2, "Mail");
    cache.reset();
    // Reading after the cache is dropped shows that the descendants' new paths were saved.
    EXPECT_EQ(folder(subSub->folderId)->folderPathOnServer, "Mail.Sub.Deep") << "saved";
    // Renaming an unknown folder fails, whereas deleting one below succeeds.
    EXPECT_FALSE(FolderUtil::renameFolder(kAccount, 99, "Nothing"));
}

// moveFolder refuses a move when the target is missing, is the folder itself or one of its
// descendants, or when a default folder is in the batch. One refused folder refuses the whole
// batch.
TEST_F(FolderUtilTest, MovingFolders) {
    makeAccount(true);
    const auto a = FolderUtil::addFolder(kAccount, "A", 0);
    const auto b = FolderUtil::addFolder(kAccount, "B", 0);
    const auto aChild = FolderUtil::addFolder(kAccount, "C", a->folderId);
    ASSERT_TRUE(a && b && aChild);
    // The three AddFolder tasks are counted here, so the later checks look only at tasks added
    // after them.
    const auto before = queued().size();

    struct Refused {
        const char* why;
        FolderList folders;
        std::int32_t to;
    };
    const Refused refused[] = {
        {"missing target", {a}, 99},
        {"into itself", {a}, a->folderId},
        {"into its own child", {a}, aChild->folderId},
        {"a default folder", {folder(-1)}, a->folderId},
        {"one of several is refused", {b, a}, aChild->folderId},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(FolderUtil::moveFolder(kAccount, r.folders, r.to)) << r.why;
        EXPECT_EQ(a->parentFolderId, 0) << r.why;
        EXPECT_EQ(b->parentFolderId, 0) << r.why;
        EXPECT_EQ(queued().size(), before) << r.why;
    }

    // Moving A and Lists under B gives A the path B.A and Lists the path B.Lists. A's child
    // becomes B.A.C without a task of its own.
    ASSERT_TRUE(FolderUtil::moveFolder(kAccount, {a, folder(kUser)}, b->folderId));
    EXPECT_EQ(a->parentFolderId, b->folderId);
    EXPECT_EQ(a->folderPathOnServer, "B.A");
    EXPECT_EQ(aChild->folderPathOnServer, "B.A.C") << "the server moves the child with it";
    EXPECT_EQ(folder(kUser)->folderPathOnServer, "B.Lists");
    const auto tasks = queued();
    // One RenameFolder task per moved folder, in the order the folders were passed.
    ASSERT_EQ(tasks.size(), before + 2) << "one per moved folder";
    EXPECT_EQ(tasks[before]->taskId, ImapLogInformation::RenameFolder);
    EXPECT_EQ(tasks[before]->parameter1, "A");
    EXPECT_EQ(tasks[before]->parameter2, "B.A");
    EXPECT_EQ(tasks[before + 1]->parameter1, "Lists");
    EXPECT_EQ(tasks[before + 1]->parameter2, "B.Lists");
    expectConsistent("after moving");
}

// Lists holds unread message 7, and Sub and Deep lie below it, with unread message 8 in Deep.
// Other sits at top level. Two rules file into Deep and one into Other, so the account counts 2
// unread.
TEST_F(FolderUtilTest, DeletingASubtreeGoesDeepestFirst) {
    makeAccount(true);
    receive(kUser, 7, true, "u7");
    const auto sub = FolderUtil::addFolder(kAccount, "Sub", kUser);
    const auto deep = FolderUtil::addFolder(kAccount, "Deep", sub->folderId);
    const auto other = FolderUtil::addFolder(kAccount, "Other", 0);
    ASSERT_TRUE(sub && deep && other);
    receive(deep->folderId, 8, true, "u8");
    addRule(deep->folderId);
    addRule(other->folderId);
    addRule(deep->folderId);
    EXPECT_EQ(accountUnread(), 2);
    const auto before = queued().size();

    // A default folder needs force to be deleted, and the root cannot be deleted recursively.
    // Neither refusal queues a task.
    EXPECT_FALSE(FolderUtil::deleteFolder(kAccount, -1, false)) << "default folders need force";
    EXPECT_FALSE(FolderUtil::deleteFolderRecursive(kAccount, 0, false));
    EXPECT_EQ(queued().size(), before);

    // Deleting Lists removes its whole subtree and queues one DeleteFolder task per folder,
    // deepest first: Deep, then Sub, then Lists.
    ASSERT_TRUE(FolderUtil::deleteFolder(kAccount, kUser, false));
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), before + 3);
    const char* order[] = {"Lists.Sub.Deep", "Lists.Sub", "Lists"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tasks[before + i]->taskId, ImapLogInformation::DeleteFolder);
        EXPECT_EQ(tasks[before + i]->parameter1, order[i]);
    }
    const auto ids = folderIdsOnFile();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kUser), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), deep->folderId), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), other->folderId), 1);
    // Both rules that filed into Deep are dropped, and only the rule into Other remains.
    EXPECT_EQ(ruleFoldersOnFile(), std::vector<std::int32_t>{other->folderId})
        << "no rule may file into a folder that is gone";
    // The unread counts of the removed folders, one each for messages 7 and 8, are taken off the
    // account: 2 becomes 0.
    EXPECT_EQ(accountUnread(), 0);
    // Deleting a folder removes its record but leaves its message files on disk.
    EXPECT_TRUE(MessageInformation::loadAll(kAccount, deep->folderId, 8)) << "left on disk";

    ASSERT_TRUE(FolderUtil::deleteFolder(kAccount, -1, true));
    EXPECT_FALSE(folder(-1));
    // An unknown folder id counts as already deleted and returns true.
    EXPECT_TRUE(FolderUtil::deleteFolder(kAccount, 99, false)) << "nothing to delete";
    cache.reset();
    EXPECT_EQ(accountUnread(), 0) << "saved";
}

// The inbox holds 7 and 9 unread and 8 read, Lists holds 10 unread, and the trash holds 11 unread.
// Lists' count is then forced to 0 and the account's count lowered by one to match.
TEST_F(FolderUtilTest, ReadingAllMessages) {
    makeAccount(true);
    receive(-1, 7, true, "u7");
    receive(-1, 8, false, "u8");
    receive(-1, 9, true, "u9");
    receive(kUser, 10, true, "u10");
    receive(-5, 11, true, "u11");
    // A folder whose count says nothing is unread is left alone, whatever its entries say.
    folder(kUser)->unreadCount = 0;
    cache.accountForAccountId(kAccount)->unreadCount -= 1;
    ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
    (void)cache.getAllMessageLists(kAccount, -1); // the screens hold these entries
    // The 2 are the inbox's messages 7 and 9. The trash's 11 is not counted, and Lists' 10 was
    // taken off above.
    EXPECT_EQ(accountUnread(), 2);

    // The unknown id 99 is skipped, and the call still succeeds.
    ASSERT_TRUE(FolderUtil::readAllMessages(kAccount, {-1, kUser, -5, 99}));
    EXPECT_EQ(accountUnread(), 0);
    EXPECT_EQ(folder(-1)->unreadCount, 0);
    const auto inbox = MLI::loadAll(kAccount, -1);
    ASSERT_TRUE(inbox);
    for (const auto& e : *inbox) {
        EXPECT_EQ(e->flag & MLI::FlagUnseen, 0) << e->messageId;
    }
    // The cached list entries are cleared as well as the ones on disk, so the open list agrees
    // with the file.
    for (const auto& e : *cache.getAllMessageLists(kAccount, -1)) {
        EXPECT_EQ(e->flag & MLI::FlagUnseen, 0) << "cached " << e->messageId;
    }
    // Lists' entry keeps its unseen flag because its folder count was 0.
    EXPECT_EQ(MLI::loadAll(kAccount, kUser)->at(0)->flag & MLI::FlagUnseen, MLI::FlagUnseen);
    EXPECT_EQ(MLI::loadAll(kAccount, -5)->at(0)->flag & MLI::FlagUnseen, MLI::FlagUnseen)
        << "the trash counts nothing unread, so there is nothing to mark";
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::SetSeen);
    // Only the inbox queues a SetSeen task, and it names every entry's UID, including the already
    // read u8.
    EXPECT_EQ(tasks[0]->parameter1, "u7,u8,u9") << "every entry's UID, read or not";
    EXPECT_EQ(tasks[0]->parameter2, "INBOX");
    EXPECT_EQ(tasks[0]->parameter3, "1");
    EXPECT_FALSE(FolderUtil::readAllMessages(2, {-1})) << "no such account";
    cache.reset();
    EXPECT_EQ(accountUnread(), 0) << "saved";
}

// Called with no folder list, readAllMessages covers the whole account, here a POP account.
TEST_F(FolderUtilTest, ReadingAllMessagesOfTheAccount) {
    makeAccount(false);
    receive(-1, 7, true, "u7");
    receive(kUser, 8, true, "u8");
    ASSERT_TRUE(FolderUtil::readAllMessages(kAccount));
    EXPECT_EQ(accountUnread(), 0);
    expectConsistent("after reading all");
}

TEST_F(FolderUtilTest, DeletingAllMessages) {
    makeAccount(true);
    receive(-1, 7, true, "u7", 2);
    receive(-1, 8, false, "u8");
    receive(kUser, 9, true, "u9");
    // The account's UID set file gets known content, so the check after the deletion shows that
    // the file was left as it was.
    const std::string uidSet = StorePath::uidSet(kAccount);
    test::writeFile(uidSet, "kept");
    (void)cache.getAllMessageLists(kAccount, -1);

    // The unknown id 99 is ignored. The inbox's entries, message files and attachment files are
    // removed, and its counts are set to zero.
    ASSERT_TRUE(FolderUtil::deleteAllMessages(kAccount, {-1, 99}));
    EXPECT_TRUE(MLI::loadAll(kAccount, -1)->empty());
    EXPECT_TRUE(cache.getAllMessageLists(kAccount, -1)->empty());
    EXPECT_FALSE(FileUtil::fileExists(MessageInformation::getPath(kAccount, -1, 7)));
    EXPECT_FALSE(FileUtil::fileExists(AttachmentInformation::getPath(kAccount, -1, 7, 1)));
    EXPECT_EQ(folder(-1)->messageCount, 0);
    EXPECT_EQ(folder(-1)->unreadCount, 0);
    // The one unread message left is message 9 in Lists.
    EXPECT_EQ(accountUnread(), 1) << "the other folder's message";
    EXPECT_EQ(test::readFile(uidSet), "kept") << "deleted POP mail is not fetched again";
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::DeleteMessages);
    // The task lists the UIDs of both deleted messages, read or not, with the mailbox name and an
    // empty third parameter.
    EXPECT_EQ(tasks[0]->parameter1, "u7,u8");
    EXPECT_EQ(tasks[0]->parameter2, "INBOX");
    EXPECT_EQ(tasks[0]->parameter3, "");
    // A second call finds no messages, still succeeds, and queues nothing.
    ASSERT_TRUE(FolderUtil::deleteAllMessages(kAccount, {-1}));
    EXPECT_EQ(queued().size(), 1u) << "an empty folder queues nothing";
    expectConsistent("after deleting");
    EXPECT_FALSE(FolderUtil::deleteAllMessages(2, {-1})) << "no such account";
}

// The trash is itself in the folder list, and its own message 9 stays where it is. The inbox's 7
// and 8 join it, and Lists keeps its message 10.
TEST_F(FolderUtilTest, MovingAllMessagesToTheTrash) {
    makeAccount(true);
    receive(-1, 7, true, "u7", 1);
    receive(-1, 8, false, "u8");
    receive(-5, 9, true, "u9");
    receive(kUser, 10, true, "u10");

    ASSERT_TRUE(FolderUtil::moveAllMessagesToTrashbox(kAccount, {-1, -5}));
    const auto p = places();
    EXPECT_EQ(p.count(-1), 0u);
    EXPECT_EQ(p.at(-5), (std::set<std::int32_t>{7, 8, 9}));
    EXPECT_EQ(folder(-1)->messageCount, 0);
    EXPECT_EQ(folder(-5)->messageCount, 3);
    // 1 is message 10 in Lists; the unread 7 and 9 now sit in the trash, which is not counted.
    EXPECT_EQ(accountUnread(), 1) << "unread mail in the trash is not counted";
    // The trash does not index the moved messages by their inbox UIDs, but it still finds its own
    // u9.
    EXPECT_FALSE(folder(-5)->searchImapUId("u7")) << "the inbox's UIDs name nothing in the trash";
    EXPECT_TRUE(folder(-5)->searchImapUId("u9"));
    for (const std::int32_t id : {7, 8}) {
        const auto entry = cache.getMessageList(kAccount, -5, id);
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->uId.starts_with("l")) << "known by a temporary UID until replayed";
    }
    const auto tasks = queued();
    // The trash's own messages produce no task, so the inbox's move is the only one.
    ASSERT_EQ(tasks.size(), 1u) << "one for the folder, none for each message";
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::MoveMessages);
    // The first parameter holds the source UIDs, then a newline, then the local message ids in the
    // same order.
    EXPECT_EQ(tasks[0]->parameter1, "u7,u8\n7,8");
    EXPECT_EQ(tasks[0]->parameter2, "INBOX");
    EXPECT_EQ(tasks[0]->parameter3, "Trash");
    expectConsistent("after trashing");
    EXPECT_FALSE(FolderUtil::moveAllMessagesToTrashbox(2, {-1})) << "no such account";
}

// ---- failing writes ----

struct FolderFaultCase {
    // The name appears in failure messages and also selects the special checks further down.
    const char* name;
    bool imap;
    // Performs the operation and reports whether it succeeded.
    std::function<bool()> run;
    // The folders on file and the message places after a success.
    std::function<void(std::vector<std::int32_t>&, std::map<std::int32_t, std::set<std::int32_t>>&)>
        done;
};

// Builds the same starting store for every fault attempt.
class FolderFaultTest : public FolderUtilTest {
protected:
    // The inbox holds 7 and 9 unread and 8 read, and Lists holds 10 unread with one rule filing
    // into it. The cache is then dropped so that the operation starts from the files alone.
    void setUpMail(bool imap) {
        makeAccount(imap);
        receive(-1, 7, true, "u7", 2);
        receive(-1, 8, false, "u8", 1);
        receive(-1, 9, true, "u9");
        receive(kUser, 10, true, "u10");
        addRule(kUser);
        cache.reset(); // what a restart would see
    }
};

// Each operation runs with its 1st, 2nd, ... change to the store failing until it runs through
// without reaching the failure. A failure leaves the folders and the messages where they were;
// whatever happens, the cache, the counters and the lists agree, and a task is queued for the
// server exactly when the change was made here.
TEST_F(FolderFaultTest, AFailingWriteLeavesFoldersListsAndCountersConsistent) {
    using Places = std::map<std::int32_t, std::set<std::int32_t>>;
    const auto erase = [](std::vector<std::int32_t>& ids, std::int32_t id) { std::erase(ids, id); };
    const std::vector<FolderFaultCase> cases = {
        {"add", true, [] { return FolderUtil::addFolder(kAccount, "New", kUser) != nullptr; },
         [](auto& ids, Places&) { ids.push_back(kUser + 1); }},
        {"rename", true, [] { return FolderUtil::renameFolder(kAccount, kUser, "Renamed"); },
         [](auto&, Places&) {}},
        {"move", true, [this] { return FolderUtil::moveFolder(kAccount, {folder(kUser)}, -1); },
         [](auto&, Places&) {}},
        {"delete", true, [] { return FolderUtil::deleteFolder(kAccount, kUser, false); },
         [&](auto& ids, Places& p) {
             // A successful delete removes Lists from the folders on file and its message 10 from
             // the places.
             erase(ids, kUser);
             p.erase(kUser);
         }},
        {"read all", true,
         [] {
             return FolderUtil::readAllMessages(kAccount, {-1, kUser});
         },
         [](auto&, Places&) {}},
        {"delete all", true, [] { return FolderUtil::deleteAllMessages(kAccount, {-1}); },
         [](auto&, Places& p) { p.erase(-1); }},
        {"delete all, pop", false, [] { return FolderUtil::deleteAllMessages(kAccount, {-1}); },
         [](auto&, Places& p) { p.erase(-1); }},
        {"trash all", true, [] { return FolderUtil::moveAllMessagesToTrashbox(kAccount, {-1}); },
         [](auto&, Places& p) {
             p.erase(-1);
             // Trash all empties the inbox, and the trash, empty before, holds all three of its
             // messages.
             p[-5] = {7, 8, 9};
         }},
    };
    for (const auto& c : cases) {
        bool reachedEnd = false;
        // n picks which store change fails. The loop stops once a run finishes without hitting the
        // nth change, or after 200 attempts.
        for (int n = 1; n <= 200 && !reachedEnd; ++n) {
            // Each attempt gets a fresh ScopedHome, so every attempt starts from the same store.
            test::ScopedHome scratch;
            setUpMail(c.imap);
            auto ids = folderIdsOnFile();
            auto expected = places();
            const auto folderBefore = *FolderInformation::loadOneChunk(kAccount, kUser);
            const auto rulesBefore = ruleFoldersOnFile();
            const std::string where = std::string(c.name) + ", change " + std::to_string(n);
            StoreFault::arm(n);
            const bool ok = c.run();
            // disarm reports whether the armed fault was hit. When it was not, the operation ran
            // through every change and later n would add nothing.
            reachedEnd = !StoreFault::disarm();
            // Every case changes the store at least once, so failing the first change must make
            // the call fail.
            if (n == 1) {
                EXPECT_FALSE(ok) << where << ": the first change failed";
            }
            // Only a successful call moves the expected folders and places.
            if (ok) {
                c.done(ids, expected);
            }
            // Saving from the cache may reorder the records; the set of folders is what counts.
            auto idsNow = folderIdsOnFile();
            std::sort(idsNow.begin(), idsNow.end());
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(idsNow, ids) << where << (ok ? " (succeeded)" : " (failed)");
            const auto p = places();
            // A failed trash all may have moved some messages before the failure, so each message
            // is only required to sit in exactly one of the two folders.
            if (std::string(c.name) == "trash all" && !ok) {
                // Messages move one by one; a failed one stays where it was.
                const auto in = [&](std::int32_t f, std::int32_t id) {
                    // A folder with no entry in p counts as holding nothing.
                    return p.count(f) ? p.at(f).count(id) : 0u;
                };
                for (std::int32_t id : {7, 8, 9}) {
                    EXPECT_EQ(in(-1, id) + in(-5, id), 1u) << where << " message " << id;
                }
            } else {
                EXPECT_EQ(p, expected) << where << (ok ? " (succeeded)" : " (failed)");
            }
            // After a failure, Lists on disk keeps its name, parent and server path, and the rules
            // on file are unchanged.
            if (!ok) {
                const auto now = FolderInformation::loadOneChunk(kAccount, kUser);
                ASSERT_TRUE(now) << where;
                EXPECT_EQ(now->folderNameOnLocal, folderBefore.folderNameOnLocal) << where;
                EXPECT_EQ(now->parentFolderId, folderBefore.parentFolderId) << where;
                EXPECT_EQ(now->folderPathOnServer, folderBefore.folderPathOnServer) << where;
                EXPECT_EQ(ruleFoldersOnFile(), rulesBefore) << where;
            }
            // A folder change is queued exactly when it was made here.
            const auto tasks = queued();
            const bool folderTask = std::any_of(tasks.begin(), tasks.end(), [](const auto& t) {
                // This treats every task id up to RenameFolder as a folder task, so it depends on
                // the folder task ids being numbered at or below it.
                return t->taskId <= ImapLogInformation::RenameFolder;
            });
            // Only the folder cases are checked here; the message cases queue message tasks.
            if (std::string(c.name) == "add" || std::string(c.name) == "rename" ||
                std::string(c.name) == "move" || std::string(c.name) == "delete") {
                EXPECT_EQ(folderTask, ok) << where;
            }
            expectConsistent(where);
            expectRepairedFiles(where);
            // Drops the cache, which still holds this attempt's objects, before the next attempt
            // builds its store.
            cache.reset();
        }
        EXPECT_TRUE(reachedEnd) << c.name << ": more changes than the test tries";
    }
}

} // namespace
} // namespace quilm
