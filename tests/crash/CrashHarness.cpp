// Kills a writer of a mail home at random moments, again and again, and after each kill
// checks what the next start of the application finds once the writer lock is taken.
//
//   quilm_crash_harness run [--home DIR] [--kills N] [--seed S] [--time-limit SECONDS]
//                           [--keep] [--verbose] [--journal FILE]
//   quilm_crash_harness worker --home DIR --seed S [--operations N]
//   quilm_crash_harness check --home DIR
//
// Without --home the run works in a temporary home of its own and removes it afterwards
// (unless --keep). A home given with --home must be new or empty and is left in place.
// "check" looks at an existing home as the run does after a kill: it takes the writer lock
// (which repairs), then reports what is inconsistent. --journal keeps every worker's journal,
// each line after the number of its kill.
#include "CrashStore.h"
#include "JournalModel.h"
#include "StoreCheck.h"
#include "Worker.h"

#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageListInformation.h"
#include "store/StateInformation.h"
#include "store/StoreLock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent process's environment, which posix_spawn below passes unchanged to every worker.
extern char** environ;

namespace quilm::crash {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// How long runWorkerProcess waits after the spawn for a "start" or "ready" line before it gives up
// and kills the worker anyway; the problem text there names 30 s, so both must change together.
constexpr auto kReadyWait = std::chrono::seconds(30);
// The default number of operations per worker, used both by "worker" and by "run" when
// --operations is not given.
constexpr int kWorkerOperations = 3000;

// Holds the command line as parse reads it; fields that a command does not use are still accepted
// and simply ignored, for example --kills with "check".
struct Options {
    std::string command;
    std::optional<std::string> home;
    int kills = 100;
    std::uint64_t seed = 1;
    int timeLimitSeconds = 900;
    int operations = kWorkerOperations;
    bool keep = false;
    bool verbose = false;
    std::optional<std::string> journal;
};

// Prints the reason and the synopsis to stderr and returns 2, which main uses as the exit status;
// 2 also marks set-up errors elsewhere, while 1 means findings.
int usage(const std::string& message) {
    std::cerr << "quilm_crash_harness: " << message << "\n"
              << "usage: quilm_crash_harness run [--home DIR] [--kills N] [--seed S]"
                 " [--time-limit SECONDS] [--keep] [--verbose]\n"
                 "                                [--journal FILE]\n"
                 "       quilm_crash_harness worker --home DIR --seed S [--operations N]\n"
                 "       quilm_crash_harness check --home DIR\n";
    return 2;
}

// Accepts only a whole, non-negative decimal text: "42" gives used 2 equal to the size and sets
// out to 42, "42x" stops at used 2 and fails, "-3" fails, and a value beyond long long throws and
// is caught.
template <class T> bool parseNumber(const std::string& text, T& out) {
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used != text.size() || value < 0) {
            return false;
        }
        out = static_cast<T>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads argv[1] as the command, then options in any order; a repeated option keeps its last value,
// and any option other than --keep or --verbose consumes the following argument as its value.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options o;
    if (argc < 2) {
        error = "no command given";
        return std::nullopt;
    }
    o.command = argv[1];
    if (o.command != "run" && o.command != "worker" && o.command != "check") {
        error = "unknown command " + o.command;
        return std::nullopt;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep" || a == "--verbose") {
            (a == "--keep" ? o.keep : o.verbose) = true;
            continue;
        }
        // An option in last place with nothing after it is reported as needing a value, even when
        // the option is unknown.
        if (i + 1 >= argc) {
            error = a + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (a == "--home") {
            o.home = value;
        } else if (a == "--kills") {
            ok = parseNumber(value, o.kills);
        } else if (a == "--seed") {
            ok = parseNumber(value, o.seed);
        } else if (a == "--time-limit") {
            ok = parseNumber(value, o.timeLimitSeconds);
        } else if (a == "--journal") {
            o.journal = value;
        } else if (a == "--operations") {
            ok = parseNumber(value, o.operations);
        } else {
            error = "unknown option " + a;
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value for " + a + ": " + value;
            return std::nullopt;
        }
    }
    // "worker" and "check" act on an existing home, so only "run" may do without --home.
    if (o.command != "run" && !o.home) {
        error = o.command + " needs --home";
        return std::nullopt;
    }
    return o;
}

