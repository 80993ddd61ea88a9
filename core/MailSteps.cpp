/*
 * Runs one account's mail steps on the connection thread: a POP3 receive that files each message
 * by the rules, the trim of folders down to the user's maximum, the send of the outbox over the
 * primary and cycle SMTP servers, and thin IMAP entry points that hand off to ImapFlows. The cache
 * is shared with the screens and is locked with storeMutex only long enough to copy what is
 * needed. Network, file and MessageUtil work runs after the lock is released. Progress and errors
 * go to the thread through its post calls. Order carries the safety: a POP3 message is stored,
 * then its UID is remembered, then it is deleted on the server; a sent message is marked sent
 * before it is filed.
 */
#include "core/MailSteps.h"

#include "core/ImapFlows.h"
#include "net/ImapClient.h"
#include "net/PopClient.h"
#include "net/SmtpClient.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/SMTPInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace quilm {

namespace {

using MLI = MessageListInformation;

// Fixed local folder ids. kNoRuleMatched is what RuleUtil::determinFolder returns when no rule
// chose a folder.
constexpr std::int32_t kInbox = -1;
constexpr std::int32_t kSent = -2;
constexpr std::int32_t kOutbox = -3;
constexpr std::int32_t kDrafts = -4;
constexpr std::int32_t kNoRuleMatched = -6;
// Compared as `retries <= kMaxRetries503`, so 0 through 4 pass. A 503 reply is therefore retried
// up to five times before it counts as a failure.
constexpr int kMaxRetries503 = 4;
// Received messages between two writes of the account, folder and state files.
constexpr std::int32_t kCounterBatch = 50;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// The per-folder message limit from user defaults. restrictMessageCount treats a negative value as
// no limit, and the POP3 listing receives it too.
int maxMessage() {
    return static_cast<int>(
        UserDefaults::standardUserDefaults()->integerForKey(UserDefaultsInitialize::kMaxMessage));
}

// Seconds since the Unix epoch with fractions. Used as the date recorded for retrieved, too-large
// and sent messages.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Ends a POP3 session the way every path out of a receive does.
void quitAndClose(SocketConnection& client) {
    client.quit();
    client.close();
}

// Builds the first line of an error detail, e.g. host "h" and port 110 give "h:110\n".
std::string hostAndPort(const std::string& host, int port) {
    return host + ":" + std::to_string(port) + "\n";
}

// A run that was killed between storing a message and remembering its UID left it stored
// but still new on the server. Such messages are remembered now (and deleted on the server
// when asked) instead of being stored a second time.
std::vector<int> withoutStoredMessages(PopClient& client, int accountId,
                                       const std::vector<int>& numbers, bool deleteAfter,
                                       bool& deleted) {
    // Keyed by server UID, so a UID listed twice keeps the last message number. Every listed
    // number is expected to have a UID.
    std::map<std::string, int> candidates;
    for (const int number : numbers) {
        candidates[*client.uIdOf(number)] = number;
    }
    std::vector<std::pair<int, double>> stored;
    std::vector<std::int32_t> folderIds;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (const auto folders = cache().getAllFolders(accountId)) {
            for (const auto& folder : *folders) {
                folderIds.push_back(folder->folderId);
            }
        }
    }
    for (const std::int32_t folderId : folderIds) {
        // Stops scanning once every candidate has been found in some folder.
        if (candidates.empty()) {
            break;
        }
        // A folder whose list cannot be loaded counts as empty, so its messages stay candidates.
        for (const auto& entry : MLI::loadAll(accountId, folderId).value_or(MessageList{})) {
            const auto it = candidates.find(entry->uId);
            if (it != candidates.end()) {
                stored.emplace_back(it->second, entry->sentDate);
                candidates.erase(it);
            }
        }
    }
    // Nothing found stored: the input goes back unchanged, order included.
    if (stored.empty()) {
        return numbers;
    }
    std::vector<int> left;
    for (const int number : numbers) {
        const auto known = std::find_if(stored.begin(), stored.end(),
                                        [&](const auto& s) { return s.first == number; });
        if (known == stored.end()) {
            left.push_back(number);
        } else if (client.recordRetrieved(number, known->second) && deleteAfter) {
            // The OR keeps `deleted` true once any deletion succeeded, including one made before
            // this call.
            deleted = client.deleteMessage(number) == 1 || deleted;
        }
    }
    return left;
}

