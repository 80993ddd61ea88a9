#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quilm {
namespace {

// An observer that knows whether it is still alive when it is called.
struct Screen {
    ~Screen() { alive = false; }
    bool alive = true;
    int calls = 0;
};

// Threads post while the main thread adds, removes and destroys observers and runs the loop:
// every notification reaches the observer that stays, on the main thread, and no destroyed
// observer is ever called.
TEST(NotificationCenterConcurrency, PostsFromManyThreadsWhileObserversComeAndGo) {
    RunLoop loop;
    NotificationCenter center(loop);
    constexpr int kPosters = 4;
    constexpr int kPostsEach = 500;
    const auto mainThread = std::this_thread::get_id();

    auto steady = std::make_shared<Screen>();
    std::vector<int> perPoster(kPosters, 0);
    center.addObserver(steady, "Event", "Sender", [&, s = steady.get()](const auto& n) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        ++s->calls;
        if (auto poster = n.integerForKey("Poster")) {
            ++perPoster[static_cast<std::size_t>(*poster)];
        }
    });

    std::atomic<int> finished{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPostsEach; ++i) {
                center.post({"Event", "Sender", {{"Poster", p}, {"Index", i}}});
            }
            ++finished;
        });
    }

    int wrongCalls = 0;
    std::vector<std::shared_ptr<Screen>> transient;
    for (int round = 0; finished < kPosters || loop.hasDueWork(); ++round) {
        auto screen = std::make_shared<Screen>();
        center.addObserver(screen, "Event", "", [&, s = screen.get()](const auto&) {
            // Only reachable while the owner lives; a call after destruction would be a
            // use-after-free the sanitizers report as well.
            if (!s->alive) {
                ++wrongCalls;
            }
            ++s->calls;
        });
        transient.push_back(screen);
        if (round % 3 == 0 && !transient.empty()) {
            center.removeObserver(transient.front().get());
            transient.erase(transient.begin());
        } else if (round % 3 == 1 && transient.size() > 1) {
            transient.erase(transient.begin()); // destroyed without being removed
        }
        loop.runUntilIdle(50);
    }
    for (auto& poster : posters) {
        poster.join();
    }
    loop.runUntilIdle();

    EXPECT_EQ(wrongCalls, 0);
    EXPECT_EQ(steady->calls, kPosters * kPostsEach);
    for (int p = 0; p < kPosters; ++p) {
        EXPECT_EQ(perPoster[static_cast<std::size_t>(p)], kPostsEach) << "poster " << p;
    }
}

} // namespace
} // namespace quilm