// Shortcut to the process-wide CachedInformation instance, reset around each check and after
// set-up.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// One POP account with every special folder the operations use and two folders of the user.
bool setUpAccount(std::string& error) {
    AccountInformation account;
    account.accountId = kAccount;
    account.protocolType = 0;
    account.name = "Crash";
    account.address = "me@example.org";
    // Set to the id of the last user folder in the layout below.
    account.maxFolderId = kUserFolderB;
    bool saved = false;
    try {
        saved = account.save();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A save that throws leaves its message in error, giving "cannot save the account <message>";
    // a plain false leaves error empty.
    if (!saved) {
        error = "cannot save the account " + error;
        return false;
    }
    StateInformation state;
    state.accountArray = {{kAccount, 0}};
    if (!state.saveAll()) {
        error = "cannot save the state";
        return false;
    }
    const struct {
        std::int32_t id;
        const char* name;
    } layout[] = {{FolderInformation::Root, "Root"},
                  {FolderInformation::Inbox, "Inbox"},
                  {FolderInformation::Sent, "Sent"},
                  {FolderInformation::Outbox, "Outbox"},
                  {FolderInformation::Trash, "Trash"},
                  {kUserFolderA, "Projects"},
                  {kUserFolderB, "Archive"}};
    FolderList folders;
    for (const auto& entry : layout) {
        auto folder = std::make_shared<FolderInformation>();
        folder->folderId = entry.id;
        folder->folderNameOnLocal = entry.name;
        // Only Root gets NoFolder as parent; every other folder is given parent id 0.
        folder->parentFolderId =
            entry.id == FolderInformation::Root ? FolderInformation::NoFolder : 0;
        folders.push_back(folder);
    }
    if (!FolderInformation::saveAll(folders, kAccount)) {
        error = "cannot save the folders";
        return false;
    }
    for (std::int32_t id : kMessageFolders) {
        if (!MessageListInformation::saveAll({}, kAccount, id)) {
            error = "cannot save the list of folder " + std::to_string(id);
            return false;
        }
    }
    return true;
}

// When the kill comes. Counted from "start" it lands in taking the lock, in the repair that
// runs then, or in the first operations; counted from "ready" it lands among the operations.
struct KillPlan {
    bool fromStart = false;
    microseconds delay{0};
};

// Picks one of four modes with equal chance: mode 0 counts 0 to 3000 us from "start", mode 1
// counts 1000 to 5000 us from "ready", and modes 2 and 3 count 1000 to 60000 us from "ready", so
// half the kills may land up to 60 ms into the operations.
KillPlan planKill(std::mt19937_64& random) {
    const int mode = std::uniform_int_distribution<int>(0, 3)(random);
    const long long lowest = mode == 0 ? 0 : 1000;
    const long long highest = mode == 0 ? 3000 : mode == 1 ? 5000 : 60000;
    return {mode == 0,
            microseconds(std::uniform_int_distribution<long long>(lowest, highest)(random))};
}

// The result of one worker: its complete journal lines, when "start" was read, whether "ready" was
// read, whether the harness killed it, the raw waitpid status and the first problem seen.
struct WorkerRun {
    std::vector<std::string> lines;
    std::optional<Clock::time_point> started; // the "start" line came
    bool ready = false;
    bool killed = false;
    int status = 0;
    std::string problem;
};

// Moves every complete line out of pending and leaves any unfinished tail there: "start\nrea"
// yields the line "start" and leaves "rea". The time recorded for "start" is when the harness
// reads it, not when the worker wrote it.
void takeLines(std::string& pending, WorkerRun& run) {
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        run.lines.push_back(pending.substr(0, end));
        if (run.lines.back() == "start") {
            run.started = Clock::now();
        } else if (run.lines.back() == "ready") {
            run.ready = true;
        }
        pending.erase(0, end + 1);
    }
}

