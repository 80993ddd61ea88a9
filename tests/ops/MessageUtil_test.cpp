/*
 * Tests MessageUtil on a store built straight from files: moving, removing, flagging and creating
 * messages, with checks on the folder and account counters, the files, the cache and the IMAP
 * tasks queued for the server. MessageUtilTest writes one account and seven folders, and receive
 * adds a message with its record, its list entry and the counters a receive leaves.
 * MessageFaultTest reruns each operation with its first, second and each later change to the store
 * failing. After every run it checks that each message is in one place, that every listed message
 * opens, that the cache matches the files, and that StoreRecovery leaves files that read back
 * consistent.
 */
#include "TestHome.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/ImapLogInformation.h"
#include "store/StoreRecovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace quilm {
namespace {

using MLI = MessageListInformation;
constexpr int kAccount = 1;
constexpr std::int32_t kUser = 5;

class MessageUtilTest : public test::HomeTest {
protected:
    CachedInformation& cache = CachedInformation::cachedInformation();

    void TearDown() override {
        cache.reset();
        UserDefaults::resetStandardUserDefaults();
    }

    void makeAccount(bool imap) {
        // Drops what an earlier round cached, so the account is read from the files written below.
        cache.reset();
        AccountInformation a;
        a.accountId = kAccount;
        a.address = "me@example.org";
        a.protocolType = imap ? 1 : 0;
        // maxMessageId of 100 is why createMessageToSend hands out 101 in the tests below.
        a.maxMessageId = 100;
        ASSERT_TRUE(a.save());
        StateInformation state;
        state.accountArray = {{kAccount, 0}};
        ASSERT_TRUE(state.saveAll());
        FolderList folders;
        // Folder id, local name and server path; the Outbox has no server path, and Lists sits
        // under INBOX on the server but under the root locally.
        for (auto [id, name, path] : {std::tuple{0, "", ""},
                                      {-1, "Inbox", "INBOX"},
                                      {-2, "Sent", "Sent"},
                                      {-3, "Outbox", ""},
                                      {-4, "Drafts", "Drafts"},
                                      {-5, "Trash", "Trash"},
                                      {kUser, "Lists", "INBOX.Lists"}}) {
            auto f = std::make_shared<FolderInformation>();
            f->folderId = id;
            // The root's parent is -6; every other folder hangs off the root.
            f->parentFolderId = id == 0 ? -6 : 0;
            f->folderNameOnLocal = name;
            f->folderPathOnServer = path;
            // uId is "folder" plus the id, so the Outbox gets "folder-3", the name the
            // AppendMessage task carries below.
            f->uId = "folder" + std::to_string(id);
            folders.push_back(f);
        }
        ASSERT_TRUE(FolderInformation::saveAll(folders, kAccount));
    }

    // A received message in a folder, with the counters a receive would leave.
    void receive(std::int32_t folderId, std::int32_t id, bool unseen, const std::string& uId,
                 int parts = 0) {
        MessageInformation m;
        m.from = "Sender <s@example.org>";
        m.subject = "Message " + std::to_string(id);
        m.body = "Body " + std::to_string(id);
        for (int k = 1; k <= parts; ++k) {
            auto part = std::make_shared<AttachmentInformation>();
            part->mimeType = "text/plain";
            part->encodeType = "7bit";
            part->fileName = "part" + std::to_string(k) + ".txt";
            const std::string text = "content of part " + std::to_string(k);
            part->body.assign(text.begin(), text.end());
            m.attachmentInfoArray.push_back(part);
        }
        ASSERT_TRUE(m.saveAll(kAccount, folderId, id));
        MLI e;
        e.messageId = id;
        // Taken right after the save, so the entry counts the parts that save wrote.
        e.attachmentCount = MessageInformation::savedAttachmentCount();
        e.receiveDate = 1000 + id;
        e.uId = uId;
        e.flag = unseen ? MLI::FlagUnseen : 0;
        ASSERT_GE(MLI::saveInAscendingOrder(e, kAccount, folderId), 0);
        // There is no null check, so folderId must be one makeAccount wrote; the account total
        // stays in the cache here, and setUpMail saves the state when it needs it on file.
        auto folder = cache.getFolder(kAccount, folderId);
        ++folder->messageCount;
        folder->imapUIdArray.emplace_back(uId, 0);
        if (unseen && !MessageUtil::isUncountFolder(folderId)) {
            ++folder->unreadCount;
            ++cache.accountForAccountId(kAccount)->unreadCount;
        }
        ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
    }

