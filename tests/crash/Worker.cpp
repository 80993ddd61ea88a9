/*
 * Runs as a worker process that the harness kills. It sets up the home, takes the writer lock and
 * clears the process-wide cache, then calls step until the operation count is reached or a step
 * returns false. Each step picks a weighted random operation and runs it through the application's
 * own store code while holding the store mutex. The step writes "begin" to standard output before
 * the first file write and "done" or "failed" after the outcome, so each store call is bracketed
 * in the journal. Any failed operation ends the run.
 */
#include "Worker.h"

#include "CrashStore.h"
#include "Journal.h"

#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/AttachmentInformation.h"
#include "store/CachedInformation.h"
#include "store/StoreLock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <random>
#include <sys/prctl.h>
#include <unistd.h>

namespace quilm::crash {

namespace {

using MLI = MessageListInformation;
using Random = std::mt19937_64;

// Every helper reads and updates this one process-wide cache, so an entry added by one step is
// seen by the next.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Unbuffered, so that a line is in the pipe before the next store call starts: whatever the
// kill interrupts, the harness knows which call it was. Without its journal a worker is of no
// use, so it ends at once.
void journal(const std::string& text) {
    // The newline makes each entry exactly one line. The loop covers short writes, so one line may
    // take several write calls.
    const std::string line = text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        // A signal that interrupts the write is not an error; the same remaining bytes are written
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero or failed write ends the process with status 3, the same status runWorker returns
        // when set-up fails; _exit skips destructors and atexit handlers.
        if (n <= 0) {
            ::_exit(3);
        }
        written += static_cast<std::size_t>(n);
    }
}

// Returning false makes the failed operation end the whole run loop in runWorker.
bool failed(const Operation& op) {
    journal("failed " + format(op));
    return false;
}

bool done(const Operation& op) {
    journal("done " + format(op));
    return true;
}

// Uniform over 0 to n-1, so callers pass n of at least 1; below(random, 5) gives 0 to 4.
int below(Random& random, int n) {
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(random));
}

// The choice is uniform over every message folder except folderId. If folderId is not one of them,
// all of them are candidates.
std::int32_t anyFolderBut(std::int32_t folderId, Random& random) {
    std::vector<std::int32_t> others;
    for (std::int32_t id : kMessageFolders) {
        if (id != folderId) {
            others.push_back(id);
        }
    }
    return others[static_cast<std::size_t>(below(random, static_cast<int>(others.size())))];
}

std::shared_ptr<MessageInformation> makeMessage(std::int32_t id, int parts, Random& random) {
    auto message = std::make_shared<MessageInformation>();
    message->from = fromFor(id);
    message->subject = subjectFor(id);
    message->toArray = {"me@example.org"};
    message->header = "From: " + message->from + "\r\nSubject: " + message->subject + "\r\n";
    // Bodies of varied length give message records of varied size.
    message->body = bodyPrefixFor(id);
    // below returns 0 to 39 and the loop runs one more time than that, so the body gets between 1
    // and 40 copies of the filler.
    for (int i = below(random, 40); i >= 0; --i) {
        message->body += "some words of the message text ";
    }
    message->date = 1600000000.0 + id;
    // Parts are numbered from 1, and a count of 0 adds none; partNameFor and partContentFor get
    // the same id and number.
    for (int k = 1; k <= parts; ++k) {
        auto part = std::make_shared<AttachmentInformation>();
        part->mimeType = "application/pdf";
        part->fileName = partNameFor(id, k);
        part->encodeType = "7bit";
        part->body = partContentFor(id, k);
        message->attachmentInfoArray.push_back(part);
    }
    return message;
}

// A folder id paired with the cached list it was picked from.
struct Picked {
    std::int32_t folderId = 0;
    std::shared_ptr<MessageList> list;
};

// A folder that holds messages, chosen in proportion to how many it holds.
std::optional<Picked> pickFolder(Random& random) {
    std::vector<Picked> folders;
    int total = 0;
    for (std::int32_t id : kMessageFolders) {
        auto list = cache().getAllMessageLists(kAccount, id);
        // A null or empty list is skipped, so it can never be picked and adds nothing to the
        // total.
        if (list && !list->empty()) {
            folders.push_back({id, list});
            total += static_cast<int>(list->size());
        }
    }
    if (total == 0) {
        return std::nullopt;
    }
    // Walks the folders, subtracting each size until the draw fits. With sizes 3 and 5 the total
    // is 8; a draw of 4 fails 4 < 3, becomes 1, and 1 < 5 picks the second folder. Each listed
    // message therefore weighs the same.
    int at = below(random, total);
    for (auto& folder : folders) {
        if (at < static_cast<int>(folder.list->size())) {
            return folder;
        }
        at -= static_cast<int>(folder.list->size());
    }
    return std::nullopt;
}

