#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace quilm {

// The main thread's queue of work. Other threads hand work to the main thread with post()
// and never wait for it; the main thread runs what is queued.
class RunLoop {
public:
    static RunLoop& main();
    // The thread the process started on: the one that runs the screens and the main queue.
    static bool isMainThread();

    void post(std::function<void()> work);
    // Runs everything queued so far (and what that queues meanwhile); returns how much ran.
    int runPending();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

} // namespace quilm
