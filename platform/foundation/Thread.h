#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace quilm {

// A thread with a cancel flag that the work it runs checks at its own waits.
class Thread {
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs main() (or `body`) on a new thread.
    void start();
    void start(std::function<void()> body);
    void join();
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    bool isFinished() const { return finished_; }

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
    std::function<void()> body_;
    std::thread thread_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
};

} // namespace quilm
