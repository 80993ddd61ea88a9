#pragma once

#include "platform/foundation/RunLoop.h"
#include "platform/web/HttpServer.h"
#include "platform/web/RendererSource.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace quilm::web {

class SnapshotBoard;

// The loopback HTTP server that shows the application in a browser page.
//
// Every URL carries a random token (/s/<token>/...), or a session cookie under /app/ given for
// a one-time address; a request without either gets 404. Requests whose Host is not this
// server's loopback address get 403, and so does a POST from a foreign Origin or without the
// page's own header, which keeps other sites and rebound DNS names away from the application.
// Mail frames reach only their own content and the link route.
//
// The server's thread never touches the application: it reads the published board and posts
// events onto the main run loop, where the source handles them and the window is published
// again. A main-loop timer publishes as well, so changes that notifications cause reach the page.
class Renderer {
public:
    struct Options {
        int port = 0; // 0: any free port
        double publishInterval = 0.05;
        std::chrono::milliseconds pollTimeout{25000};
        HttpServer::Limits limits;
    };

    Renderer(RendererSource source, Options options);
    explicit Renderer(RendererSource source) : Renderer(std::move(source), Options{}) {}
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Main thread. Binds 127.0.0.1, publishes the first window and starts serving; false with
    // a reason when the port cannot be bound or no token can be drawn.
    bool start(std::string& error);
    // Main thread. Ends the long polls, stops the server and the timer; safe to call twice.
    void stop();

    // http://127.0.0.1:<port>/s/<token>/ once started. It holds the token: show it to the user,
    // never write it to a log.
    std::string url() const;
    // An address that works once, within two minutes, and is exchanged at first use for a
    // session cookie (HttpOnly, SameSite=Strict): for handing to a browser's command line,
    // where other local users can read it.
    std::string oneTimeUrl();
    int port() const { return port_; }

    // Main thread: takes a snapshot and publishes it as the next version when it differs from
    // the last one.
    void publish();
    std::uint64_t version() const;

    // State shared with the server's threads and the main-loop work they post; work posted
    // for a renderer that is gone finds it expired.
    struct Core;

private:
    Options options_;
    std::shared_ptr<Core> core_;
    std::unique_ptr<HttpServer> server_;
    std::shared_ptr<RunLoop::Timer> timer_;
    int port_ = 0;
    bool started_ = false;
};

} // namespace quilm::web