    int accountUnread() { return cache.accountForAccountId(kAccount)->unreadCount; }
    std::shared_ptr<FolderInformation> folder(std::int32_t id) {
        return cache.getFolder(kAccount, id);
    }
    ImapLogList queued() { return ImapLogInformation::loadAll(kAccount).value_or(ImapLogList{}); }
};

TEST_F(MessageUtilTest, MovingAnUnseenMessageKeepsEveryCounterRight) {
    makeAccount(false);
    // One unseen message in the inbox makes the account total 1.
    receive(-1, 7, true, "uidl-7");
    EXPECT_EQ(accountUnread(), 1);
    int index = -1;

    // index receives the message's position in the target list; the trash was empty, so it is 0.
    ASSERT_TRUE(MessageUtil::moveMessage(kAccount, -1, 7, -5, index, true));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(accountUnread(), 0) << "into the uncounted trash";
    EXPECT_EQ(folder(-1)->messageCount, 0);
    EXPECT_EQ(folder(-1)->unreadCount, 0);
    EXPECT_EQ(folder(-5)->messageCount, 1);
    EXPECT_EQ(folder(-5)->unreadCount, 0);
    EXPECT_FALSE(FileUtil::fileExists(MessageInformation::getPath(kAccount, -1, 7)));
    ASSERT_TRUE(MessageInformation::loadAll(kAccount, -5, 7));
    EXPECT_EQ(MessageInformation::loadAll(kAccount, -5, 7)->subject, "Message 7");
    EXPECT_TRUE(MLI::loadAll(kAccount, -1)->empty());

    // Out of the trash the message counts as unread again, and the account total goes back to 1.
    ASSERT_TRUE(MessageUtil::moveMessage(kAccount, -5, 7, -1, index, true));
    EXPECT_EQ(accountUnread(), 1) << "back out of the trash";
    EXPECT_EQ(folder(-1)->unreadCount, 1);

    ASSERT_TRUE(MessageUtil::moveMessage(kAccount, -1, 7, kUser, index, true));
    EXPECT_EQ(accountUnread(), 1) << "between counted folders";
    EXPECT_EQ(folder(kUser)->unreadCount, 1);

    // What the files say after a restart.
    cache.reset();
    // After the reset every value comes from the files, so these show what the moves saved.
    EXPECT_EQ(folder(kUser)->unreadCount, 1);
    EXPECT_EQ(folder(-1)->messageCount, 0);
    EXPECT_EQ(accountUnread(), 1);
    EXPECT_TRUE(queued().empty()) << "POP accounts queue nothing";
    // Id 7 now lives only in Lists, so a move out of the inbox fails, and a move into the folder
    // it is already in fails without touching it.
    EXPECT_FALSE(MessageUtil::moveMessage(kAccount, -1, 7, kUser, index, true))
        << "no longer there";
    EXPECT_FALSE(MessageUtil::moveMessage(kAccount, kUser, 7, kUser, index, true))
        << "into its own folder";
    EXPECT_TRUE(MessageInformation::loadAll(kAccount, kUser, 7)) << "and it is still there";
    EXPECT_EQ(folder(kUser)->messageCount, 1);
}

TEST_F(MessageUtilTest, ImapMoveQueuesOneTaskAndMovesTheServerUid) {
    makeAccount(true);
    receive(-1, 7, false, "4711");
    int index = -1;
    // Message 7 has server UID 4711 in the inbox.
    ASSERT_TRUE(MessageUtil::moveMessage(kAccount, -1, 7, kUser, index, true));
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::MoveMessages);
    // parameter1 is the UID and the local message id separated by a newline; parameter2 and
    // parameter3 are the source and target server paths.
    EXPECT_EQ(tasks[0]->parameter1, "4711\n7");
    EXPECT_EQ(tasks[0]->parameter2, "INBOX");
    EXPECT_EQ(tasks[0]->parameter3, "INBOX.Lists");
    EXPECT_FALSE(folder(-1)->searchImapUId("4711"));
    // UID 4711 is the inbox's: in Lists it may name another message.
    EXPECT_FALSE(folder(kUser)->searchImapUId("4711"));
    const auto moved = cache.getMessageList(kAccount, kUser, 7);
    ASSERT_TRUE(moved);
    // The moved entry gets a new UID starting with "l", which Lists' UID array now holds.
    EXPECT_TRUE(moved->uId.starts_with("l")) << moved->uId;
    EXPECT_TRUE(folder(kUser)->searchImapUId(moved->uId));

