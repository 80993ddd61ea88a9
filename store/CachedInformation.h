#pragma once

#include "store/AccountInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageListInformation.h"
#include "store/RuleInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quilm {

class MessageInformation;
class AttachmentInformation;

// The one place through which screens, mail operations and the connection thread reach the
// stored records. Records are loaded lazily and shared: a change one party makes to an object
// is seen by all; writing it back is the caller's business.
//
// Every operation holds the store mutex, and so must every read-change-write of a shared
// record or list (lock storeMutex() around it). Nothing may hold it across a network wait.
class CachedInformation {
public:
    static CachedInformation& cachedInformation();
    static std::recursive_mutex& storeMutex();
    using Lock = std::lock_guard<std::recursive_mutex>;

    // Forgets everything, e.g. when the application home changes.
    void reset();

    std::shared_ptr<AccountInformation> getAccount(int accountId);
    std::vector<std::shared_ptr<AccountInformation>> getAllAccounts();
    std::vector<std::shared_ptr<AccountInformation>> availableAccounts();
    int availableAccountCount();
    // The state's entry for the account (id and unread count); valid while the store mutex
    // is held and the account list is unchanged.
    Account* accountForAccountId(int accountId);

    std::shared_ptr<SMTPInformation> getSMTP(int smtpId);
    std::vector<std::shared_ptr<SMTPInformation>> getAllSMTPInformation();

    std::shared_ptr<FolderInformation> getFolder(int accountId, std::int32_t folderId);
    // The cached list itself; callers change it under the store mutex.
    std::shared_ptr<FolderList> getAllFolders(int accountId);

    std::shared_ptr<RuleInformation> getRule(int accountId, std::int32_t ruleId);
    std::shared_ptr<RuleList> getAllRules(int accountId);

    // The folder's valid entries in list order; nothing when the list file cannot be read.
    std::shared_ptr<MessageList> getAllMessageLists(int accountId, std::int32_t folderId);
    std::shared_ptr<MessageListInformation> getMessageList(int accountId, std::int32_t folderId,
                                                           std::int32_t messageId);
    std::shared_ptr<MessageListInformation> getMessageList(int accountId, std::int32_t folderId,
                                                           const std::string& uId);
    void addMessageListIfCached(const std::shared_ptr<MessageListInformation>& entry, int accountId,
                                std::int32_t folderId);
    void removeMessageFromCachedMessageList(int accountId, std::int32_t folderId,
                                            std::int32_t messageId);
    bool isMessageListCached(int accountId, std::int32_t folderId);

    std::shared_ptr<MessageInformation> getMessage(int accountId, std::int32_t folderId,
                                                   std::int32_t messageId);
    void addMessage(const std::shared_ptr<MessageInformation>& message, int accountId,
                    std::int32_t folderId, std::int32_t messageId);
    void removeMessageFromCachedMessages(int accountId, std::int32_t folderId,
                                         std::int32_t messageId);

    // Parts are not cached: always read from file.
    std::shared_ptr<AttachmentInformation> getAttachmentInformation(int accountId,
                                                                    std::int32_t folderId,
                                                                    std::int32_t messageId,
                                                                    std::int32_t attachmentId);

    std::shared_ptr<ImapLogList> getImapLog(int accountId);
    // Appends to the cached queue and to the queue file.
    [[nodiscard]] bool addImapLog(int accountId, const std::shared_ptr<ImapLogInformation>& log);

    std::shared_ptr<StateInformation> stateInfo();
    std::int32_t selectedAccount();
    void setSelectedAccount(std::int32_t accountId);
    std::int32_t selectedFolder();
    void setSelectedFolder(std::int32_t folderId);
    std::int32_t selectedMessage();
    void setSelectedMessage(std::int32_t messageId);
    std::int32_t selectedAttachedFile();
    void setSelectedAttachedFile(std::int32_t attachmentId);

    void pushView(const PushedView& view);
    void popView();
    std::optional<PushedView> peekView();

    // Releases message data on a low-memory warning; on the main thread only. The selected
    // message and everything of the account the connection thread works on stay.
    void compactMemory();
    // Tells compactMemory which account the connection thread works on (nothing when idle).
    static void setBusyAccountProvider(std::function<std::optional<int>()> provider);

private:
    CachedInformation();
    // One field of the saved selection, read or set under the store mutex.
    std::int32_t selection(std::int32_t StateInformation::*field);
    void setSelection(std::int32_t StateInformation::*field, std::int32_t value);

    template <class T> struct Entry {
        std::shared_ptr<std::vector<std::shared_ptr<T>>> values;
        bool readall = false;
    };

    std::vector<std::shared_ptr<AccountInformation>> accounts_;
    std::map<int, Entry<FolderInformation>> folders_;
    std::map<int, std::map<std::int32_t, std::shared_ptr<MessageList>>> messages_;
    std::map<int, std::map<std::int32_t, std::shared_ptr<MessageInformation>>> messageDetails_;
    std::map<int, Entry<RuleInformation>> rules_;
    std::vector<std::shared_ptr<SMTPInformation>> smtps_;
    std::map<int, std::shared_ptr<ImapLogList>> imapLogs_;
    std::shared_ptr<StateInformation> stateInfo_;
};

} // namespace quilm
