/*
 * Runs posted work and timers on one loop: a FIFO of work and a set of timers ordered by fire time
 * share one mutex with the clock state. runOne takes one posted item before any timer, or else the
 * earliest due timer that is still valid, and runs it outside the lock. runUntil repeats runOne in
 * batches, then sleeps on the condition variable until the next timer, the deadline, a post or a
 * stop. The clock is either steady real time or a virtual time that only advance, moveClock and
 * useClock move; moving it also wakes the registered sleeping threads.
 */
#include "platform/foundation/RunLoop.h"

#include "platform/foundation/Thread.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quilm {

namespace {
// Static initialisation runs on the thread the process started on.
const std::thread::id mainThreadId = std::this_thread::get_id();

// Seconds from the steady clock's epoch; only differences between two readings mean anything.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wait the condition variable can take: NaN and huge values would overflow its clock.
std::chrono::steady_clock::time_point monotonicDeadline(double seconds) {
    constexpr double kLongest = 1e9;
    // NaN fails both comparisons and becomes 0. For example, -5 gives 0 and 2e12 gives 1e9.
    const double clamped = seconds > kLongest ? kLongest : (seconds > 0 ? seconds : 0);
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(clamped));
}
} // namespace

// The work sits behind a shared pointer so workToFire can hand out a reference that keeps it alive
// while another thread invalidates the timer.
RunLoop::Timer::Timer(double interval, bool repeats, Work work,
                      std::optional<std::weak_ptr<const void>> owner)
    : interval_(interval), repeats_(repeats), work_(std::make_shared<const Work>(std::move(work))),
      owner_(std::move(owner)) {}

// Invalidating just drops the work, so isValid is a null check, and a second call does nothing.
void RunLoop::Timer::invalidate() {
    std::shared_ptr<const Work> released;
    {
        std::lock_guard guard(mutex_);
        released = std::move(work_);
    }
    // `released` may hold the last reference to captured state; let it go outside the lock.
}

bool RunLoop::Timer::isValid() const {
    std::lock_guard guard(mutex_);
    return work_ != nullptr;
}

// A timer whose owner has gone is invalidated here, on its first fire after the owner dies. The
// returned copy keeps the work alive for the whole call even if the timer is invalidated
// meanwhile.
std::shared_ptr<const RunLoop::Work> RunLoop::Timer::workToFire() {
    if (owner_ && owner_->expired()) {
        invalidate();
        return nullptr;
    }
    std::lock_guard guard(mutex_);
    return work_;
}

RunLoop::RunLoop(Clock clock) : clock_(clock) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    static RunLoop loop;
    return loop;
}

bool RunLoop::isMainThread() {
    return std::this_thread::get_id() == mainThreadId;
}

// The notify comes after the lock is released, so a woken runUntil does not block on it straight
// away.
void RunLoop::post(Work work) {
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_all();
}

namespace {
// Negative and NaN delays mean "as soon as possible".
double delayOf(double seconds) {
    return seconds > 0 ? seconds : 0;
}
} // namespace

std::shared_ptr<RunLoop::Timer> RunLoop::addTimer(double seconds, bool repeats, Work work) {
    return schedule(seconds, repeats, std::nullopt, std::move(work));
}

std::shared_ptr<RunLoop::Timer> RunLoop::addTimer(double seconds, bool repeats,
                                                  std::weak_ptr<const void> owner, Work work) {
    return schedule(seconds, repeats, std::move(owner), std::move(work));
}

// Only the repeat interval is raised to kMinimumRepeatInterval; the first fire still uses the
// unclamped delay. With a delay of 0 and repeats, the first fire is due now and the next one comes
// a minimum interval after it.
std::shared_ptr<RunLoop::Timer> RunLoop::schedule(double seconds, bool repeats,
                                                  std::optional<std::weak_ptr<const void>> owner,
                                                  Work work) {
    const double delay = delayOf(seconds);
    std::shared_ptr<Timer> timer(
        new Timer(repeats ? std::max(delay, kMinimumRepeatInterval) : delay, repeats,
                  std::move(work), std::move(owner)));
    {
        std::lock_guard guard(mutex_);
        timers_.insert({nowLocked() + delay, nextSequence_++, timer});
    }
    wake_.notify_all();
    return timer;
}