// Files a message that went out: in Sent, or nowhere when a server that keeps its own copy of
// sent mail is used. False when it could not be moved.
bool fileSentMessage(const AccountInformation& account, std::int32_t messageId, int& position) {
    // Reset first, so the removal path reports position 0.
    position = 0;
    // Looks up the root folder name matching one of the two candidates. When neither exists, the
    // result is empty and the message is moved to Sent.
    const auto sentName = account.defaultStringWithCanddidatesFromFolderNamesInRoot(
        {"Sent", "\u9001\u4fe1\u6e08\u307f\u30e1\u30fc\u30eb"});
    if (account.isGmailAccount() && sentName && account.imapSentMessage == *sentName) {
        // Only this combination removes the message from the outbox instead of moving it.
        return MessageUtil::removeMessage(account.accountId, kOutbox, messageId, true, true);
    }
    return MessageUtil::moveMessage(account.accountId, kOutbox, messageId, kSent, position, true);
}

// Messages a run sent but was stopped before filing (their unsent bit is already clear) are
// filed now; they are never sent again.
void fileInterruptedSends(const AccountInformation& account) {
    // The ids are collected under the lock, and the messages are filed after it is released.
    std::vector<std::int32_t> sent;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (const auto list = cache().getAllMessageLists(account.accountId, kOutbox)) {
            for (const auto& entry : *list) {
                // An outbox entry with its unsent bit clear went out in an earlier run but was
                // never filed.
                if (!MessageUtil::isFlagSet(*entry, MLI::FlagUnsent)) {
                    sent.push_back(entry->messageId);
                }
            }
        }
    }
    for (const std::int32_t id : sent) {
        int position = 0;
        // The result is ignored. A message that cannot be filed stays in the outbox with its bit
        // clear, and the next send tries again.
        static_cast<void>(fileSentMessage(account, id, position));
    }
}

} // namespace

// ---- receive ----

