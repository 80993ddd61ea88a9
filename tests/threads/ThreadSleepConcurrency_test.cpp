#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quilm {
namespace {

// Background threads sleep on the virtual clock while the main thread moves it and then
// cancels them: each wakes only when the time has moved, and the cancel ends every sleep.
TEST(ThreadSleepConcurrency, SleepersFollowTheVirtualClockAndStopOnCancel) {
    RunLoop::VirtualClockScope clock;
    constexpr int kThreads = 4;
    constexpr int kSteps = 200;
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<std::atomic<int>> wakes(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<Thread>());
        ASSERT_TRUE(threads.back()->start([&wakes, t] {
            while (Thread::current()->sleepFor(0.1)) {
                ++wakes[static_cast<std::size_t>(t)];
            }
        }));
    }
    for (int step = 0; step < kSteps; ++step) {
        RunLoop::main().advance(0.1);
        std::this_thread::yield();
    }
    for (auto& thread : threads) {
        thread->cancel();
    }
    for (auto& thread : threads) {
        thread->join();
        EXPECT_TRUE(thread->isFinished());
    }
    for (int t = 0; t < kThreads; ++t) {
        // A sleep of 0.1 needs at least one step of 0.1 to end.
        EXPECT_LE(wakes[static_cast<std::size_t>(t)].load(), kSteps) << "thread " << t;
    }
}

} // namespace
} // namespace quilm