    // With the last argument false no task is queued, so the count stays at 1.
    ASSERT_TRUE(MessageUtil::moveMessage(kAccount, kUser, 7, -1, index, false));
    EXPECT_EQ(queued().size(), 1u) << "no log asked for";
}

TEST_F(MessageUtilTest, RepliedIsQueuedOnceForwardedNever) {
    makeAccount(true);
    receive(-1, 7, false, "4711");
    ASSERT_TRUE(MessageUtil::setReplied(kAccount, -1, 7));
    // A second setReplied on a message already replied queues nothing more.
    ASSERT_TRUE(MessageUtil::setReplied(kAccount, -1, 7));
    // Forwarded only changes the local flag, so the queue keeps its single SetReplied task.
    ASSERT_TRUE(MessageUtil::setForwarded(kAccount, -1, 7));
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::SetReplied);
    EXPECT_EQ(tasks[0]->parameter1, "4711");
    EXPECT_EQ(tasks[0]->parameter3, "1");
    EXPECT_EQ(MLI::loadOneChunk(kAccount, -1, 7)->flag, MLI::FlagReplied | MLI::FlagForwarded);
    // An id with no list entry gives false.
    EXPECT_FALSE(MessageUtil::setReplied(kAccount, -1, 99));
}

TEST_F(MessageUtilTest, UnseenChangesMoveCountersAndQueueOnce) {
    makeAccount(true);
    receive(-1, 7, true, "a");
    receive(-1, 8, false, "b");
    // Id 99 is skipped; only 7 was unseen, so the inbox and account totals drop from 1 to 0 while
    // 8 stays seen.
    ASSERT_TRUE(MessageUtil::updateUnseenFlag(kAccount, -1, {7, 8, 99}, false));
    EXPECT_EQ(folder(-1)->unreadCount, 0);
    EXPECT_EQ(accountUnread(), 0);
    EXPECT_EQ(MLI::loadOneChunk(kAccount, -1, 7)->flag & MLI::FlagUnseen, 0);
    // Marking 8 unseen raises both totals back to 1.
    ASSERT_TRUE(MessageUtil::updateUnseenFlag(kAccount, -1, {8}, true));
    EXPECT_EQ(folder(-1)->unreadCount, 1);
    EXPECT_EQ(accountUnread(), 1);
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 2u);
    // The first task names the UIDs of 7 and 8 comma separated, 8 included though it was already
    // seen; the second, for 8 alone, carries "0".
    EXPECT_EQ(tasks[0]->parameter1, "a,b");
    EXPECT_EQ(tasks[0]->parameter3, "1") << "became seen";
    EXPECT_EQ(tasks[1]->parameter3, "0");
}

TEST_F(MessageUtilTest, RemovingMessages) {
    makeAccount(true);
    receive(-1, 7, true, "a");
    receive(-1, 8, true, "b");
    receive(-1, 9, false, "c");
    // Removing 7, which is unseen, leaves 2 messages and an account total of 1 because 8 is still
    // unseen; UID "a" leaves the inbox's array, and one delete task names it.
    ASSERT_TRUE(MessageUtil::removeMessage(kAccount, -1, 7, true, true));
    EXPECT_FALSE(FileUtil::fileExists(MessageInformation::getPath(kAccount, -1, 7)));
    EXPECT_EQ(folder(-1)->messageCount, 2);
    EXPECT_EQ(accountUnread(), 1);
    EXPECT_FALSE(folder(-1)->searchImapUId("a"));
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0]->parameter1, "a");
    // Removing an id that is already gone still returns true and queues no new task.
    EXPECT_TRUE(MessageUtil::removeMessage(kAccount, -1, 7, true, true))
        << "gone already: still true";

    // Without deleteUId the server copies stay known, so they are not fetched again as new.
    const auto list = cache.getAllMessageLists(kAccount, -1);
    // 8 (unseen) and 9 (seen) remain; removing both with false sets the counters to 0 but keeps
    // UIDs b and c and queues no task.
    ASSERT_EQ(list->size(), 2u);
    ASSERT_TRUE(MessageUtil::removeMessages(kAccount, -1, *list, false));
    EXPECT_TRUE(folder(-1)->searchImapUId("b"));
    EXPECT_TRUE(folder(-1)->searchImapUId("c"));
    EXPECT_EQ(folder(-1)->messageCount, 0);
    EXPECT_EQ(folder(-1)->unreadCount, 0);
    EXPECT_EQ(accountUnread(), 0);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_TRUE(MLI::loadAll(kAccount, -1)->empty());
}

