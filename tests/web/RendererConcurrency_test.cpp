/*
 * Checks that the web Renderer passes events from several HTTP client threads to the main loop,
 * and serves long-polled snapshots, without losing any. Four threads post 25 tap events each while
 * two threads long-poll the snapshot. Meanwhile the main thread turns RunLoop::main() in 0.01 s
 * slices until both pollers have seen all 100 taps or 30 seconds pass.
 */
#include "platform/foundation/RunLoop.h"
#include "platform/web/Renderer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quilm::web {
namespace {

using nlohmann::json;

// The renderer's threads meet the main loop only at the published board and the posted events:
// many clients posting and long-polling at once while the main loop publishes must lose no
// event and see every change in the end.
TEST(RendererConcurrency, EventsAndPollsFromManyClientsWhileTheMainLoopPublishes) {
    constexpr int kPosters = 4;
    constexpr int kEventsEach = 25;
    constexpr int kTotal = kPosters * kEventsEach;
    // Needs no atomic because both callbacks run on the main thread, as handleEvent checks.
    int count = 0; // main thread only
    RendererSource source;
    source.snapshot = [&count] { return json{{"count", count}}; };
    source.handleEvent = [&count](const json& event) {
        EXPECT_TRUE(RunLoop::isMainThread());
        // Only taps change the counter; anything else is refused by returning false.
        if (event.value("type", "") != "tap") {
            return false;
        }
        ++count;
        return true;
    };
    source.webContent = [](const std::string&) -> std::optional<WebContent> {
        return std::nullopt;
    };
    Renderer::Options options;
    options.pollTimeout = std::chrono::milliseconds(500);
    Renderer renderer(source, options);
    std::string error;
    ASSERT_TRUE(renderer.start(error)) << error;
    std::smatch match;
    const std::string url = renderer.url();
    // Request paths sit under the hex session segment of the renderer's URL, captured here.
    ASSERT_TRUE(std::regex_search(url, match, std::regex("/s/([0-9a-f]+)/")));
    const std::string base = "/s/" + match[1].str() + "/";
    const int port = renderer.port();

    std::atomic<int> posted{0};
    std::atomic<int> pollersDone{0};
    std::atomic<int> highestSeen{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> clients;
    for (int p = 0; p < kPosters; ++p) {
        clients.emplace_back([&, p] {
            httplib::Client client("127.0.0.1", port);
            for (int i = 0; i < kEventsEach; ++i) {
                const json event = {{"type", "tap"}, {"id", "b" + std::to_string(p)}};
                auto reply = client.Post(base + "event", {{"X-Quilm-Page", "1"}}, event.dump(),
                                         "application/json");
                // Only a 202 reply counts as accepted, and the final check needs all 100.
                if (reply && reply->status == 202) {
                    ++posted;
                }
            }
        });
    }
    for (int p = 0; p < 2; ++p) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            std::uint64_t version = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                // Asks for a snapshot newer than the last version seen, so a poller does not
                // receive the same board twice.
                auto reply = client.Get(base + "snapshot?after=" + std::to_string(version));
                if (!reply || reply->status != 200) {
                    continue;
                }
                const json body = json::parse(reply->body, nullptr, false);
                if (!body.is_object()) {
                    continue;
                }
                version = body.value("version", std::uint64_t{0});
                const int seen = body["window"].value("count", 0);
                int old = highestSeen.load();
                // Raises highestSeen to seen. A failed exchange reloads old, and the loop ends
                // once any thread has stored a value at least as high.
                while (seen > old && !highestSeen.compare_exchange_weak(old, seen)) {
                }
                if (seen == kTotal) {
                    break;
                }
            }
            ++pollersDone;
        });
    }
    // The main loop runs the posted events and publishes until the pollers saw the end.
    while (pollersDone.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        RunLoop::main().runFor(0.01);
    }
    for (auto& t : clients) {
        t.join();
    }
    renderer.stop();
    // Drops work still queued on the main loop after the renderer stops, so nothing queued by this
    // test runs in a later one.
    RunLoop::main().discardAll();
    EXPECT_EQ(posted.load(), kTotal);
    EXPECT_EQ(count, kTotal);
    EXPECT_EQ(highestSeen.load(), kTotal);
}

} // namespace
} // namespace quilm::web
