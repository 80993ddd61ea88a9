#pragma once

#include "net/ImapClientDelegate.h"
#include "store/ImapLogInformation.h"
#include "store/MessageListInformation.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quilm {

class AccountInformation;
class ConnectionThread;
class FolderInformation;
class ImapClient;
class MessageInformation;

// The IMAP side of the connection thread for one account: opening and keeping the shared
// session, replaying the operations queued while offline (turning temporary UIDs and
// placeholder paths into the server's), following the server's folder tree and each folder's
// messages and flags, and trimming. While it works it is the IMAP client's delegate, and its
// callbacks change the store through the same operations the screens use, which queue nothing
// for the server off the main thread.
class ImapFlows : public ImapClientDelegate {
public:
    ImapFlows(ConnectionThread& thread, const AccountInformation& account);
    ~ImapFlows() override;
    ImapFlows(const ImapFlows&) = delete;
    ImapFlows& operator=(const ImapFlows&) = delete;

    bool imapConnectAndLogin();
    bool receiveMessagesFromImap();
    bool synchronizeMessageInFolderImap(std::int32_t folderId);
    // 0 done, 3 cancelled, 1 time-out, 2 other error.
    int synchronizeMessageFlagsInFolderImap(FolderInformation& folder);
    bool checkImapLog() { return playImapLog(); }
    // Replays the account's queue in order. A record leaves the queue once the server accepted
    // or refused it; one that failed otherwise (network, time-out, cancel) stays with all after
    // it. False when the replay stopped on such a failure.
    bool playImapLog();
    // Rewrites the queued paths with what the folder initialisation learnt.
    bool replaceFolderPathInImapLogs();

    // A message of the folder at `folderPath` got the server UID `to` for `from`: the queued
    // records that name it there follow (a temporary UID names it wherever it is).
    static void updateImapLogUid(ImapLogList& logs, int accountId, const std::string& from,
                                 const std::string& to, const std::string& folderPath);
    // The same for several messages of one folder at once.
    static void updateImapLogUids(ImapLogList& logs, int accountId,
                                  const std::map<std::string, std::string>& mapping,
                                  const std::string& folderPath);
    // "uid,uid\nid,id": false unless both halves are there and equally long.
    static bool parseMoveMessageParameter(const std::string& parameter, std::string& uIds,
                                          std::vector<std::string>& uIdArray,
                                          std::vector<std::int32_t>& messageIdArray);
    static std::string updateCsvString(const std::string& csv, const std::string& from,
                                       const std::string& to);
    // The first folder (in the cache's order) with a message of this UID or id, and the entry
    // and record; false when there is none or its record cannot be read.
    bool findMessageWithAccount(const std::string& uId,
                                std::shared_ptr<MessageListInformation>& resultMessageList,
                                std::shared_ptr<MessageInformation>& resultMessage,
                                std::shared_ptr<FolderInformation>& resultFolder);
    bool findMessageWithAccount(std::int32_t messageId,
                                std::shared_ptr<MessageListInformation>& resultMessageList,
                                std::shared_ptr<MessageInformation>& resultMessage,
                                std::shared_ptr<FolderInformation>& resultFolder);

    // ImapClientDelegate
    int issueFolderIdCallback(int accountId) override;
    void addFolderCallback(int accountId, const FolderInformation& folder) override;
    void deleteFolderCallback(int accountId, int folderId) override;
    void moveFolderCallback(int accountId, int folderId, int moveTo) override;
    void renameFolderCallback(int accountId, int folderId, const std::string& folderName) override;
    void updateFolderUIdCallback(int accountId, int folderId,
                                 const std::string& folderUId) override;
    void addMessageCallback(int accountId, int folderId,
                            std::shared_ptr<MessageInformation> messageInfo,
                            std::shared_ptr<MessageListInformation> messageList) override;
    void deleteMessageCallback(int accountId, int folderId, int messageId) override;
    void updateFlagCallback(int accountId, int folderId, int messageId, int flagType) override;
    void updateParticularFolderPathCallback(int accountId, int folderId,
                                            const std::string& folderPath) override;

    // A message whose entry reached the list file but whose UID did not reach the folder's
    // UID list (a kill between the two) would look new and be fetched twice: the list is the
    // truth, and the UID list is completed from it.
    static void completeUIdList(int accountId, std::int32_t folderId);

private:
    // One record of the queue: 1 or 0 (server accepted or refused) drop it, 2 leaves it for a
    // later replay (an upload of a message still in the outbox), anything else keeps it and
    // stops the replay.
    int replay(ImapLogInformation& record, ImapLogList& logs);
    struct UIdChange {
        std::shared_ptr<MessageListInformation> entry;
        std::string from;
        std::string to;
    };
    // Messages of one folder got server UIDs: their entries, the folder's UID list and the
    // queued records follow.
    void changeMessageUIds(const std::shared_ptr<FolderInformation>& folder,
                           const std::vector<UIdChange>& changes, ImapLogList& logs,
                           bool updateLogs = true);
    // After a move to `targetPath`: the messages still here, wherever they are now, and every
    // queued record that names a moved message in the target.
    void changeMessageUIdsAfterMove(const std::vector<std::string>& from,
                                    const std::vector<std::string>& to,
                                    const std::vector<std::int32_t>& messageIds,
                                    const std::string& targetPath, ImapLogList& logs);
    // Reports a failed step as one error event and closes the session.
    void fail(const std::string& title, int code);
    void closeSession();

    ConnectionThread& thread_;
    int accountId_;
    ImapClient& client_;
    bool collectingPaths_ = false;
    // A fetched message that could not be stored: the folder's receive stops, and the message
    // stays on the server for the next run.
    bool storeFailed_ = false;
    std::int32_t storedSinceSave_ = 0;
};

} // namespace quilm
