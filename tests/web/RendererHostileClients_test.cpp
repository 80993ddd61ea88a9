/*
 * Exercises the renderer's HTTP server with raw loopback sockets that send what a well-behaved
 * client never would: malformed or foreign heads, bodies it must refuse unread, half-closed and
 * trickling connections, frame requests, and the exchange of a one-time address for a session
 * cookie. RawClient owns one TCP connection, writes bytes in full, and reads either everything
 * until a deadline or just the first response head. The fixture starts a Renderer over a fixed
 * source, takes the session token from its URL, and builds paths and Host values from that token
 * and the port. Accepted events reach handleEvent only when the main RunLoop runs, so tests pump
 * it with pumpUntil before checking `events`.
 */
#include "platform/foundation/RunLoop.h"
#include "platform/web/Renderer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilm::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A raw loopback connection, for what no well-behaved client library would send.
class RawClient {
public:
    // Connects at construction. If socket() or connect() fails, fd_ ends at -1, so connected() is
    // false and every later send fails instead of writing to a stray descriptor.
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The fd_ >= 0 test skips connect() when socket() itself failed, so there is no descriptor
        // to close.
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closes only a live descriptor. Copying is deleted so two objects can never close the same
    // one.
    ~RawClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // SHUT_WR half-closes the connection: the server sees end of input, while this side can still
    // read the reply.
    void endSending() { ::shutdown(fd_, SHUT_WR); }

