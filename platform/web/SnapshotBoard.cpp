/*
 * Keeps the latest published window under one mutex and wakes the long polls waiting for a newer
 * one. Publish stores a window that differs as the next version and hands it to every waiter
 * asking for something newer, whenAfter either answers at once or queues a waiter, and close
 * answers all queued waiters and stops further queueing. Waiters always run outside the lock.
 */
#include "platform/web/SnapshotBoard.h"

#include <utility>

namespace quilm::web {

bool SnapshotBoard::publish(std::string window) {
    Published published;
    std::vector<Waiter> ready;
    {
        std::lock_guard guard(mutex_);
        // A version of 0 means nothing has been published yet, so the first publish counts even
        // when its window equals the initial empty string.
        if (version_ != 0 && window == *window_) {
            return false;
        }
        window_ = std::make_shared<const std::string>(std::move(window));
        ++version_;
        published = {version_, window_};
        std::vector<Waiter> still;
        for (auto& waiter : waiters_) {
            (waiter.after < version_ ? ready : still).push_back(std::move(waiter));
        }
        waiters_.swap(still);
    }
    // Running the waiters after the lock is released lets a waiter call back into the board
    // without deadlocking on the non-recursive mutex.
    for (auto& waiter : ready) {
        waiter.then(published);
    }
    return true;
}

SnapshotBoard::Published SnapshotBoard::current() const {
    std::lock_guard guard(mutex_);
    return {version_, window_};
}

void SnapshotBoard::whenAfter(std::uint64_t after, std::function<void(const Published&)> then) {
    Published published;
    {
        std::lock_guard guard(mutex_);
        // With the board at version 3, a waiter after 3 is queued, while one after 2 runs here at
        // once with version 3.
        if (version_ <= after && !closed_) {
            waiters_.push_back({after, std::move(then)});
            return;
        }
        published = {version_, window_};
    }
    then(published);
}

void SnapshotBoard::close() {
    Published published;
    std::vector<Waiter> ready;
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
        published = {version_, window_};
        ready.swap(waiters_);
    }
    for (auto& waiter : ready) {
        waiter.then(published);
    }
}

bool SnapshotBoard::isClosed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

} // namespace quilm::web
