// Two processes on one home: the writer lock lets one change it at a time, tells the second
// who holds it, comes free when the holder ends however it ends, and the read-only dump works
// beside a writer.
#include "TestHome.h"
#include "ops/MessageUtil.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/StateInformation.h"
#include "store/StoreLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace quilm {
namespace {

using MLI = MessageListInformation;
using namespace std::chrono_literals;
// Each writer loops 300 times and issues two ids per loop, one outgoing and one received: 2 × 2 ×
// 300 = 1200 ids in all.
constexpr int kAccount = 1;
constexpr int kPerWriter = 300;
constexpr int kWriters = 2;

// Shorthand for the process-wide CachedInformation object.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Lays out account 1 with a state counter of 0, root, inbox and outbox folders, and empty inbox
// and outbox lists, so both writers start from the same files.
void setUpAccount() {
    AccountInformation account;
    account.accountId = kAccount;
    account.address = "me@example.org";
    ASSERT_TRUE(account.save());
    StateInformation state;
    state.accountArray = {{kAccount, 0}};
    ASSERT_TRUE(state.saveAll());
    FolderList folders;
    for (std::int32_t id :
         {FolderInformation::Root, FolderInformation::Inbox, FolderInformation::Outbox}) {
        auto folder = std::make_shared<FolderInformation>();
        folder->folderId = id;
        // The root's parent is NoFolder; inbox and outbox hang under folder 0.
        folder->parentFolderId = id == FolderInformation::Root ? FolderInformation::NoFolder : 0;
        folders.push_back(folder);
    }
    ASSERT_TRUE(FolderInformation::saveAll(folders, kAccount));
    for (std::int32_t id : {FolderInformation::Inbox, FolderInformation::Outbox}) {
        ASSERT_TRUE(MLI::saveAll({}, kAccount, id));
    }
}

// A child inherits the parent's cache and, were it held, the parent's lock: neither may
// decide what the child sees.
void prepareFork() {
    StoreLock::release();
    cache().reset();
    ASSERT_FALSE(StoreLock::isHeld());
}

// For example, subject("received", 1, 42) is "received 1/42". Each subject is unique per writer
// and step, so a lost message can be named.
std::string subject(const char* kind, int writer, int n) {
    return std::string(kind) + " " + std::to_string(writer) + "/" + std::to_string(n);
}

// What a POP receive does for one message, as the connection thread does it.
bool receiveOne(int writer, int n) {
    // The store mutex covers the whole receive, so within this process the id, record, list entry
    // and counters change as one step.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(kAccount);
    if (!account) {
        return false;
    }
    // The id is claimed and the account saved before anything is written under it, so a later
    // failure wastes an id but never reuses one.
    const std::int32_t id = ++account->maxMessageId;
    if (!account->save()) {
        return false;
    }
    auto message = std::make_shared<MessageInformation>();
    message->subject = subject("received", writer, n);
    if (!message->saveAll(kAccount, FolderInformation::Inbox, id)) {
        return false;
    }
    auto entry = std::make_shared<MLI>(*message, id, "uidl-" + message->subject, "", false);
    if (MLI::saveInAscendingOrder(*entry, kAccount, FolderInformation::Inbox) < 0) {
        return false;
    }
    auto inbox = cache().getFolder(kAccount, FolderInformation::Inbox);
    auto* counters = cache().accountForAccountId(kAccount);
    if (!inbox || !counters) {
        return false;
    }
    // The inbox counts the new message as unseen, and the account's unread counter in the state
    // rises with it.
    ++inbox->messageCount;
    ++inbox->unreadCount;
    ++counters->unreadCount;
    if (!FolderInformation::saveAsOverWriting(*inbox, kAccount) ||
        !cache().stateInfo()->saveAll()) {
        return false;
    }
    // The cache is updated only after every file was written.
    cache().addMessageListIfCached(entry, kAccount, FolderInformation::Inbox);
    cache().addMessage(message, kAccount, FolderInformation::Inbox, id);
    return true;
}

// Exit statuses of a writer child.
enum WriterStatus {
    Wrote = 0,
    GateBroken = 10,
    LockRefused = 11,
    CreateFailed = 12,
    ReceiveFailed = 13,
    Threw = 14
};

// `atStart`: the lock is taken before anything is read, as every entry point does; else the
// store takes it by itself at the first read of a record that writers change.
int writeMessages(int writer, int gate, bool atStart) {
    char go = 0;
    // read returns 0 only at end of file, once every write end of the pipe is closed. The child
    // closed its own, and the parent closes its copy to start both writers.
    if (::read(gate, &go, 1) != 0) {
        return GateBroken; // the parent opens the gate by closing it
    }
    if (atStart) {
        std::string detail;
        if (StoreLock::acquire(120s, &detail) != StoreLock::Result::Acquired) {
            return LockRefused;
        }
        // Drops anything cached before the lock was held, so every record is read anew under the
        // lock.
        cache().reset();
    } else {
        FileUtil::setLockTiming(120s, 500ms); // the other writer may hold the home a while
    }
    try {
        for (int n = 0; n < kPerWriter; ++n) {
            auto message = std::make_shared<MessageInformation>();
            message->subject = subject("outgoing", writer, n);
            message->toArray = {"someone@example.org"};
            // createMessageToSend returns 0 when it could not create the message.
            if (MessageUtil::createMessageToSend(kAccount, FolderInformation::Outbox, message) ==
                0) {
                return CreateFailed;
            }
            if (!receiveOne(writer, n)) {
                return ReceiveFailed;
            }
        }
    } catch (const std::exception&) {
        // An escaping exception would end the child through std::terminate and show up as a
        // signal; catching it reports a status instead.
        return Threw;
    }
    return Wrote;
}

void writersTakeTurns(bool atStart) {
    test::ScopedHome home;
    cache().reset();
    setUpAccount();
    prepareFork();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            ::_exit(writeMessages(w, gate[0], atStart));
        }
        writers.push_back(child);
    }
    // Both start together, so both ask for the lock while the other may hold it.
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "writer died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), Wrote) << "see WriterStatus";
    }
    // The parent's cache knows nothing of the children's writes, so it is dropped before reading
    // the files.
    cache().reset();

    // One set covers both folders, since outgoing and received messages take ids from the same
    // account counter.
    std::set<std::int32_t> ids;
    std::int32_t highest = 0;
    const struct {
        std::int32_t folderId;
        const char* kind;
    } folders[] = {{FolderInformation::Outbox, "outgoing"}, {FolderInformation::Inbox, "received"}};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.kind);
        const auto list = MLI::loadAll(kAccount, folder.folderId);
        ASSERT_TRUE(list);
        std::set<std::string> expected;
        for (int w = 0; w < kWriters; ++w) {
            for (int n = 0; n < kPerWriter; ++n) {
                expected.insert(subject(folder.kind, w, n));
            }
        }
        std::set<std::string> subjects;
        int unseen = 0;
        // Counted, with the first example: a broken lock breaks hundreds of entries alike.
        std::vector<std::int32_t> reused;
        std::vector<std::string> strays;
        for (const auto& entry : *list) {
            if (!ids.insert(entry->messageId).second) {
                reused.push_back(entry->messageId);
            }
            highest = std::max(highest, entry->messageId);
            subjects.insert(entry->subject);
            const auto message =
                MessageInformation::loadAll(kAccount, folder.folderId, entry->messageId);
            if (!message || message->subject != entry->subject) {
                strays.push_back(std::to_string(entry->messageId) + " \"" + entry->subject +
                                 "\" has " +
                                 (message ? "\"" + message->subject + "\"" : "no record"));
            }
            unseen += MessageUtil::isFlagSet(*entry, MLI::FlagUnseen) ? 1 : 0;
        }
        // gtest builds the streamed text only when the check fails, so front() is never taken on
        // an empty vector.
        EXPECT_EQ(reused.size(), 0u) << "id " << reused.front() << " was issued twice";
        EXPECT_EQ(strays.size(), 0u) << "entries without their own record, e.g. " << strays.front();
        // Each folder must hold exactly 2 × 300 = 600 entries.
        EXPECT_EQ(list->size(), static_cast<std::size_t>(kWriters * kPerWriter));
        std::vector<std::string> lost;
        std::set_difference(expected.begin(), expected.end(), subjects.begin(), subjects.end(),
                            std::back_inserter(lost));
        EXPECT_EQ(lost.size(), 0u) << "messages lost, e.g. " << lost.front();
        const auto record = FolderInformation::loadOneChunk(kAccount, folder.folderId);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->messageCount, static_cast<int>(list->size()));
        // A folder that MessageUtil treats as uncounted must record no unread messages, whatever
        // its entries' flags.
        EXPECT_EQ(record->unreadCount, MessageUtil::isUncountFolder(folder.folderId) ? 0 : unseen);
    }
    AccountInformation account;
    account.accountId = kAccount;
    ASSERT_TRUE(account.load());
    // The counter must equal the 1200 ids issued, and must not be below the highest id found in
    // either list.
    EXPECT_EQ(account.maxMessageId, 2 * kWriters * kPerWriter);
    EXPECT_GE(account.maxMessageId, highest);
    const auto state = StateInformation::loadAll();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->accountArray.size(), 1u);
    // Only received messages raise the account's unread count: 2 × 300 = 600.
    EXPECT_EQ(state->accountArray[0].unreadCount, kWriters * kPerWriter);
    cache().reset();
}