// Starts this same executable in worker mode with its stdout on a pipe, reads the journal until
// the planned kill time or the pipe's end, kills if still running, drains the pipe and reaps the
// child.
WorkerRun runWorkerProcess(const std::string& home, std::uint64_t seed, int operations,
                           const KillPlan& plan) {
    WorkerRun run;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the worker except the copy on its stdout, which dup2
    // makes without the flag; a stray write end would keep the read side from ever seeing its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.problem = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const std::string seedText = std::to_string(seed);
    const std::string operationsText = std::to_string(operations);
    // The Linux path of the running binary, so the worker runs exactly the code of this harness.
    const char* self = "/proc/self/exe";
    const char* args[] = {self,     "worker",         "--home",       home.c_str(),
                          "--seed", seedText.c_str(), "--operations", operationsText.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
    const int spawned =
        ::posix_spawn(&pid, self, &actions, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        run.problem = std::string("posix_spawn: ") + std::strerror(spawned);
        return run;
    }

    const auto spawnedAt = Clock::now();
    std::optional<Clock::time_point> killAt;
    std::string pending;
    bool eof = false;
    char buffer[4096];
    while (!eof) {
        const auto now = Clock::now();
        // The kill time is fixed only once: "start" plus the delay, which may already have passed
        // and then kills at once, or the moment "ready" was read plus the delay.
        if (!killAt && plan.fromStart && run.started) {
            killAt = *run.started + plan.delay;
        } else if (!killAt && !plan.fromStart && run.ready) {
            killAt = now + plan.delay;
        }
        // Until a kill time is known the wait is bounded by the 30-second ready limit from the
        // spawn; after that only the kill time counts.
        const auto until = killAt ? *killAt : spawnedAt + kReadyWait;
        if (now >= until) {
            if (!killAt) {
                run.problem = "no \"start\" or \"ready\" line within 30 s";
            }
            break;
        }
        // Splits the remaining wait for ppoll: 2.5 s gives {2, 500000000}, at nanosecond rather
        // than poll's millisecond resolution.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::ppoll(&p, 1, &timeout, nullptr);
        // An interrupted ppoll just loops, recomputing the time left.
        if (n < 0 && errno != EINTR) {
            run.problem = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (n > 0) {
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got > 0) {
                pending.append(buffer, static_cast<std::size_t>(got));
                takeLines(pending, run);
            } else if (got == 0) {
                eof = true;
            }
        }
    }
    // SIGKILL cannot be caught, so the worker stops with no chance to tidy up, as in a crash.
    if (!eof) {
        ::kill(pid, SIGKILL);
        run.killed = true;
    }
    // The worker is the only writer of the pipe: its end comes with the worker's.
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<std::size_t>(got));
            takeLines(pending, run);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    // Waiting reaps the child and fills the raw status that run and describeStatus decode; EINTR
    // is retried.
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    // Bytes after the last newline are reported only when no earlier problem was recorded.
    if (!pending.empty() && run.problem.empty()) {
        run.problem = "the journal ends in a partial line \"" + pending + "\"";
    }
    return run;
}

// Tells a death by signal from a normal exit: status for SIGKILL gives "died of signal 9".
std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) {
        return "died of signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// A missing path counts as fresh; an existing one must be an empty directory.
bool isFreshHome(const std::string& home) {
    std::error_code ec;
    if (!fs::exists(home, ec)) {
        return true;
    }
    return fs::is_directory(home, ec) && fs::is_empty(home, ec);
}

// What the application's next start does: take the lock, which repairs, then load. Empty when
// the lock could not be taken; the reason is then a finding.
std::optional<Observation> checkHome(Findings& findings) {
    // Waits at most 10 seconds for the lock.
    std::string detail;
    const auto taken = StoreLock::acquire(std::chrono::seconds(10), &detail);
    if (taken != StoreLock::Result::Acquired) {
        findings.push_back({"lock", "the writer lock was not acquired: " + detail});
        return std::nullopt;
    }
    // The cache is emptied before inspecting and again before release, while the lock is held, so
    // the inspection and the next check start from the store rather than from values loaded
    // earlier in this process.
    cache().reset();
    const Observation seen = inspectStore(findings);
    cache().reset();
    StoreLock::release();
    return seen;
}

// Exits 2 when the path is not a home, 1 when findings exist and 0 when none; the Documents test
// comes first, so useExisting is not called on a directory without it.
int check(const Options& options) {
    if (!fs::is_directory(*options.home + "/Documents") ||
        !ApplicationHome::useExisting(*options.home)) {
        std::cerr << "quilm_crash_harness: " << *options.home << " is not a home\n";
        return 2;
    }
    Findings findings;
    // The observation itself is not needed here; only the findings are printed.
    checkHome(findings);
    std::cout << "findings: " << findings.size() << "\n";
    for (const auto& finding : findings) {
        std::cout << finding.kind << ": " << finding.detail << "\n";
    }
    return findings.empty() ? 0 : 1;
}

// The run's own temporary home, removed at the end unless it is to be kept.
class ScratchHome {
public:
    explicit ScratchHome(bool keep) : keep_(keep) {}
    ~ScratchHome() {
        if (directory_.empty()) {
            return;
        }
        if (keep_) {
            std::cerr << "crash run: the home is kept at " << directory_ << "/home\n";
        } else {
            std::error_code ec;
            fs::remove_all(directory_, ec);
        }
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    // The home inside a new temporary directory; empty when none could be made.
    std::string make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilm-crash-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            return {};
        }
        directory_ = pattern;
        return directory_ + "/home";
    }

private:
    bool keep_;
    std::string directory_;
};

