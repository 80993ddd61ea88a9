#include "store/StoreLock.h"

#include "store/CachedInformation.h"

#include "platform/foundation/ApplicationHome.h"
#include "store/FileUtil.h"
#include "store/StoreRecovery.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace quilm {

namespace {

constexpr char kClean[] = "clean\n";

struct Held {
    std::mutex mutex;
    std::string home;
    int fd = -1;
    bool needsRepair = false;
};

Held& held() {
    static Held h;
    return h;
}

std::string contentOf(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

bool writeContent(int fd, const std::string& content) {
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
}

void releaseLocked(Held& h) {
    if (h.fd >= 0) {
        if (!h.needsRepair) {
            (void)writeContent(h.fd, kClean); // without it the next start repairs in full
        }
        ::flock(h.fd, LOCK_UN);
        ::close(h.fd);
    }
    h.fd = -1;
    h.home.clear();
    h.needsRepair = false;
}

std::string holderOf(int fd) {
    std::string pid = contentOf(fd);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
        pid.pop_back();
    }
    const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    return digits ? "process " + pid : "another process";
}

// `fresh` tells whether this call took the lock, `wasClean` whether its last holder let go
// cleanly.
StoreLock::Result take(std::chrono::milliseconds wait, std::string* detail, bool& fresh,
                       bool& wasClean) {
    fresh = false;
    wasClean = true;
    const std::string home = ApplicationHome::path();
    auto& h = held();
    std::lock_guard guard(h.mutex);
    if (h.fd >= 0 && h.home == home) {
        return StoreLock::Result::Acquired;
    }
    releaseLocked(h);
    if (home.empty()) {
        if (detail) {
            *detail = "no application home is set";
        }
        return StoreLock::Result::Failed;
    }
    const std::string path = home + "/writer.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (detail) {
            *detail = "cannot open " + path + ": " + std::strerror(errno);
        }
        return StoreLock::Result::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const bool inUse = errno == EWOULDBLOCK;
        if (!inUse || std::chrono::steady_clock::now() >= deadline) {
            if (detail) {
                *detail = inUse ? "the home " + home + " is in use by " + holderOf(fd)
                                : "cannot lock " + path + ": " + std::strerror(errno);
            }
            ::close(fd);
            return inUse ? StoreLock::Result::InUse : StoreLock::Result::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A holder that did not let go cleanly (killed, crashed, or a counter it could not
    // write) leaves its pid here instead of the clean mark.
    wasClean = contentOf(fd) == kClean;
    // The pid only serves the message of a second writer; the lock itself holds without it.
    (void)writeContent(fd, std::to_string(::getpid()) + "\n");
    h.fd = fd;
    h.home = home;
    h.needsRepair = !wasClean; // until a repair has run
    fresh = true;
    return StoreLock::Result::Acquired;
}

} // namespace

StoreLock::Result StoreLock::acquire(std::chrono::milliseconds wait, std::string* detail) {
    bool fresh = false;
    bool wasClean = true;
    const Result result = take(wait, detail, fresh, wasClean);
    if (result == Result::Acquired && fresh && !wasClean) {
        // Outside the lock's own mutex: the repair writes through FileUtil, which asks for it.
        const auto report = StoreRecovery::recover();
        auto& h = held();
        std::lock_guard guard(h.mutex);
        h.needsRepair = !report.complete;
    }
    return result;
}

bool StoreLock::isHeld() {
    auto& h = held();
    std::lock_guard guard(h.mutex);
    return h.fd >= 0 && h.home == ApplicationHome::path();
}

void StoreLock::release() {
    {
        auto& h = held();
        std::lock_guard guard(h.mutex);
        releaseLocked(h);
    }
    // What was read under the lock may change as soon as another process takes it: the next
    // holder reads afresh.
    CachedInformation::cachedInformation().reset();
}

void StoreLock::markNeedsRepair() {
    auto& h = held();
    std::lock_guard guard(h.mutex);
    h.needsRepair = true;
}

namespace {
std::atomic<int> readers{0};
} // namespace

StoreLock::ReadOnly::ReadOnly() {
    ++readers;
}

StoreLock::ReadOnly::~ReadOnly() {
    --readers;
}

bool StoreLock::isReadOnly() {
    return readers > 0;
}

bool StoreLock::ensureHeld() {
    // Repairs run only at an explicit start-up acquisition: here the cache may already hold
    // records that a repair would change beneath it. The next start repairs instead.
    bool fresh = false;
    bool wasClean = true;
    return take(FileUtil::lockDeadline(), nullptr, fresh, wasClean) == Result::Acquired;
}

} // namespace quilm
