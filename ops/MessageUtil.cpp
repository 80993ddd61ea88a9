#include "ops/MessageUtil.h"

#include "platform/foundation/RunLoop.h"
#include "store/AttachmentInformation.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/ImapLogInformation.h"
#include "store/StorePath.h"

#include <algorithm>
#include <filesystem>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;
using MLI = MessageListInformation;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

bool isImap(const AccountInformation& account) {
    return account.protocolType == 1;
}

bool saveAllFolders(int accountId) {
    return FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId);
}

void saveState() {
    cache().stateInfo()->saveAll();
}

void queue(int accountId, std::int32_t task, std::string p1, std::string p2, std::string p3 = {}) {
    cache().addImapLog(accountId, std::make_shared<ImapLogInformation>(
                                      task, std::move(p1), std::move(p2), std::move(p3)));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        out += (out.empty() ? "" : ",") + part;
    }
    return out;
}

void changeAccountUnread(int accountId, int delta) {
    if (auto* entry = cache().accountForAccountId(accountId)) {
        entry->unreadCount += delta;
    }
}

// Copies a moved part's content file; a failed copy leaves the part to be fetched again.
void copyDecodedFile(AttachmentInformation& part, int accountId, std::int32_t folderIdTo) {
    const std::string from = part.getPathForBinaryFile();
    if (!FileUtil::fileExists(from)) {
        return;
    }
    const std::string to =
        StorePath::folderDirectory(accountId, folderIdTo) + "/" + part.binaryFile;
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

} // namespace

bool MessageUtil::isFlagSet(const MessageListInformation& entry, std::int32_t flag) {
    return (entry.flag & flag) != 0;
}

void MessageUtil::setFlag(MessageListInformation& entry, std::int32_t flag, bool value) {
    entry.flag = value ? (entry.flag | flag) : (entry.flag & ~flag);
}

bool MessageUtil::isUncountFolder(std::int32_t folderId) {
    return folderId >= FolderInformation::Trash && folderId <= FolderInformation::Sent;
}

std::int32_t MessageUtil::createMessageToSend(int accountId, std::int32_t folderId,
                                              const std::shared_ptr<MessageInformation>& message) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    if (!account || !message) {
        return 0;
    }
    const std::int32_t messageId = ++account->maxMessageId;
    try {
        if (!account->save()) {
            --account->maxMessageId;
            return 0;
        }
    } catch (const std::exception&) {
        // An id that is not on disk could be issued again after a restart.
        --account->maxMessageId;
        return 0;
    }
    auto entry = std::make_shared<MLI>(*message, messageId, "", account->address, true);
    entry->attachmentCount = 0;
    entry->uId = ImapLogInformation::issueTempUID();
    // The record first: a list entry must never point at a message that is not there.
    message->saveAll(accountId, folderId, messageId);
    MLI::saveInAscendingOrder(*entry, accountId, folderId);

    auto folder = cache().getFolder(accountId, folderId);
    if (folder) {
        ++folder->messageCount;
        if (isImap(*account)) {
            folder->imapUIdArray.emplace_back(entry->uId, entry->sentDate);
            saveAllFolders(accountId);
        } else {
            FolderInformation::saveAsOverWriting(*folder, accountId);
        }
    }
    cache().addMessageListIfCached(entry, accountId, folderId);
    cache().addMessage(message, accountId, folderId, messageId);
    if (isImap(*account) && RunLoop::isMainThread()) {
        queue(accountId, ImapLogInformation::AppendMessage, entry->uId, folder ? folder->uId : "");
    }
    return messageId;
}

