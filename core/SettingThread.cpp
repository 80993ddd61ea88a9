/*
 * Runs the account wizard's server probes. start launches a Thread whose body calls run, which
 * picks the work by request type (connect, log in, or list an IMAP server's top-level folders),
 * opens a fresh client for each attempt, and posts the Result to the main run loop. A shared bool,
 * held only weakly by the posted task, is cleared by cancel and by the destructor, so a late
 * result is dropped. The port map is read from the environment on first use under a mutex, unless
 * setPortMap filled it first.
 */
#include "core/SettingThread.h"

#include "net/ImapClient.h"
#include "net/PopClient.h"
#include "net/SmtpClient.h"
#include "platform/foundation/RunLoop.h"
#include "store/AccountInformation.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace quilm {

namespace {

// Each probe speaks over a session of its own, so nothing it does can cross the connection
// thread's or another probe's.
int connectClient(int protocolType, const std::string& host, int port, bool ssl,
                  std::string& message) {
    int result = 0;
    if (protocolType == AccountInformation::kImap4) {
        ImapClient client;
        result = client.connectTo(host, port, ssl);
        message = client.getServerMessage();
        // quit is sent only after a successful connect (result 1), but close runs in every case so
        // the socket is released on failure too.
        if (result == 1) {
            client.quit();
        }
        client.close();
    } else {
        PopClient client;
        result = client.connectTo(host, port, ssl);
        message = client.getServerMessage();
        if (result == 1) {
            client.quit();
        }
        client.close();
    }
    return result;
}

// One log-in attempt on a fresh connection: the client's result, or nothing when it could not
// connect.
std::optional<int> loginOnce(const SettingThread::Request& r, int type, std::string& message) {
    // An empty port list becomes port 0; only connect probes of the outgoing server walk the whole
    // list.
    const int port = r.ports.empty() ? 0 : r.ports.front();
    int result = 0;
    // The request type, not protocolType, picks SMTP: both outgoing log-in types go to SmtpClient,
    // and the rest split on IMAP versus POP.
    if (r.type == SettingThread::kOutgoingLogin || r.type == SettingThread::kOutgoingPlainLogin) {
        SmtpClient client;
        // A failed connect returns nullopt rather than a client code, so run reports kNotConnected
        // instead of mapping it through loginResultOf.
        if (client.connectTo(r.host, port, r.useSSL) != 1) {
            message = client.getServerMessage();
            client.close();
            return std::nullopt;
        }
        result = client.loginWithEHLO(r.user, r.password, type);
        message = client.getServerMessage();
        client.quit();
        client.close();
    } else if (r.protocolType == AccountInformation::kImap4) {
        ImapClient client;
        if (client.connectTo(r.host, port, r.useSSL) != 1) {
            message = client.getServerMessage();
            client.close();
            return std::nullopt;
        }
        result = client.login(r.user, r.password, -1, r.address, type);
        message = client.getServerMessage();
        client.quit();
        client.close();
    } else {
        PopClient client;
        if (client.connectTo(r.host, port, r.useSSL) != 1) {
            message = client.getServerMessage();
            client.close();
            return std::nullopt;
        }
        result = client.login(r.user, r.password, -1, type);
        message = client.getServerMessage();
        client.quit();
        client.close();
    }
    return result;
}

// Example: a client result of -2 becomes kPasswordRefused, which ends the mechanism loop in run;
// any code other than 1, -1 or -2 becomes kOtherFailure.
int loginResultOf(int clientResult) {
    switch (clientResult) {
    case 1:
        return SettingThread::kLoginOk;
    case -1:
        return SettingThread::kMechanismRefused;
    case -2:
        return SettingThread::kPasswordRefused;
    default:
        return SettingThread::kOtherFailure;
    }
}

} // namespace

// Cancels, then joins, so the object never goes away while the body still runs; afterwards alive_
// is gone and the posted task's weak lock fails.
SettingThread::~SettingThread() {
    *alive_ = false;
    if (thread_) {
        thread_->cancel();
        thread_->join();
    }
}

// Does not wait: clearing the flag is enough to stop done from running even if the probe finishes
// later.
void SettingThread::cancel() {
    *alive_ = false;
    if (thread_) {
        thread_->cancel();
    }
}

// Each object runs at most one probe: thread_ is not reset here, so a second start returns false
// even after the first has ended.
bool SettingThread::start(Request request, Completion done) {
    if (thread_) {
        return false;
    }
    thread_ = std::make_unique<Thread>();
    std::weak_ptr<bool> alive = alive_;
    // The result is computed on the probe thread and copied into the task posted to the main loop,
    // where done runs.
    return thread_->start([request = std::move(request), done = std::move(done), alive] {
        Result result = run(request);
        RunLoop::main().post([result, done, alive] {
            // Both checks are needed: the lock fails once the SettingThread is destroyed, and the
            // flag is false after cancel.
            if (auto flag = alive.lock(); flag && *flag) {
                done(result);
            }
        });
    });
}