    // Loops because one send() may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a
    // connection the server has closed into a -1 return instead of a SIGPIPE, and the tests read
    // that false as "cut off".
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t wrote =
                ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // Everything until the server closes or `within` passes.
    std::string readAll(std::chrono::milliseconds within) {
        std::string got;
        // One deadline for the whole call, not for each read. With 5s and data arriving every
        // second, each poll waits only for what is left of the 5s.
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[4096];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return got;
            }
            pollfd fds{fd_, POLLIN, 0};
            // poll() returning 0 is a timeout and a negative value an error. Both return what was
            // gathered so far without marking the peer closed, so callers can tell a quiet
            // connection from a dropped one.
            if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0) {
                return got;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // recv() returning 0 is an orderly close and a negative value an error. Either one
            // sets closedByPeer_.
            if (n <= 0) {
                closedByPeer_ = true;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The status of the first response, read until the head is complete.
    std::optional<int> status(std::chrono::milliseconds within) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[4096];
        // Reading stops at the blank line that ends a head. Body bytes read in the same recv stay
        // in `got` but are not kept.
        while (got.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fds{fd_, POLLIN, 0};
            // Unlike readAll, running out of time gives nullopt even if part of a head has
            // arrived.
            if (left.count() <= 0 || ::poll(&fds, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // A close before the blank line leaves the loop to parse what did arrive, so a server
            // that answers and then closes still yields a status.
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        std::smatch match;
        // Anchored at the start, with exactly three digits and a space after them. "HTTP/1.1 413
        // Payload Too Large" gives 413; any other protocol line gives nullopt.
        if (!std::regex_search(got, match, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) {
            return std::nullopt;
        }
        // If the head ended by a close rather than a blank line, find() is npos and substr keeps
        // the whole reply as the head.
        head_ = got.substr(0, got.find("\r\n\r\n"));
        return std::stoi(match[1]);
    }

    const std::string& head() const { return head_; }
    bool closedByPeer() const { return closedByPeer_; }

private:
    int fd_ = -1;
    bool closedByPeer_ = false;
    std::string head_;
};

// Fixture with a renderer whose snapshot is always a list screen, whose handleEvent records every
// event and accepts it, and whose web content knows only the key "m1".
class RendererHostileClientsTest : public ::testing::Test {
protected:
    std::unique_ptr<Renderer> renderer;
    std::string token;
    std::vector<json> events;

    // Default options. A test that needs other limits calls start() again, which first destroys
    // this renderer.
    void SetUp() override { start({}); }
    void TearDown() override {
        // The renderer goes first, and then any work it left queued on the main loop is dropped,
        // so none of it runs in a later test.
        renderer.reset();
        RunLoop::main().discardAll();
    }

    void start(Renderer::Options options) {
        renderer.reset();
        RendererSource source;
        source.snapshot = [] { return json{{"screen", "list"}}; };
        source.handleEvent = [this](const json& event) {
            events.push_back(event);
            return true;
        };
        source.webContent = [](const std::string& key) -> std::optional<WebContent> {
            if (key == "m1") {
                return WebContent{"<p>mail</p>", "text/html; charset=utf-8"};
            }
            return std::nullopt;
        };
        renderer = std::make_unique<Renderer>(std::move(source), options);
        std::string error;
        // An ASSERT in this void helper returns only from the helper. Tests call it and then go on
        // to use `renderer` and `token`.
        ASSERT_TRUE(renderer->start(error)) << error;
        std::smatch match;
        const std::string url = renderer->url();
        // The token is the hex run between "/s/" and the next slash of the renderer's URL.
        ASSERT_TRUE(std::regex_search(url, match, std::regex("/s/([0-9a-f]+)/")));
        token = match[1];
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(renderer->port()); }
    // at("") gives the page root "/s/<token>/"; at("event") gives the event route under it.
    std::string at(const std::string& rest) const { return "/s/" + token + "/" + rest; }

    // A request as the page makes it, answered within five seconds.
    std::optional<int> pageRequest(const std::string& rest) {
        // Each call opens a new connection, so it competes for the server with any connections the
        // test is holding open.
        RawClient client(renderer->port());
        if (!client.send("GET " + at(rest) + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")) {
            return std::nullopt;
        }
        return client.status(5s);
    }

    // Sends any raw request on a new connection and returns the status of its reply, or nullopt if
    // the send fails or no head arrives within `within`.
    std::optional<int> statusOf(const std::string& request, std::chrono::milliseconds within = 5s) {
        RawClient client(renderer->port());
        if (!client.send(request)) {
            return std::nullopt;
        }
        return client.status(within);
    }

    // Head for an event POST carrying the JSON type and the X-Quilm-Page header the server
    // requires. `extra` must end each of its lines with CRLF; the trailing CRLF closes the head,
    // so no body follows it.
    std::string eventHead(const std::string& extra) const {
        return "POST " + at("event") + " HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Type: application/json\r\nX-Quilm-Page: 1\r\n" + extra + "\r\n";
    }

    // At most 300 rounds of 10ms, about three seconds. done() is checked once more at the end, so
    // a condition met during the last round still counts.
    static bool pumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 300 && !done(); ++i) {
            RunLoop::main().runFor(0.01);
        }
        return done();
    }
};

// Every refusal comes from the head alone: none of these sends a byte of body, so a server
// that waited for one before answering would time out here.
TEST_F(RendererHostileClientsTest, BodiesAreRefusedFromTheHeadBeforeAnyIsRead) {
    // Foreign Host values keep the real port, so only the name is wrong.
    const std::string port = std::to_string(renderer->port());
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // The host and token checks come before any body check: chunked or huge bodies still get 403
    // for a foreign host and 404 without the token. Only with the token do body rules answer 501,
    // 415 and 413.
    const std::vector<Case> cases = {
        {"chunked, foreign host",
         "POST " + at("event") + " HTTP/1.1\r\nHost: evil.example:" + port +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         403},
        {"chunked, no token",
         "POST /s/0123/event HTTP/1.1\r\nHost: " + host() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         404},
        {"large, no token",
         "POST /event HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 500000000\r\n\r\n", 404},
        {"chunked with the token", eventHead("Transfer-Encoding: chunked\r\n"), 501},
        {"compressed", eventHead("Content-Encoding: gzip\r\nContent-Length: 10\r\n"), 415},
        {"over the event limit", eventHead("Content-Length: 9000000\r\n"), 413},
        {"form content",
         "POST " + at("event") + " HTTP/1.1\r\nHost: " + host() +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nX-Quilm-Page: "
             "1\r\nContent-Length: 5\r\n\r\n",
         403},
        {"no page header",
         "POST " + at("event") + " HTTP/1.1\r\nHost: " + host() +
             "\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n",
         403},
        {"two hosts",
         "GET " + at("snapshot") + " HTTP/1.1\r\nHost: " + host() +
             "\r\nHost: evil.example\r\n\r\n",
         400},
        {"no host", "GET " + at("snapshot") + " HTTP/1.1\r\n\r\n", 400},
        {"folded header",
         "GET " + at("") + " HTTP/1.1\r\nHost: " + host() + "\r\nX-A: 1\r\n folded\r\n\r\n", 400},
        {"space before colon", "GET " + at("") + " HTTP/1.1\r\nHost : " + host() + "\r\n\r\n", 400},
        {"head too large",
         "GET " + at("") + " HTTP/1.1\r\nHost: " + host() + "\r\nX-A: " + std::string(40000, 'a') +
             "\r\n\r\n",
         431},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(statusOf(test.request), test.status);
    }
    // No case may reach handleEvent. Pumping for the full three seconds and finding nothing shows
    // none was queued, and is why this test takes that long.
    EXPECT_FALSE(pumpUntil([&] { return !events.empty(); }));
}

// Simple tools send a request and end their sending at once; they are still answered, and a
// head cut short that way is dropped.
TEST_F(RendererHostileClientsTest, AClientThatEndsItsSendingIsAnsweredOrDropped) {
    // A complete request followed by a half-close must still get its answer, not be treated as
    // abandoned.
    RawClient whole(renderer->port());
    ASSERT_TRUE(
        whole.send("GET " + at("snapshot?after=0") + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    whole.endSending();
    EXPECT_EQ(whole.status(5s), 200);

    RawClient cut(renderer->port());
    // The head stops in the middle of a header line, with no blank line after it.
    ASSERT_TRUE(cut.send("GET " + at("") + " HTTP/1.1\r\nHost: "));
    cut.endSending();
    // No bytes at all, not even an error status, and a real close rather than a timeout.
    EXPECT_EQ(cut.readAll(5s), "");
    EXPECT_TRUE(cut.closedByPeer());
}

TEST_F(RendererHostileClientsTest, AHeadSentALineAtATimeIsCutOffAtItsDeadline) {
    Renderer::Options options;
    // 300ms for the whole head, however steadily its lines arrive.
    options.limits.headDeadline = 300ms;
    start(options);
    RawClient slow(renderer->port());
    ASSERT_TRUE(slow.send("GET " + at("") + " HTTP/1.1\r\n"));
    bool cutOff = false;
    // Each line comes well within any per-read timeout; only a deadline for the whole head
    // ends this.
    for (int line = 0; line < 40 && !cutOff; ++line) {
        // A failed send means the server has already closed. Forty lines with a 50ms read each run
        // about two seconds, far past the 300ms deadline.
        cutOff = !slow.send("X-Line-" + std::to_string(line) + ": 1\r\n");
        // The read doubles as the pause between lines and as the way a close is noticed.
        slow.readAll(50ms);
        cutOff = cutOff || slow.closedByPeer();
    }
    EXPECT_TRUE(cutOff);
}

// Hundreds of idle connections and trickling heads hold no thread and no place that the page
// needs: its requests are answered while they stay connected.
TEST_F(RendererHostileClientsTest, IdleAndTricklingConnectionsDoNotShutOutThePage) {
    // 500 connections that connect and never send a byte.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<RawClient>(renderer->port()));
    }
    std::vector<std::unique_ptr<RawClient>> trickling;
    for (int i = 0; i < 30; ++i) {
        trickling.push_back(std::make_unique<RawClient>(renderer->port()));
        // The result is ignored: these connections only need to stay open with a head that never
        // completes.
        trickling.back()->send("GET " + at("") + " HTTP/1.1\r\n");
    }
    // Each round feeds every trickling head one more line, then needs both a snapshot and a frame
    // answered with 200 within pageRequest's five seconds.
    for (int round = 0; round < 3; ++round) {
        for (auto& client : trickling) {
            client->send("X-Round: " + std::to_string(round) + "\r\n");
        }
        EXPECT_EQ(pageRequest("snapshot?after=0"), 200) << "round " << round;
        EXPECT_EQ(pageRequest("frame/m1"), 200) << "round " << round;
    }
}

TEST_F(RendererHostileClientsTest, FramesReachOnlyTheirContentAndTheLinkRoute) {
    // Sec-Fetch-Dest: iframe marks a request as made by a frame. Only the frame content and link
    // routes answer it.
    const std::string frameHead = "\r\nHost: " + host() + "\r\nSec-Fetch-Dest: iframe\r\n\r\n";
    EXPECT_EQ(statusOf("GET " + at("frame/m1") + " HTTP/1.1" + frameHead), 200);
    EXPECT_EQ(statusOf("GET " + at("link?id=w1&url=https%3A%2F%2Fexample.org%2F") + " HTTP/1.1" +
                       frameHead),
              204);
    // The page, its script, snapshots and images are all refused with 403 to a frame request, even
    // with a valid token.
    for (const std::string rest : {"snapshot?after=0", "", "app.js", "img/tb_icon01.png"}) {
        SCOPED_TRACE(rest);
        EXPECT_EQ(statusOf("GET " + at(rest) + " HTTP/1.1" + frameHead), 403);
    }
}

TEST_F(RendererHostileClientsTest, AOneTimeAddressIsExchangedOnceForASessionCookie) {
    // The one-time address has a 32-hex key under /open/ and must not contain the session token.
    const std::string oneTime = renderer->oneTimeUrl();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(oneTime, match,
                                 std::regex(R"(http://127\.0\.0\.1:\d+(/open/[0-9a-f]{32}))")));
    const std::string path = match[1];
    EXPECT_EQ(oneTime.find(token), std::string::npos);

    RawClient first(renderer->port());
    ASSERT_TRUE(first.send("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    // 303 answers with the cookie and a redirect. first.head() is only filled once status() has
    // parsed a head.
    ASSERT_EQ(first.status(5s), 303);
    std::smatch cookie;
    // Captures the 32-hex session value, then the rest of the header line, which holds its
    // attributes.
    ASSERT_TRUE(std::regex_search(
        first.head(), cookie, std::regex(R"(Set-Cookie: quilm_session=([0-9a-f]{32}); ([^\r]*))")))
        << first.head();
    const std::string session = cookie[1];
    EXPECT_NE(cookie[2].str().find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie[2].str().find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(first.head().find("Location: /app/"), std::string::npos);

    // Seen later, in a process list or a history, the address is worth nothing.
    EXPECT_EQ(statusOf("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), 404);

    // Every later /app/ request proves itself with this header alone; the path holds no token.
    const std::string withCookie = "Cookie: quilm_session=" + session + "\r\n";
    EXPECT_EQ(statusOf("GET /app/snapshot?after=0 HTTP/1.1\r\nHost: " + host() + "\r\n" +
                       withCookie + "\r\n"),
              200);
    // Without the cookie the app route is refused with 404, not told apart from an unknown path.
    EXPECT_EQ(statusOf("GET /app/ HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), 404);
    EXPECT_EQ(statusOf("GET /app/ HTTP/1.1\r\nHost: " + host() +
                       "\r\nCookie: quilm_session=" + std::string(32, '0') + "\r\n\r\n"),
              404);
    const std::string body = R"({"type":"tap","id":"cookie"})";
    // An event POST under /app/ with the cookie is accepted with 202.
    EXPECT_EQ(statusOf("POST /app/event HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Type: application/json\r\nX-Quilm-Page: 1\r\n" + withCookie +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              202);
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events.front().value("id", ""), "cookie");

    // A sandboxed frame's navigation carries no cookie: its tap is taken on the strength of the
    // frame's key, and only then.
    const std::string link = "/app/link?id=w1.m1&url=https%3A%2F%2Fexample.org%2F";
    // The id "w1.m1" is split at its dot into view "w1" and frame key "m1", and the link is taken
    // without any cookie.
    EXPECT_EQ(statusOf("GET " + link + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), 204);
    // A key the source does not know, a missing key, an empty key, or a key alone are each refused
    // with 404 and never queued.
    for (const std::string id : {"w1.m2", "w1", "w1.", "m1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(statusOf("GET /app/link?id=" + id + "&url=https%3A%2F%2Fexample.org%2F HTTP/1.1" +
                           "\r\nHost: " + host() + "\r\n\r\n"),
                  404);
    }
    // Exactly two events: the cookie tap and the single accepted link, which carries the key as
    // its own field.
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(
        events[1],
        (json{{"type", "link"}, {"id", "w1"}, {"url", "https://example.org/"}, {"key", "m1"}}));
}

} // namespace
} // namespace quilm::web