TEST(TwoProcessStore, WritersTakeTurnsAndEveryMessageKeepsItsOwnId) {
    writersTakeTurns(true);
}

// A process that reads the store before any write cannot have read counters another writer
// changes: the read itself waits for the lock.
TEST(TwoProcessStore, WritersThatDoNotTakeTheLockFirstStillIssueEveryIdOnce) {
    writersTakeTurns(false);
}

// A child that holds the home's writer lock until told to go or killed.
class LockHolder {
public:
    // O_CLOEXEC keeps a program started by exec, such as the dump run through popen, from
    // inheriting the pipes. An inherited copy of the go pipe's write end would stop the holder's
    // read from ever seeing end of file.
    LockHolder() {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            std::string detail;
            // Exit codes 10, 11 and 12 tell a refused lock, a failed ready signal and a failed
            // wait apart.
            if (StoreLock::acquire(5s, &detail) != StoreLock::Result::Acquired) {
                ::_exit(10);
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(11);
            }
            // Blocks until the parent closes its end of the go pipe, when read returns 0 and the
            // holder exits with 0, or until the holder is killed.
            char ignored = 0;
            ::_exit(::read(go[0], &ignored, 1) >= 0 ? 0 : 12);
        }
        ::close(ready[1]);
        ::close(go[0]);
        goFd_ = go[1];
        char byte = 0;
        // holding_ is true only when fork worked and the child wrote its byte; if the child exits
        // first, the read returns 0.
        holding_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Kills and reaps a holder that end did not reap, so a failed assertion never leaves a child
    // holding the lock into later tests.
    ~LockHolder() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (goFd_ >= 0) {
            ::close(goFd_);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }
    // How the holder ended, as waitpid reports it.
    int end(bool kill) {
        // SIGKILL ends the holder at once. Otherwise, closing the go pipe lets it exit with 0, and
        // goFd_ becomes -1 so the destructor does not close it again.
        if (kill) {
            ::kill(pid_, SIGKILL);
        } else {
            ::close(goFd_);
            goFd_ = -1;
        }
        int status = 0;
        // reaped_ records a successful waitpid, so the destructor does not signal or wait for a
        // process already gone.
        reaped_ = ::waitpid(pid_, &status, 0) == pid_;
        return status;
    }

private:
    pid_t pid_ = -1;
    int goFd_ = -1;
    bool holding_ = false;
    bool reaped_ = false;
};

