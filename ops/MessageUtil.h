#pragma once

#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

// Creating, moving, deleting and flagging messages. Each operation keeps the message files,
// the folder's list, the cached counters and, for IMAP accounts, the folder's known server
// UIDs and the queue of operations to replay on the server in step.
class MessageUtil {
public:
    static constexpr std::int32_t kEditingFolderId = -200;
    static constexpr std::int32_t kEditingMessageId = -200;

    static bool isFlagSet(const MessageListInformation& entry, std::int32_t flag);
    static void setFlag(MessageListInformation& entry, std::int32_t flag, bool value);
    // Trash, drafts, outbox and sent: their unread messages are not counted.
    static bool isUncountFolder(std::int32_t folderId);

    // Each operation either completes or leaves every message where it was and returns false
    // (0 for a new id). Counters that summarise the lists are derived: one that cannot be
    // written is recounted at the next start instead of failing the operation.
    //
    // The new message id; 0 when the account does not exist or its id counter cannot be saved.
    [[nodiscard]] static std::int32_t
    createMessageToSend(int accountId, std::int32_t folderId,
                        const std::shared_ptr<MessageInformation>& message);
    // A received message filed in the folder: a new id, the record, the list entry in date
    // order, the caches, the folder's and the account's counters. The entry's position in the
    // folder (messageId receives the new id), or -1 with nothing left behind.
    //
    // With `deferCounters` the counters change only in the cache until saveCounters: a receive
    // of many messages writes them once per batch instead of three files per message. That is
    // safe because the lists are the truth: a start after a run that did not end cleanly
    // recounts the folders and raises the id counter past every record on file.
    [[nodiscard]] static int
    storeReceivedMessage(int accountId, std::int32_t folderId,
                         const std::shared_ptr<MessageInformation>& message, const std::string& uId,
                         std::int32_t& messageId, bool deferCounters = false);
    // Writes the account (its id counter), its folders and the state from the cache.
    static void saveCounters(int accountId);
    // A queued message went out: its unsent bit is cleared on file and its sent date set, so
    // it is never sent again even if filing it in Sent fails.
    [[nodiscard]] static bool markSent(int accountId, std::int32_t folderId, std::int32_t messageId,
                                       double sentDate);
    // An IMAP message keeps its UID only where the server gave it: moved with a record queued
    // for the server, it is known in the target by a temporary UID (or `uIdInTarget`) until
    // the server says its new one.
    [[nodiscard]] static bool moveMessage(int accountId, std::int32_t folderId,
                                          std::int32_t messageId, std::int32_t folderIdTo,
                                          int& messageIndex, bool isNeedImapLog,
                                          std::optional<std::string> uIdInTarget = std::nullopt);
    [[nodiscard]] static bool removeMessage(int accountId, std::int32_t folderId,
                                            std::int32_t messageId, bool deleteUId,
                                            bool isNeedImapLog);
    [[nodiscard]] static bool removeMessages(int accountId, std::int32_t folderId,
                                             const MessageList& messages, bool deleteUId);
    // The message list's delete: in the trash the messages go for good, elsewhere they move
    // to the trash. For an IMAP account one record for the whole batch is queued for the
    // server first. False when any message could not be changed; those before it stay changed.
    [[nodiscard]] static bool deleteMessages(int accountId, std::int32_t folderId,
                                             const std::vector<std::int32_t>& messageIds);
    // The message list's move to another folder, with one queued record for the batch.
    [[nodiscard]] static bool moveMessages(int accountId, std::int32_t folderId,
                                           const std::vector<std::int32_t>& messageIds,
                                           std::int32_t folderIdTo);
    // value true marks the messages unseen, false seen.
    [[nodiscard]] static bool updateUnseenFlag(int accountId, std::int32_t folderId,
                                               const std::vector<std::int32_t>& messageIds,
                                               bool value);
    [[nodiscard]] static bool setReplied(int accountId, std::int32_t folderId,
                                         std::int32_t messageId);
    [[nodiscard]] static bool setForwarded(int accountId, std::int32_t folderId,
                                           std::int32_t messageId);
    // The composer's message, kept across restarts per account.
    [[nodiscard]] static bool saveEditingMessage(MessageInformation& message, int accountId);
    static std::shared_ptr<MessageInformation> loadEditingMessage(int accountId);
    // Looks in the preferred folder first, then in the account's other folders.
    static bool findMessageWithAccount(int accountId, std::int32_t messageId,
                                       std::int32_t referenceFolderId,
                                       std::shared_ptr<MessageListInformation>& resultMessageList,
                                       std::shared_ptr<FolderInformation>& resultFolder);

private:
    static bool setFlagAndLog(int accountId, std::int32_t folderId, std::int32_t messageId,
                              std::int32_t flag, bool log);
};

} // namespace quilm
