#include "platform/foundation/Thread.h"

#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/RunLoop.h"

#include <chrono>
#include <exception>
#include <string>

namespace quilm {

namespace {
thread_local Thread* currentThread = nullptr;

std::chrono::steady_clock::duration toDuration(double seconds) {
    // Far beyond any sleep we ask for, and well inside the clock's range.
    constexpr double kLongest = 1e9;
    if (!(seconds > 0)) {
        return std::chrono::steady_clock::duration::zero();
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}
} // namespace

Thread::~Thread() {
    if (thread_.joinable()) {
        cancel();
        thread_.join();
    }
}

bool Thread::start() {
    if (started_.exchange(true)) {
        return false;
    }
    thread_ = std::thread([this] {
        currentThread = this;
        // The last guard: an exception leaving a thread's work would call std::terminate.
        try {
            main();
        } catch (const std::exception& e) {
            Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                                std::string("a thread stopped: ") + e.what());
        } catch (...) {
            Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                                "a thread stopped on an unknown exception");
        }
        finished_ = true;
    });
    return true;
}

bool Thread::start(std::function<void()> body) {
    if (started_) {
        return false;
    }
    body_ = std::move(body);
    return start();
}

void Thread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Thread::cancel() {
    {
        // Under the sleep mutex, so a sleeper cannot miss the flag between testing it and waiting.
        std::lock_guard guard(sleepMutex_);
        cancelled_ = true;
    }
    sleepWake_.notify_all();
}

void Thread::wake() {
    { std::lock_guard guard(sleepMutex_); }
    sleepWake_.notify_all();
}

bool Thread::sleepFor(double seconds) {
    RunLoop& clock = RunLoop::main();
    if (clock.isVirtual()) {
        if (RunLoop::isMainThread()) {
            // Nothing else moves a virtual clock while the thread that owns it sleeps.
            if (!cancelled_) {
                clock.moveClock(seconds);
            }
            return !cancelled_;
        }
        const double deadline = clock.now() + (seconds > 0 ? seconds : 0);
        RunLoop::SleeperRegistration registration(clock, *this);
        std::unique_lock lock(sleepMutex_);
        sleepWake_.wait(lock, [&] { return cancelled_ || clock.now() >= deadline; });
        return !cancelled_;
    }
    const auto deadline = std::chrono::steady_clock::now() + toDuration(seconds);
    std::unique_lock lock(sleepMutex_);
    return !sleepWake_.wait_until(lock, deadline, [this] { return cancelled_.load(); });
}

bool Thread::sleepForTimeInterval(double seconds) {
    if (Thread* thread = currentThread) {
        return thread->sleepFor(seconds);
    }
    // A plain thread has no cancel flag: a stand-in that nobody cancels sleeps the whole time.
    Thread standIn;
    return standIn.sleepFor(seconds);
}

void Thread::main() {
    if (body_) {
        body_();
    }
}

Thread* Thread::current() {
    return currentThread;
}

bool Thread::currentIsCancelled() {
    return currentThread && currentThread->isCancelled();
}

Thread::Scope::Scope(Thread& thread) : previous_(currentThread) {
    currentThread = &thread;
}

Thread::Scope::~Scope() {
    currentThread = previous_;
}

} // namespace quilm