TEST_F(MessageUtilTest, CreatingAMessageToSend) {
    makeAccount(true);
    auto message = std::make_shared<MessageInformation>();
    message->subject = "Outgoing";
    message->toArray = {"Me <me@example.org>"};
    // The account's maxMessageId was 100, so the new message gets 101.
    EXPECT_EQ(MessageUtil::createMessageToSend(kAccount, -3, message), 101);
    EXPECT_EQ(cache.getAccount(kAccount)->maxMessageId, 101);
    AccountInformation saved;
    saved.accountId = kAccount;
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(saved.maxMessageId, 101) << "the id counter is on disk before the message";
    const auto entry = MLI::loadOneChunk(kAccount, -3, 101);
    ASSERT_TRUE(entry);
    // toArray holds the account's own address, which adds FlagToMe to FlagUnsent.
    EXPECT_EQ(entry->flag, MLI::FlagUnsent | MLI::FlagToMe);
    // The UID starts with "l" and joins the Outbox's UID array; the AppendMessage task names it
    // along with the folder uId "folder-3".
    EXPECT_EQ(entry->uId[0], 'l');
    EXPECT_EQ(folder(-3)->messageCount, 1);
    EXPECT_TRUE(folder(-3)->searchImapUId(entry->uId));
    const auto tasks = queued();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskId, ImapLogInformation::AppendMessage);
    EXPECT_EQ(tasks[0]->parameter1, entry->uId);
    EXPECT_EQ(tasks[0]->parameter2, "folder-3");
    // Account 9 was never saved, so 0 comes back as the failure value.
    EXPECT_EQ(MessageUtil::createMessageToSend(9, -3, message), 0) << "no such account";
}

TEST_F(MessageUtilTest, EditingMessageAndFinding) {
    makeAccount(false);
    MessageInformation draft;
    draft.subject = "half written";
    EXPECT_TRUE(MessageUtil::saveEditingMessage(draft, kAccount));
    ASSERT_TRUE(MessageUtil::loadEditingMessage(kAccount));
    EXPECT_EQ(MessageUtil::loadEditingMessage(kAccount)->subject, "half written");
    // The draft is kept per account, and account 2 has none.
    EXPECT_FALSE(MessageUtil::loadEditingMessage(2)) << "per account";

    receive(kUser, 7, false, "x");
    std::shared_ptr<MessageListInformation> entry;
    std::shared_ptr<FolderInformation> where;
    // Message 7 is only in Lists; the lookup returns its entry and its folder through the out
    // parameters.
    ASSERT_TRUE(MessageUtil::findMessageWithAccount(kAccount, 7, -1, entry, where));
    EXPECT_EQ(where->folderId, kUser);
    EXPECT_EQ(entry->uId, "x");
    // When no folder holds the id, entry is left null.
    EXPECT_FALSE(MessageUtil::findMessageWithAccount(kAccount, 8, -1, entry, where));
    EXPECT_FALSE(entry);
}

TEST_F(MessageUtilTest, ADamagedPartCountIsBoundedByWhatAMessageCanHold) {
    makeAccount(false);
    receive(-1, 7, false, "u7", 1);
    // The list record claims 2^31 - 1 parts.
    std::string list = test::readFile(MLI::getPath(kAccount, -1));
    // Four bytes at offset 28 of the inbox list file are overwritten in native byte order; the
    // cache reset makes the next reads see the changed file.
    const std::int32_t huge = INT32_MAX;
    std::memcpy(list.data() + 28, &huge, 4);
    test::writeFile(MLI::getPath(kAccount, -1), list);
    cache.reset();
    int index = -1;
    // The move still succeeds and takes along the one part that exists, and the remove then
    // deletes that part's file.
    ASSERT_TRUE(MessageUtil::moveMessage(kAccount, -1, 7, kUser, index, false));
    EXPECT_TRUE(AttachmentInformation::loadAll(kAccount, kUser, 7, 1)) << "the real part moved";
    EXPECT_TRUE(MessageUtil::removeMessage(kAccount, kUser, 7, true, false));
    EXPECT_FALSE(FileUtil::fileExists(AttachmentInformation::getPath(kAccount, kUser, 7, 1)));
}

