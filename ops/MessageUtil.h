#pragma once

#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <memory>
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
    [[nodiscard]] static bool moveMessage(int accountId, std::int32_t folderId,
                                          std::int32_t messageId, std::int32_t folderIdTo,
                                          int& messageIndex, bool isNeedImapLog);
    [[nodiscard]] static bool removeMessage(int accountId, std::int32_t folderId,
                                            std::int32_t messageId, bool deleteUId,
                                            bool isNeedImapLog);
    [[nodiscard]] static bool removeMessages(int accountId, std::int32_t folderId,
                                             const MessageList& messages, bool deleteUId);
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