bool MessageUtil::moveMessage(int accountId, std::int32_t from, std::int32_t messageId,
                              std::int32_t to, int& messageIndex, bool isNeedImapLog) {
    // Moving into its own folder would store the message and then delete it as the source.
    if (from == to) {
        return false;
    }
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto message = cache().getMessage(accountId, from, messageId);
    auto entry = cache().getMessageList(accountId, from, messageId);
    auto source = cache().getFolder(accountId, from);
    auto target = cache().getFolder(accountId, to);
    if (!account || !message || !entry || !source || !target) {
        return false;
    }
    const bool imap = isImap(*account);
    const bool unseen = isFlagSet(*entry, MLI::FlagUnseen);

    message->saveAll(accountId, to, messageId);
    messageIndex = MLI::saveInAscendingOrder(*entry, accountId, to);
    ++target->messageCount;
    if (unseen && !isUncountFolder(to)) {
        ++target->unreadCount;
    }
    for (int k = 1; k <= entry->attachmentCount; ++k) {
        auto part = AttachmentInformation::loadAll(accountId, from, messageId, k);
        if (!part) {
            continue;
        }
        if (!imap || part->didFetchImapAttachment()) {
            copyDecodedFile(*part, accountId, to);
        }
        part->saveAll(accountId, to, messageId, k);
    }
    if (imap) {
        target->imapUIdArray.emplace_back(entry->uId, entry->sentDate);
        saveAllFolders(accountId);
    } else {
        FolderInformation::saveAsOverWriting(*target, accountId);
    }
    cache().addMessageListIfCached(entry, accountId, to);

    MessageInformation::removeMessage(accountId, from, messageId, entry->attachmentCount);
    MLI::removeMessage(accountId, from, entry->uId);
    --source->messageCount;
    if (unseen && !isUncountFolder(from)) {
        --source->unreadCount;
    }
    if (imap && source->searchImapUId(entry->uId)) {
        source->deleteImapUId(entry->uId);
        saveAllFolders(accountId);
    } else {
        FolderInformation::saveAsOverWriting(*source, accountId);
    }
    cache().removeMessageFromCachedMessageList(accountId, from, messageId);
    MLI::compressFileByDeletingInvalidMessages(accountId, from, source->messageCount);

    if (unseen && isUncountFolder(from) != isUncountFolder(to)) {
        changeAccountUnread(accountId, isUncountFolder(to) ? -1 : 1);
        saveState();
    }
    if (imap && isNeedImapLog) {
        queue(accountId, ImapLogInformation::MoveMessages,
              entry->uId + "\n" + std::to_string(messageId), source->folderPathOnServer,
              target->folderPathOnServer);
    }
    return true;
}

bool MessageUtil::removeMessage(int accountId, std::int32_t folderId, std::int32_t messageId,
                                bool deleteUId, bool isNeedImapLog) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto message = cache().getMessage(accountId, folderId, messageId);
    auto entry = MLI::loadOneChunk(accountId, folderId, messageId);
    if (!account || !message || !entry) {
        return true;
    }
    const bool imap = isImap(*account);
    const bool unseenCounted = isFlagSet(*entry, MLI::FlagUnseen) && !isUncountFolder(folderId);

    MessageInformation::removeMessage(accountId, folderId, messageId, entry->attachmentCount);
    cache().removeMessageFromCachedMessages(accountId, folderId, messageId);
    MLI::removeMessage(accountId, folderId, entry->uId);
    cache().removeMessageFromCachedMessageList(accountId, folderId, messageId);

    auto folder = cache().getFolder(accountId, folderId);
    if (folder) {
        --folder->messageCount;
        if (unseenCounted) {
            --folder->unreadCount;
        }
        if (imap && deleteUId) {
            auto& uIds = folder->imapUIdArray;
            auto last = std::find_if(uIds.rbegin(), uIds.rend(),
                                     [&](const ImapUId& u) { return u.uId == entry->uId; });
            if (last != uIds.rend()) {
                uIds.erase(std::next(last).base());
            }
            saveAllFolders(accountId);
        } else {
            FolderInformation::saveAsOverWriting(*folder, accountId);
        }
    }
    if (unseenCounted) {
        changeAccountUnread(accountId, -1);
        saveState();
    }
    MLI::compressFileByDeletingInvalidMessages(accountId, folderId,
                                               folder ? folder->messageCount : 0);
    if (imap && RunLoop::isMainThread() && deleteUId && isNeedImapLog) {
        queue(accountId, ImapLogInformation::DeleteMessages, entry->uId,
              folder ? folder->folderPathOnServer : "");
    }
    return true;
}

bool MessageUtil::removeMessages(int accountId, std::int32_t folderId, const MessageList& requested,
                                 bool deleteUId) {
    Lock lock(CachedInformation::storeMutex());
    // Callers may pass the cached list itself, which shrinks below.
    const MessageList messages = requested;
    auto account = cache().getAccount(accountId);
    auto folder = cache().getFolder(accountId, folderId);
    auto list = cache().getAllMessageLists(accountId, folderId);
    if (!account || !folder || !list) {
        return true;
    }
    const bool imap = isImap(*account);
    const bool counted = !isUncountFolder(folderId);
    std::vector<std::string> uIds;
    for (const auto& entry : messages) {
        if (!entry) {
            continue;
        }
        uIds.push_back(entry->uId);
        std::erase_if(*list, [&](const auto& e) { return e->messageId == entry->messageId; });
        if (imap && deleteUId) {
            std::erase_if(folder->imapUIdArray,
                          [&](const ImapUId& u) { return u.uId == entry->uId; });
        }
    }
    const auto unseenLeft = static_cast<std::int32_t>(std::count_if(
        list->begin(), list->end(), [](const auto& e) { return isFlagSet(*e, MLI::FlagUnseen); }));
    if (counted) {
        changeAccountUnread(accountId, unseenLeft - folder->unreadCount);
        saveState();
    }
    folder->messageCount = static_cast<std::int32_t>(list->size());
    folder->unreadCount = counted ? unseenLeft : 0;
    MLI::removeMessages(accountId, folderId, uIds);
    if (imap && deleteUId) {
        saveAllFolders(accountId);
    } else {
        FolderInformation::saveAsOverWriting(*folder, accountId);
    }
    std::vector<std::string> logged;
    for (const auto& entry : messages) {
        if (!entry) {
            continue;
        }
        cache().removeMessageFromCachedMessages(accountId, folderId, entry->messageId);
        MessageInformation::removeMessage(accountId, folderId, entry->messageId,
                                          entry->attachmentCount);
        if (imap && RunLoop::isMainThread() && deleteUId) {
            logged.push_back(entry->uId);
        }
    }
    if (!logged.empty()) {
        queue(accountId, ImapLogInformation::DeleteMessages, joined(logged),
              folder->folderPathOnServer);
    }
    MLI::compressFileByDeletingInvalidMessages(accountId, folderId, folder->messageCount);
    return true;
}