// ---- failing writes ----

// Makes the n-th change to the mail store fail, as a full disk or an I/O error would.
struct Fault {
    // Which matching change fails and how many have been seen; the loop below sets both directly
    // before each run.
    static inline int failAt = 0;
    static inline int seen = 0;
    // Only paths containing /Documents/ are counted; returning true makes File fail that change.
    static bool hook(File::Operation, const std::string& path) {
        return path.find("/Documents/") != std::string::npos && ++seen == failAt;
    }
};

// Message id -> the folders whose list holds it as valid, read from the files.
using Places = std::map<std::int32_t, std::multiset<std::int32_t>>;

// One operation to run under faults: imap picks the account type, run reports success, and done
// applies the operation's effect to the places taken before it.
struct FaultCase {
    const char* name;
    bool imap;
    std::function<bool()> run;
    // The places after a success, from those before.
    std::function<void(Places&)> done;
};

// Replaces every place of the id, so a message listed twice ends up with only the single expected
// place.
void moveTo(Places& places, std::int32_t id, std::int32_t folderId) {
    places[id] = {folderId};
}

class MessageFaultTest : public MessageUtilTest {
protected:
    // Each folder that holds messages; the root 0 is left out.
    static constexpr std::int32_t kFolders[] = {-1, -2, -3, -4, -5, kUser};
    // Set by the create-to-send case and read by its done, which captures it by reference.
    std::int32_t createdId = 0;

    void setUpMail(bool imap) {
        // Inbox: 7 unseen with 2 parts, 8 seen with 1 part, 9 unseen; Lists: 10 unseen. That makes
        // inbox unread 2, Lists 1 and the account 3.
        makeAccount(imap);
        receive(-1, 7, true, "u7", 2);
        receive(-1, 8, false, "u8", 1);
        receive(-1, 9, true, "u9");
        receive(kUser, 10, true, "u10");
        // The state is saved so the account total of 3 survives the reset below.
        ASSERT_TRUE(cache.stateInfo()->saveAll());
        cache.reset(); // what a restart would see: nothing cached that the files do not say
    }

    // A multiset, so a message listed twice in one folder differs from one listed once.
    Places places() {
        Places out;
        for (std::int32_t f : kFolders) {
            for (const auto& e : MLI::loadAll(kAccount, f).value_or(MessageList{})) {
                out[e->messageId].insert(f);
            }
        }
        return out;
    }

    // Every listed message can be opened, and what is cached agrees with the files.
    void expectConsistent(const std::string& where) {
        // Walks kFolders rather than the folder file, and also opens each of an entry's
        // attachmentCount parts.
        int accountUnread = 0;
        for (std::int32_t f : kFolders) {
            const auto list = MLI::loadAll(kAccount, f).value_or(MessageList{});
            int unseen = 0;
            for (const auto& e : list) {
                const auto record = MessageInformation::loadAll(kAccount, f, e->messageId);
                ASSERT_TRUE(record) << where << ": no record for " << e->messageId;
                EXPECT_EQ(record->subject, "Message " + std::to_string(e->messageId)) << where;
                for (int k = 1; k <= e->attachmentCount; ++k) {
                    EXPECT_TRUE(AttachmentInformation::loadAll(kAccount, f, e->messageId, k))
                        << where << ": part " << k << " of " << e->messageId;
                }
                const auto cached = cache.getMessageList(kAccount, f, e->messageId);
                ASSERT_TRUE(cached) << where;
                EXPECT_EQ(cached->flag, e->flag) << where << ": flags of " << e->messageId;
                unseen += MessageUtil::isFlagSet(*e, MLI::FlagUnseen) ? 1 : 0;
            }
            // Unseen messages in an uncounted folder add nothing to its count or to the account.
            const int counted = MessageUtil::isUncountFolder(f) ? 0 : unseen;
            EXPECT_EQ(folder(f)->messageCount, static_cast<int>(list.size())) << where << " " << f;
            EXPECT_EQ(folder(f)->unreadCount, counted) << where << " " << f;
            accountUnread += counted;
        }
        EXPECT_EQ(this->accountUnread(), accountUnread) << where;
    }