// A folder whose cache returns no list counts as zero.
int messageTotal() {
    int total = 0;
    for (std::int32_t id : kMessageFolders) {
        if (auto list = cache().getAllMessageLists(kAccount, id)) {
            total += static_cast<int>(list->size());
        }
    }
    return total;
}

// What a POP receive does for one message: the id counter first, then the message with its
// parts, its list entry at its date's place, the counters.
bool receive(std::int32_t folderId, Random& random) {
    // The mutex is held from reading the counter to updating the cache, so no other store call in
    // the process comes between them.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(kAccount);
    if (!account) {
        return false;
    }
    const std::int32_t id = account->maxMessageId + 1;
    const Operation op{Operation::Kind::Receive, {id}, folderId};
    // The begin line comes before the counter is saved, so a kill during any later write finds the
    // id already named in the journal.
    journal("begin " + format(op));
    account->maxMessageId = id;
    bool saved = false;
    // A save that throws is treated like one that returns false.
    try {
        saved = account->save();
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) {
        // Only the in-memory counter is rolled back. The failed save gives no information about
        // the account file.
        --account->maxMessageId;
        return failed(op);
    }
    auto message = makeMessage(id, partCountFor(id), random);
    // Each later save is chained with ok &&, so after the first failure no further file is
    // written.
    bool ok = message->saveAll(kAccount, folderId, id);
    auto entry = std::make_shared<MLI>(*message, id, uIdFor(id), "", false);
    // Dates from a narrow range: most inserts land inside the list, some on equal dates.
    entry->receiveDate = 1600000000.0 + 60.0 * below(random, 2000);
    // A negative result means the ordered insert failed.
    ok = ok && MLI::saveInAscendingOrder(*entry, kAccount, folderId) >= 0;
    auto folder = cache().getFolder(kAccount, folderId);
    ok = ok && folder;
    // The message count always rises. The folder and account unread counts rise only when
    // isUncountFolder does not exclude the folder.
    const bool counted = !MessageUtil::isUncountFolder(folderId);
    if (ok) {
        ++folder->messageCount;
        if (counted) {
            ++folder->unreadCount;
        }
        ok = FolderInformation::saveAsOverWriting(*folder, kAccount);
    }
    if (ok && counted) {
        // A null account state counts as a failure, and no state is saved.
        auto* state = cache().accountForAccountId(kAccount);
        ok = state != nullptr;
        if (ok) {
            ++state->unreadCount;
            ok = cache().stateInfo()->saveAll();
        }
    }
    // On failure the cache is left as it was, even if some files were already written.
    if (!ok) {
        return failed(op);
    }
    // The cache learns of the entry and message only after every file write has succeeded.
    cache().addMessageListIfCached(entry, kAccount, folderId);
    cache().addMessage(message, kAccount, folderId, id);
    return done(op);
}

bool create(Random& random) {
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(kAccount);
    if (!account) {
        return false;
    }
    // The id the call will issue: nothing else issues ids in this process meanwhile.
    const std::int32_t id = account->maxMessageId + 1;
    const Operation op{Operation::Kind::Create, {id}, FolderInformation::Outbox};
    journal("begin " + format(op));
    const std::int32_t got = MessageUtil::createMessageToSend(kAccount, FolderInformation::Outbox,
                                                              makeMessage(id, 0, random));
    // A zero result is taken as a plain failure. Any other mismatch is also reported on standard
    // error, and both journal "failed".
    if (got != id) {
        if (got != 0) {
            std::cerr << "worker: createMessageToSend issued " << got << ", expected " << id
                      << "\n";
        }
        return failed(op);
    }
    return done(op);
}

// Runs one call on messages the cache lists: journals it, calls, journals the outcome.
template <class Call> bool call(const Operation& op, Call&& store) {
    journal("begin " + format(op));
    if (!store()) {
        return failed(op);
    }
    return done(op);
}

