/*
 * Exercises SocketConnection against FakePeer, a local peer whose lambda script sends, pauses,
 * reads and closes on the port the connection dials. The tests pin the integer codes that
 * connectTo and read return. They check that getReturnCode and getServerMessage hand out a result
 * once and then clear it, and how write and writeAll frame commands. They also cover how readToEnd
 * builds a reply from torn reads, and that a failing TLS connect sends nothing. Each test sets
 * connectionTimer before connecting; in these tests it bounds both the greeting wait and each
 * read.
 */
#include "net/FakePeer.h"
#include "net/SocketConnection.h"
#include "platform/foundation/Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>

namespace quilm {
namespace {

using test::FakePeer;
using namespace std::chrono_literals;

// Every test dials the loopback address at the peer's port. The ssl flag asks connectTo for TLS,
// and a return of 1 means connected with the greeting read.
int connect(SocketConnection& c, const FakePeer& peer, bool ssl = false) {
    return c.connectTo("127.0.0.1", peer.port(), ssl);
}

TEST(SocketConnection, GreetingArrivesOrTimesOut) {
    struct Case {
        const char* name;
        int delayMs;
        int expected;
    };
    // With connectionTimer at 0.4 s, a greeting after 150 ms still counts (1). A peer that stays
    // silent for 600 ms makes connectTo give up with -3. A negative delayMs selects the silent
    // script.
    const Case cases[] = {
        {"prompt greeting", 0, 1}, {"late but in time", 150, 1}, {"silence", -1, -3}};
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            if (c.delayMs >= 0) {
                p.pause(c.delayMs);
                p.send("+OK ready\r\n");
            } else {
                p.pause(600);
            }
        });
        SocketConnection connection;
        connection.connectionTimer = 0.4;
        EXPECT_EQ(connect(connection, peer), c.expected) << c.name;
        if (c.expected == 1) {
            // On success, received() holds the greeting line, CRLF included.
            EXPECT_EQ(connection.received(), "+OK ready\r\n") << c.name;
        }
    }
}

TEST(SocketConnection, ClosedPortIsNotConnected) {
    // The port outlives the inner scope that destroys its peer, so nothing listens on it when the
    // second connection dials.
    int port = 0;
    {
        FakePeer peer([](FakePeer&) {});
        port = peer.port();
        SocketConnection c;
        static_cast<void>(c.connectTo("127.0.0.1", port, false)); // lets the peer finish
    }
    SocketConnection connection;
    EXPECT_EQ(connection.connectTo("127.0.0.1", port, false), -1);
    // A refused connect returns -1 and leaves a non-empty message for the caller.
    EXPECT_NE(connection.getServerMessage(), "");
}

TEST(SocketConnection, CancelWakesAWaitingReadAndIsReportedOnce) {
    FakePeer peer([](FakePeer& p) {
        p.send("* OK hello\r\n");
        p.pause(1500);
    });
    Thread worker;
    std::promise<std::pair<int, std::chrono::milliseconds>> result;
    SocketConnection connection;
    connection.connectionTimer = 30;
    // connectTo and read run on a worker thread, so the main thread can cancel 200 ms into a read
    // that would otherwise wait the full 30 s timer. The promise carries the code and how long the
    // read took; 99 marks a failed connect.
    worker.start([&] {
        if (connect(connection, peer) != 1) {
            result.set_value({99, 0ms});
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const int r = connection.read();
        result.set_value({r, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)});
    });
    std::this_thread::sleep_for(200ms);
    // The cancel must wake the blocked read at once. The read returns -6 long before the peer's
    // 1500 ms pause ends.
    worker.cancel();
    auto [code, waited] = result.get_future().get();
    worker.join();
    EXPECT_EQ(code, -6);
    EXPECT_LT(waited, 1000ms) << "woken by the cancel, not by the 30 s time-out";
    // getReturnCode(false) reports the last code once and then 0, so a caller that polls twice
    // does not see the cancel twice.
    EXPECT_EQ(connection.getReturnCode(false), -6);
    EXPECT_EQ(connection.getReturnCode(false), 0);
}

TEST(SocketConnection, ReadTimesOutAndReportsItOnce) {
    FakePeer peer([](FakePeer& p) {
        p.send("* OK\r\n");
        p.pause(700);
    });
    SocketConnection connection;
    // 0.3 s is well under the peer's 700 ms silence, so the read times out with -10.
    connection.connectionTimer = 0.3;
    ASSERT_EQ(connect(connection, peer), 1);
    EXPECT_EQ(connection.read(), -10);
    EXPECT_EQ(connection.getReturnCode(false), -10);
    EXPECT_EQ(connection.getReturnCode(false), 0);
    EXPECT_EQ(connection.getReturnCode(true), 1);
}

