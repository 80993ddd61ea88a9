/*
 * Tests the renderer through an HTTP client library against a tiny counter application. It covers
 * the served page and files with their protective headers, refusal of wrong tokens, hosts and
 * origins, resource names confined to their directories, events delivered on the main loop,
 * long-poll snapshots whose version follows content changes, sandboxed web content, and link taps.
 * The fixture's snapshot reads `state`, and handleEvent changes it on a "plus" tap. Snapshot
 * replies hold a "version" and the source's window under "window", and tests pump the main RunLoop
 * before looking at recorded events.
 */
#include "platform/foundation/RunLoop.h"
#include "platform/web/Renderer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quilm::web {
namespace {

using nlohmann::json;

// A renderer over a tiny application: a counter that a "plus" tap moves, and one web view.
class RendererTest : public ::testing::Test {
protected:
    // Read by the snapshot callback. The "plus" tap changes it, and some tests change it directly
    // to stand for changes made outside events.
    json state = {{"count", 0}};
    std::vector<json> events;
    // Parallel to `events`: whether each event was delivered on the main thread.
    std::vector<bool> eventsOnMainThread;
    std::unique_ptr<Renderer> renderer;
    std::string token;

    void SetUp() override { startRenderer({}); }
    void TearDown() override {
        renderer.reset();
        RunLoop::main().discardAll();
    }

    void startRenderer(Renderer::Options options) {
        renderer.reset();
        RendererSource source;
        source.snapshot = [this] { return json{{"screen", nullptr}, {"state", state}}; };
        source.handleEvent = [this](const json& event) {
            events.push_back(event);
            eventsOnMainThread.push_back(RunLoop::isMainThread());
            // Only a "plus" tap changes the counter and returns true; every other event is
            // recorded and returns false.
            if (event.value("type", "") == "tap" && event.value("id", "") == "plus") {
                state["count"] = state["count"].get<int>() + 1;
                return true;
            }
            return false;
        };
        source.webContent = [](const std::string& key) -> std::optional<WebContent> {
            if (key == "m1") {
                return WebContent{"<p>hello</p>", "text/html; charset=utf-8"};
            }
            return std::nullopt;
        };
        renderer = std::make_unique<Renderer>(std::move(source), options);
        std::string error;
        ASSERT_TRUE(renderer->start(error)) << error;
        std::smatch match;
        std::string url = renderer->url();
        // The URL must be exactly loopback, the renderer's own port, and a 32-hex token followed
        // by a slash.
        ASSERT_TRUE(std::regex_match(url, match,
                                     std::regex(R"(http://127\.0\.0\.1:(\d+)/s/([0-9a-f]{32})/)")))
            << url;
        ASSERT_EQ(std::stoi(match[1]), renderer->port());
        token = match[2];
    }

    // A 60-second read timeout, so a long poll is not cut short by the client. The long-poll test
    // lowers it to 20.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", renderer->port());
        c.set_read_timeout(60, 0);
        return c;
    }
    std::string at(const std::string& rest) const { return "/s/" + token + "/" + rest; }
    // What the page sends with every event.
    static httplib::Headers pageHeaders() { return {{"X-Quilm-Page", "1"}}; }
    std::string host() const { return "127.0.0.1:" + std::to_string(renderer->port()); }

    // Runs the main loop until `done` holds, for at most about five seconds.
    static bool pumpUntil(const std::function<bool()>& done) {
        // 500 rounds of 10ms.
        for (int i = 0; i < 500 && !done(); ++i) {
            RunLoop::main().runFor(0.01);
        }
        return done();
    }

    // On failure the test is marked failed and a null json is returned; a later .at() on it throws
    // and ends that test.
    json snapshotAfter(std::uint64_t version) {
        auto res = client().Get(at("snapshot?after=" + std::to_string(version)).c_str());
        if (!res || res->status != 200) {
            ADD_FAILURE() << "snapshot request failed";
            return json();
        }
        return json::parse(res->body);
    }
};

TEST_F(RendererTest, ServesThePageAndItsFilesWithProtectiveHeaders) {
    struct Case {
        std::string rest;
        std::string contentType;
        std::string contains;
    };
    // Each file must come with its type as a prefix of Content-Type and a piece of content typical
    // of that file.
    const std::vector<Case> cases = {
        {"", "text/html", "app.js"},
        {"app.js", "text/javascript", "snapshot?after="},
        {"style.css", "text/css", "#phone"},
        {"img/tb_icon01.png", "image/svg+xml", "<svg"},
        {"img/small_icon09.png", "image/svg+xml", "<svg"},
        {"sound/recieve.wav", "audio/wav", "RIFF"},
    };
    auto c = client();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rest);
        auto res = c.Get(at(test.rest).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // rfind(prefix, 0) == 0 tests for a prefix, so a charset parameter after the type is
        // allowed.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(test.contentType, 0), 0u)
            << res->get_header_value("Content-Type");
        EXPECT_NE(res->body.find(test.contains), std::string::npos);
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        // Two policies would both apply, and the stricter would block the page's script.
        EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u);
    }
    auto page = c.Get(at("").c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
}

