/*
 * Runs the receive and send commands: run parses and checks the options, opens the home, checks
 * the accounts in the store and hands one account id to runConnection. runConnection starts a
 * ConnectionThread whose callback pushes each event payload into an EventQueue, and the calling
 * thread pops them and hands them to ConnectionProgress until the end event arrives or the thread
 * finishes. SIGINT and SIGTERM only set a flag, which the polling loop turns into a cancel.
 * Afterwards the thread is joined, the file system is synced and the exit status is chosen.
 */
#include "app/ConnectionCommand.h"

#include "app/ArgumentReader.h"
#include "app/WritableHome.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>

namespace quilm {

namespace {

using CT = ConnectionThread;

// Events cross from the connection thread to the main thread here; the connection thread
// never waits for them to be shown.
class EventQueue {
public:
    // The condition variable is notified after the lock is released, so the woken thread does not
    // at once block on the mutex.
    void push(CT::Payload payload) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(payload));
        }
        ready_.notify_one();
    }
    // The next event, or nothing when none came within `wait`.
    std::optional<CT::Payload> pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // The predicate form rechecks the deque after every wake, so a spurious wake-up never pops
        // from an empty queue; false means the time ran out with nothing queued.
        if (!ready_.wait_for(lock, wait, [&] { return !events_.empty(); })) {
            return std::nullopt;
        }
        CT::Payload payload = std::move(events_.front());
        events_.pop_front();
        return payload;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CT::Payload> events_;
};

// Written only by onInterrupt and read by the polling loop; volatile sig_atomic_t is the type a
// signal handler may set.
volatile sig_atomic_t interrupted = 0;

// Does nothing but set the flag; the cancel itself happens in the polling loop on the calling
// thread.
extern "C" void onInterrupt(int) {
    interrupted = 1;
}

// Installs the interrupt handlers for one run and puts the old ones back afterwards.
class InterruptScope {
public:
    // The flag is cleared first so an interrupt from an earlier run does not cancel this one.
    InterruptScope() {
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &oldInt_);
        ::sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~InterruptScope() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// The event type as an integer, or -1 when the payload lacks the type key or holds a non-integer
// under it.
std::int64_t eventType(const CT::Payload& payload) {
    const auto it = payload.find(CT::kTypeKey);
    const auto* value = it == payload.end() ? nullptr : it->second.get<std::int64_t>();
    return value ? *value : -1;
}

// The end of a run is one of the moments a power loss must not undo.
void flushHome() {
    // syncfs flushes the whole file system holding the documents directory; a failure to open or
    // to sync is ignored.
    const int fd =
        ::open(ApplicationHome::documentsPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::syncfs(fd);
        ::close(fd);
    }
}

} // namespace

bool ConnectionCommand::outputOption(const std::string& option,
                                     std::optional<ConnectionProgress::Mode>& mode) {
    if (option == "--json") {
        mode = ConnectionProgress::Mode::Json;
        return true;
    }
    if (option == "--quiet" || option == "-q") {
        mode = ConnectionProgress::Mode::Quiet;
        return true;
    }
    return false;
}

ConnectionProgress::Mode ConnectionCommand::defaultMode(const CommandIo& io) {
    return io.outIsTerminal ? ConnectionProgress::Mode::Live : ConnectionProgress::Mode::Lines;
}

