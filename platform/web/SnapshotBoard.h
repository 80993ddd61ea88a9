#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilm::web {

// The last published window, shared between the main thread that publishes it and the server
// thread that hands it to long-polling pages. Each change moves the version up by one.
class SnapshotBoard {
public:
    struct Published {
        std::uint64_t version = 0;
        // Shared, so answering many polls copies nothing.
        std::shared_ptr<const std::string> window;
    };

    // Stores `window` as a new version when it differs from the last one and runs the waiters
    // it satisfies; returns whether it did.
    bool publish(std::string window);

    Published current() const;
    // Runs `then` with the first version after `after`: at once when there is one or the board
    // is closed, otherwise on the publishing thread. A waiter may run after its poll gave up;
    // it must tolerate that.
    void whenAfter(std::uint64_t after, std::function<void(const Published&)> then);

    // Runs every waiter with the current version, for good, so a server can stop without
    // waiting out its polls.
    void close();
    bool isClosed() const;

private:
    struct Waiter {
        std::uint64_t after;
        std::function<void(const Published&)> then;
    };
    mutable std::mutex mutex_;
    std::uint64_t version_ = 0;
    std::shared_ptr<const std::string> window_ = std::make_shared<const std::string>();
    std::vector<Waiter> waiters_;
    bool closed_ = false;
};

} // namespace quilm::web
