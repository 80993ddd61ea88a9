/*
 * Wraps POSIX calls and File::open for the store. open turns a mode string into a File access,
 * takes the store lock for any writer, and passes File::open a deadline and a retry interval that
 * come from two atomics setLockTiming can change.
 */
#include "store/FileUtil.h"

#include "platform/foundation/ApplicationHome.h"
#include "store/StoreLock.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm {

namespace {

std::atomic<long long> deadlineMs{10000};
std::atomic<long long> retryMs{500};

} // namespace

std::unique_ptr<File> FileUtil::open(const std::string& path, const std::string& mode) {
    // Only exactly "r" reads; any mode containing 'w' rewrites; "r+", "a" and every other mode
    // update.
    File::Access access = File::Access::Update;
    if (mode == "r") {
        access = File::Access::Read;
    } else if (mode.find('w') != std::string::npos) {
        access = File::Access::Rewrite;
    }
    // A second process changing the same home would issue the same ids and overwrite what the
    // first one cached; a writer keeps the home to itself.
    if (access != File::Access::Read && !StoreLock::ensureHeld()) {
        return nullptr;
    }
    // The deadline is fixed once here, so every retry inside File::open stops at the same moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    return File::open(path, access, deadline, std::chrono::milliseconds(retryMs));
}

bool FileUtil::close(std::unique_ptr<File> file) {
    return file ? file->close() : false;
}

long long FileUtil::getFileSize(const std::string& path) {
    struct stat st {};
    // A failed stat and an empty file both give 0, so callers cannot tell them apart.
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_size;
}

bool FileUtil::fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool FileUtil::removeFile(const std::string& path) {
    if (File::injectedFault(File::Operation::Remove, path)) {
        return false;
    }
    // errno is read only after unlink has failed; a file that is already gone counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool FileUtil::synchronizeToDisk() {
    const int fd =
        ::open(ApplicationHome::documentsPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // syncfs flushes the whole file system that holds the documents directory, not only the store
    // files.
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

void FileUtil::setLockTiming(std::chrono::milliseconds deadline, std::chrono::milliseconds retry) {
    deadlineMs = deadline.count();
    retryMs = retry.count();
}

std::chrono::milliseconds FileUtil::lockDeadline() {
    return std::chrono::milliseconds(deadlineMs);
}

} // namespace quilm