bool MailSteps::receiveMessagesFromPop(ConnectionThread& thread,
                                       const AccountInformation& account) {
    const int accountId = account.accountId;
    thread.postStartReceiving(accountId);
    PopClient& client = PopClient::instance();
    // Deleting on the server after a message is stored is turned on only by the value -1.
    const bool deleteAfter = account.deleteAfter == -1;

    thread.postStartConnecting(accountId, account.hostName, account.port);
    const int connected = client.connectTo(account.hostName, account.port, account.useSSL);
    if (connected != SocketConnection::Success) {
        const std::string why = client.getServerMessage();
        client.close();
        // NoGreeting means the socket connected but no greeting came back, which is reported as a
        // wrong port.
        std::string detail = L(connected == SocketConnection::NoGreeting
                                   ? "ConnectionThread_Error_BadPortNumber"
                                   : "ConnectionThread_FailedToConnectMessage");
        // The socket's own explanation (a refused certificate, an unknown host) says more.
        if (!why.empty()) {
            detail += "\n" + why;
        }
        thread.postErrorOccured(L("ConnectionThread_FailedToConnectIncomingServer"),
                                hostAndPort(account.hostName, account.port) + detail);
        return false;
    }

    thread.postStartLogin(accountId);
    const int login =
        client.login(account.userName, account.password, accountId, account.authenticationType);
    if (login != PopClient::LoggedIn) {
        // A cancelled login ends quietly. A time-out and other failures each get their own title.
        if (login != SocketConnection::Cancelled) {
            thread.postErrorOccured(L(login == SocketConnection::TimedOut
                                          ? "ConnectionThread_Error_Timeout_LoginIncomingServer"
                                          : "ConnectionThread_LoginConnectIncomingServer"),
                                    hostAndPort(account.hostName, account.port) +
                                        client.getServerMessage());
        }
        quitAndClose(client);
        return false;
    }

    thread.postReceiveMessageList(accountId, ConnectionThread::kNoFolderId);
    auto known = PopUIdInformation::loadAll(accountId);
    if (!known) {
        // Without the set every message would look new and be fetched again.
        thread.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"),
                                "The list of messages already received cannot be read.");
        quitAndClose(client);
        return false;
    }
    // The set of UIDs already received is handed to the client, which the listing below uses to
    // tell which messages are new.
    client.setPopUIdInfo(std::move(*known));
    const auto listed = client.getUnreadMessageIdList(maxMessage());
    if (!listed) {
        // A listing that failed because of a cancel is not reported as an error.
        if (!client.isCanceled && !thread.isCancelled()) {
            thread.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"),
                                    hostAndPort(account.hostName, account.port) +
                                        client.getServerMessage());
        }
        quitAndClose(client);
        return false;
    }
    std::vector<int> numbers = *listed;
    bool deleted = false;
    std::int32_t stored = 0;
    // Every way out from here: what was stored is counted on file, and since the server applies
    // deletions at QUIT, what they leave only here goes to the disk first.
    const auto endSession = [&] {
        if (stored % kCounterBatch != 0) {
            MessageUtil::saveCounters(accountId);
        }
        // Deletions are only committed at QUIT, so the local state they depend on is flushed
        // before QUIT is sent.
        if (deleted) {
            static_cast<void>(FileUtil::synchronizeToDisk());
        }
        quitAndClose(client);
    };
    const auto reportServerFailure = [&] {
        thread.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"),
                                hostAndPort(account.hostName, account.port) +
                                    client.getServerMessage());
    };
    // Runs before the count is posted, so the progress total leaves out messages already stored.
    numbers = withoutStoredMessages(client, accountId, numbers, deleteAfter, deleted);
    if (thread.isCancelled()) {
        endSession();
        return false;
    }
    const auto count = static_cast<std::int32_t>(numbers.size());
    thread.postMessageCountToRead(accountId, count, ConnectionThread::kNoFolderId);
    thread.messageCountToRead = count;
    if (!thread.shouldContinue()) {
        endSession();
        return false;
    }

    bool result = true;
    std::int32_t index = 0;
    // Messages too large to hold are remembered as fetched, so they are reported once and not
    // downloaded again at every receive; they stay on the server.
    std::vector<std::string> tooLarge;
    // Records the message as retrieved, dated now, and lists it for the report. The size is
    // shifted right by 20 bits to give whole megabytes, e.g. 25165824 bytes show as 24 MB. Returns
    // whether the UID could be recorded.
    const auto skipTooLarge = [&](int number) {
        const auto size = client.sizeOf(number);
        tooLarge.push_back("message " + std::to_string(number) +
                           (size ? " (" + std::to_string(*size >> 20) + " MB)" : std::string()));
        return client.recordRetrieved(number, now());
    };
    const auto reportTooLarge = [&] {
        if (tooLarge.empty()) {
            return;
        }
        std::string detail = hostAndPort(account.hostName, account.port) +
                             "Too large to receive; left on the server and not tried again:";
        for (const auto& line : tooLarge) {
            detail += "\n" + line;
        }
        thread.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"), detail);
    };
    for (const int number : numbers) {
        ++index;
        thread.currentMessageIndex = index;
        // Checked before downloading. A message of unknown size goes on to retrieve, which can
        // still report it as too large.
        if (const auto size = client.sizeOf(number); size && *size > PopClient::kMaxMessageSize) {
            // If a too-large message cannot be recorded, the run stops as a server failure instead
            // of leaving it to be tried again.
            if (!skipTooLarge(number)) {
                reportServerFailure();
                result = false;
                break;
            }
            continue;
        }
        auto message = client.retrieve(number);
        if (!message) {
            if (client.isCanceled || thread.isCancelled()) {
                reportTooLarge();
                endSession();
                return false;
            }
            if (client.lastMessageWasTooLarge()) {
                // The connection is gone with the reply; the rest comes at the next receive.
                // Should it not be remembered, the run still fails and says so, and the next
                // one tries the message again: nothing is lost either way.
                static_cast<void>(skipTooLarge(number));
            } else {
                reportServerFailure();
            }
            result = false;
            break;
        }
        // The rules pick the folder. When no rule matched, or the chosen folder is gone, the
        // message goes to the inbox.
        std::int32_t folderId = RuleUtil::determinFolder(accountId, nullptr, message);
        if (folderId == kNoRuleMatched || !cache().getFolder(accountId, folderId)) {
            folderId = kInbox;
        }
        const std::string uId = *client.uIdOf(number);
        // The date is taken from the message before it is stored and becomes the date recorded
        // with its UID.
        const double date = message->date;
        std::int32_t messageId = 0;
        const int position =
            MessageUtil::storeReceivedMessage(accountId, folderId, message, uId, messageId, true);
        // Only a stored message counts. Every 50th stored message triggers a counter save, so a
        // kill loses at most one batch of counts.
        if (position >= 0 && ++stored % kCounterBatch == 0) {
            MessageUtil::saveCounters(accountId);
        }
        // Forgotten on the server's side only once it is stored here, and deleted there only
        // once it is remembered here: a failure on the way fetches it again next time.
        if (position < 0 || !client.recordRetrieved(number, date)) {
            thread.postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"),
                                    "The message could not be stored; it stays on the server.");
            result = false;
            break;
        }
        // A deletion the server refuses stops the run as a server failure, unless the refusal came
        // from a cancel.
        if (deleteAfter && client.deleteMessage(number) == 1) {
            deleted = true;
        } else if (deleteAfter) {
            if (thread.isCancelled()) {
                reportTooLarge();
                endSession();
                return false;
            }
            reportServerFailure();
            result = false;
            break;
        }
        thread.postMessageAdded(accountId, folderId, messageId, position, count, index,
                                ConnectionThread::kNoFolderId);
        if (!thread.shouldContinue()) {
            reportTooLarge();
            endSession();
            return false;
        }
    }
    // The tail runs in order: report too-large messages, close the session (which applies
    // deletions), then trim, then flush. It runs after a stop on failure too.
    reportTooLarge();
    thread.postDisconnecting(accountId);
    endSession();
    thread.postMessageDeleting(accountId);
    restrictMessageCount(thread, account);
    // The end of a run is a moment to be on the disk, whatever comes next.
    static_cast<void>(FileUtil::synchronizeToDisk());
    // The end of receiving is posted only for a run with no failure. A failed run has already
    // posted its error.
    if (result) {
        thread.postEndReceiving(accountId);
    }
    return result;
}

