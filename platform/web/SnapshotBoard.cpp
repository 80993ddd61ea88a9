#include "platform/web/SnapshotBoard.h"

#include <utility>

namespace quilm::web {

bool SnapshotBoard::publish(std::string window) {
    {
        std::lock_guard guard(mutex_);
        if (version_ != 0 && window == window_) {
            return false;
        }
        window_ = std::move(window);
        ++version_;
    }
    changed_.notify_all();
    return true;
}

SnapshotBoard::Published SnapshotBoard::current() const {
    std::lock_guard guard(mutex_);
    return {version_, window_};
}

SnapshotBoard::Published SnapshotBoard::waitAfter(std::uint64_t after,
                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return version_ > after || closed_; });
    return {version_, window_};
}

void SnapshotBoard::close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool SnapshotBoard::isClosed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

} // namespace quilm::web
