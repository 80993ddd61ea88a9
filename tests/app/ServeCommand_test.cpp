#include "RunBinary.h"
#include "TestHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>

namespace quilm::test {
namespace {

// `quilmmail serve` as a person runs it: it prints the address of the screens, and SIGTERM or
// SIGINT end it the way the application ends, with the state saved and the home let go.
class ServeCommandTest : public HomeTest {
protected:
    struct Running {
        pid_t pid = -1;
        int out = -1;
    };

    // `path`, when given, is the PATH the program sees.
    Running start(bool open = false, const std::string& path = {}) {
        Running r;
        int fds[2];
        if (::pipe(fds) != 0) {
            return r;
        }
        r.pid = ::fork();
        if (r.pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            if (!path.empty()) {
                ::setenv("PATH", path.c_str(), 1);
            }
            ::execl(QUILM_BINARY, QUILM_BINARY, "--home", home.path().c_str(), "serve", "--port",
                    "0", open ? "--open" : static_cast<char*>(nullptr),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        r.out = fds[0];
        return r;
    }

    // Reads until `text` has been printed or 30 s have passed.
    std::string readUntil(int fd, const std::string& text) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen;
    }

    // The exit status, or -1 when it did not end within 30 s (then it is killed).
    int waitForExit(pid_t pid) {
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
};

TEST_F(ServeCommandTest, PrintsItsAddressAndEndsOnASignalWithTheStateSaved) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Running app = start();
        ASSERT_GT(app.pid, 0);
        const std::string printed = readUntil(app.out, "/\n");
        EXPECT_NE(printed.find("URL: http://127.0.0.1:"), std::string::npos) << printed;
        EXPECT_NE(printed.find("/s/"), std::string::npos) << printed;

        ::kill(app.pid, signal);
        EXPECT_EQ(waitForExit(app.pid), 0);
        const std::string rest = readUntil(app.out, "saved");
        ::close(app.out);
        EXPECT_NE(rest.find("the state is saved"), std::string::npos) << rest;
        EXPECT_TRUE(std::filesystem::exists(home.documents() + "/state.dat"));
        EXPECT_EQ(readFile(home.path() + "/writer.lock").rfind("clean", 0), 0u);
    }
}

// Children of `pid` that ended and were not reaped.
int zombieChildren(pid_t pid) {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool zombie = false;
        bool child = false;
        while (std::getline(status, line)) {
            zombie =
                zombie || (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos);
            child = child || line == "PPid:\t" + std::to_string(pid);
        }
        zombies += zombie && child ? 1 : 0;
    }
    return zombies;
}

// The browser is handed an address that works once and holds no token: other local users can
// read a command line. The opener is reaped when it ends.
TEST_F(ServeCommandTest, OpenHandsTheBrowserAOneTimeAddressAndReapsTheOpener) {
    const std::string bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    const std::string opened = home.path() + "/opened";
    {
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\necho \"$1\" > '" << opened << "'\n";
    }
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    Running app = start(true, bin + ":/usr/bin:/bin");
    ASSERT_GT(app.pid, 0);
    const std::string printed = readUntil(app.out, "/\n");
    const auto token = printed.find("/s/");
    ASSERT_NE(token, std::string::npos) << printed;
    std::string argument;
    for (int i = 0; i < 100 && argument.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        argument = readFile(opened);
    }
    EXPECT_NE(argument.find("http://127.0.0.1:"), std::string::npos) << argument;
    EXPECT_NE(argument.find("/open/"), std::string::npos) << argument;
    EXPECT_EQ(argument.find(printed.substr(token + 3, 32)), std::string::npos) << argument;
    int zombies = 1;
    for (int i = 0; i < 50 && zombies != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        zombies = zombieChildren(app.pid);
    }
    EXPECT_EQ(zombies, 0);
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(waitForExit(app.pid), 0);
    ::close(app.out);
}

TEST_F(ServeCommandTest, RefusesABadPort) {
    const auto run = runQuilmmail({"--home", home.path(), "serve", "--port", "70000"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("--port"), std::string::npos);
}

} // namespace
} // namespace quilm::test
