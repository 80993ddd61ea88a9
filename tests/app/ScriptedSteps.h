#pragma once

#include "core/ConnectionThread.h"
#include "store/AccountInformation.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace quilm::test {

// Flows without a network: each posts the events a test scripts and records which accounts it
// served, so a command's handling of the events can be checked.
class ScriptedSteps : public ConnectionThread::Steps {
public:
    std::function<bool(ConnectionThread&, const AccountInformation&)> receive =
        [](ConnectionThread&, const AccountInformation&) { return true; };
    std::function<void(ConnectionThread&, const AccountInformation&)> send =
        [](ConnectionThread&, const AccountInformation&) {};

    bool receiveMessagesFromPop(ConnectionThread& thread,
                                const AccountInformation& account) override {
        record(received, account.accountId);
        return receive(thread, account);
    }
    void sendMessages(ConnectionThread& thread, const AccountInformation& account,
                      bool poped) override {
        record(sent, account.accountId);
        if (poped) {
            record(sentAfterReceive, account.accountId);
        }
        send(thread, account);
    }
    // An IMAP receive opens a session and stays connected; each idle check would keep it so
    // until `idleLimit` checks have passed.
    bool receiveMessagesFromImap(ConnectionThread& thread,
                                 const AccountInformation& account) override {
        record(received, account.accountId);
        thread.setImapConnectionEstablished(true);
        return true;
    }
    bool checkImapLog(ConnectionThread&, const AccountInformation&) override {
        return ++idleChecks < idleLimit;
    }
    void closeImapSession(ConnectionThread&) override { ++sessionsClosed; }

    int idleLimit = 0;
    std::atomic<int> idleChecks{0};
    std::atomic<int> sessionsClosed{0};

    std::vector<int> accounts(const std::vector<int>& list) {
        std::lock_guard lock(mutex_);
        return list;
    }

    std::vector<int> received;
    std::vector<int> sent;
    std::vector<int> sentAfterReceive;

private:
    void record(std::vector<int>& list, int id) {
        std::lock_guard lock(mutex_);
        list.push_back(id);
    }
    std::mutex mutex_;
};

} // namespace quilm::test
