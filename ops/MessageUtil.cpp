#include "ops/MessageUtil.h"

#include "platform/foundation/RunLoop.h"
#include "store/AttachmentInformation.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/ImapLogInformation.h"
#include "store/StoreLock.h"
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
    return account.isImap();
}

// Folder and account counters summarise the lists; a start after a failed write recounts
// them from the files, so a counter that cannot be written does not fail the operation.
void saveDerived(bool saved) {
    if (!saved) {
        StoreLock::markNeedsRepair();
    }
}

// For IMAP the folder file also holds the server UIDs known here, which nothing recounts.
bool saveAllFolders(int accountId) {
    return FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId);
}

void saveFolder(const FolderInformation& folder, int accountId) {
    saveDerived(FolderInformation::saveAsOverWriting(folder, accountId));
}

void saveState() {
    saveDerived(cache().stateInfo()->saveAll());
}

bool queue(int accountId, std::int32_t task, std::string p1, std::string p2, std::string p3 = {}) {
    return cache().addImapLog(accountId, std::make_shared<ImapLogInformation>(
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

// Copies a part's decoded content to the folder it moves to. A missing source file is fine
// (the content is decoded again from the part record); a failed copy is not, since for a
// fetched IMAP part that file may be the only copy.
bool copyDecodedFile(AttachmentInformation& part, int accountId, std::int32_t folderIdTo) {
    const std::string from = part.getPathForBinaryFile();
    if (!FileUtil::fileExists(from)) {
        return true;
    }
    const std::string to =
        StorePath::folderDirectory(accountId, folderIdTo) + "/" + part.binaryFile;
    if (File::injectedFault(File::Operation::Write, to)) {
        return false;
    }
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

// Stores a copy of the message and its parts under `to`; false (and the copy removed) when
// any of it could not be written.
bool copyMessageFiles(const AccountInformation& account, MessageInformation& message,
                      const MessageListInformation& entry, std::int32_t from, std::int32_t to) {
    const int accountId = account.accountId;
    const int parts = MessageInformation::boundedPartCount(entry.attachmentCount);
    bool ok = message.saveAll(accountId, to, entry.messageId);
    for (int k = 1; ok && k <= parts; ++k) {
        auto part = AttachmentInformation::loadAll(accountId, from, entry.messageId, k);
        if (!part) {
            continue;
        }
        if (!isImap(account) || part->didFetchImapAttachment()) {
            ok = copyDecodedFile(*part, accountId, to);
        }
        ok = ok && part->saveAll(accountId, to, entry.messageId, k);
    }
    if (!ok) {
        // Nothing else names these files yet; one that cannot go now is only wasted space.
        (void)MessageInformation::removeMessage(accountId, to, entry.messageId, parts);
    }
    return ok;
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
    auto folder = cache().getFolder(accountId, folderId);
    const bool logged = isImap(*account) && RunLoop::isMainThread();
    // The record first: a list entry must never point at a message that is not there. The
    // list entry is what makes the message exist; until then a failure removes the files.
    const int parts = static_cast<int>(message->attachmentInfoArray.size());
    if (!message->saveAll(accountId, folderId, messageId) ||
        MLI::saveInAscendingOrder(*entry, accountId, folderId) < 0) {
        (void)MessageInformation::removeMessage(
            accountId, folderId, messageId,
            std::max(parts, MessageInformation::savedAttachmentCount()));
        return 0;
    }
    if (logged && !queue(accountId, ImapLogInformation::AppendMessage, entry->uId,
                         folder ? folder->uId : "")) {
        // Unqueued, the server would never get the message: take it back.
        if (MLI::removeMessagesWithMessageIds(accountId, folderId, {messageId})) {
            (void)MessageInformation::removeMessage(accountId, folderId, messageId, 0);
        }
        return 0;
    }
    if (folder) {
        ++folder->messageCount;
        if (isImap(*account)) {
            folder->imapUIdArray.emplace_back(entry->uId, entry->sentDate);
            saveDerived(saveAllFolders(accountId));
        } else {
            saveFolder(*folder, accountId);
        }
    }
    cache().addMessageListIfCached(entry, accountId, folderId);
    cache().addMessage(message, accountId, folderId, messageId);
    return messageId;
}

int MessageUtil::storeReceivedMessage(int accountId, std::int32_t folderId,
                                      const std::shared_ptr<MessageInformation>& message,
                                      const std::string& uId, std::int32_t& messageId,
                                      bool deferCounters) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto folder = cache().getFolder(accountId, folderId);
    if (!account || !folder || !message) {
        return -1;
    }
    messageId = ++account->maxMessageId;
    if (!deferCounters) {
        // The id counter reaches the disk before a record carries the id.
        bool counted = false;
        try {
            counted = account->save();
        } catch (const std::exception&) {
        }
        if (!counted) {
            --account->maxMessageId;
            return -1;
        }
    }
    const int parts = static_cast<int>(message->attachmentInfoArray.size());
    const bool saved = message->saveAll(accountId, folderId, messageId);
    // Built after the save: the entry counts the part records it wrote.
    auto entry = std::make_shared<MLI>(*message, messageId, uId, account->address, false);
    const int position = saved ? MLI::saveInAscendingOrder(*entry, accountId, folderId) : -1;
    if (position < 0) {
        (void)MessageInformation::removeMessage(
            accountId, folderId, messageId,
            std::max(parts, MessageInformation::savedAttachmentCount()));
        return -1;
    }
    cache().addMessageListIfCached(entry, accountId, folderId);
    cache().addMessage(message, accountId, folderId, messageId);
    ++folder->messageCount;
    const bool counts = !isUncountFolder(folderId) && isFlagSet(*entry, MLI::FlagUnseen);
    if (counts) {
        ++folder->unreadCount;
        if (auto* entryInState = cache().accountForAccountId(accountId)) {
            ++entryInState->unreadCount;
        }
    }
    if (!deferCounters) {
        saveFolder(*folder, accountId);
        saveState();
    }
    return position;
}

void MessageUtil::saveCounters(int accountId) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    if (!account) {
        return;
    }
    bool saved = false;
    try {
        saved = account->save();
    } catch (const std::exception&) {
    }
    // An id counter that is not on disk is raised past the records at the next start.
    saveDerived(saved);
    saveDerived(saveAllFolders(accountId));
    saveState();
}

bool MessageUtil::markSent(int accountId, std::int32_t folderId, std::int32_t messageId,
                           double sentDate) {
    Lock lock(CachedInformation::storeMutex());
    auto entry = cache().getMessageList(accountId, folderId, messageId);
    if (!entry ||
        !MLI::updateFlag(accountId, folderId, messageId, MLI::FlagUnsent, MLI::kFlagClear)) {
        return false;
    }
    setFlag(*entry, MLI::FlagUnsent, false);
    entry->sentDate = sentDate;
    return true;
}

bool MessageUtil::moveMessage(int accountId, std::int32_t from, std::int32_t messageId,
                              std::int32_t to, int& messageIndex, bool isNeedImapLog,
                              std::optional<std::string> uIdInTarget) {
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
    const int parts = MessageInformation::boundedPartCount(entry->attachmentCount);

    const std::string uId = entry->uId;
    // A temporary UID names a message not on the server yet wherever it is: it stays.
    std::string targetUId = uId;
    if (imap && uIdInTarget && !(uIdInTarget->starts_with("l") && uId.starts_with("l"))) {
        targetUId = *uIdInTarget;
    } else if (imap && !uIdInTarget && isNeedImapLog && !uId.starts_with("l")) {
        targetUId = ImapLogInformation::temporaryUIdOfMessage(messageId);
    }

    // Copy, check, then delete: the target's list entry is written only once every file of
    // the copy is, and the source's entry is invalidated only once the target's is there.
    if (!copyMessageFiles(*account, *message, *entry, from, to)) {
        return false;
    }
    entry->uId = targetUId;
    const int index = MLI::saveInAscendingOrder(*entry, accountId, to);
    entry->uId = uId;
    if (index < 0) {
        (void)MessageInformation::removeMessage(accountId, to, messageId, parts);
        return false;
    }
    // Queued before the source goes: should the rest fail, the server still carries out what
    // the user asked, and the next synchronisation brings this copy in line with it.
    if (imap && isNeedImapLog &&
        !queue(accountId, ImapLogInformation::MoveMessages, uId + "\n" + std::to_string(messageId),
               source->folderPathOnServer, target->folderPathOnServer)) {
        if (MLI::removeMessagesWithMessageIds(accountId, to, {messageId})) {
            (void)MessageInformation::removeMessage(accountId, to, messageId, parts);
        }
        return false;
    }
    if (!MLI::removeMessagesWithMessageIds(accountId, from, {messageId})) {
        // The source stays; the target's copy goes again. Should even that fail, the next
        // start finds the message in two folders and keeps one.
        if (MLI::removeMessagesWithMessageIds(accountId, to, {messageId})) {
            (void)MessageInformation::removeMessage(accountId, to, messageId, parts);
        } else {
            StoreLock::markNeedsRepair();
        }
        return false;
    }
    messageIndex = index;
    // The move is done; the source's files are no longer named by any list. One that cannot
    // be removed is only wasted space.
    (void)MessageInformation::removeMessage(accountId, from, messageId, parts);

    ++target->messageCount;
    if (unseen && !isUncountFolder(to)) {
        ++target->unreadCount;
    }
    --source->messageCount;
    if (unseen && !isUncountFolder(from)) {
        --source->unreadCount;
    }
    entry->uId = targetUId;
    if (imap) {
        target->imapUIdArray.emplace_back(targetUId, entry->sentDate);
        source->deleteImapUId(uId);
        saveDerived(saveAllFolders(accountId));
    } else {
        saveFolder(*target, accountId);
        saveFolder(*source, accountId);
    }
    cache().addMessageListIfCached(entry, accountId, to);
    cache().removeMessageFromCachedMessageList(accountId, from, messageId);
    saveDerived(MLI::compressFileByDeletingInvalidMessages(accountId, from, source->messageCount));

    if (unseen && isUncountFolder(from) != isUncountFolder(to)) {
        changeAccountUnread(accountId, isUncountFolder(to) ? -1 : 1);
        saveState();
    }
    return true;
}

bool MessageUtil::removeMessage(int accountId, std::int32_t folderId, std::int32_t messageId,
                                bool deleteUId, bool isNeedImapLog) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto entry = MLI::loadOneChunk(accountId, folderId, messageId);
    // A message whose record cannot be read can still be deleted: the entry is what shows.
    if (!account || !entry) {
        return true;
    }
    const bool imap = isImap(*account);
    const bool unseenCounted = isFlagSet(*entry, MLI::FlagUnseen) && !isUncountFolder(folderId);
    auto folder = cache().getFolder(accountId, folderId);

    if (imap && RunLoop::isMainThread() && deleteUId && isNeedImapLog &&
        !queue(accountId, ImapLogInformation::DeleteMessages, entry->uId,
               folder ? folder->folderPathOnServer : "")) {
        return false;
    }
    // The list entry first: files without an entry are only wasted space, an entry without
    // its files would be a message that cannot be opened.
    if (!MLI::removeMessagesWithMessageIds(accountId, folderId, {messageId})) {
        return false;
    }
    cache().removeMessageFromCachedMessageList(accountId, folderId, messageId);
    cache().removeMessageFromCachedMessages(accountId, folderId, messageId);
    (void)MessageInformation::removeMessage(
        accountId, folderId, messageId,
        MessageInformation::boundedPartCount(entry->attachmentCount));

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
            saveDerived(saveAllFolders(accountId));
        } else {
            saveFolder(*folder, accountId);
        }
    }
    if (unseenCounted) {
        changeAccountUnread(accountId, -1);
        saveState();
    }
    saveDerived(MLI::compressFileByDeletingInvalidMessages(accountId, folderId,
                                                           folder ? folder->messageCount : 0));
    return true;
}