// Whether the text names the number as a word of its own, not inside a longer number.
bool mentionsNumber(const std::string& text, long number) {
    const std::string digits = std::to_string(number);
    // For 4242, the text "held by 4242." gives true, while "14242" and "42421" are skipped because
    // a digit touches the match. Each search restarts one past the last hit.
    for (auto at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
        const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const auto after = at + digits.size();
        if (!before &&
            !(after < text.size() && std::isdigit(static_cast<unsigned char>(text[after])))) {
            return true;
        }
    }
    return false;
}

TEST(TwoProcessStore, SecondWriterIsToldWhoHoldsTheHomeUntilTheHolderEnds) {
    test::ScopedHome home;
    const struct {
        const char* name;
        bool kill;
    } endings[] = {{"holder exits", false}, {"holder is killed", true}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        prepareFork();
        LockHolder holder;
        ASSERT_TRUE(holder.holding());

        std::string detail;
        // A short wait must fail with InUse and name the holder's process id in detail, without
        // taking the lock.
        EXPECT_EQ(StoreLock::acquire(200ms, &detail), StoreLock::Result::InUse);
        EXPECT_TRUE(mentionsNumber(detail, holder.pid())) << detail;
        EXPECT_FALSE(StoreLock::isHeld());

        const int status = holder.end(ending.kill);
        if (ending.kill) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        detail.clear();
        // Whether the holder exited or was killed, the lock comes free within the wait.
        EXPECT_EQ(StoreLock::acquire(5s, &detail), StoreLock::Result::Acquired) << detail;
        EXPECT_TRUE(StoreLock::isHeld());
        StoreLock::release();
        EXPECT_FALSE(StoreLock::isHeld());
    }
}

TEST(TwoProcessStore, StoreDumpReadsAHomeAWriterHolds) {
    test::ScopedHome home;
    cache().reset();
    setUpAccount();
    auto message = std::make_shared<MessageInformation>();
    message->subject = "written before the dump";
    // The message is written before the holder forks, so the dump has something to show; a result
    // of 0 would mean creation failed.
    ASSERT_NE(MessageUtil::createMessageToSend(kAccount, FolderInformation::Outbox, message), 0);
    prepareFork();
    LockHolder holder;
    ASSERT_TRUE(holder.holding());

    // Runs the binary's store command on this home, with stderr merged into the output, while the
    // holder keeps the writer lock.
    FILE* pipe = ::popen(
        (std::string(QUILM_BINARY) + " store --home '" + home.path() + "' 2>&1").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[4096];
    std::size_t n;
    // fread returns 0 at the end of the output, after which pclose gives the exit status.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("account 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("me@example.org"), std::string::npos) << out;
    EXPECT_NE(out.find("written before the dump"), std::string::npos) << out;

    const int ended = holder.end(false);
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
    cache().reset();
}

} // namespace
} // namespace quilm
