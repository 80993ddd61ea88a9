#pragma once

#include <functional>
#include <string>
#include <thread>

namespace quilm::test {

// A scripted server on 127.0.0.1 for what real servers will not do: silence, late or torn
// replies, garbage, dropped connections. Accepts one connection and runs the script on it.
class FakePeer {
public:
    using Script = std::function<void(FakePeer&)>;
    explicit FakePeer(Script script);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    int port() const { return port_; }

    // For the script. All waits are bounded (5 s) so a broken test cannot hang.
    void send(const std::string& bytes);
    std::string receiveLine(); // up to and including LF
    std::string receiveExactly(std::size_t n);
    void pause(int milliseconds);
    void closeConnection();

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace quilm::test
