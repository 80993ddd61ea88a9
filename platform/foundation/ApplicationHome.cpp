/*
 * Chooses, creates and remembers the application's home directory. resolve only computes a path
 * from the option and the environment. setUp or useExisting then makes a path current, after which
 * path() and documentsPath() are based on it; before that, path() is empty. The current home is
 * one string guarded by a mutex.
 */
#include "platform/foundation/ApplicationHome.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace quilm {

namespace {

std::mutex& homeMutex() {
    static std::mutex m;
    return m;
}

std::string& currentHome() {
    static std::string home;
    return home;
}

} // namespace

std::string ApplicationHome::resolve(const std::optional<std::string>& homeOption) {
    if (homeOption && !homeOption->empty()) {
        return *homeOption;
    }
    // A variable that is set but empty counts as unset.
    if (const char* h = std::getenv("QUILM_HOME"); h && *h) {
        return h;
    }
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        return std::string(x) + "/quilmmail";
    }
    const char* home = std::getenv("HOME");
    // Without HOME the path is relative to the working directory: "./.local/share/quilmmail".
    return std::string(home && *home ? home : ".") + "/.local/share/quilmmail";
}

bool ApplicationHome::makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return false;
    }
    std::size_t pos = 0;
    while (true) {
        // Searching from pos + 1 skips a leading slash. For "/a/b" the prefixes created are "/a"
        // and then "/a/b"; for "a/b" they are "a" and then "a/b".
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        // An existing entry is accepted here. The final stat checks that the full path really is a
        // directory.
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ApplicationHome::setUp(const std::string& path, std::string* error) {
    std::string clean = path;
    // Trailing slashes are removed, but a lone "/" is kept.
    while (clean.size() > 1 && clean.back() == '/') {
        clean.pop_back();
    }
    // chmod sets 0700 even on a home that already existed, whose mode mkdir would leave unchanged.
    if (!makeDirectories(clean, 0700) || ::chmod(clean.c_str(), 0700) != 0 ||
        !makeDirectories(clean + "/Documents", 0700)) {
        if (error) {
            *error = "cannot create the home directory " + clean + ": " + std::strerror(errno);
        }
        return false;
    }
    std::lock_guard lock(homeMutex());
    currentHome() = clean;
    return true;
}

bool ApplicationHome::useExisting(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    std::lock_guard lock(homeMutex());
    // Neither Documents/ nor the directory's mode is checked.
    currentHome() = path;
    return true;
}

std::string ApplicationHome::path() {
    std::lock_guard lock(homeMutex());
    return currentHome();
}

std::string ApplicationHome::documentsPath() {
    return path() + "/Documents";
}

} // namespace quilm
