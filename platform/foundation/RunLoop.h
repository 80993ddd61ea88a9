#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quilm {

class Thread;

// The main thread's queue of work and its timers. Other threads hand work to the main thread
// with post() and never wait for it; only the thread that runs the loop runs what is queued and
// fires timers.
//
// Time is the monotonic clock, or for tests a virtual clock that stands still until the test
// moves it with advance(). The main loop runs its work only on the main thread. Under a virtual
// clock the sleeps of Thread follow the same time, so a test steps a background thread's waits and
// the main thread's timers together.
class RunLoop {
public:
    using Work = std::function<void()>;
    enum class Clock { Monotonic, Virtual };

    // A timer the loop holds until it has fired for the last time or is invalidated. Dropping the
    // handle does not stop it.
    class Timer {
    public:
        // Stops the timer and releases its work; it never fires after this returns on the loop's
        // own thread. Safe from inside its own work.
        void invalidate();
        bool isValid() const;
        double interval() const { return interval_; }
        bool repeats() const { return repeats_; }

    private:
        friend class RunLoop;
        Timer(double interval, bool repeats, Work work,
              std::optional<std::weak_ptr<const void>> owner);
        // The work to run now, or nothing when invalidated or its owner is gone.
        std::shared_ptr<const Work> workToFire();

        const double interval_;
        const bool repeats_;
        mutable std::mutex mutex_;
        std::shared_ptr<const Work> work_;
        const std::optional<std::weak_ptr<const void>> owner_;
    };

    explicit RunLoop(Clock clock = Clock::Monotonic);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    static RunLoop& main();
    // The thread the process started on: the one that runs the screens and the main queue.
    static bool isMainThread();

    // From any thread. Wakes a loop that waits in runFor() or run().
    void post(Work work);

    // Fires after `seconds` (and every `seconds` after that when it repeats; a repeating
    // interval is at least kMinimumRepeatInterval). With an owner, the timer stops by itself
    // once the owner is gone and never runs its work for a destroyed owner.
    std::shared_ptr<Timer> addTimer(double seconds, bool repeats, Work work);
    std::shared_ptr<Timer> addTimer(double seconds, bool repeats, std::weak_ptr<const void> owner,
                                    Work work);

    // Seconds on the loop's clock: monotonic, or the virtual time.
    double now() const;
    bool isVirtual() const;

    // Runs everything queued so far (and what that queues meanwhile), and no timers; returns how
    // much ran.
    int runPending();
    // Runs posted work and due timers until nothing is due at the current time, at most `limit`
    // pieces of work (a timer that keeps itself due would otherwise never let go); returns how
    // many ran.
    int runUntilIdle(int limit = kDefaultRunLimit);
    // Whether posted work or a due timer is waiting.
    bool hasDueWork() const;

    // Monotonic clock: waits for work, timers and posts until `seconds` have passed, running
    // them as they come. Virtual clock: advance(seconds).
    void runFor(double seconds);
    // Runs until stop() is called (from any thread).
    void run();
    void stop();

    // Virtual clock only: moves time forward to each due timer in turn, running it and the work
    // it causes at its own time, then to now() + seconds, running what is due there. Threads
    // sleeping on the clock wake when their time is reached.
    void advance(double seconds);

    // For tests: switches the clock (a virtual one starts at `start`) and drops every queued
    // piece of work and timer, which belong to the old time.
    void useClock(Clock clock, double start = 0);
    // Drops queued work and timers.
    void discardAll();

    // Puts the main loop under a virtual clock for one test and back afterwards, with its queue
    // and timers empty at both ends.
    class VirtualClockScope {
    public:
        explicit VirtualClockScope(double start = 0) {
            RunLoop::main().useClock(Clock::Virtual, start);
        }
        ~VirtualClockScope() { RunLoop::main().useClock(Clock::Monotonic); }
        VirtualClockScope(const VirtualClockScope&) = delete;
        VirtualClockScope& operator=(const VirtualClockScope&) = delete;
    };

    static constexpr int kDefaultRunLimit = 100000;
    static constexpr double kMinimumRepeatInterval = 0.0001;

private:
    friend class Thread;

    struct Scheduled {
        double fireTime;
        std::uint64_t sequence;
        std::shared_ptr<Timer> timer;
        bool operator<(const Scheduled& other) const {
            return std::pair(fireTime, sequence) < std::pair(other.fireTime, other.sequence);
        }
    };

    // A Thread sleeping on the virtual clock, woken whenever the time moves.
    class SleeperRegistration {
    public:
        SleeperRegistration(RunLoop& loop, Thread& thread);
        ~SleeperRegistration();
        SleeperRegistration(const SleeperRegistration&) = delete;
        SleeperRegistration& operator=(const SleeperRegistration&) = delete;

    private:
        RunLoop& loop_;
        Thread& thread_;
    };

    std::shared_ptr<Timer> schedule(double seconds, bool repeats,
                                    std::optional<std::weak_ptr<const void>> owner, Work work);
    double nowLocked() const;
    bool mayRunHere() const;
    // Runs one piece of posted work or one due timer; false when nothing was due.
    bool runOne();
    // Virtual clock: moves the time without running anything and wakes sleepers.
    void moveClock(double seconds);
    void setVirtualTime(double time);
    void wakeSleepers();
    void runUntil(std::optional<double> deadline);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    std::set<Scheduled> timers_;
    std::uint64_t nextSequence_ = 0;
    Clock clock_;
    double virtualNow_ = 0;
    bool stopRequested_ = false;

    std::mutex sleepersMutex_;
    std::vector<Thread*> sleepers_;
};

} // namespace quilm
