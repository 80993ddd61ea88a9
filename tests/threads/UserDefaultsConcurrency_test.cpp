/*
 * Checks that account ids handed out by UserDefaultsInitialize stay unique and gapless while four
 * threads each issue 50 ids, write a per-thread integer, and read back both that integer and an
 * initialized string default. After joining, the sorted ids must be exactly 1 to 200. A reload
 * from the synchronized file must show the last id as "Max Account Id" and each thread's final
 * value.
 */
#include "TestHome.h"
#include "platform/foundation/UserDefaults.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace quilm {
namespace {

// Screens issue ids and change preferences while other threads read and write them.
TEST(UserDefaultsConcurrency, IdsStayUniqueWhileOthersReadAndWrite) {
    // The preferences file lives under this scoped home, so each run starts from an empty file.
    test::ScopedHome home;
    UserDefaults defaults(home.path() + "/preferences.plist");
    UserDefaultsInitialize::initialize(defaults);
    constexpr int kThreads = 4;
    constexpr int kIdsPerThread = 50;
    std::vector<std::vector<int>> issued(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "Thread " + std::to_string(t);
            for (int i = 0; i < kIdsPerThread; ++i) {
                // Each thread appends only to its own vector, so the vectors need no lock; only
                // the defaults object is shared.
                issued[t].push_back(UserDefaultsInitialize::issueAccountId(defaults));
                defaults.setInteger(i, key);
                EXPECT_EQ(defaults.integerForKey(key), i);
                EXPECT_EQ(defaults.stringForKey("New Message Template"), "\r\n\r\n\r\n%S");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<int> all;
    for (const auto& ids : issued) {
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    // The ids are expected to start at 1 with no gaps: 4 threads × 50 ids gives 1 through 200 once
    // each.
    std::vector<int> expected(kThreads * kIdsPerThread);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<int>(i) + 1;
    }
    EXPECT_EQ(all, expected);

    // The reload reads the file on disk, so without this synchronize the counts below would not be
    // checked against written data.
    ASSERT_TRUE(defaults.synchronize());
    UserDefaults reloaded(home.path() + "/preferences.plist");
    // The stored maximum equals the last id issued, 200 here.
    EXPECT_EQ(reloaded.integerForKey("Max Account Id"), kThreads * kIdsPerThread);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's last write was i = 49, whatever order the threads finished in.
        EXPECT_EQ(reloaded.integerForKey("Thread " + std::to_string(t)), kIdsPerThread - 1);
    }
}

} // namespace
} // namespace quilm
