#include "platform/foundation/RunLoop.h"

#include <thread>

namespace quilm {

namespace {
// Static initialisation runs on the thread the process started on.
const std::thread::id mainThreadId = std::this_thread::get_id();
} // namespace

RunLoop& RunLoop::main() {
    static RunLoop loop;
    return loop;
}

bool RunLoop::isMainThread() {
    return std::this_thread::get_id() == mainThreadId;
}

void RunLoop::post(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(work));
}

int RunLoop::runPending() {
    int ran = 0;
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard guard(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
        ++ran;
    }
}

} // namespace quilm
