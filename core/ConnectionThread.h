#pragma once

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilm {

class AccountInformation;

// The one background thread that does all network work: it works through the accounts one at a
// time (receive, then send), may stay connected and idle on a single IMAP account, and reports
// every step to the main thread as an event payload. The main thread retargets it by writing
// the atomic fields; the thread reads them at its checkpoints.
class ConnectionThread : public Thread {
public:
    using Payload = PropertyList::Dictionary;
    // Hands a payload to the main thread without waiting for it to be handled.
    using Notifier = std::function<void(Payload)>;

    enum Type : std::int32_t {
        kReceiveAndSend = 1,
        kSendOnly = 2,
        kReceiveOnly = 3,
        kIdling = 4,
    };
    enum ImapTask : std::int32_t {
        kImapSynchronizeAll = 1,
        kImapSynchronizeFolder = 2,
        kImapNothing = 3,
    };
    static constexpr std::int32_t kNoFolderId = -200;

    enum Event : std::int32_t {
        kStartReceiving = 0,
        kStartConnecting = 1,
        kStartLogin = 2,
        kReceiveMessageList = 4,
        kMessageCountToRead = 5,
        kDeleting = 6,
        kDisconnecting = 7,
        kEndReceiving = 8,
        kStartSending = 9,
        kEndSending = 10,
        kFolderSynchronizing = 11,
        kFolderAdded = 12,
        kFolderMoved = 13,
        kFolderDeleted = 14,
        kFolderRenamed = 15,
        kMessageAdded = 16,
        kMessageDeleted = 17,
        kMessageDeleting = 18,
        kMessagesDeleted = 19,
        kNumberOfMessagesToSend = 20,
        kMessageSent = 21,
        kMessageFlagChanged = 22,
        kEndConnection = 23,
        kErrorOccured = 24,
        kImapLogSynchronizing = 25,
    };

    static constexpr const char* kNotificationName = "ConnectionThreadNotification";
    static constexpr const char* kNotificationSender = "ConnectionThreadNotifyicationSender";
    static constexpr const char* kTypeKey = "ConnectionThreadNotificationType";
    static constexpr const char* kAccountIdKey = "ConnectionThreadNotificationAccountId";
    static constexpr const char* kFolderIdKey = "ConnectionThreadNotificationFolderId";
    static constexpr const char* kMessageIdKey = "ConnectionThreadNotificationMessageId";
    static constexpr const char* kMessageOrderKey = "ConnectionThreadNotificationMessageOrder";
    static constexpr const char* kMessageCountKey = "ConnectionThreadNotificationMessageCount";
    static constexpr const char* kMessageIndexKey = "ConnectionThreadNotificationMessageIndex";
    static constexpr const char* kSynchronizingFolderIdKey =
        "ConnectionThreadNotifySychronizingFolderId";
    static constexpr const char* kMessageIdsKey = "ConnectionThreadNotifyMessageIds";
    static constexpr const char* kTargetHostKey = "ConnectionThreadNotificationTargetHost";
    static constexpr const char* kTargetPortKey = "ConnectionThreadNotificationTargetPort";
    static constexpr const char* kErrorMessageKey = "ConnectionThreadNotifErrorMessage";
    static constexpr const char* kServerMessageKey = "ConnectionThreadNofityServerMessage";

    // The per-account flows (receive from POP3 or IMAP, send, replay the IMAP log). They are
    // pluggable so that the loop can run without a network; the flows post their own events
    // through the thread and test its checkpoints.
    class Steps {
    public:
        virtual ~Steps() = default;
        virtual bool receiveMessagesFromPop(ConnectionThread& thread,
                                            const AccountInformation& account) = 0;
        virtual void sendMessages(ConnectionThread& thread, const AccountInformation& account,
                                  bool poped) = 0;
        virtual bool receiveMessagesFromImap(ConnectionThread& thread,
                                             const AccountInformation& account) = 0;
        // While idling: replays what was queued meanwhile; false ends the idle state.
        virtual bool checkImapLog(ConnectionThread& thread, const AccountInformation& account) = 0;
        // Sends QUIT and closes the shared IMAP session.
        virtual void closeImapSession(ConnectionThread& thread) = 0;
        // Waits between idle checks; false when the thread was cancelled meanwhile.
        virtual bool sleep(ConnectionThread& thread, double seconds);
    };

    // Steps for flows this build does not have: each reports that it is not available, as an
    // error event, and never claims to have received or sent anything.
    static std::shared_ptr<Steps> unavailableSteps();

    ConnectionThread(Notifier notifier, std::shared_ptr<Steps> steps);
    ~ConnectionThread() override;

    // Retargeting fields: written by the main thread while the thread runs.
    std::int32_t currentAccountId() const { return currentAccountId_; }
    void setCurrentAccountId(std::int32_t id) { currentAccountId_ = id; }
    std::int32_t nextAccountId() const { return nextAccountId_; }
    void setNextAccountId(std::int32_t id) { nextAccountId_ = id; }
    bool isAll() const { return isAll_; }
    void setIsAll(bool all) { isAll_ = all; }
    std::int32_t type() const { return type_; }
    void setType(std::int32_t type) { type_ = type; }
    std::int32_t imapTask() const { return imapTask_; }
    void setImapTask(std::int32_t task) { imapTask_ = task; }
    std::int32_t currentFolderId() const { return currentFolderId_; }
    void setCurrentFolderId(std::int32_t id) { currentFolderId_ = id; }
    std::int32_t nextFolderId() const { return nextFolderId_; }
    void setNextFolderId(std::int32_t id) { nextFolderId_ = id; }

    // For the main thread: applies a retarget (field writes) to a running thread and makes sure
    // the thread acts on it: a request that reaches a thread which has just decided to end gets
    // another pass instead of being lost. False when the run has already ended, and nothing
    // was written: start a new thread then.
    bool retarget(const std::function<void(ConnectionThread&)>& change);

    // Used by the flows on this thread only.
    std::int32_t messageCountToRead = 0;
    std::int32_t currentMessageIndex = 0;
    bool isImapConnectionEstablished() const { return isImapConnectionEstablished_; }
    void setImapConnectionEstablished(bool open) { isImapConnectionEstablished_ = open; }
    bool isDeleteUIDNeeded = false;
    std::map<std::string, std::string> imapTemporaryPathToRealPath;

    // True while the flows may go on: the account was not retargeted and no cancel came.
    bool shouldContinue() const;
    // The flows' folder checkpoint: false (after taking over the new folder) when the main
    // thread asked for another folder while one folder is being synchronised.
    bool shouldContinueFolder();

    std::int32_t findNextAccount() const;
    void closeCurrentImapConnection();

    void postNotificationToMainThread(Payload payload);
    void postStartReceiving(std::int32_t accountId);
    void postStartConnecting(std::int32_t accountId, const std::string& host, int port);
    void postStartLogin(std::int32_t accountId);
    void postReceiveMessageList(std::int32_t accountId, std::int32_t folderId);
    void postMessageCountToRead(std::int32_t accountId, std::int32_t messageCount,
                                std::int32_t folderId);
    void postDeleting(std::int32_t accountId);
    void postDisconnecting(std::int32_t accountId);
    void postEndReceiving(std::int32_t accountId);
    void postStartSending(std::int32_t accountId);
    void postEndSending(std::int32_t accountId);
    void postFolderSynchronizing(std::int32_t accountId);
    void postFolderAdded(std::int32_t accountId, std::int32_t folderId);
    void postFolderMoved(std::int32_t accountId, std::int32_t folderId);
    void postFolderDeleted(std::int32_t accountId, std::int32_t folderId);
    void postFolderRenamed(std::int32_t accountId, std::int32_t folderId);
    void postMessageAdded(std::int32_t accountId, std::int32_t folderId, std::int32_t messageId,
                          std::int32_t messageOrder, std::int32_t messageCount,
                          std::int32_t messageIndex, std::int32_t synchronizingFolderId);
    void postMessageDeleted(std::int32_t accountId, std::int32_t folderId, std::int32_t messageId);
    void postMessageDeleting(std::int32_t accountId);
    void postMessagesDeleted(std::int32_t accountId, std::int32_t folderId,
                             const std::vector<std::int32_t>& messageIds);
    void postNumberOfMessagesToSend(std::int32_t accountId, std::int32_t messageCount);
    void postMessageSent(std::int32_t accountId, std::int32_t messageId, std::int32_t messageOrder,
                         std::int32_t messageCount, std::int32_t messageIndex);
    void postMessageFlagChanged(std::int32_t accountId, std::int32_t folderId,
                                std::int32_t messageId);
    void postEndConnection();
    // Title and detail are already localised. Carries no account id.
    void postErrorOccured(const std::string& errorMessage, const std::string& detail);
    void postImapLogSynchronizing(std::int32_t accountId);

    // Idle polling interval.
    static constexpr double kIdleInterval = 0.1;

protected:
    void main() override;

private:
    enum class Next { Pass, End };
    // Runs one step; false, after logging and posting an error event, when an exception left
    // it. `step` names it in the log.
    bool survived(const char* step, const std::function<void()>& work);
    void passOverAccount();
    Next decideNext();
    Next idle(const AccountInformation& account);
    void postAccountEvent(Event type, std::int32_t accountId);
    std::shared_ptr<AccountInformation> account(std::int32_t accountId) const;

    Notifier notifier_;
    std::shared_ptr<Steps> steps_;
    std::mutex retargetMutex_;
    bool running_ = true;     // until the run decides to end; under retargetMutex_
    bool retargeted_ = false; // a retarget came since the current pass began

    std::atomic<std::int32_t> currentAccountId_{0};
    std::atomic<std::int32_t> nextAccountId_{0};
    std::atomic<bool> isAll_{false};
    std::atomic<std::int32_t> type_{kReceiveAndSend};
    std::atomic<std::int32_t> imapTask_{kImapSynchronizeAll};
    std::atomic<std::int32_t> currentFolderId_{kNoFolderId};
    std::atomic<std::int32_t> nextFolderId_{kNoFolderId};
    std::atomic<bool> isImapConnectionEstablished_{false};
};

} // namespace quilm