// ---- trimming ----

void MailSteps::restrictMessageCount(ConnectionThread& thread, const AccountInformation& account) {
    // Used only as a quick filter on each folder's count. A negative limit lets every folder
    // through to the inner method, which then returns at once.
    const int maximum = maxMessage();
    std::vector<std::shared_ptr<FolderInformation>> folders;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (const auto all = cache().getAllFolders(account.accountId)) {
            // The folder list is copied so that trimming runs without the store lock.
            folders = *all;
        }
    }
    for (const auto& folder : folders) {
        // Outbox, sent and drafts are never trimmed, and neither is a folder whose count is within
        // the limit.
        if (!folder || folder->folderId == kOutbox || folder->folderId == kSent ||
            folder->folderId == kDrafts || folder->messageCount <= maximum) {
            continue;
        }
        restrictMessageCount(thread, account, *folder);
    }
}

void MailSteps::restrictMessageCount(ConnectionThread& thread, const AccountInformation& account,
                                     FolderInformation& folder) {
    const int accountId = account.accountId;
    const int maximum = maxMessage();
    if (maximum < 0) {
        return;
    }
    MessageList surplus;
    std::vector<std::int32_t> ids;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        const auto list = cache().getAllMessageLists(accountId, folder.folderId);
        // The size is checked again on the live list, since the folder's count can differ from the
        // number of entries.
        if (!list || static_cast<int>(list->size()) <= maximum) {
            return;
        }
        const bool openHere =
            cache().selectedAccount() == accountId && cache().selectedFolder() == folder.folderId;
        const std::int32_t open = cache().selectedMessage();
        // For example, 130 entries with a limit of 100 make 30 entries to trim.
        const std::size_t extra = list->size() - static_cast<std::size_t>(maximum);
        // The oldest by the list's own order, also where a list written by an older version
        // is not in that order: a trim never removes a message newer than one it keeps.
        std::vector<std::size_t> byAge(list->size());
        for (std::size_t i = 0; i < byAge.size(); ++i) {
            byAge[i] = i;
        }
        // stable_sort keeps the list's order between entries of equal age, so ties are cut in list
        // order.
        std::stable_sort(byAge.begin(), byAge.end(), [&](std::size_t a, std::size_t b) {
            return (*list)[a]->isOlderThan(*(*list)[b]);
        });
        for (std::size_t i = 0; i < extra; ++i) {
            const auto& entry = (*list)[byAge[i]];
            // The message open on the screen stays.
            if (openHere && entry->messageId == open) {
                continue;
            }
            surplus.push_back(entry);
            ids.push_back(entry->messageId);
        }
    }
    if (surplus.empty()) {
        return;
    }
    // The POP3 UIDs stay, so the removed messages are not fetched again.
    if (!MessageUtil::removeMessages(accountId, folder.folderId, surplus, false)) {
        // When removal fails, nothing is posted and the screens keep showing the messages.
        return;
    }
    thread.postMessagesDeleted(accountId, folder.folderId, ids);
}

