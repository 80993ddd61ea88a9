#pragma once

#include "net/ImapClient.h"
#include "net/ImapClientDelegate.h"
#include "store/ImapLogInformation.h"
#include "store/MessageListInformation.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quilm {

class AccountInformation;
class ConnectionThread;
class FolderInformation;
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

    // An empty folder's first receive shows this many of its newest messages.
    static constexpr std::size_t kFirstRoundLimit = 20;

    bool imapConnectAndLogin();
    bool receiveMessagesFromImap();
    bool synchronizeMessageInFolderImap(std::int32_t folderId);
    // 0 done, 3 cancelled, 1 time-out, 2 other error.
    int synchronizeMessageFlagsInFolderImap(FolderInformation& folder);
    // Replays what the user queued while the session idles; a session the server dropped
    // meanwhile (an autologout) is opened again once and the replay goes on there.
    bool checkImapLog();
    // Replays the account's queue in order. A record leaves the queue once the server accepted
    // or refused it; one that failed otherwise (network, time-out, cancel) stays with all after
    // it. False when the replay stopped on such a failure.
    bool playImapLog();
    // The server's folder tree listed and mirrored onto the local folders; folders that
    // cannot be named or read are left out and reported once each. A result code.
    int synchronizeFolderTree();
    // The mirroring half, of the tree the client holds: the folder list and the account are
    // written once, after the whole tree.
    void mirrorFolderTree();
    // Rewrites the queued paths with what the folder initialisation learnt.
    bool replaceFolderPathInImapLogs();

    // Messages of the folder at `folderPath` got server UIDs: the queued records that name
    // them there follow. A message uploaded keeps its temporary UID wherever it moves here, so
    // with `temporaryAnywhere` such a UID is followed in every folder.
    static void updateImapLogUids(ImapLogList& logs, int accountId,
                                  const std::map<std::string, std::string>& mapping,
                                  const std::string& folderPath, bool temporaryAnywhere = true);
    // "uid,uid\nid,id": false unless both halves are there and equally long.
    static bool parseMoveMessageParameter(const std::string& parameter, std::string& uIds,
                                          std::vector<std::string>& uIdArray,
                                          std::vector<std::int32_t>& messageIdArray);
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

    // ---- one folder against the server ----
    // What a receive does with a folder the server listed: the UIDs to fetch, ascending, and
    // the local UIDs the server no longer has (or marked deleted).
    struct ReceivePlan {
        std::vector<std::string> fetch;
        std::vector<std::string> gone;
    };
    // New mail is what lies above every UID the folder holds, newest first up to the limit;
    // an empty folder takes its newest kFirstRoundLimit. Dates play no part.
    static ReceivePlan planReceive(const ImapClient::FolderListing& listing,
                                   const std::vector<ImapUId>& local, int maxMessageCount);
    // The UIDs to fetch, ascending: the newest above every UID the folder holds (new mail is
    // found by UID, never by a date), or the newest kFirstRoundLimit of an empty folder; local
    // messages the server no longer has are removed, and a changed UIDVALIDITY invalidates
    // the folder first. Nothing, with the client's outcome set, when the folder could not be
    // listed; then nothing is removed.
    std::optional<std::vector<std::string>> prepareForReceivingMessages(FolderInformation& folder,
                                                                        int maxMessageCount);
    // The server's seen and answered marks set on the local messages (a result code).
    int updateLocalMessageFlag(FolderInformation& folder);
    // Trims every folder but the trash, sent, outbox and drafts (and those not on the server)
    // to the `count` highest UIDs, so the trim and the search for new mail agree on what is
    // newest. The oldest date kept.
    double removeMessageExceptRecent(int count);
    // The folder's UIDVALIDITY is now `uIdValidity`: none of its server UIDs means what it
    // meant. Its messages known by them go (the server's are fetched again) and queued records
    // that name them are dropped, never applied to whatever carries that number now.
    void invalidateFolder(std::int32_t folderId, const std::string& uIdValidity);
    // Success when the local folder at `path` and the server's agree on UIDVALIDITY (or the
    // folder is unknown here); Refused after invalidating it when they do not; else the
    // client's failure.
    int checkFolderIdentity(const std::string& path);
    // Whether the path names a special folder kept on the device only ("LocalTrash").
    bool isDeviceOnlyPath(const std::string& path);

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
    // The message is gone from the server (or beyond what the account keeps).
    void deleteMessageCallback(int accountId, int folderId, int messageId);
    // The unseen (1) or replied (4) bit of the message is `value` on the server.
    void updateFlagCallback(int accountId, int folderId, int messageId, int flagType, bool value);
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
    // False when a file could not be written.
    bool changeMessageUIds(const std::shared_ptr<FolderInformation>& folder,
                           const std::vector<UIdChange>& changes, ImapLogList& logs,
                           bool updateLogs = true);
    // After a move to `targetPath`: the moved messages still there take the UIDs the server
    // gave them for their temporary ones, and so do the records queued on them there. One
    // whose new UID the server did not say goes, to be fetched again.
    bool changeMessageUIdsAfterMove(const std::vector<std::string>& from,
                                    const std::vector<std::string>& to,
                                    const std::vector<std::int32_t>& messageIds,
                                    const std::string& targetPath, ImapLogList& logs);
    // The server refused a move: the messages still waiting for it in the target go back to
    // the source, with their UIDs there.
    void restoreRefusedMove(const std::vector<std::string>& uIds,
                            const std::vector<std::int32_t>& messageIds,
                            const std::string& sourcePath, const std::string& targetPath);
    std::shared_ptr<FolderInformation> folderAtPath(const std::string& path);
    // Reports a failed step as one error event and closes the session.
    void fail(const std::string& title, int code);
    // One error event per folder and run for a folder left out (its name shown escaped).
    void reportSkippedFolder(const std::string& path, const std::string& why);
    // Those the client's last tree listing left out, and a listing cut at its cap.
    void reportSkippedFolders();
    void closeSession();

    ConnectionThread& thread_;
    int accountId_;
    ImapClient& client_;
    bool collectingPaths_ = false;
    // A fetched message that could not be stored: the folder's receive stops, and the message
    // stays on the server for the next run.
    bool storeFailed_ = false;
    std::int32_t storedSinceSave_ = 0;
    // While the tree is mirrored, folder callbacks change the cache only; the folder list and
    // the account are written once after it.
    bool deferFolderWrites_ = false;
    bool folderIdIssued_ = false;
    std::set<std::string> reportedFolders_;
    bool reportedTruncation_ = false;
};

} // namespace quilm
