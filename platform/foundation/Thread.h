#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quilm {

class RunLoop;

// A thread with a cancel flag that the work it runs checks at its own waits.
class Thread {
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs main() (or `body`) on a new thread. A Thread runs once: a second start is refused.
    bool start();
    bool start(std::function<void()> body);
    void join();
    // Sets the flag and wakes the thread if it sleeps in sleepFor().
    void cancel();
    bool isCancelled() const { return cancelled_; }
    bool isExecuting() const { return started_ && !finished_; }
    bool isFinished() const { return finished_; }

    // Sleeps the calling thread, which must be this one, for `seconds` on the clock of the main
    // run loop. Returns false at once, or as soon as it happens, when the thread is cancelled.
    // Under a virtual clock another thread waits until the clock has passed its time; the main
    // thread, which nobody else moves the clock for, moves it on instead.
    [[nodiscard]] bool sleepFor(double seconds);
    // sleepFor() on the current Thread; a plain thread has no cancel flag and sleeps the whole
    // time.
    static bool sleepForTimeInterval(double seconds);

    // The Thread running the caller, or nothing for threads not started through this class.
    static Thread* current();
    // True when the calling thread is a Thread that has been cancelled.
    static bool currentIsCancelled();

    // Lets a plain thread (a test, the main thread) stand in as a Thread for the work it calls.
    class Scope {
    public:
        explicit Scope(Thread& thread);
        ~Scope();

    private:
        Thread* previous_;
    };

protected:
    virtual void main();

private:
    friend class RunLoop;
    // Wakes a sleepFor() so it can look at the virtual clock again.
    void wake();

    std::function<void()> body_;
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::mutex sleepMutex_;
    std::condition_variable sleepWake_;
};

} // namespace quilm
