#pragma once

#include "core/ConnectionThread.h"

#include <memory>
#include <vector>

namespace quilm {

class FolderInformation;
class SMTPInformation;

// The flows of the connection thread over the real clients: receiving from a POP3 server and
// filing by the rules, sending the outbox through the outgoing servers one after another,
// trimming folders to "Max Message" after a receive, and the IMAP flows (ImapFlows).
class MailSteps : public ConnectionThread::Steps {
public:
    bool receiveMessagesFromPop(ConnectionThread& thread,
                                const AccountInformation& account) override;
    void sendMessages(ConnectionThread& thread, const AccountInformation& account,
                      bool poped) override;
    bool receiveMessagesFromImap(ConnectionThread& thread,
                                 const AccountInformation& account) override;
    bool checkImapLog(ConnectionThread& thread, const AccountInformation& account) override;
    void closeImapSession(ConnectionThread& thread) override;

    // The outgoing servers to try, in order: the enabled primary, then those named in
    // cycleSmtp (enabled or not).
    static std::vector<std::shared_ptr<SMTPInformation>>
    createSmtpArray(const AccountInformation& account);
    // Trims every folder but the outbox, sent and drafts to "Max Message", oldest first.
    static void restrictMessageCount(ConnectionThread& thread, const AccountInformation& account);
    static void restrictMessageCount(ConnectionThread& thread, const AccountInformation& account,
                                     FolderInformation& folder);
};

} // namespace quilm
