/*
 * Tests Thread sleeping and cancellation. sleepFor and sleepForTimeInterval return true after a
 * full sleep and false when the thread is cancelled, including a cancel made before the body
 * starts. Under RunLoop::VirtualClockScope, sleeps follow RunLoop::main()'s virtual time. Sleeps
 * on other threads end only once the test advances that clock, while a main-thread sleep moves the
 * clock itself. Promises hand results back to the test thread, and kGuard bounds every wait.
 */
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quilm {
namespace {

// A generous bound so a missed wake-up fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(60);

TEST(ThreadSleep, CancelWakesALongSleep) {
    std::promise<bool> slept;
    auto result = slept.get_future();
    std::promise<void> sleeping;
    Thread thread;
    ASSERT_TRUE(thread.start([&] {
        // Signals that the body is running. Whether cancel lands just before or during the sleep,
        // the result is false.
        sleeping.set_value();
        slept.set_value(Thread::current()->sleepFor(3600));
    }));
    sleeping.get_future().wait();
    thread.cancel();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(result.get());
    thread.join();
    EXPECT_TRUE(thread.isFinished());
}

TEST(ThreadSleep, CancelledThreadDoesNotSleepAndAThreadRunsOnce) {
    Thread thread;
    std::atomic<bool> slept{true};
    // Cancelling before start makes the body's sleep return false at once; a second start() is
    // refused.
    thread.cancel();
    ASSERT_TRUE(thread.start([&] { slept = Thread::sleepForTimeInterval(3600); }));
    EXPECT_FALSE(thread.start([] {}));
    thread.join();
    EXPECT_FALSE(slept);
}

TEST(ThreadSleep, UncancelledSleepReturnsTrue) {
    Thread thread;
    std::atomic<bool> slept{false};
    ASSERT_TRUE(thread.start([&] { slept = Thread::current()->sleepFor(0.001); }));
    thread.join();
    EXPECT_TRUE(slept);
}

TEST(ThreadSleep, VirtualSleepEndsOnlyOnceTheClockHasPassedIt) {
    RunLoop::VirtualClockScope clock;
    RunLoop& loop = RunLoop::main();
    std::promise<double> started;
    std::promise<double> woke;
    auto wokeAt = woke.get_future();
    Thread thread;
    ASSERT_TRUE(thread.start([&] {
        started.set_value(loop.now());
        EXPECT_TRUE(Thread::current()->sleepFor(0.1));
        woke.set_value(loop.now());
    }));
    const double start = started.get_future().get();
    // The sleeper may begin before or after any one step; it ends only when time has moved far
    // enough past its own start.
    for (int step = 0; step < 100000; ++step) {
        // Time moves in 0.025 steps, so at least four steps past the sleeper's start are needed
        // before it can wake.
        loop.advance(0.025);
        if (wokeAt.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            break;
        }
    }
    ASSERT_EQ(wokeAt.wait_for(kGuard), std::future_status::ready);
    EXPECT_GE(wokeAt.get() - start, 0.1);
    thread.join();
}

TEST(ThreadSleep, CancelWakesAVirtualSleep) {
    RunLoop::VirtualClockScope clock;
    std::promise<bool> slept;
    auto result = slept.get_future();
    Thread thread;
    ASSERT_TRUE(thread.start([&] { slept.set_value(Thread::current()->sleepFor(100)); }));
    thread.cancel();
    ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(result.get());
    // A cancelled sleep wakes without moving the virtual clock, which started at 0.
    EXPECT_DOUBLE_EQ(RunLoop::main().now(), 0);
    thread.join();
}

TEST(ThreadSleep, MainThreadSleepMovesItsVirtualClockUnlessCancelled) {
    // The clock starts at 10; a main-thread sleep advances it by the interval, giving 10.3.
    RunLoop::VirtualClockScope clock(10);
    ASSERT_TRUE(RunLoop::isMainThread());
    EXPECT_TRUE(Thread::sleepForTimeInterval(0.3));
    EXPECT_DOUBLE_EQ(RunLoop::main().now(), 10.3);

    // The main thread standing in as a Thread, as a test running a thread's body in place does.
    Thread standIn;
    // The scope makes standIn the current Thread, so its cancel flag governs these sleeps; after
    // cancel the sleep fails and the clock stays at 10.5.
    Thread::Scope scope(standIn);
    EXPECT_TRUE(Thread::sleepForTimeInterval(0.2));
    EXPECT_DOUBLE_EQ(RunLoop::main().now(), 10.5);
    standIn.cancel();
    EXPECT_FALSE(Thread::sleepForTimeInterval(0.2));
    EXPECT_DOUBLE_EQ(RunLoop::main().now(), 10.5);
}

} // namespace
} // namespace quilm
