#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quilm::test {

struct BinaryRun {
    int status = -1;           // exit status; -1 when it did not exit normally
    std::string out;           // standard output and error, unless sent to a file
    long peakResidentKiB = -1; // the child's largest resident set
    // The kernel counts the copy of this process that the fork made into the child's peak:
    // a peak at or below this says nothing about the binary itself.
    long forkedFromKiB = -1;
};

// This process's largest resident set so far (VmHWM), or -1.
inline long ownPeakResidentKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return -1;
    }
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Runs the quilmmail binary with `args`. With `outputFile` its output goes to that file (say
// /dev/null), so that a large dump costs the test no memory. The peak resident size comes from the
// kernel's accounting of that one child, which makes a memory bound testable without timing.
inline BinaryRun runQuilmmail(const std::vector<std::string>& args,
                              const std::string& outputFile = "") {
    const bool discardOutput = !outputFile.empty();
    BinaryRun run;
    int fds[2] = {-1, -1};
    if (!discardOutput && ::pipe(fds) != 0) {
        return run;
    }
    std::string asanOptions = "quarantine_size_mb=4";
    if (const char* existing = std::getenv("ASAN_OPTIONS")) {
        // Later options win: freed memory held back by the sanitizer is not the program's.
        asanOptions = std::string(existing) + ":" + asanOptions;
    }
    run.forkedFromKiB = ownPeakResidentKiB();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        const int target =
            discardOutput ? ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : fds[1];
        ::dup2(target, 1);
        ::dup2(target, 2);
        if (!discardOutput) {
            ::close(fds[0]);
        }
        ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(QUILM_BINARY)};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(QUILM_BINARY, argv.data());
        ::_exit(127);
    }
    if (!discardOutput) {
        ::close(fds[1]);
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) {
                run.out.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(fds[0]);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakResidentKiB = usage.ru_maxrss;
    }
    return run;
}

} // namespace quilm::test