bool step(Random& random) {
    const int total = messageTotal();
    // receive, create, move, remove, removes, flag, replied
    std::vector<int> weights{30, 8, 25, 8, 4, 17, 8};
    // With no messages, only receive and create can be drawn, each at even odds.
    if (total == 0) {
        weights = {1, 1, 0, 0, 0, 0, 0};
    } else if (total > 150) {
        weights[0] = 4;
        weights[1] = 1;
    }
    const int choice = std::discrete_distribution<int>(weights.begin(), weights.end())(random);
    if (choice == 0) {
        // Inbox fills three of the five slots, so 60% of receives go there and 20% go to each user
        // folder.
        const std::int32_t folders[] = {FolderInformation::Inbox, FolderInformation::Inbox,
                                        FolderInformation::Inbox, kUserFolderA, kUserFolderB};
        return receive(folders[below(random, 5)], random);
    }
    if (choice == 1) {
        return create(random);
    }
    // Taken only after the receive and create branches, which lock for themselves.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    const auto picked = pickFolder(random);
    // Finding nothing to act on counts as success, so the run goes on.
    if (!picked) {
        return true;
    }
    const MessageList& list = *picked->list;
    const auto entry = list[static_cast<std::size_t>(below(random, static_cast<int>(list.size())))];
    const std::int32_t from = picked->folderId;
    const std::int32_t id = entry->messageId;
    switch (choice) {
    case 2: {
        const std::int32_t to = anyFolderBut(from, random);
        // index is an output argument of moveMessage that this caller ignores.
        return call(Operation{Operation::Kind::Move, {id}, from, to}, [&] {
            int index = 0;
            return MessageUtil::moveMessage(kAccount, from, id, to, index, true);
        });
    }
    case 3:
        return call(Operation{Operation::Kind::Remove, {id}, from},
                    [&] { return MessageUtil::removeMessage(kAccount, from, id, true, true); });
    case 4: {
        MessageList chosen;
        std::vector<std::int32_t> ids;
        // Makes 2 to 4 draws and drops repeats, so 1 to 4 distinct messages are removed; two draws
        // of the same message give a single id.
        for (int i = 0, n = 2 + below(random, 3); i < n; ++i) {
            const auto other =
                list[static_cast<std::size_t>(below(random, static_cast<int>(list.size())))];
            if (std::find(ids.begin(), ids.end(), other->messageId) == ids.end()) {
                ids.push_back(other->messageId);
                chosen.push_back(other);
            }
        }
        return call(Operation{Operation::Kind::RemoveSeveral, ids, from},
                    [&] { return MessageUtil::removeMessages(kAccount, from, chosen, true); });
    }
    case 5: {
        // The drawn 0 or 1 is recorded in the operation and passed to updateUnseenFlag as value ==
        // 1.
        const int value = below(random, 2);
        return call(Operation{Operation::Kind::Flag, {id}, from, 0, value}, [&] {
            return MessageUtil::updateUnseenFlag(kAccount, from, {id}, value == 1);
        });
    }
    // Only choice 6, replied, reaches this branch.
    default:
        return call(Operation{Operation::Kind::Replied, {id}, from},
                    [&] { return MessageUtil::setReplied(kAccount, from, id); });
    }
}

} // namespace

int runWorker(const std::string& home, std::uint64_t seed, int operations) {
    // A worker never outlives its harness.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no signal will come, and a parent id of 1 shows the
    // worker has already been reparented, so it ends at once.
    if (::getppid() == 1) {
        return 3;
    }
    std::string error;
    if (!ApplicationHome::setUp(home, &error)) {
        std::cerr << "worker: " << error << "\n";
        return 3;
    }
    // "start" means the home is set up. "ready" below means the lock is held and the cache has
    // been cleared.
    journal("start");
    std::string detail;
    const auto taken = StoreLock::acquire(std::chrono::seconds(10), &detail);
    if (taken != StoreLock::Result::Acquired) {
        std::cerr << "worker: the writer lock was not acquired: " << detail << "\n";
        return 3;
    }
    // The cache is cleared under the lock, so it is rebuilt from the files as this worker finds
    // them.
    cache().reset();
    journal("ready");
    Random random(seed);
    // A failed call may have left this process's cache apart from the files; the next
    // worker starts from the files.
    for (int i = 0; i < operations && step(random); ++i) {
    }
    journal("stop");
    // The cache is cleared before the lock is released.
    cache().reset();
    StoreLock::release();
    return 0;
}

} // namespace quilm::crash