bool MessageUtil::updateUnseenFlag(int accountId, std::int32_t folderId,
                                   const std::vector<std::int32_t>& messageIds, bool value) {
    Lock lock(CachedInformation::storeMutex());
    auto folder = cache().getFolder(accountId, folderId);
    auto* accountEntry = cache().accountForAccountId(accountId);
    auto account = cache().getAccount(accountId);
    if (!folder || !accountEntry || !account) {
        return false;
    }
    const bool counted = !isUncountFolder(folderId);
    std::vector<std::string> uIds;
    for (std::int32_t id : messageIds) {
        auto entry = cache().getMessageList(accountId, folderId, id);
        if (!entry) {
            continue;
        }
        const bool wasUnseen = isFlagSet(*entry, MLI::FlagUnseen);
        if (counted && wasUnseen != value) {
            const int delta = value ? 1 : -1;
            folder->unreadCount += delta;
            accountEntry->unreadCount += delta;
        }
        setFlag(*entry, MLI::FlagUnseen, value);
        MLI::updateFlag(accountId, folderId, id, MLI::FlagUnseen, value ? 1 : 0);
        if (isImap(*account) && RunLoop::isMainThread()) {
            uIds.push_back(entry->uId);
        }
    }
    if (!uIds.empty()) {
        queue(accountId, ImapLogInformation::SetSeen, joined(uIds), folder->folderPathOnServer,
              value ? "0" : "1");
    }
    if (counted) {
        FolderInformation::saveAsOverWriting(*folder, accountId);
        saveState();
    }
    return true;
}

bool MessageUtil::setFlagAndLog(int accountId, std::int32_t folderId, std::int32_t messageId,
                                std::int32_t flag, bool log) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto folder = cache().getFolder(accountId, folderId);
    auto entry = cache().getMessageList(accountId, folderId, messageId);
    if (!account || !folder || !entry) {
        return false;
    }
    if (isFlagSet(*entry, flag)) {
        return true;
    }
    setFlag(*entry, flag, true);
    MLI::updateFlag(accountId, folderId, messageId, flag, 1);
    if (log && isImap(*account)) {
        queue(accountId, ImapLogInformation::SetReplied, entry->uId, folder->folderPathOnServer,
              "1");
    }
    return true;
}

bool MessageUtil::setReplied(int accountId, std::int32_t folderId, std::int32_t messageId) {
    return setFlagAndLog(accountId, folderId, messageId, MLI::FlagReplied, true);
}

bool MessageUtil::setForwarded(int accountId, std::int32_t folderId, std::int32_t messageId) {
    return setFlagAndLog(accountId, folderId, messageId, MLI::FlagForwarded, false);
}

void MessageUtil::saveEditingMessage(MessageInformation& message, int accountId) {
    message.saveAll(accountId, kEditingFolderId, kEditingMessageId);
}

std::shared_ptr<MessageInformation> MessageUtil::loadEditingMessage(int accountId) {
    return MessageInformation::loadAll(accountId, kEditingFolderId, kEditingMessageId);
}

bool MessageUtil::findMessageWithAccount(int accountId, std::int32_t messageId,
                                         std::int32_t referenceFolderId,
                                         std::shared_ptr<MessageListInformation>& resultMessageList,
                                         std::shared_ptr<FolderInformation>& resultFolder) {
    Lock lock(CachedInformation::storeMutex());
    resultMessageList.reset();
    resultFolder.reset();
    if (auto folder = cache().getFolder(accountId, referenceFolderId)) {
        if (auto entry = cache().getMessageList(accountId, referenceFolderId, messageId)) {
            resultMessageList = entry;
            resultFolder = folder;
            return true;
        }
    }
    for (const auto& folder : *cache().getAllFolders(accountId)) {
        if (folder->folderId == referenceFolderId) {
            continue;
        }
        if (auto entry = cache().getMessageList(accountId, folder->folderId, messageId)) {
            resultMessageList = entry;
            resultFolder = folder;
            return true;
        }
    }
    return false;
}

} // namespace quilm