// ---- send ----

std::vector<std::shared_ptr<SMTPInformation>>
MailSteps::createSmtpArray(const AccountInformation& account) {
    std::vector<std::shared_ptr<SMTPInformation>> servers;
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    // The primary server is used only when enabled and goes first. Cycle servers follow in order
    // without an enable check, and ids with no server are dropped.
    if (auto primary = cache().getSMTP(account.primarySmtpId); primary && primary->enable) {
        servers.push_back(std::move(primary));
    }
    for (const int id : account.cycleSmtp) {
        if (auto server = cache().getSMTP(id)) {
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

void MailSteps::sendMessages(ConnectionThread& thread, const AccountInformation& account,
                             bool poped) {
    const int accountId = account.accountId;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        const auto outbox = cache().getFolder(accountId, kOutbox);
        // With no outbox, or an outbox counted as empty, there is nothing to do: no POP login and
        // no SMTP connection.
        if (!outbox || outbox->messageCount == 0) {
            return;
        }
    }
    // Earlier sends are filed first, so the pending lists below hold only messages never sent.
    fileInterruptedSends(account);
    const auto servers = createSmtpArray(account);
    if (servers.empty()) {
        thread.postErrorOccured(L("Error"), L("ConnectionThread_Error_NoSmtpServer"));
        return;
    }
    // An open IMAP session is closed before sending.
    if (account.isImap() && thread.isImapConnectionEstablished()) {
        thread.closeCurrentImapConnection();
    }
    // POP before SMTP: some servers accept mail only from someone who just logged in.
    if (account.protocolType == AccountInformation::kPop3 && !poped) {
        PopClient& pop = PopClient::instance();
        const int connected = pop.connectTo(account.hostName, account.port, account.useSSL);
        if (connected != SocketConnection::Success) {
            pop.close();
            thread.postErrorOccured(L("ConnectionThread_FailedToConnectIncomingServer"),
                                    hostAndPort(account.hostName, account.port) +
                                        L(connected == SocketConnection::NoGreeting
                                              ? "ConnectionThread_Error_BadPortNumber"
                                              : "ConnectionThread_FailedToConnectMessage"));
            return;
        }
        const int login =
            pop.login(account.userName, account.password, accountId, account.authenticationType);
        if (login != PopClient::LoggedIn) {
            if (login != SocketConnection::Cancelled) {
                thread.postErrorOccured(L("ConnectionThread_LoginConnectIncomingServer"),
                                        hostAndPort(account.hostName, account.port) +
                                            pop.getServerMessage());
            }
            quitAndClose(pop);
            return;
        }
        // The session exists only for the login. It is closed right after, before any SMTP
        // connection.
        quitAndClose(pop);
        if (!thread.shouldContinue()) {
            return;
        }
    }

    thread.postStartSending(accountId);
    SmtpClient& smtp = SmtpClient::instance();
    std::string detail;
    bool failed = false;
    bool pendingError = false;
    // Servers are tried in order. The next one is used only when this one could not be reached,
    // refused the login, or failed a message.
    for (const auto& server : servers) {
        if (!thread.shouldContinue()) {
            quitAndClose(smtp);
            return;
        }
        // Only what still waits to be sent: an earlier server may have sent some.
        MessageList pending;
        {
            CachedInformation::Lock lock(CachedInformation::storeMutex());
            if (const auto list = cache().getAllMessageLists(accountId, kOutbox)) {
                for (const auto& entry : *list) {
                    if (MessageUtil::isFlagSet(*entry, MLI::FlagUnsent)) {
                        pending.push_back(entry);
                    }
                }
            }
        }
        if (pending.empty()) {
            break;
        }
        const auto total = static_cast<std::int32_t>(pending.size());
        thread.postNumberOfMessagesToSend(accountId, total);
        const std::string where = hostAndPort(server->hostName, server->port);
        const int connected = smtp.connectTo(server->hostName, server->port, server->useSSL);
        // A cancel returns at once, without posting the end of sending or any error.
        if (connected == SocketConnection::Cancelled) {
            quitAndClose(smtp);
            return;
        }
        // The failure goes into `detail` and the next server is tried. `pendingError` makes sure
        // the failure is reported even if no later server logs in.
        if (connected != SocketConnection::Success) {
            detail += where + L("ConnectionThread_FailedToConnectOutgoingServer") + " " +
                      L("ConnectionThread_FailedToConnectMessage") + "\n";
            const std::string why = smtp.getServerMessage();
            if (!why.empty()) {
                detail += why + "\n";
            }
            smtp.close();
            pendingError = true;
            continue;
        }
        // With no user name the server gets HELO without authentication; otherwise EHLO with the
        // configured credentials.
        const int login = server->userName.empty()
                              ? smtp.loginWithHELO()
                              : smtp.loginWithEHLO(server->userName, server->password,
                                                   server->authenticationType);
        if (login != SocketConnection::Success) {
            const std::string reply = smtp.getServerMessage();
            quitAndClose(smtp);
            if (login == SocketConnection::Cancelled) {
                return;
            }
            // -2 is reported as a password error and -1 as missing authentication support; any
            // other code gets the general login message.
            detail += where +
                      L(login == -2   ? "ConnectionThread_FailedToLogonOutgoingServer_PassError"
                        : login == -1 ? "ConnectionThread_FailedToLogonOutgoingServer_NoAuth"
                                      : "ConnectionThread_FailedToLogonOutgoingServer") +
                      ":" + reply + "\n";
            pendingError = true;
            continue;
        }

        // Reset only after a successful login, so `failed` describes the last server that logged
        // in.
        failed = false;
        // A single counter serves all messages on this server. It is cleared by an accepted
        // recipient or a refused one.
        int retries = 0;
        bool serverUnusable = false;
        for (std::size_t i = 0; i < pending.size() && !serverUnusable; ++i) {
            const auto& entry = pending[i];
            const auto message = MessageInformation::loadAll(accountId, kOutbox, entry->messageId);
            // A message whose record cannot be loaded is skipped and stays unsent in the outbox.
            if (!message) {
                continue;
            }
            bool sent = false;
            bool skip = false;
            while (!sent && !skip && !serverUnusable) {
                const int from = smtp.sendFrom(message->from, *message);
                if (from == SocketConnection::Cancelled) {
                    quitAndClose(smtp);
                    return;
                }
                // A 503 sends MAIL FROM again without RSET, until the retries run out.
                if (from == 503 && retries <= kMaxRetries503) {
                    ++retries;
                    continue;
                }
                // MAIL FROM failing otherwise makes the server unusable. The remaining messages
                // wait for the next server.
                if (from != SocketConnection::Success) {
                    detail += where + smtp.getServerMessage() + "\n";
                    failed = true;
                    serverUnusable = true;
                    break;
                }
                bool again = false;
                // Recipients go in to, cc, bcc order. The first recipient not accepted ends the
                // loop, either to retry or to skip.
                for (const auto* list :
                     {&message->toArray, &message->ccArray, &message->bccArray}) {
                    for (const auto& address : *list) {
                        const int to = smtp.sendTo(address);
                        if (to == SocketConnection::Success) {
                            retries = 0;
                            continue;
                        }
                        if (to == SocketConnection::Cancelled) {
                            quitAndClose(smtp);
                            return;
                        }
                        if (to == 503 && retries <= kMaxRetries503) {
                            ++retries;
                            again = true;
                        } else {
                            detail += where + address + ": " + smtp.getServerMessage() + "\n";
                            failed = true;
                            retries = 0;
                            skip = true;
                        }
                        break;
                    }
                    if (again || skip) {
                        break;
                    }
                }
                if (again) {
                    // The server lost the transaction; start it over.
                    static_cast<void>(smtp.transaction("RSET"));
                    continue;
                }
                // A refused recipient resets the transaction and skips this message, which stays
                // unsent, while the next message is tried on the same server.
                if (skip) {
                    static_cast<void>(smtp.transaction("RSET"));
                    break;
                }
                const int body = smtp.sendBody(*message);
                if (body == SocketConnection::Cancelled) {
                    quitAndClose(smtp);
                    return;
                }
                // A failed body skips the message without RSET and leaves it unsent.
                if (body != SocketConnection::Success) {
                    detail += where + smtp.getServerMessage() + "\n";
                    failed = true;
                    skip = true;
                    break;
                }
                sent = true;
            }
            if (!sent) {
                continue;
            }
            int position = 0;
            // Marked first: a crash before it is filed must not send it again.
            if (!MessageUtil::markSent(accountId, kOutbox, entry->messageId, now())) {
                // If the mark cannot be written, the cached entry is still flagged sent for this
                // run, so it is not sent again before the files catch up.
                CachedInformation::Lock lock(CachedInformation::storeMutex());
                MessageUtil::setFlag(*entry, MLI::FlagUnsent, false);
                entry->sentDate = now();
            }
            if (!fileSentMessage(account, entry->messageId, position)) {
                // It stays in the outbox, marked as sent: the next send files it.
                position = 0;
            }
            // The posted index is zero-based within this server's pending list.
            thread.postMessageSent(accountId, entry->messageId, position, total,
                                   static_cast<std::int32_t>(i));
        }
        quitAndClose(smtp);
        // A server that sent without any failure ends the loop. Messages left from earlier servers
        // are already gone from the pending list.
        if (!failed) {
            break;
        }
        // After a server with failures, an earlier server's connect or login failure no longer
        // forces the report. The report then depends on `failed` or on a later server that could
        // not be reached.
        pendingError = false;
    }
    static_cast<void>(FileUtil::synchronizeToDisk());
    thread.postEndSending(accountId);
    // `detail` accumulates lines from every server tried in this call.
    if (failed || pendingError) {
        thread.postErrorOccured(L("ConnectionThread_FailedToSend"), detail);
    }
}

// ---- IMAP ----

bool MailSteps::receiveMessagesFromImap(ConnectionThread& thread,
                                        const AccountInformation& account) {
    // A new ImapFlows is made per call. It is the IMAP client's delegate only while it lives.
    ImapFlows flows(thread, account);
    const bool received = flows.receiveMessagesFromImap();
    // The end of a run is a moment to be on the disk, whatever comes next.
    static_cast<void>(FileUtil::synchronizeToDisk());
    return received;
}

bool MailSteps::checkImapLog(ConnectionThread& thread, const AccountInformation& account) {
    ImapFlows flows(thread, account);
    return flows.checkImapLog();
}

// Ends the shared IMAP session: QUIT, close the socket, then clear the thread's flag so the next
// step opens a new session.
void MailSteps::closeImapSession(ConnectionThread& thread) {
    ImapClient& client = ImapClient::instance();
    client.quit();
    client.close();
    thread.setImapConnectionEstablished(false);
}

} // namespace quilm