SettingThread::Result SettingThread::run(const Request& r) {
    Result result;
    result.type = r.type;
    result.useSSL = r.useSSL;
    switch (r.type) {
    case kIncomingConnect:
        result.port = r.ports.empty() ? 0 : r.ports.front();
        result.result =
            connectClient(r.protocolType, r.host, result.port, r.useSSL, result.errorMessage);
        break;
    case kOutgoingConnect:
        // Stays -1 when the port list is empty. Example: with ports {587, 25}, a result of 1 on
        // 587 stops the loop with port 587; otherwise port, result and message are those of 25.
        result.result = -1;
        for (int port : r.ports) {
            SmtpClient client;
            result.port = port;
            result.result = client.connectTo(r.host, port, r.useSSL);
            result.errorMessage = client.getServerMessage();
            if (result.result == 1) {
                client.quit();
            }
            client.close();
            if (result.result == 1) {
                break;
            }
        }
        break;
    case kIncomingLogin:
    case kOutgoingLogin:
        // The challenge-response mechanisms in turn; a refused password ends the attempts.
        result.result = kMechanismRefused;
        // Type 0 is tried first; only kMechanismRefused moves on to type 1. If both are refused,
        // the result stays kMechanismRefused and authenticationType stays -1.
        for (int type : {0, 1}) {
            auto outcome = loginOnce(r, type, result.errorMessage);
            if (!outcome) {
                result.result = kNotConnected;
                break;
            }
            result.result = loginResultOf(*outcome);
            if (result.result != kMechanismRefused) {
                if (result.result == kLoginOk) {
                    result.authenticationType = type;
                }
                break;
            }
        }
        break;
    case kIncomingPlainLogin:
    case kOutgoingPlainLogin: {
        auto outcome = loginOnce(r, 2, result.errorMessage);
        result.result = outcome ? loginResultOf(*outcome) : kNotConnected;
        // The type is reported as 2 whatever the outcome, unlike the mechanism loop, which sets it
        // only on success.
        result.authenticationType = 2;
        break;
    }
    case kImapFolderNames: {
        ImapClient client;
        if (client.connectTo(r.host, r.ports.empty() ? 0 : r.ports.front(), r.useSSL) != 1) {
            result.errorMessage = client.getServerMessage();
            result.result = kNotConnected;
            client.close();
            break;
        }
        // Uses the request's authenticationType directly instead of trying mechanisms in turn.
        result.result =
            loginResultOf(client.login(r.user, r.password, -1, r.address, r.authenticationType));
        if (result.result == kLoginOk) {
            // A scratch record: the connection thread learns the account's tree itself, with
            // the folder paths that go with it.
            AccountInformation scratch;
            scratch.protocolType = AccountInformation::kImap4;
            scratch.imapPathPrefix = r.imapPathPrefix;
            client.imapPathPrefix = r.imapPathPrefix;
            // Names are copied only on Success; otherwise the result still says kLoginOk and
            // folderNames stays empty.
            if (client.initializeImapFolders(scratch) == SocketConnection::Success) {
                result.folderNames = scratch.imapFoldersInRoot;
            }
        }
        // Read after the folder listing, so it holds the server message as it stands at this
        // point.
        result.errorMessage = client.getServerMessage();
        client.quit();
        client.close();
        break;
    }
    }
    return result;
}

namespace {

// Parses comma-separated from=to pairs; strtol stops at the equals sign, so "993=31101" maps 993
// to 31101. Pairs without one, or with either side outside 1 to 65535, are skipped; a later pair
// for the same port overrides an earlier one. An unset variable gives an empty map.
std::map<int, int> portMapFromEnvironment() {
    std::map<int, int> parsed;
    const char* setting = std::getenv("QUILM_WIZARD_PORTS");
    const std::string text = setting ? setting : "";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string pair = text.substr(start, end - start);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) {
            const long from = std::strtol(pair.c_str(), nullptr, 10);
            const long to = std::strtol(pair.c_str() + eq + 1, nullptr, 10);
            if (from > 0 && from < 65536 && to > 0 && to < 65536) {
                parsed[static_cast<int>(from)] = static_cast<int>(to);
            }
        }
        // Steps past the comma; after the last pair this passes the text's size and ends the loop.
        start = end + 1;
    }
    return parsed;
}

struct PortMap {
    std::mutex mutex;
    std::optional<std::map<int, int>> map;
};

PortMap& portMap() {
    static PortMap instance;
    return instance;
}

} // namespace

// A port missing from the map comes back unchanged.
int SettingThread::mappedPort(int port) {
    auto& shared = portMap();
    std::lock_guard lock(shared.mutex);
    if (!shared.map) {
        shared.map = portMapFromEnvironment();
    }
    const auto found = shared.map->find(port);
    return found == shared.map->end() ? port : found->second;
}

// Once set, the environment is never read, because mappedPort parses it only while the map is
// empty.
void SettingThread::setPortMap(std::map<int, int> map) {
    auto& shared = portMap();
    std::lock_guard lock(shared.mutex);
    shared.map = std::move(map);
}

} // namespace quilm
