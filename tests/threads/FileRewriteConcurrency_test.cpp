// Threads rewriting a file that does not exist yet lock its temporary file, not the target.
#include "TestHome.h"
#include "store/FileUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quilm {
namespace {

TEST(FileRewriteConcurrency, WritersOfAMissingFileTakeTurns) {
    test::ScopedHome home;
    // Writers of a file that does not exist yet take turns; the last one's content stands whole.
    const std::string contested = home.documents() + "/contested.dat";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto f = FileUtil::open(contested, "w");
                ASSERT_TRUE(f);
                const std::string content(1000 + t, static_cast<char>('a' + t));
                f->write(content.data(), content.size());
                EXPECT_TRUE(FileUtil::close(std::move(f)));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    const std::string result = test::readFile(contested);
    ASSERT_GE(result.size(), 1000u);
    EXPECT_EQ(result, std::string(result.size(), static_cast<char>('a' + (result.size() - 1000))));
    EXPECT_FALSE(FileUtil::fileExists(contested + ".tmp"));
}

} // namespace
} // namespace quilm