TEST(SocketConnection, FullBufferReplyStaysATerminatedString) {
    // The 4096 bytes follow a 50 ms pause, so they arrive apart from the greeting, and the reads
    // may split them in any way.
    const std::string big(4096, 'x');
    FakePeer peer([&](FakePeer& p) {
        p.send("+OK\r\n");
        p.pause(50);
        p.send(big);
    });
    SocketConnection connection;
    ASSERT_EQ(connect(connection, peer), 1);
    int got = 0;
    std::string all;
    // The loop ends once all 4096 bytes are gathered, or when a read returns 0 or an error code.
    while (all.size() < big.size() && (got = connection.read()) > 0) {
        // Whatever a read filled, the buffer must end in a NUL right after the got bytes, so
        // strlen matches the count on every read.
        EXPECT_EQ(std::strlen(connection.bufferForStream.data()), static_cast<std::size_t>(got));
        all.append(connection.received());
    }
    EXPECT_EQ(all, big);
}

TEST(SocketConnection, PeerClosingDuringAReadIsReported) {
    FakePeer peer([](FakePeer& p) {
        p.send("+OK\r\n");
        p.pause(100);
        p.closeConnection();
    });
    SocketConnection connection;
    ASSERT_EQ(connect(connection, peer), 1);
    // The peer closing 100 ms into the read yields -5, and afterwards isConnecting reports -1.
    EXPECT_EQ(connection.read(), -5);
    EXPECT_EQ(connection.isConnecting(), -1);
}

TEST(SocketConnection, WritesWholeCommandsAndChunkedText) {
    std::promise<std::string> seen;
    FakePeer peer([&](FakePeer& p) {
        p.send("+OK\r\n");
        // The peer reads one CRLF-ended line, then exactly 8194 bytes: the 8192 text bytes plus
        // the CRLF that writeAll adds.
        std::string got = p.receiveLine();
        got += p.receiveExactly(8192 + 2);
        seen.set_value(got);
    });
    SocketConnection connection;
    ASSERT_EQ(connect(connection, peer), 1);
    // "USER alice" is 10 characters; the 12 returned counts the CRLF that write appends.
    EXPECT_EQ(connection.write("USER alice"), 12);
    EXPECT_EQ(connection.write("USER a\r\nDELE 1"), -1) << "a line break never reaches the server";
    const std::string text(8192, 'm');
    // writeAll reports only the 8192 text bytes, although it also sends a CRLF, as the peer's
    // 8194-byte read shows.
    EXPECT_EQ(connection.writeAll(text), 8192);
    EXPECT_EQ(seen.get_future().get(), "USER alice\r\n" + text + "\r\n");
}

TEST(SocketConnection, ReadToEndAssemblesTornRepliesAndKeepsRefusals) {
    FakePeer peer([](FakePeer& p) {
        p.send("+OK\r\n");
        p.receiveLine();
        // The reply is split across three sends, so both "120" and the "." CRLF terminator are
        // torn between reads. readToEnd must join the pieces and stop only at the terminator.
        p.send("+OK 2 messages\r\n1 12");
        p.pause(50);
        p.send("0\r\n2 99\r\n.");
        p.pause(50);
        p.send("\r\n");
        p.receiveLine();
        p.send("-ERR no such message\r\n");
        p.receiveLine();
        p.send("\x01\xFFgarbage without end");
        p.closeConnection();
    });
    SocketConnection connection;
    ASSERT_EQ(connect(connection, peer), 1);
    EXPECT_GT(connection.write("LIST"), 0);
    EXPECT_EQ(connection.readToEnd(), "+OK 2 messages\r\n1 120\r\n2 99\r\n.\r\n");
    EXPECT_GT(connection.write("LIST 9"), 0);
    // A -ERR reply makes readToEnd fail but keeps the server's line as the message, which only the
    // next getServerMessage hands out.
    EXPECT_FALSE(connection.readToEnd());
    EXPECT_EQ(connection.getServerMessage(), "-ERR no such message\r\n");
    EXPECT_EQ(connection.getServerMessage(), "") << "given out once";
    EXPECT_GT(connection.write("RETR 1"), 0);
    // A reply with no terminator, followed by the peer closing, must also end in failure rather
    // than a hang.
    EXPECT_FALSE(connection.readToEnd()) << "garbage, then the peer goes";
}

// Each byte comes well within the per-read time-out, so only a deadline on the whole exchange
// ends the wait; a new command starts a new exchange.
TEST(SocketConnection, ATricklingReplyEndsAtTheExchangeDeadline) {
    // 60 bytes at 25 ms each take about 1.5 s, yet every gap is far inside the 0.3 s read timer.
    FakePeer peer([](FakePeer& p) {
        p.send("+OK\r\n");
        p.receiveLine();
        p.send("+OK\r\n");
        for (int i = 0; i < 60; ++i) {
            p.pause(25);
            p.send("x");
        }
        p.send("\r\n.\r\n");
    });
    SocketConnection connection;
    connection.connectionTimer = 0.3;
    ASSERT_EQ(connect(connection, peer), 1);
    EXPECT_GT(connection.write("RETR 1"), 0);
    EXPECT_FALSE(connection.readToEnd());
    // The failure is flagged as a timeout of the exchange and carries its own message.
    EXPECT_TRUE(connection.isTimeoutLastTransaction);
    EXPECT_EQ(connection.getServerMessage(), "The server sent its reply too slowly.");
}