int ConnectionCommand::runConnection(CT::Type type, int accountId, bool isAll,
                                     ConnectionProgress::Mode mode, const StepsFactory& steps,
                                     CommandIo& io, std::optional<std::int32_t> folderId) {
    // The handlers go in first and are restored last, as this scope outlives everything else in
    // the function.
    InterruptScope interruptScope;
    EventQueue queue;
    ConnectionProgress progress(mode, io);
    // Declared after the queue, so it is joined before the queue goes.
    CT thread([&queue](CT::Payload payload) { queue.push(std::move(payload)); },
              steps ? steps() : nullptr);
    thread.setType(type);
    thread.setCurrentAccountId(accountId);
    thread.setNextAccountId(accountId);
    thread.setIsAll(isAll);
    if (folderId) {
        // With a folder, the thread is given the IMAP task that synchronizes one folder, with that
        // folder as both current and next.
        thread.setImapTask(CT::kImapSynchronizeFolder);
        thread.setCurrentFolderId(*folderId);
        thread.setNextFolderId(*folderId);
    }
    if (!thread.start()) {
        io.err << "quilmmail: the connection thread could not be started\n";
        return kExitFailure;
    }
    bool cancelled = false;
    bool idleStopped = false;
    // Each pass waits at most 100 ms for an event, so an interrupt or a switch to idling is
    // noticed within about that time even when no events come.
    for (;;) {
        // cancel is called at most once per run, however many signals arrive.
        if (interrupted && !cancelled) {
            cancelled = true;
            thread.cancel();
        }
        // A command ends with its run: it does not stay connected to wait for new mail.
        if (!idleStopped && thread.type() == CT::kIdling) {
            idleStopped = true;
            thread.cancel();
        }
        auto payload = queue.pop(std::chrono::milliseconds(100));
        if (payload) {
            progress.show(*payload);
            // The end event is shown before leaving; anything queued after it is left unread.
            if (eventType(*payload) == CT::kEndConnection) {
                break;
            }
        } else if (thread.isFinished()) {
            // The end event is the last one posted; the thread cannot have left without it,
            // but a run that did is not waited for forever.
            while ((payload = queue.pop(std::chrono::milliseconds(0)))) {
                progress.show(*payload);
            }
            break;
        }
    }
    // Join, then finish so an open live line is ended, then sync; an interrupted run reports
    // kExitInterrupted in place of the progress status.
    thread.join();
    progress.finish();
    flushHome();
    if (cancelled) {
        io.err << "quilmmail: interrupted; what was received or sent so far is kept\n";
        return kExitInterrupted;
    }
    return progress.exitStatus();
}

int ConnectionCommand::run(const std::string& command, const std::vector<std::string>& args,
                           const GlobalOptions& global, const StepsFactory& steps, CommandIo& io) {
    // Any command other than "receive" runs as send, and only receive accepts --folder.
    const bool receive = command == "receive";
    ArgumentReader reader(args);
    std::optional<int> accountId;
    std::optional<std::int32_t> folderId;
    bool all = false;
    std::optional<ConnectionProgress::Mode> mode;
    std::string error;
    while (!reader.done()) {
        const std::string option = reader.take();
        if (outputOption(option, mode)) {
            continue;
        }
        if (option == "--account") {
            const auto id = reader.integer(option, 1, INT_MAX, error);
            if (!id) {
                return usageError(io, error);
            }
            accountId = static_cast<int>(*id);
        } else if (option == "--all") {
            // --all only takes part in the conflict check below; without --account the run covers
            // all accounts anyway, since isAll is passed as !accountId.
            all = true;
        } else if (option == "--folder" && receive) {
            // Folder ids may be any 32-bit value, negative ones included; whether the folder
            // exists is checked against the store below.
            const auto id = reader.integer(option, INT32_MIN, INT32_MAX, error);
            if (!id) {
                return usageError(io, error);
            }
            folderId = static_cast<std::int32_t>(*id);
        } else {
            return usageError(io, command + ": unknown option " + option);
        }
    }
    if (all && accountId) {
        return usageError(io, command + " takes --account N or --all, not both");
    }
    if (folderId && !accountId) {
        return usageError(io, "receive --folder needs --account N");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    int first = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto& cache = CachedInformation::cachedInformation();
        if (accountId) {
            if (!cache.getAccount(*accountId)) {
                io.err << "quilmmail: there is no account " << *accountId << "\n";
                return kExitFailure;
            }
            first = *accountId;
            // A folder run needs an IMAP account and a folder the store knows for that account.
            if (folderId) {
                const auto account = cache.getAccount(*accountId);
                if (!account->isImap()) {
                    io.err << "quilmmail: --folder is for IMAP accounts\n";
                    return kExitFailure;
                }
                if (!cache.getFolder(*accountId, *folderId)) {
                    io.err << "quilmmail: account " << *accountId << " has no folder " << *folderId
                           << "\n";
                    return kExitFailure;
                }
            }
        } else {
            const auto& accounts = cache.stateInfo()->accountArray;
            if (accounts.empty()) {
                io.err << "quilmmail: there are no accounts; add one with `quilmmail account "
                          "add`\n";
                return kExitFailure;
            }
            // For an all-accounts run the thread is started at the first account of the state's
            // account list.
            first = accounts.front().accountId;
        }
    }
    return runConnection(receive ? CT::kReceiveOnly : CT::kSendOnly, first, !accountId,
                         mode.value_or(defaultMode(io)), steps, io, folderId);
}

} // namespace quilm