TEST_F(RendererTest, RefusesRequestsWithoutTheTokenOrFromForeignHostsAndOrigins) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    std::string port = std::to_string(renderer->port());
    // Same length as the token but every character differs from the token's first one, so it can
    // never equal the token.
    std::string otherToken(token.size(), token[0] == 'a' ? 'b' : 'a');
    const std::vector<Case> cases = {
        {"no token", "GET", "/", {}, 404},
        {"other token", "GET", "/s/" + otherToken + "/", {}, 404},
        {"token cut short", "GET", "/s/" + token.substr(0, 31) + "/", {}, 404},
        {"token run on", "GET", "/s/" + token + "0/", {}, 404},
        {"other token snapshot", "GET", "/s/" + otherToken + "/snapshot", {}, 404},
        {"other token event", "POST", "/s/" + otherToken + "/event", {}, 404},
        {"foreign host", "GET", at(""), {{"Host", "evil.example:" + port}}, 403},
        {"foreign host on event", "POST", at("event"), {{"Host", "evil.example:" + port}}, 403},
        {"own address, other port", "GET", at(""), {{"Host", "127.0.0.1:1"}}, 403},
        {"foreign origin", "POST", at("event"), {{"Origin", "http://evil.example"}}, 403},
        {"own host, other port origin",
         "POST",
         at("event"),
         {{"Origin", "http://127.0.0.1:1"}},
         403},
        {"sandboxed frame origin", "POST", at("event"), {{"Origin", "null"}}, 403},
        {"localhost is ours", "GET", at(""), {{"Host", "localhost:" + port}}, 200},
        {"own origin", "POST", at("event"), {{"Origin", "http://localhost:" + port}}, 202},
    };
    auto c = client();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        httplib::Headers headers = test.headers;
        // Each case gets the page header, and the real Host unless it sets its own, so the one
        // header under test is the only thing wrong.
        headers.emplace("X-Quilm-Page", "1");
        if (headers.find("Host") == headers.end()) {
            headers.emplace("Host", host());
        }
        // The event's id is the case name, so the one admitted event can be recognised among any
        // that slipped through.
        json event = {{"type", "tap"}, {"id", test.name}};
        auto res = test.method == "GET"
                       ? c.Get(test.path.c_str(), headers)
                       : c.Post(test.path.c_str(), headers, event.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, test.status);
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
    // Events arrive in order and the admitted one was sent last: any refused one that slipped
    // through would be delivered before it.
    ASSERT_TRUE(
        pumpUntil([&] { return !events.empty() && events.back().at("id") == "own origin"; }));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(RendererTest, ResourceNamesCannotLeaveTheirDirectories) {
    // Encoded traversal, hidden names, an embedded NUL, missing or wrong extensions, and absolute
    // paths must all give 404, never a file.
    const std::vector<std::string> refused = {"img/..%2F..%2FInfo.plist",
                                              "img/..%2Fweb%2Findex.html",
                                              "img/.hidden.png",
                                              "img/tb_icon01.png%00.svg",
                                              "img/tb_icon01",
                                              "img/tb_icon01.html",
                                              "sound/..%2Frecieve.wav",
                                              "sound/recieve.txt",
                                              "img/%2Fetc%2Fpasswd",
                                              "frame/..%2F..%2FInfo.plist"};
    auto c = client();
    for (const auto& rest : refused) {
        SCOPED_TRACE(rest);
        auto res = c.Get(at(rest).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
}

TEST_F(RendererTest, AnEventRunsOnTheMainLoopAndTheNextSnapshotShowsItsEffect) {
    // After version 0 the first snapshot comes back at once with the current version.
    json first = snapshotAfter(0);
    std::uint64_t version = first.at("version").get<std::uint64_t>();
    EXPECT_EQ(first.at("window").at("state").at("count"), 0);

    auto c = client();
    auto res = c.Post(at("event").c_str(), pageHeaders(), R"({"type":"tap","id":"plus"})",
                      "application/json");
    ASSERT_TRUE(res);
    // 202 means accepted and queued. The event itself has not run yet.
    EXPECT_EQ(res->status, 202);
    // Nothing of the application runs on the server's threads.
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events[0], (json{{"type", "tap"}, {"id", "plus"}}));
    EXPECT_TRUE(eventsOnMainThread[0]);

    // Asking after the old version returns the newer snapshot that the event caused.
    json next = snapshotAfter(version);
    EXPECT_GT(next.at("version").get<std::uint64_t>(), version);
    EXPECT_EQ(next.at("window").at("state").at("count"), 1);
}

TEST_F(RendererTest, MalformedEventsAreRefusedAndNeverDelivered) {
    auto c = client();
    // Broken JSON, an array, a bare string and an empty body each give 400; only a JSON object is
    // taken as an event.
    for (const std::string body : {"{not json", "[1,2]", "\"tap\"", ""}) {
        SCOPED_TRACE(body);
        auto res = c.Post(at("event").c_str(), pageHeaders(), body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    auto good = c.Post(at("event").c_str(), pageHeaders(), R"({"type":"tap","id":"x"})",
                       "application/json");
    ASSERT_TRUE(good);
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    // Events are delivered in order, so had a malformed one been queued it would be first.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("id"), "x");
}

TEST_F(RendererTest, ALongPollReturnsWhenAChangeIsPublished) {
    // A poll that the change did not wake would outlast the client's read timeout.
    startRenderer({.pollTimeout = std::chrono::minutes(10), .limits = {}});
    std::uint64_t version = renderer->version();
    // The poll waits on another thread while this thread changes state and publishes. If the poll
    // only reaches the server afterwards, it still sees the newer version.
    auto poll = std::async(std::launch::async, [this, version] {
        auto c = client();
        c.set_read_timeout(20, 0);
        return c.Get(at("snapshot?after=" + std::to_string(version)).c_str());
    });
    state["count"] = 7;
    renderer->publish();
    auto res = poll.get();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json body = json::parse(res->body);
    // One publish of a changed window moves the version by exactly one.
    EXPECT_EQ(body.at("version"), version + 1);
    EXPECT_EQ(body.at("window").at("state").at("count"), 7);
}

TEST_F(RendererTest, AnUnchangedWindowKeepsItsVersionAndAPollEndsWithTheCurrentOne) {
    startRenderer({.pollTimeout = std::chrono::milliseconds(100), .limits = {}});
    std::uint64_t version = renderer->version();
    // Publishing an unchanged window keeps the version: versions follow content, not publish
    // calls.
    renderer->publish();
    EXPECT_EQ(renderer->version(), version);

    // A poll at the current version ends when the 100ms poll timeout passes, with the same version
    // and content.
    json body = snapshotAfter(version);
    EXPECT_EQ(body.at("version"), version);
    EXPECT_EQ(body.at("window").at("state").at("count"), 0);

    // A version that is not a number gives 400.
    EXPECT_EQ(client().Get(at("snapshot?after=x1").c_str())->status, 400);
}

TEST_F(RendererTest, ChangesMadeOutsideEventsReachThePageThroughTheTimer) {
    // There is no publish here; only the renderer's own timer, run by pumping the main loop, can
    // notice the change.
    std::uint64_t version = renderer->version();
    state["count"] = 42;
    ASSERT_TRUE(pumpUntil([&] { return renderer->version() > version; }));
    EXPECT_EQ(snapshotAfter(version).at("window").at("state").at("count"), 42);
}

TEST_F(RendererTest, WebContentIsServedSandboxedWithoutScripts) {
    auto c = client();
    auto res = c.Get(at("frame/m1").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<p>hello</p>");
    // The exact policy: no scripts, images only from data: and cid:, inline styles only, no base
    // URL, and a sandbox.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; base-uri 'none'; "
              "sandbox");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");

    auto unknown = c.Get(at("frame/m2").c_str());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(RendererTest, ALinkTappedInAFrameArrivesAsALinkEvent) {
    auto c = client();
    // An id carrying encoded path characters is refused with 400 before any event is made.
    auto bad = c.Get(at("link?id=..%2Fx&url=https%3A%2F%2Fexample.org%2F").c_str());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // The url is percent-decoded into the event; the frame key is absent because this id has no
    // dot.
    auto res = c.Get(at("link?id=w1&url=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1").c_str());
    ASSERT_TRUE(res);
    // No content: the frame stays on the message.
    EXPECT_EQ(res->status, 204);
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              (json{{"type", "link"}, {"id", "w1"}, {"url", "https://example.org/a?b=1"}}));
}

// Starting again draws a new 32-hex token, so the URL of the first renderer no longer matches.
TEST_F(RendererTest, EachRendererDrawsItsOwnToken) {
    std::string first = renderer->url();
    startRenderer({});
    EXPECT_NE(renderer->url(), first);
}

} // namespace
} // namespace quilm::web