    // What the files say after the next start's repair.
    void expectRepairedFiles(const std::string& where) {
        // recover must report complete whatever the failed write left behind.
        EXPECT_TRUE(StoreRecovery::recover().complete) << where;
        cache.reset();
        expectConsistent(where + ", after the repair");
    }
};

// Each operation is run with its 1st, 2nd, ... change to the store failing, until it runs
// through without reaching the failure. Whatever fails, every message is in exactly one place
// (its old one when the operation reports failure), it can be opened, and the counters agree
// with the lists.
TEST_F(MessageFaultTest, AFailingWriteLeavesEveryMessageInOnePlace) {
    // Shared by every move case; it only takes the positions the moves report.
    int index = 0;
    const std::vector<FaultCase> cases = {
        {"move to a user folder", false,
         [&] { return MessageUtil::moveMessage(kAccount, -1, 7, kUser, index, true); },
         [](Places& p) { moveTo(p, 7, kUser); }},
        {"move to the trash", false,
         [&] { return MessageUtil::moveMessage(kAccount, -1, 9, -5, index, true); },
         [](Places& p) { moveTo(p, 9, -5); }},
        {"imap move", true,
         [&] { return MessageUtil::moveMessage(kAccount, -1, 7, kUser, index, true); },
         [](Places& p) { moveTo(p, 7, kUser); }},
        {"remove", false, [&] { return MessageUtil::removeMessage(kAccount, -1, 7, true, true); },
         [](Places& p) { p.erase(7); }},
        {"imap remove", true,
         [&] { return MessageUtil::removeMessage(kAccount, -1, 7, true, true); },
         [](Places& p) { p.erase(7); }},
        {"remove several", false,
         [&] {
             // The entries are in id order, so list[0] and list[2] are 7 and 9, the two that done
             // erases.
             const auto list = *cache.getAllMessageLists(kAccount, -1);
             return MessageUtil::removeMessages(kAccount, -1, {list[0], list[2]}, true);
         },
         [](Places& p) {
             p.erase(7);
             p.erase(9);
         }},
        {"mark seen", false,
         [&] {
             return MessageUtil::updateUnseenFlag(kAccount, -1, {7, 8, 9}, false);
         },
         [](Places&) {}},
        {"imap replied", true, [&] { return MessageUtil::setReplied(kAccount, -1, 8); },
         [](Places&) {}},
        {"create to send", false,
         [&] {
             auto m = std::make_shared<MessageInformation>();
             // expectConsistent wants the subject "Message <id>", so the subject names the id the
             // account is about to give.
             m->subject = "Message 101"; // the id it is about to get
             createdId = MessageUtil::createMessageToSend(kAccount, -3, m);
             // Success means the id 101; 0 or any other id counts as failure.
             return createdId == 101;
         },
         [&](Places& p) { moveTo(p, createdId, -3); }},
    };
    for (const auto& c : cases) {
        bool reachedEnd = false;
        // Up to 100 rounds, each in a fresh home with a fresh store, so no round sees what an
        // earlier fault left.
        for (int n = 1; n <= 100 && !reachedEnd; ++n) {
            test::ScopedHome scratch;
            setUpMail(c.imap);
            Places expected = places();
            const std::string where = std::string(c.name) + ", change " + std::to_string(n);
            // seen is static and must go back to 0 each round, or the count would run on from the
            // last round.
            Fault::failAt = n;
            Fault::seen = 0;
            File::setFaultHook(&Fault::hook);
            createdId = 0;
            const bool ok = c.run();
            File::setFaultHook(nullptr);
            // A count below n means the operation finished without an n-th change, so no larger n
            // can fail anything.
            reachedEnd = Fault::seen < n;
            if (n == 1) {
                // With n of 1 the very first change fails, so the operation has to report failure.
                EXPECT_FALSE(ok) << where << ": the first change failed";
            }
            // On success the expected places take the operation's effect; on failure they stay as
            // they were.
            if (ok) {
                c.done(expected);
            }
            EXPECT_EQ(places(), expected) << where << (ok ? " (succeeded)" : " (failed)");
            expectConsistent(where);
            expectRepairedFiles(where);
            cache.reset();
        }
        // false means even the 100th round still hit its fault.
        EXPECT_TRUE(reachedEnd) << c.name << ": more changes than the test tries";
    }
}

} // namespace
} // namespace quilm
