#pragma once

#include "platform/foundation/Thread.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quilm {

// One server probe of the account wizard, on a short-lived thread of its own. The result comes
// back on the main thread; a probe cancelled or destroyed before it ends reports nothing.
class SettingThread {
public:
    enum Type {
        kIncomingConnect = 0,
        kIncomingLogin = 1,
        kIncomingPlainLogin = 2,
        kOutgoingConnect = 3,
        kOutgoingLogin = 4,
        kOutgoingPlainLogin = 5,
        // The top-level mailbox names of an IMAP server, for the account settings' mailbox
        // lists; learns nothing into the account.
        kImapFolderNames = 6,
    };
    // Log-in outcomes.
    enum LoginResult {
        kLoginOk = 0,
        kMechanismRefused = 1,
        kPasswordRefused = 2,
        kOtherFailure = 3,
        kNotConnected = 4,
    };

    // What a probe is given: copies, so the screen may change its fields meanwhile.
    struct Request {
        Type type = kIncomingConnect;
        int protocolType = 0; // AccountInformation::kPop3 or kImap4
        std::string host;
        // Connect probes of the outgoing server try these in turn; the others use the first.
        std::vector<int> ports;
        bool useSSL = false;
        std::string user;
        std::string password;
        std::string address;
        // The log-in type of kImapFolderNames.
        int authenticationType = 2;
        std::string imapPathPrefix;
    };

    struct Result {
        Type type = kIncomingConnect;
        // The connection result of a connect probe, or a LoginResult.
        int result = 0;
        bool useSSL = false;
        // The port that connected (connect probes).
        int port = 0;
        // The authentication type that was accepted (log-in probes).
        int authenticationType = -1;
        std::string errorMessage;
        // kImapFolderNames: the names at the top of the server's tree.
        std::vector<std::string> folderNames;
    };

    using Completion = std::function<void(const Result&)>;

    SettingThread() = default;
    // Cancels and waits for the probe.
    ~SettingThread();
    SettingThread(const SettingThread&) = delete;
    SettingThread& operator=(const SettingThread&) = delete;

    // Starts the probe; `done` runs on the main run loop.
    bool start(Request request, Completion done);
    void cancel();

    // The probe itself, on the calling thread.
    static Result run(const Request& request);

    // The wizard's well-known ports, or the ones $QUILM_WIZARD_PORTS maps them to
    // ("993=31101,143=31100"), for servers that listen elsewhere.
    static int mappedPort(int port);
    // Replaces the map read from the environment.
    static void setPortMap(std::map<int, int> map);

private:
    std::unique_ptr<Thread> thread_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quilm
