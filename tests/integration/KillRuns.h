#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

namespace quilm::test {

// Starts a run (a child process that `start` forks) again and again and kills it with SIGKILL
// at a random moment, until `kills` kills landed (at most six tries per kill). The moment is
// drawn from the length of a whole run, which shrinks as less is left to do. The kills that
// landed; the caller then runs once to the end.
inline int killRuns(const std::function<pid_t()>& start, int kills, int windowMs, unsigned seed) {
    std::mt19937 random(seed);
    int landed = 0;
    for (int attempt = 0; attempt < kills * 6 && landed < kills; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = start();
        ::usleep(static_cast<useconds_t>(
            std::uniform_int_distribution<int>(0, std::max(windowMs, 1))(random) * 1000));
        const bool killed = ::kill(pid, SIGKILL) == 0;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (killed && WIFSIGNALED(status)) {
            ++landed;
            continue;
        }
        // It had ended already: aim within the length of that run next time.
        windowMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count());
    }
    return landed;
}

} // namespace quilm::test
