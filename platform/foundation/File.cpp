#include "platform/foundation/File.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quilm {

namespace {

constexpr std::size_t kWindowSize = 64 * 1024;
constexpr std::size_t kFirstBackwardFill = 4 * 1024;

std::atomic<File::FaultHook> faultHook{nullptr};

// flock() already excludes threads that open the file separately, but another process can
// only be polled. Threads of this process wait on a timed mutex per inode instead, so they
// wake the moment the holder is done rather than at the next poll.
struct InodeLock {
    std::shared_timed_mutex mutex;
    int users = 0;
};

using InodeKey = std::pair<dev_t, ino_t>;

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::map<InodeKey, std::shared_ptr<InodeLock>>& lockTable() {
    static std::map<InodeKey, std::shared_ptr<InodeLock>> table;
    return table;
}

void forgetInodeLock(const InodeKey& key) {
    std::lock_guard guard(tableMutex());
    auto& table = lockTable();
    auto it = table.find(key);
    if (it != table.end() && --it->second->users == 0) {
        table.erase(it);
    }
}

std::shared_ptr<InodeLock> takeInodeLock(const InodeKey& key, bool exclusive,
                                         std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<InodeLock> entry;
    {
        std::lock_guard guard(tableMutex());
        auto& slot = lockTable()[key];
        if (!slot) {
            slot = std::make_shared<InodeLock>();
        }
        ++slot->users;
        entry = slot;
    }
    const bool ok = exclusive ? entry->mutex.try_lock_until(deadline)
                              : entry->mutex.try_lock_shared_until(deadline);
    if (!ok) {
        forgetInodeLock(key);
        return nullptr;
    }
    return entry;
}

bool preadAll(int fd, void* dst, std::size_t n, off_t at, std::size_t& got) {
    got = 0;
    auto* p = static_cast<std::uint8_t*>(dst);
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::int64_t modifiedNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool pwriteAll(int fd, const void* src, std::size_t n, off_t at, const std::string& path) {
    if (File::injectedFault(File::Operation::Write, path)) {
        errno = EIO;
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(src);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pwrite(fd, p + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// A FIFO in place of a store file would block the open (for reading) or every read after it:
// open without waiting, refuse anything but a regular file, and go back to blocking I/O.
int openRegular(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Puts `from` in the place of `to` in one step. Where the file system can, the two are
// exchanged and the old content is then unlinked: a plain rename over an existing file makes
// ext4 write the new file out at once, which costs a rewrite of a large list several times
// its copying. Durability comes from the explicit flushes at the points that need it.
//
// The new content first moves to a name of this call's own: once the exchange puts it at `to`,
// the next writer may lock it and reuse the shared temporary name, which the unlink of the
// old content must then not hit.
bool replaceAtomically(const std::string& from, const std::string& to) {
    static std::atomic<unsigned> serial{0};
    const std::string own =
        from + "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    if (::access(to.c_str(), F_OK) == 0 && ::rename(from.c_str(), own.c_str()) == 0) {
        if (::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
            // The old content; a leftover is swept at the next start.
            ::unlink(own.c_str());
            return true;
        }
        return ::rename(own.c_str(), to.c_str()) == 0;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

struct File::Lock {
    int fd = -1;
    InodeKey key{};
    std::shared_ptr<InodeLock> inode;
    bool exclusive = false;

    ~Lock() {
        if (fd >= 0) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
        if (inode) {
            if (exclusive) {
                inode->mutex.unlock();
            } else {
                inode->mutex.unlock_shared();
            }
            forgetInodeLock(key);
        }
    }
};

std::unique_ptr<File> File::open(const std::string& path, Access access,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::chrono::milliseconds retry) {
    const bool exclusive = access != Access::Read;
    if (exclusive && injectedFault(Operation::Open, path)) {
        return nullptr;
    }
    const std::string tempPath = path + ".tmp";
    while (true) {
        // A rewrite of a missing file locks its temporary file instead of creating the
        // target: an empty target must never stand for content that was not written.
        std::string lockedPath = path;
        int fd = -1;
        if (access == Access::Read) {
            fd = openRegular(path, O_RDONLY | O_CLOEXEC);
        } else if (access == Access::Update) {
            fd = openRegular(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        } else {
            fd = openRegular(path, O_RDWR | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                lockedPath = tempPath;
                fd = openRegular(tempPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            }
        }
        if (fd < 0) {
            return nullptr;
        }
        const bool targetMissing = lockedPath != path;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            ::close(fd);
            return nullptr;
        }
        auto lock = std::make_unique<Lock>();
        lock->fd = fd;
        lock->key = {opened.st_dev, opened.st_ino};
        lock->exclusive = exclusive;
        lock->inode = takeInodeLock(lock->key, exclusive, deadline);
        if (!lock->inode) {
            return nullptr;
        }
        while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            std::this_thread::sleep_for(retry);
        }
        // A rewrite may have renamed a new file over the path while we waited for the lock;
        // then this lock guards a file nobody will read again, so start over.
        struct stat current {};
        const bool missing = ::stat(lockedPath.c_str(), &current) != 0;
        struct stat target {};
        const bool appeared = targetMissing && ::stat(path.c_str(), &target) == 0;
        if (missing || appeared || current.st_ino != opened.st_ino ||
            current.st_dev != opened.st_dev) {
            lock.reset();
            if (access == Access::Read && missing) {
                return nullptr;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            continue;
        }
        if (access != Access::Rewrite) {
            lock->fd = -1; // the File closes it, which releases the flock
            std::unique_ptr<File> file(new File(fd, path, {}, std::move(lock)));
            file->size_ = current.st_size;
            file->modifiedAtOpenNs_ = modifiedNs(current);
            return file;
        }
        if (targetMissing) {
            // What a crashed writer left in the temporary file goes now.
            if (::ftruncate(fd, 0) != 0) {
                return nullptr;
            }
            lock->fd = -1; // the File closes it after the rename
            return std::unique_ptr<File>(new File(fd, path, tempPath, std::move(lock)));
        }
        const int tempFd = openRegular(tempPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (tempFd < 0) {
            return nullptr;
        }
        return std::unique_ptr<File>(new File(tempFd, path, tempPath, std::move(lock)));
    }
}

std::unique_ptr<File> File::openReplacement(const std::string& tempPath) {
    if (closed_ || !tempPath_.empty() || !lock_ || !lock_->exclusive ||
        injectedFault(Operation::Open, tempPath)) {
        return nullptr;
    }
    const int fd = openRegular(tempPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // No lock of its own: this file's lock covers the path until the rename.
    return std::unique_ptr<File>(new File(fd, path_, tempPath, nullptr));
}

void File::setFaultHook(FaultHook hook) {
    faultHook = hook;
}

bool File::injectedFault(Operation operation, const std::string& path) {
    const FaultHook hook = faultHook;
    return hook && hook(operation, path);
}

File::File(int fd, std::string path, std::string tempPath, std::unique_ptr<Lock> lock)
    : fd_(fd), path_(std::move(path)), tempPath_(std::move(tempPath)), lock_(std::move(lock)),
      window_(kWindowSize) {}

File::~File() {
    close();
}

void File::fillWindow(off_t position, std::size_t wanted) {
    flush();
    off_t start = position;
    std::size_t length = window_.size();
    // Walking backwards (the ordered insert does) puts most of the window before the
    // request, with a little after it for the rest of the record being read. The first such
    // fill is small, since an insert near the end usually stops after one record.
    if (position < windowStart_ && wanted < backwardFill_ / 8) {
        length = backwardFill_;
        backwardFill_ = std::min(backwardFill_ * 2, window_.size());
        const auto before = static_cast<off_t>(length - length / 8);
        start = std::max<off_t>(0, position - before);
    } else if (windowLength_ == 0 && wanted < kFirstBackwardFill / 8 && position > 0 &&
               position + static_cast<off_t>(kFirstBackwardFill) >= size_) {
        // A first read near the end of the file: likely the start of a backward walk.
        length = kFirstBackwardFill;
        start = std::max<off_t>(0, position - static_cast<off_t>(length - length / 8));
    }
    std::size_t got = 0;
    if (!preadAll(fd_, window_.data(), length, start, got)) {
        got = 0;
    }
    windowStart_ = start;
    windowLength_ = got;
}

std::size_t File::read(void* dst, std::size_t n) {
    if (n == 0 || closed_) {
        return 0;
    }
    auto* out = static_cast<std::uint8_t*>(dst);
    const off_t windowEnd = windowStart_ + static_cast<off_t>(windowLength_);
    if (position_ >= windowStart_ && position_ + static_cast<off_t>(n) <= windowEnd) {
        std::memcpy(out, window_.data() + (position_ - windowStart_), n);
        position_ += static_cast<off_t>(n);
        return n;
    }
    std::size_t got = 0;
    if (n >= window_.size()) {
        flush();
        if (!preadAll(fd_, out, n, position_, got)) {
            got = 0;
        }
    } else {
        fillWindow(position_, n);
        if (position_ >= windowStart_) {
            const off_t available = windowStart_ + static_cast<off_t>(windowLength_) - position_;
            got = available > 0 ? std::min<std::size_t>(n, static_cast<std::size_t>(available)) : 0;
            std::memcpy(out, window_.data() + (position_ - windowStart_), got);
        }
    }
    std::memset(out + got, 0, n - got);
    position_ += static_cast<off_t>(n);
    return got;
}

void File::write(const void* src, std::size_t n) {
    if (n == 0 || closed_) {
        return;
    }
    const auto cap = static_cast<off_t>(window_.size());
    const off_t windowEnd = windowStart_ + static_cast<off_t>(windowLength_);
    const bool fits = position_ >= windowStart_ && position_ <= windowEnd &&
                      position_ + static_cast<off_t>(n) <= windowStart_ + cap;
    if (!fits) {
        flush();
        windowStart_ = position_;
        windowLength_ = 0;
        if (static_cast<off_t>(n) >= cap) {
            changed_ = true;
            if (!pwriteAll(fd_, src, n, position_, path_)) {
                failed_ = true;
            }
            position_ += static_cast<off_t>(n);
            size_ = std::max(size_, position_);
            windowStart_ = position_;
            return;
        }
    }
    changed_ = true;
    std::memcpy(window_.data() + (position_ - windowStart_), src, n);
    const off_t end = position_ + static_cast<off_t>(n);
    windowLength_ = std::max(windowLength_, static_cast<std::size_t>(end - windowStart_));
    if (dirtyEnd_ > dirtyBegin_) {
        dirtyBegin_ = std::min(dirtyBegin_, position_);
        dirtyEnd_ = std::max(dirtyEnd_, end);
    } else {
        dirtyBegin_ = position_;
        dirtyEnd_ = end;
    }
    position_ = end;
    size_ = std::max(size_, position_);
}

bool File::flush() {
    if (dirtyEnd_ > dirtyBegin_) {
        if (!pwriteAll(fd_, window_.data() + (dirtyBegin_ - windowStart_),
                       static_cast<std::size_t>(dirtyEnd_ - dirtyBegin_), dirtyBegin_, path_)) {
            failed_ = true;
        }
        dirtyBegin_ = dirtyEnd_ = 0;
    }
    return !failed_;
}

bool File::truncate(off_t length) {
    flush();
    windowLength_ = 0;
    changed_ = true;
    if (injectedFault(Operation::Truncate, path_) || ::ftruncate(fd_, length) != 0) {
        failed_ = true;
        return false;
    }
    size_ = length;
    return true;
}

bool File::copyRangeTo(File& target, off_t from, off_t length) {
    if (length <= 0) {
        return !target.failed_;
    }
    if (length < static_cast<off_t>(kWindowSize)) {
        // Short runs (compaction copies record by record) go through both windows: a system
        // call each would cost more than the copy.
        std::uint8_t chunk[4096];
        position_ = from;
        for (off_t left = length; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(left, sizeof chunk));
            if (read(chunk, n) != n) {
                target.failed_ = true;
                return false;
            }
            target.write(chunk, n);
            left -= static_cast<off_t>(n);
        }
        return !target.failed_;
    }
    flush();
    target.flush();
    target.windowLength_ = 0;
    target.changed_ = true;
    off_t in = from;
    off_t out = target.position_;
    const off_t end = from + length;
    bool inKernel = !injectedFault(Operation::Write, target.path_);
    while (in < end && inKernel) {
        const ssize_t n =
            ::copy_file_range(fd_, &in, target.fd_, &out, static_cast<std::size_t>(end - in), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            inKernel = false; // another file system, or a short source: copy by hand
        }
    }
    if (in < end) {
        std::vector<std::uint8_t> chunk(
            static_cast<std::size_t>(std::min<off_t>(end - in, 1 << 20)));
        while (in < end) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(end - in, chunk.size()));
            std::size_t got = 0;
            if (!preadAll(fd_, chunk.data(), n, in, got) || got != n ||
                !pwriteAll(target.fd_, chunk.data(), n, out, target.path_)) {
                target.failed_ = true;
                break;
            }
            in += static_cast<off_t>(n);
            out += static_cast<off_t>(n);
        }
    }
    target.position_ = out;
    target.windowStart_ = out;
    target.size_ = std::max(target.size_, out);
    return !target.failed_;
}

std::optional<File::Stamp> File::stamp() {
    flush();
    struct stat st {};
    if (closed_ || ::fstat(fd_, &st) != 0) {
        return std::nullopt;
    }
    return Stamp{st.st_dev, st.st_ino, st.st_size, modifiedNs(st)};
}

std::optional<File::Stamp> File::stampAfterChange() {
    flush();
    // After a failed write the content is unknown: no stamp may vouch for it.
    if (closed_ || failed()) {
        return std::nullopt;
    }
    // The kernel's clock for file times is coarse: two changes within one tick would look
    // alike. An explicit, strictly later time keeps every change distinguishable. A rewrite
    // is stamped as the content its rename will put at the path.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t next = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (next <= modifiedAtOpenNs_) {
        next = modifiedAtOpenNs_ + 1;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {next / 1000000000, next % 1000000000}};
    if (::futimens(fd_, times) != 0) {
        return std::nullopt;
    }
    modifiedAtOpenNs_ = next;
    changed_ = false;
    return stamp();
}

bool File::close() {
    if (closed_) {
        return !failed_;
    }
    if (changed_ && tempPath_.empty()) {
        stampAfterChange();
    }
    flush();
    closed_ = true;
    if (!tempPath_.empty()) {
        if (failed_ || injectedFault(Operation::Rename, path_) ||
            !replaceAtomically(tempPath_, path_)) {
            failed_ = true;
            ::unlink(tempPath_.c_str());
        }
    }
    ::close(fd_);
    fd_ = -1;
    lock_.reset();
    return !failed_;
}

} // namespace quilm