TEST(SocketConnection, TlsToAPlainPeerFailsInsteadOfFallingBack) {
    FakePeer peer([](FakePeer& p) {
        p.send("* OK plain text greeting\r\n");
        p.pause(300);
    });
    SocketConnection connection;
    connection.connectionTimer = 2;
    // Asking for TLS from a peer that speaks only plain text fails with -1. isSSL stays false and
    // the message names TLS, so the connection never goes on unencrypted.
    EXPECT_EQ(connect(connection, peer, true), -1);
    EXPECT_FALSE(connection.isSSL);
    EXPECT_NE(connection.getServerMessage().find("TLS"), std::string::npos);
    EXPECT_EQ(connection.isConnecting(), -1);
}

// A peer that records the first byte a handshake would send it.
class SilentPeer {
public:
    int port() const { return peer_->port(); }
    // What reached the peer, once it has finished (at most its 5 s wait).
    std::string received() {
        // Resetting the optional destroys the peer before received_ is returned, so the value is
        // final.
        peer_.reset();
        return received_;
    }

private:
    // Declared before peer_, so it exists before the peer's script writes to it, and it is
    // destroyed after peer_.
    std::string received_;
    // The peer asks for one byte. A TLS client speaks first, so an empty result shows the
    // handshake never started.
    std::optional<FakePeer> peer_{std::in_place,
                                  [this](FakePeer& p) { received_ = p.receiveExactly(1); }};
};

TEST(SocketConnection, AFailedTlsSetUpStepFailsTheConnectBeforeAnythingIsSent) {
    using Step = SocketConnection::TlsStep;
    struct Case {
        Step step;
        const char* host;
        const char* reason;
    };
    // HostName appears twice because an IP address and a host name fail with different reasons, so
    // both paths are covered.
    const Case cases[] = {
        {Step::Context, "127.0.0.1", "no TLS context"},
        {Step::MinimumVersion, "127.0.0.1", "TLS 1.2 cannot be required"},
        {Step::TrustStore, "127.0.0.1", "the system's trusted certificates cannot be loaded"},
        {Step::Session, "127.0.0.1", "no TLS session"},
        {Step::PeerVerification, "127.0.0.1", "the certificate check cannot be turned on"},
        {Step::Socket, "127.0.0.1", "the socket cannot be handed to TLS"},
        {Step::HostName, "127.0.0.1", "the address to verify cannot be set"},
        {Step::HostName, "localhost", "the host name to verify cannot be set"},
        {Step::ServerName, "localhost", "the server name cannot be sent"},
    };
    for (const auto& c : cases) {
        SilentPeer silent;
        SocketConnection connection;
        connection.connectionTimer = 2;
        // failTlsStepForTesting makes connectTo fail at the named set-up step, one step per case.
        connection.failTlsStepForTesting = c.step;
        EXPECT_EQ(connection.connectTo(c.host, silent.port(), true), -1) << c.reason;
        EXPECT_FALSE(connection.isSSL) << c.reason;
        EXPECT_EQ(connection.isConnecting(), -1) << c.reason;
        const std::string message = connection.getServerMessage();
        // Every reason follows the same "could not be set up: " lead-in.
        EXPECT_NE(message.find(std::string("could not be set up: ") + c.reason), std::string::npos)
            << message;
        EXPECT_EQ(silent.received(), "") << c.reason << ": nothing sent";
    }
}

TEST(SocketConnection, TlsRefusesWhatItCannotVerify) {
    struct Case {
        const char* name;
        std::string host;
        std::string caFile;
        const char* reason;
    };
    // The hosts are built with an explicit length of 23 (9 characters, the NUL, then 13 more).
    // This keeps the NUL and what follows inside the std::string instead of ending it at 9. The
    // connect must refuse such a host.
    const Case cases[] = {
        {"an address with a NUL and more", std::string("127.0.0.1\0.evil.example", 23), "",
         "the host name to verify cannot be set"},
        {"a name with a NUL and more", std::string("localhost\0.evil.example", 23), "",
         "the host name to verify cannot be set"},
        {"an extra CA file that is not there", "127.0.0.1", "/nonexistent/quilm-ca.pem",
         "the CA file /nonexistent/quilm-ca.pem cannot be read"},
    };
    for (const auto& c : cases) {
        // The extra CA file is a static setting shared by all connections. Each case sets it
        // (empty for the first two), and it is cleared after the loop so later tests start without
        // one.
        SocketConnection::setExtraCAFile(c.caFile);
        SilentPeer silent;
        SocketConnection connection;
        connection.connectionTimer = 2;
        EXPECT_EQ(connection.connectTo(c.host, silent.port(), true), -1) << c.name;
        const std::string message = connection.getServerMessage();
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(silent.received(), "") << c.name << ": nothing sent";
    }
    SocketConnection::setExtraCAFile("");
}

} // namespace
} // namespace quilm
