#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace quilm::web {

// The last published window, shared between the main thread that publishes it and the server
// threads that hand it to long-polling pages. Each change moves the version up by one.
class SnapshotBoard {
public:
    struct Published {
        std::uint64_t version = 0;
        std::string window;
    };

    // Stores `window` as a new version when it differs from the last one and wakes the waiting
    // readers; returns whether it did.
    bool publish(std::string window);

    Published current() const;
    // The first version after `after`; the current one when `timeout` passes first or the board
    // is closed.
    Published waitAfter(std::uint64_t after, std::chrono::milliseconds timeout) const;

    // Wakes every waiting reader for good, so a server can stop without waiting out its polls.
    void close();
    bool isClosed() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t version_ = 0;
    std::string window_;
    bool closed_ = false;
};

} // namespace quilm::web
