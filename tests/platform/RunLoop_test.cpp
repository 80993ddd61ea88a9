/*
 * Tests RunLoop under a virtual clock, where time moves only through advance(), and under the
 * default clock, where run() blocks until work arrives or stop() is called. The fixture's record()
 * builds work that logs a name with loop.now() at the moment it runs. Expectations can therefore
 * check both firing order and the exact virtual time of each firing. Virtual tests drive
 * everything from the test thread with advance() and runUntilIdle(). Monotonic tests end run() by
 * calling stop() from inside scheduled work.
 */
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quilm {
namespace {

class VirtualRunLoopTest : public ::testing::Test {
protected:
    RunLoop loop{RunLoop::Clock::Virtual};
    std::vector<std::pair<std::string, double>> fired;

    RunLoop::Work record(std::string name) {
        // name is captured by value and the time is read when the work runs, so each entry shows
        // when it fired, not when it was scheduled.
        return [this, name] { fired.emplace_back(name, loop.now()); };
    }
};

using Fired = std::vector<std::pair<std::string, double>>;

TEST_F(VirtualRunLoopTest, TimersFireInTimeOrderAtTheirOwnVirtualTimes) {
    loop.addTimer(3.0, false, record("c"));
    loop.addTimer(1.0, false, record("a"));
    loop.addTimer(2.0, false, record("b"));
    loop.addTimer(1.0, false, record("a2")); // same time: after the one added first

    // The clock is still at 0, so no timer is due and nothing runs.
    EXPECT_EQ(loop.runUntilIdle(), 0);
    // Advancing to 2.5 fires the timers due at 1.0, 1.0 and 2.0, each stamped with its own due
    // time rather than 2.5; c at 3.0 stays pending.
    loop.advance(2.5);
    EXPECT_EQ(fired, (Fired{{"a", 1.0}, {"a2", 1.0}, {"b", 2.0}}));
    EXPECT_DOUBLE_EQ(loop.now(), 2.5);

    // 2.5 + 0.5 lands exactly on c's due time, so a timer due at the new time fires.
    loop.advance(0.5);
    EXPECT_EQ(fired.back(), (std::pair<std::string, double>("c", 3.0)));
    EXPECT_EQ(fired.size(), 4u);
}

TEST_F(VirtualRunLoopTest, WorkCausedByATimerRunsAtThatTimerTime) {
    loop.addTimer(1.0, false, [this] {
        // The posted work runs at 1.0, before the 1.2 timer, and the nested timer counts from 1.0,
        // so it fires at 1.5, after later.
        loop.post(record("posted"));
        loop.addTimer(0.5, false, record("chained"));
    });
    loop.addTimer(1.2, false, record("later"));
    loop.advance(2.0);
    EXPECT_EQ(fired, (Fired{{"posted", 1.0}, {"later", 1.2}, {"chained", 1.5}}));
}

TEST_F(VirtualRunLoopTest, RepeatingTimerFiresEveryIntervalUntilItStopsItself) {
    std::shared_ptr<RunLoop::Timer> timer;
    int count = 0;
    // The lambda reads timer by reference; it is assigned before the first call because firing
    // only happens during advance().
    timer = loop.addTimer(0.5, true, [&] {
        fired.emplace_back("tick", loop.now());
        if (++count == 3) {
            timer->invalidate();
        }
    });
    // The ticks fire at 0.5 and 1.0; the third at 1.5 invalidates the timer, so the further 10
    // seconds add nothing.
    loop.advance(1.0);
    EXPECT_EQ(fired, (Fired{{"tick", 0.5}, {"tick", 1.0}}));
    loop.advance(10.0);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_DOUBLE_EQ(fired.back().second, 1.5);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(VirtualRunLoopTest, InvalidatedTimerNeverFiresAndReleasesItsWork) {
    auto captured = std::make_shared<int>(7);
    auto timer = loop.addTimer(1.0, false, [this, captured] { fired.emplace_back("x", 0); });
    // There are two owners: this local and the copy inside the timer's work. Invalidating drops to
    // one, so the work is released at once, not when the time passes.
    EXPECT_EQ(captured.use_count(), 2);
    timer->invalidate();
    EXPECT_EQ(captured.use_count(), 1);
    loop.advance(5.0);
    EXPECT_TRUE(fired.empty());
}

TEST_F(VirtualRunLoopTest, OneShotTimerIsInvalidAfterFiringAndDroppedHandleStillFires) {
    auto kept = loop.addTimer(1.0, false, record("kept"));
    // The loop keeps its own reference, so the timer fires even though the returned handle is
    // discarded.
    loop.addTimer(1.0, false, record("dropped")); // handle not kept
    loop.advance(1.0);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_FALSE(kept->isValid());
}

TEST_F(VirtualRunLoopTest, TimerWithADestroyedOwnerNeverRuns) {
    auto owner = std::make_shared<int>(1);
    auto survivor = std::make_shared<int>(2);
    // The weak_ptr overload checks the owner before each firing; at 2.0 the owner is gone, so the
    // work is skipped and the timer becomes invalid.
    auto timer = loop.addTimer(1.0, true, std::weak_ptr<const void>(owner), record("owner"));
    loop.addTimer(1.0, true, std::weak_ptr<const void>(survivor), record("survivor"));
    loop.advance(1.0);
    owner.reset();
    loop.advance(1.0);
    EXPECT_EQ(fired, (Fired{{"owner", 1.0}, {"survivor", 1.0}, {"survivor", 2.0}}));
    EXPECT_FALSE(timer->isValid());
}

TEST_F(VirtualRunLoopTest, WorkPostedFromAnotherThreadRunsOnTheLoopThread) {
    std::thread::id ranOn;
    std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
    // The join ensures the post finished before hasDueWork() is checked.
    poster.join();
    EXPECT_TRUE(loop.hasDueWork());
    EXPECT_EQ(loop.runUntilIdle(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(loop.hasDueWork());
}

TEST_F(VirtualRunLoopTest, RunUntilIdleStopsAtItsLimitWhenWorkKeepsComing) {
    // again captures itself by reference and reposts itself on every run, so the queue never
    // empties by itself.
    std::function<void()> again = [&] { loop.post(again); };
    loop.post(again);
    // The limit caps the count at 100 while one reposted item is still left due; discardAll()
    // drops it.
    EXPECT_EQ(loop.runUntilIdle(100), 100);
    EXPECT_TRUE(loop.hasDueWork());
    loop.discardAll();
    EXPECT_FALSE(loop.hasDueWork());
}

TEST_F(VirtualRunLoopTest, RepeatingTimerWithoutIntervalDoesNotSpinAtOneInstant) {
    int count = 0;
    // With a zero interval the re-armed timer is not due again at the same virtual instant, so
    // runUntilIdle() returns after one run.
    loop.addTimer(0, true, [&] { ++count; });
    EXPECT_EQ(loop.runUntilIdle(), 1);
    EXPECT_EQ(count, 1);
}

TEST(RunLoop, MonotonicLoopWaitsForWorkPostedByAnotherThread) {
    RunLoop loop;
    bool ran = false;
    std::thread poster([&] {
        // The delay lets run() start waiting with nothing due before the work arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.post([&] {
            ran = true;
            loop.stop();
        });
    });
    loop.run();
    poster.join();
    EXPECT_TRUE(ran);
}

TEST(RunLoop, MonotonicLoopFiresTimersWhileWaiting) {
    RunLoop loop;
    int ticks = 0;
    // This is a 5 ms repeating timer; stop() on the third tick ends run().
    loop.addTimer(0.005, true, [&] {
        if (++ticks == 3) {
            loop.stop();
        }
    });
    loop.run();
    EXPECT_EQ(ticks, 3);
}

// A timer whose work takes longer than its interval is due again each time it ends; a stop
// asked for meanwhile (a signal's watcher) must still end the loop.
TEST(RunLoop, AStopEndsTheLoopWhileATimerIsAlwaysDue) {
    RunLoop loop;
    int slowFires = 0;
    std::shared_ptr<RunLoop::Timer> slow;
    slow = loop.addTimer(0.001, true, [&] {
        // Sleeping 3 ms against a 1 ms interval makes the timer due again as soon as each run
        // ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // Ends the test, failing, should the stop never be seen.
        if (++slowFires == 1000) {
            slow->invalidate();
        }
    });
    loop.addTimer(0.03, false, [&] { loop.stop(); });
    loop.run();
    // Well under the 1000-fire bailout shows the stop from the 30 ms timer was honoured.
    EXPECT_LT(slowFires, 200);
    // The work captures locals by reference; invalidating drops it before they go out of scope.
    slow->invalidate();
}

} // namespace
} // namespace quilm
