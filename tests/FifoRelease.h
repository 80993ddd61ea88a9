#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm::test {

// Makes a FIFO at `path`; false (with a test failure) when it cannot.
inline bool makeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path;
        return false;
    }
    return true;
}

// Runs `read`, which is handed a FIFO at `fifo` and must not wait on it. A reader still stuck
// after 10 seconds fails the test and is released by a writer that opens and closes the FIFO at
// once, so a regression ends instead of hanging the run.
template <class Read> auto readWithoutWaitingOnFifo(const std::string& fifo, Read read) {
    auto result = std::async(std::launch::async, read);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waits on the FIFO " << fifo;
        for (int i = 0; i < 100 && result.wait_for(std::chrono::milliseconds(100)) !=
                                       std::future_status::ready;
             ++i) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    return result.get();
}

} // namespace quilm::test