int run(const Options& options) {
    // Declared first so that its destructor removes the temporary directory on every return below,
    // the early ones included.
    ScratchHome scratch(options.keep);
    std::string home;
    if (options.home) {
        home = *options.home;
        if (!isFreshHome(home)) {
            std::cerr << "quilm_crash_harness: " << home
                      << " is not empty; the run needs a new home\n";
            return 2;
        }
    } else if ((home = scratch.make()).empty()) {
        std::cerr << "quilm_crash_harness: mkdtemp: " << std::strerror(errno) << "\n";
        return 2;
    }
    std::string error;
    // Account set-up runs only once ApplicationHome::setUp has succeeded.
    if (!ApplicationHome::setUp(home, &error) || !setUpAccount(error)) {
        std::cerr << "quilm_crash_harness: cannot set up " << home << ": " << error << "\n";
        return 2;
    }
    // The set-up may have taken the writer lock; the workers need it.
    StoreLock::release();
    cache().reset();
    std::cerr << "crash run: home " << home << ", seed " << options.seed << "\n";

    std::ofstream journal;
    if (options.journal) {
        journal.open(*options.journal, std::ios::trunc);
        if (!journal) {
            std::cerr << "quilm_crash_harness: cannot write " << *options.journal << "\n";
            return 2;
        }
    }
    std::mt19937_64 random(options.seed);
    JournalModel model;
    std::vector<std::string> report;
    std::set<std::string> reported;
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeLimitSeconds);
    int kills = 0;
    int endedByThemselves = 0;
    int killedBeforeReady = 0;
    bool stopped = false;
    // stopped is set when the lock could not be taken after a kill, since later workers would meet
    // the same home.
    for (int i = 0; i < options.kills && !stopped; ++i) {
        if (Clock::now() >= deadline) {
            std::cerr << "crash run: time limit reached after " << kills << " kills\n";
            break;
        }
        Findings findings;
        const KillPlan plan = planKill(random);
        const WorkerRun worker = runWorkerProcess(
            home, options.seed + static_cast<std::uint64_t>(i) + 1, options.operations, plan);
        ++kills;
        if (!worker.problem.empty()) {
            findings.push_back({"worker", worker.problem});
        }
        // A kill counts as planned only when the harness sent it and the status shows SIGKILL;
        // with a zero exit as the other accepted outcome, any other signal or exit code becomes a
        // finding.
        const bool killedAsPlanned =
            worker.killed && WIFSIGNALED(worker.status) && WTERMSIG(worker.status) == SIGKILL;
        const bool endedWell = WIFEXITED(worker.status) && WEXITSTATUS(worker.status) == 0;
        if (!killedAsPlanned && !endedWell) {
            findings.push_back({"worker", "the worker " + describeStatus(worker.status)});
        }
        endedByThemselves += endedWell ? 1 : 0;
        // Counts every worker whose "ready" line never arrived, whether it was killed or ended by
        // itself.
        killedBeforeReady += worker.ready ? 0 : 1;
        // The model gets this worker's journal before the home is checked, so compare sees it;
        // compare and then adopt are both given what the check saw.
        model.follow(worker.lines, findings);
        if (journal.is_open()) {
            for (const auto& line : worker.lines) {
                // Each journal line is prefixed with the 1-based number of its kill.
                journal << i + 1 << ": " << line << "\n";
            }
        }
        if (options.verbose) {
            std::cerr << "kill " << i + 1 << ": " << plan.delay.count() << " us after "
                      << (plan.fromStart ? "start" : "ready") << ", " << worker.lines.size()
                      << " journal lines, last \""
                      << (worker.lines.empty() ? "" : worker.lines.back()) << "\", worker "
                      << describeStatus(worker.status) << "\n";
        }

        if (const auto seen = checkHome(findings)) {
            model.compare(*seen, findings);
            model.adopt(*seen);
        } else {
            stopped = true;
        }
        for (const auto& finding : findings) {
            const std::string text = finding.kind + ": " + finding.detail;
            // A finding whose kind and detail text has appeared before is not repeated; the report
            // keeps the first kill that showed it.
            if (reported.insert(text).second) {
                report.push_back("after kill " + std::to_string(i + 1) + ": " + text);
            }
        }
    }

    // The findings go to stdout, the counters to stderr; any finding makes the exit status 1.
    std::cout << "kills: " << kills << ", findings: " << report.size() << "\n";
    for (const auto& line : report) {
        std::cout << line << "\n";
    }
    std::cerr << "crash run: " << model.doneCount() << " operations journaled, "
              << model.failedCount() << " failed, " << killedBeforeReady
              << " kills before the worker was ready, " << endedByThemselves
              << " workers ended by themselves\n";
    return report.empty() ? 0 : 1;
}

} // namespace
} // namespace quilm::crash

// "worker" is the mode runWorkerProcess starts through /proc/self/exe; "run" is handled last, once
// the other two commands are ruled out.
int main(int argc, char** argv) {
    std::string error;
    const auto options = quilm::crash::parse(argc, argv, error);
    if (!options) {
        return quilm::crash::usage(error);
    }
    if (options->command == "worker") {
        return quilm::crash::runWorker(*options->home, options->seed, options->operations);
    }
    if (options->command == "check") {
        return quilm::crash::check(*options);
    }
    return quilm::crash::run(*options);
}