// The caller must hold mutex_, which guards virtualNow_ and clock_.
double RunLoop::nowLocked() const {
    return clock_ == Clock::Virtual ? virtualNow_ : monotonicSeconds();
}

double RunLoop::now() const {
    std::lock_guard guard(mutex_);
    return nowLocked();
}

bool RunLoop::isVirtual() const {
    std::lock_guard guard(mutex_);
    return clock_ == Clock::Virtual;
}

bool RunLoop::mayRunHere() const {
    // The main queue's work assumes the main thread (the screens, the cache's main-thread
    // rules); from anywhere else it stays queued.
    return this != &main() || isMainThread();
}

// Runs posted work only, never timers. It releases the lock between items, so work posted by a
// running item also runs in this call.
int RunLoop::runPending() {
    if (!mayRunHere()) {
        return 0;
    }
    int ran = 0;
    while (true) {
        Work work;
        {
            std::lock_guard guard(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
        ++ran;
    }
}

// Returns true whenever it took something off the loop, even a timer whose owner had expired and
// so ran nothing.
bool RunLoop::runOne() {
    if (!mayRunHere()) {
        return false;
    }
    Work work;
    std::shared_ptr<Timer> timer;
    double fireTime = 0;
    {
        std::lock_guard guard(mutex_);
        if (!queue_.empty()) {
            work = std::move(queue_.front());
            queue_.pop_front();
        } else {
            const double current = nowLocked();
            // Invalidated timers are dropped as they come up.
            while (!timers_.empty() && timers_.begin()->fireTime <= current) {
                auto first = timers_.begin();
                if (first->timer->isValid()) {
                    timer = first->timer;
                    fireTime = first->fireTime;
                    timers_.erase(first);
                    break;
                }
                timers_.erase(first);
            }
            if (!timer) {
                return false;
            }
        }
    }
    if (work) {
        work();
        return true;
    }
    // A null here means the owner has gone or the timer was invalidated after it was picked; it
    // still counts as progress.
    const std::shared_ptr<const Work> fire = timer->workToFire();
    if (!fire) {
        return true;
    }
    if (timer->repeats()) {
        // Scheduled before the work runs, so the work can invalidate it.
        std::lock_guard guard(mutex_);
        // With an interval of 1 and a fire time of 10, a loop at 10.2 reschedules for 11, while
        // one at 13.5 reschedules for 14.5.
        double next = fireTime + timer->interval();
        const double current = nowLocked();
        if (next <= current) {
            // A loop that fell behind skips the fires it missed instead of catching up in a burst.
            next = current + timer->interval();
        }
        timers_.insert({next, nextSequence_++, timer});
    } else {
        // A one-shot timer is invalid before its work runs, so isValid is false inside its own
        // work.
        timer->invalidate();
    }
    (*fire)();
    return true;
}

int RunLoop::runUntilIdle(int limit) {
    int ran = 0;
    while (ran < limit && runOne()) {
        ++ran;
    }
    return ran;
}

// Since timers are ordered by fire time, the scan stops at the first one not yet due. Invalid
// timers that are due are passed over.
bool RunLoop::hasDueWork() const {
    std::lock_guard guard(mutex_);
    if (!queue_.empty()) {
        return true;
    }
    const double current = nowLocked();
    for (const Scheduled& scheduled : timers_) {
        if (scheduled.fireTime > current) {
            return false;
        }
        if (scheduled.timer->isValid()) {
            return true;
        }
    }
    return false;
}

void RunLoop::runUntil(std::optional<double> deadline) {
    if (!mayRunHere()) {
        return;
    }
    while (true) {
        // A stop is looked for after every piece of work: timers that are always due would
        // otherwise keep it waiting for ever.
        for (int ran = 0; ran < kDefaultRunLimit && runOne(); ++ran) {
            std::lock_guard guard(mutex_);
            if (stopRequested_) {
                break;
            }
        }
        std::unique_lock lock(mutex_);
        if (stopRequested_) {
            // The stop is consumed here, so the next run starts fresh. A stop requested before
            // runUntil starts also ends it after its first batch.
            stopRequested_ = false;
            return;
        }
        const double current = nowLocked();
        if (deadline && current >= *deadline) {
            return;
        }
        if (!queue_.empty()) {
            continue;
        }
        std::optional<double> wakeAt = deadline;
        // The first timer may already be invalid; waking for it is harmless, since runOne drops
        // it.
        if (!timers_.empty() && (!wakeAt || timers_.begin()->fireTime < *wakeAt)) {
            wakeAt = timers_.begin()->fireTime;
        }
        const auto ready = [this] { return stopRequested_ || !queue_.empty(); };
        if (wakeAt) {
            // A timer added meanwhile notifies too, so the wait is taken again with its time.
            wake_.wait_until(lock, monotonicDeadline(*wakeAt - current), ready);
        } else {
            wake_.wait(lock, ready);
        }
    }
}

void RunLoop::runFor(double seconds) {
    // A virtual loop does not wait; it steps its clock to the end time.
    if (isVirtual()) {
        advance(seconds);
        return;
    }
    runUntil(monotonicSeconds() + delayOf(seconds));
}

void RunLoop::run() {
    runUntil(std::nullopt);
}

void RunLoop::stop() {
    {
        std::lock_guard guard(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

// Steps the virtual time from one due valid timer to the next, so each timer runs at its own fire
// time and repeats are rescheduled from it. Starting at 0 with timers at 1 and 3, advance(5) runs
// pending work, sets 1 and fires, sets 3 and fires, then sets 5.
void RunLoop::advance(double seconds) {
    double target;
    {
        std::lock_guard guard(mutex_);
        if (clock_ != Clock::Virtual) {
            return;
        }
        target = virtualNow_ + delayOf(seconds);
    }
    while (true) {
        if (runUntilIdle() == kDefaultRunLimit) {
            // Work that keeps itself due never lets the time move on; stop stepping.
            break;
        }
        std::optional<double> next;
        {
            std::lock_guard guard(mutex_);
            for (const Scheduled& scheduled : timers_) {
                if (scheduled.timer->isValid()) {
                    next = scheduled.fireTime;
                    break;
                }
            }
        }
        if (!next || *next > target) {
            break;
        }
        setVirtualTime(*next);
    }
    // The target is reached even after the step loop gave up at the run limit.
    setVirtualTime(target);
    runUntilIdle();
}

// Moves the virtual time without running any work; only sleepers are woken.
void RunLoop::moveClock(double seconds) {
    double target;
    {
        std::lock_guard guard(mutex_);
        target = virtualNow_ + delayOf(seconds);
    }
    setVirtualTime(target);
}

void RunLoop::setVirtualTime(double time) {
    {
        std::lock_guard guard(mutex_);
        // Virtual time never goes backwards; an earlier time is ignored.
        if (time > virtualNow_) {
            virtualNow_ = time;
        }
    }
    wakeSleepers();
}

void RunLoop::wakeSleepers() {
    // Held while waking, so a sleeper cannot unregister and go away under us.
    std::lock_guard guard(sleepersMutex_);
    for (Thread* thread : sleepers_) {
        thread->wake();
    }
}

// Switching clocks drops all queued work and timers, because their times were measured on the old
// clock.
void RunLoop::useClock(Clock clock, double start) {
    {
        std::lock_guard guard(mutex_);
        clock_ = clock;
        virtualNow_ = start;
    }
    discardAll();
    // Sleepers measure against the clock they started on; let them look again.
    wakeSleepers();
}

// The containers are swapped out under the lock, then the timers are invalidated outside it, so
// destructors of captured state never run while mutex_ is held.
void RunLoop::discardAll() {
    std::deque<Work> queue;
    std::set<Scheduled> timers;
    {
        std::lock_guard guard(mutex_);
        queue.swap(queue_);
        timers.swap(timers_);
        stopRequested_ = false;
    }
    for (const Scheduled& scheduled : timers) {
        scheduled.timer->invalidate();
    }
}

// While this object lives, the thread is woken each time the virtual time moves or the clock
// changes. The destructor removes one matching entry.
RunLoop::SleeperRegistration::SleeperRegistration(RunLoop& loop, Thread& thread)
    : loop_(loop), thread_(thread) {
    std::lock_guard guard(loop_.sleepersMutex_);
    loop_.sleepers_.push_back(&thread_);
}

RunLoop::SleeperRegistration::~SleeperRegistration() {
    std::lock_guard guard(loop_.sleepersMutex_);
    auto found = std::find(loop_.sleepers_.begin(), loop_.sleepers_.end(), &thread_);
    if (found != loop_.sleepers_.end()) {
        loop_.sleepers_.erase(found);
    }
}

} // namespace quilm