bool MessageUtil::deleteMessages(int accountId, std::int32_t folderId,
                                 const std::vector<std::int32_t>& messageIds) {
    if (folderId != FolderInformation::Trash) {
        return moveMessages(accountId, folderId, messageIds, FolderInformation::Trash);
    }
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto folder = cache().getFolder(accountId, folderId);
    if (!account || !folder) {
        return false;
    }
    std::vector<std::string> uIds;
    for (const std::int32_t id : messageIds) {
        if (const auto entry = cache().getMessageList(accountId, folderId, id)) {
            uIds.push_back(entry->uId);
        }
    }
    if (isImap(*account) && RunLoop::isMainThread() && !uIds.empty() &&
        !queue(accountId, ImapLogInformation::DeleteMessages, joined(uIds),
               folder->folderPathOnServer)) {
        return false;
    }
    bool ok = true;
    for (const std::int32_t id : messageIds) {
        ok = removeMessage(accountId, folderId, id, true, false) && ok;
    }
    return ok;
}

bool MessageUtil::moveMessages(int accountId, std::int32_t folderId,
                               const std::vector<std::int32_t>& messageIds,
                               std::int32_t folderIdTo) {
    if (folderId == folderIdTo) {
        return false;
    }
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto source = cache().getFolder(accountId, folderId);
    auto target = cache().getFolder(accountId, folderIdTo);
    if (!account || !source || !target) {
        return false;
    }
    std::vector<std::string> uIds;
    std::vector<std::string> ids;
    for (const std::int32_t id : messageIds) {
        if (const auto entry = cache().getMessageList(accountId, folderId, id)) {
            uIds.push_back(entry->uId);
            ids.push_back(std::to_string(id));
        }
    }
    // Queued first: should a local move fail, the server still does what the user asked and
    // the next synchronisation brings the local copy in line.
    if (isImap(*account) && RunLoop::isMainThread() && !uIds.empty() &&
        !queue(accountId, ImapLogInformation::MoveMessages, joined(uIds) + "\n" + joined(ids),
               source->folderPathOnServer, target->folderPathOnServer)) {
        return false;
    }
    const bool queued = isImap(*account) && RunLoop::isMainThread() && !uIds.empty();
    bool ok = true;
    for (const std::int32_t id : messageIds) {
        int index = 0;
        ok = moveMessage(accountId, folderId, id, folderIdTo, index, false,
                         queued ? std::optional(ImapLogInformation::temporaryUIdOfMessage(id))
                                : std::nullopt) &&
             ok;
    }
    return ok;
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
    std::vector<std::int32_t> ids;
    for (const auto& entry : messages) {
        if (entry) {
            uIds.push_back(entry->uId);
            ids.push_back(entry->messageId);
        }
    }
    if (imap && RunLoop::isMainThread() && deleteUId && !uIds.empty() &&
        !queue(accountId, ImapLogInformation::DeleteMessages, joined(uIds),
               folder->folderPathOnServer)) {
        return false;
    }
    // All the entries go in one step, or none does.
    if (!MLI::removeMessagesWithMessageIds(accountId, folderId, ids)) {
        return false;
    }
    for (const auto& entry : messages) {
        if (!entry) {
            continue;
        }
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
    if (imap && deleteUId) {
        saveDerived(saveAllFolders(accountId));
    } else {
        saveFolder(*folder, accountId);
    }
    for (const auto& entry : messages) {
        if (!entry) {
            continue;
        }
        cache().removeMessageFromCachedMessages(accountId, folderId, entry->messageId);
        (void)MessageInformation::removeMessage(
            accountId, folderId, entry->messageId,
            MessageInformation::boundedPartCount(entry->attachmentCount));
    }
    saveDerived(
        MLI::compressFileByDeletingInvalidMessages(accountId, folderId, folder->messageCount));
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
    std::vector<std::shared_ptr<MLI>> entries;
    std::vector<std::string> uIds;
    for (std::int32_t id : messageIds) {
        if (auto entry = cache().getMessageList(accountId, folderId, id)) {
            entries.push_back(entry);
            if (isImap(*account) && RunLoop::isMainThread()) {
                uIds.push_back(entry->uId);
            }
        }
    }
    if (!uIds.empty() && !queue(accountId, ImapLogInformation::SetSeen, joined(uIds),
                                folder->folderPathOnServer, value ? "0" : "1")) {
        return false;
    }
    bool ok = true;
    for (const auto& entry : entries) {
        // Memory follows the file: a flag that could not be written is not shown either.
        if (!MLI::updateFlag(accountId, folderId, entry->messageId, MLI::FlagUnseen,
                             value ? MLI::kFlagSet : MLI::kFlagClear)) {
            ok = false;
            continue;
        }
        const bool wasUnseen = isFlagSet(*entry, MLI::FlagUnseen);
        if (counted && wasUnseen != value) {
            const int delta = value ? 1 : -1;
            folder->unreadCount += delta;
            accountEntry->unreadCount += delta;
        }
        setFlag(*entry, MLI::FlagUnseen, value);
    }
    if (counted) {
        saveFolder(*folder, accountId);
        saveState();
    }
    return ok;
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
    if (log && isImap(*account) &&
        !queue(accountId, ImapLogInformation::SetReplied, entry->uId, folder->folderPathOnServer,
               "1")) {
        return false;
    }
    if (!MLI::updateFlag(accountId, folderId, messageId, flag, MLI::kFlagSet)) {
        return false;
    }
    setFlag(*entry, flag, true);
    return true;
}

bool MessageUtil::setReplied(int accountId, std::int32_t folderId, std::int32_t messageId) {
    return setFlagAndLog(accountId, folderId, messageId, MLI::FlagReplied, true);
}

bool MessageUtil::setForwarded(int accountId, std::int32_t folderId, std::int32_t messageId) {
    return setFlagAndLog(accountId, folderId, messageId, MLI::FlagForwarded, false);
}

bool MessageUtil::saveEditingMessage(MessageInformation& message, int accountId) {
    return message.saveAll(accountId, kEditingFolderId, kEditingMessageId);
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
