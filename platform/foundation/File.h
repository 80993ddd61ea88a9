#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quilm {

using Bytes = std::vector<std::uint8_t>;

// A buffered file under an advisory whole-file lock, shared for reading and exclusive for
// writing. The lock excludes both other processes (flock) and other threads of this one.
//
// A whole-file rewrite (Access::Rewrite, or openReplacement of a file already held) writes a
// temporary file beside the target and renames it over the target when closed, so a crash
// leaves either the old or the new content. A rewrite never creates the target before that
// rename: while the target is missing, the temporary file is what the lock is taken on.
class File {
public:
    enum class Access { Read, Update, Rewrite };

    // Where a test makes the file system fail: the hook is asked before each operation and a
    // true answer makes that operation fail as the system call would.
    enum class Operation { Open, Write, Truncate, Rename, Remove };
    using FaultHook = bool (*)(Operation, const std::string& path);
    static void setFaultHook(FaultHook hook);
    static bool injectedFault(Operation operation, const std::string& path);

    // Identifies one state of a file's content among cooperating writers: every in-place
    // change made through File moves the modification time strictly forward.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    // Waits for the lock until `deadline`, retrying a lock held by another process every
    // `retry`. Read access to a missing file yields nothing; the other accesses create it.
    static std::unique_ptr<File> open(const std::string& path, Access access,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::chrono::milliseconds retry);

    // New content for this file, which the caller holds under an exclusive lock: written to
    // `tempPath` and renamed over this file's path when the replacement is closed. The
    // caller keeps this file open (and locked) until then.
    std::unique_ptr<File> openReplacement(const std::string& tempPath);

    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to n bytes; a read past the end fills the rest with zeros and returns the
    // number of bytes that really came from the file.
    std::size_t read(void* dst, std::size_t n);
    void write(const void* src, std::size_t n);
    void seek(off_t position) { position_ = position; }
    void skip(off_t n) { position_ += n; }
    off_t tell() const { return position_; }
    off_t size() const { return size_; }
    off_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }
    bool truncate(off_t length);
    // Appends `length` bytes of this file from `from` at the position of `target`.
    bool copyRangeTo(File& target, off_t from, off_t length);

    // Writes buffered bytes; false when a write failed at any time.
    bool flush();
    // True once a write failed or a reader found the content damaged.
    bool failed() const { return failed_ || damaged_; }
    bool damaged() const { return damaged_; }
    // Damage found while reading; it does not stop what is written from being kept.
    void markDamaged() { damaged_ = true; }
    const std::string& path() const { return path_; }

    // Flushes and describes the content as it stands; nothing when the file cannot be examined.
    std::optional<Stamp> stamp();
    // Flushes, moves the modification time past every earlier change and describes the result;
    // nothing after a failed write, whose effect on the content is unknown.
    std::optional<Stamp> stampAfterChange();

    // Flushes, then (for a rewrite) renames the new content over the target unless a write
    // failed, and releases the lock. Returns false when the content did not reach the file.
    bool close();

private:
    struct Lock;
    File(int fd, std::string path, std::string tempPath, std::unique_ptr<Lock> lock);
    void fillWindow(off_t position, std::size_t wanted);

    int fd_ = -1;
    std::string path_;
    std::string tempPath_;
    std::unique_ptr<Lock> lock_;
    off_t position_ = 0;
    off_t size_ = 0;
    bool failed_ = false; // a write failed
    bool damaged_ = false;
    bool closed_ = false;
    bool changed_ = false;
    std::int64_t modifiedAtOpenNs_ = 0;

    // One window of the file: reads are served from it, writes gather in it.
    std::vector<std::uint8_t> window_;
    off_t windowStart_ = 0;
    std::size_t windowLength_ = 0;
    std::size_t backwardFill_ = 4 * 1024;
    off_t dirtyBegin_ = 0;
    off_t dirtyEnd_ = 0;
};

} // namespace quilm
