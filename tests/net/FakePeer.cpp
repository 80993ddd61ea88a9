/*
 * Runs a one-connection loopback server. The constructor listens on a free port, and a background
 * thread accepts one client, runs the script on it, then closes it. The script's calls share
 * connection_; once it is -1, each of them returns at once. Destruction joins the thread, so it
 * waits for the script or the accept timeout.
 */
#include "net/FakePeer.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quilm::test {

namespace {
constexpr int kWaitMs = 5000;
}

FakePeer::FakePeer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so bind takes any free port, and getsockname then reports
    // which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Any failure throws before the thread starts, so there is never a thread to join.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("fake peer cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            return;
        }
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ >= 0) {
            script(*this);
            closeConnection();
        }
    });
}

FakePeer::~FakePeer() {
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listener_);
}

void FakePeer::send(const std::string& bytes) {
    std::size_t done = 0;
    // Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a closed client an
    // error return rather than a signal, and any error ends the sending.
    while (connection_ >= 0 && done < bytes.size()) {
        const ssize_t n =
            ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string FakePeer::receiveLine() {
    std::string line;
    char c = 0;
    // Reads one byte at a time so nothing past the LF leaves the socket. A timeout or end of
    // stream returns what was read so far.
    while (connection_ >= 0 && c != '\n') {
        pollfd p{connection_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0 || ::recv(connection_, &c, 1, 0) != 1) {
            break;
        }
        line.push_back(c);
    }
    return line;
}

std::string FakePeer::receiveExactly(std::size_t n) {
    std::string bytes;
    char buf[4096];
    while (connection_ >= 0 && bytes.size() < n) {
        pollfd p{connection_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            break;
        }
        // Asks for no more than is still missing, so bytes beyond n stay queued.
        const ssize_t got = ::recv(connection_, buf, std::min(sizeof buf, n - bytes.size()), 0);
        if (got <= 0) {
            break;
        }
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    return bytes;
}

void FakePeer::pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void FakePeer::closeConnection() {
    if (connection_ >= 0) {
        ::close(connection_);
        // Setting -1 stops the read and send loops, and makes a second close do nothing.
        connection_ = -1;
    }
}

} // namespace quilm::test
