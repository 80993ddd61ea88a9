#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quilm::web {

struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;   // the target up to '?', not decoded
    std::string query;  // after '?', not decoded
    // Names in lower case, in the order sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer; // the client's address

    // The first value of a header; nothing when absent.
    std::optional<std::string_view> header(std::string_view lowerName) const;
    std::size_t headerCount(std::string_view lowerName) const;
    // A query parameter, percent-decoded ('+' as a space); nothing when absent.
    std::optional<std::string> param(std::string_view name) const;
    // A cookie's value from the Cookie headers; nothing when absent.
    std::optional<std::string> cookie(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpResponse text(int status, std::string body);
};

// A small HTTP/1.1 server for loopback clients, built to stay responsive while hostile local
// programs connect to it: one thread reads every connection without blocking, so idle or
// trickling connections hold no worker; a request's head must arrive whole within a deadline;
// connections are capped in all and per client address, and a client that has not yet shown
// it holds the application's secret gives up its place first. A body is read only after its
// head was admitted, never chunked or compressed, and never beyond the size the admission
// allowed.
//
// Both callbacks run on the server's thread and must return quickly; a response that has to
// wait (a long poll) is deferred and completed later from any thread.
class HttpServer {
public:
    struct Limits {
        std::size_t maxConnections = 256;
        // Connections not yet trusted, per client address.
        std::size_t maxUntrustedPerPeer = 64;
        std::size_t maxHeadBytes = 16 * 1024;
        // From the first byte a connection may send to the end of the request's head.
        std::chrono::milliseconds headDeadline{10000};
        // How long a trusted connection may sit idle between requests.
        std::chrono::milliseconds idleTimeout{60000};
        // The body's deadline: this plus one second for each `bodyBytesPerSecond`.
        std::chrono::milliseconds bodyDeadline{10000};
        std::size_t bodyBytesPerSecond = 1024 * 1024;
        // A response not read by the client within this is dropped with its connection.
        std::chrono::milliseconds writeDeadline{60000};
    };

    // What the server does with a request whose head has arrived, before any body is read.
    struct Admission {
        // Answered at once, and the connection is closed.
        std::optional<HttpResponse> refusal;
        // The largest body the request may carry.
        std::size_t bodyLimit = 0;
        // The client showed the secret: its connection is kept before untrusted ones.
        bool trusted = false;
    };

    // Completes a deferred response once, from any thread; later calls are ignored.
    using Completion = std::function<void(HttpResponse)>;

    class Exchange {
    public:
        void respond(HttpResponse response);
        // The response comes later through the returned completion; when `timeout` passes
        // first, `onTimeout` (run on the server's thread) gives it.
        Completion defer(std::chrono::milliseconds timeout,
                         std::function<HttpResponse()> onTimeout);

    private:
        friend class HttpServer;
        std::optional<HttpResponse> response_;
        std::optional<std::pair<std::chrono::milliseconds, std::function<HttpResponse()>>>
            deferred_;
        Completion completion_;
    };

    struct Handlers {
        std::function<Admission(const HttpRequest& head)> admit;
        std::function<void(HttpRequest& request, Exchange& exchange)> handle;
    };

    HttpServer(Handlers handlers, Limits limits);
    explicit HttpServer(Handlers handlers) : HttpServer(std::move(handlers), Limits{}) {}
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds `host`:`port` (0: any free port) and starts the server's thread; false with a reason.
    bool start(const std::string& host, int port, std::string& error);
    // Closes every connection and joins the thread; safe to call twice.
    void stop();
    int port() const { return port_; }

    // Headers every response carries.
    std::vector<std::pair<std::string, std::string>> defaultHeaders;

    struct Loop;

private:
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace quilm::web
