#include "ops/FolderUtil.h"

#include "ops/AccountUtil.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/RunLoop.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/FolderTree.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/StoreLock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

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

// Changes the connection thread makes while applying the server's state are never queued
// back to the server.
bool queuesForServer(const AccountInformation& account) {
    return isImap(account) && RunLoop::isMainThread();
}

bool queue(int accountId, std::int32_t task, std::string p1, std::string p2 = {},
           std::string p3 = {}) {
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

// Counters summarise the lists; the next start recounts them when one cannot be written.
void saveDerived(bool saved) {
    if (!saved) {
        StoreLock::markNeedsRepair();
    }
}

bool saveAllFolders(int accountId) {
    return FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId);
}

void subtractAccountUnread(int accountId, int count) {
    if (count == 0) {
        return;
    }
    if (auto* entry = cache().accountForAccountId(accountId)) {
        entry->unreadCount -= count;
    }
    saveDerived(cache().stateInfo()->saveAll());
}

// A list that is not there holds no messages; one that is there but cannot be read is a
// failure, not an empty folder.
std::optional<MessageList> loadList(int accountId, std::int32_t folderId) {
    if (auto list = MLI::loadAll(accountId, folderId)) {
        return list;
    }
    if (FileUtil::fileExists(MLI::getPath(accountId, folderId))) {
        return std::nullopt;
    }
    return MessageList{};
}

std::string freshTempUID() {
    return ImapLogInformation::issueTempUID();
}

// What a change of names, paths or parents may touch, to put back when it cannot complete.
struct FolderState {
    std::shared_ptr<FolderInformation> folder;
    std::int32_t parentFolderId;
    std::string folderNameOnLocal;
    std::string folderPathOnServer;
};

std::vector<FolderState> snapshot(const FolderList& folders) {
    std::vector<FolderState> states;
    states.reserve(folders.size());
    for (const auto& f : folders) {
        states.push_back({f, f->parentFolderId, f->folderNameOnLocal, f->folderPathOnServer});
    }
    return states;
}

void restore(const std::vector<FolderState>& states) {
    for (const auto& s : states) {
        s.folder->parentFolderId = s.parentFolderId;
        s.folder->folderNameOnLocal = s.folderNameOnLocal;
        s.folder->folderPathOnServer = s.folderPathOnServer;
    }
}

// The server renames a mailbox's inferiors with it; their stored paths follow, or every later
// operation on them would name mailboxes that no longer exist.
void followSubfolders(const AccountInformation& account, const FolderInformation& folder,
                      const std::string& oldPath) {
    const std::string separator = account.imapSeparator.value_or("");
    if (oldPath.empty() || separator.empty()) {
        return;
    }
    const std::string prefix = oldPath + separator;
    for (const auto& f : *cache().getAllFolders(account.accountId)) {
        if (f.get() != &folder && f->folderPathOnServer.starts_with(prefix)) {
            f->folderPathOnServer =
                folder.folderPathOnServer + f->folderPathOnServer.substr(oldPath.size());
        }
    }
}

// Saves a folder whose server path may have changed from `oldPath` and queues the rename for
// the server; on a failure everything in `before` is put back.
bool commitPathChange(const AccountInformation& account, FolderInformation& folder,
                      const std::string& oldPath, const std::vector<FolderState>& before) {
    const int accountId = account.accountId;
    const bool renamed = isImap(account) && folder.folderPathOnServer != oldPath;
    if (renamed) {
        followSubfolders(account, folder, oldPath);
    }
    if (!saveAllFolders(accountId)) {
        restore(before);
        return false;
    }
    if (renamed && queuesForServer(account) &&
        !queue(accountId, ImapLogInformation::RenameFolder, oldPath, folder.folderPathOnServer)) {
        // Unqueued, the server would keep the old name and the next synchronisation would
        // take the folder for a new one.
        restore(before);
        if (!saveAllFolders(accountId)) {
            Diagnostics::warning(Diagnostics::Area::Ops,
                                 "folder " + std::to_string(folder.folderId) +
                                     ": renamed in the folder file but not queued for the server");
        }
        return false;
    }
    return true;
}

// The default folders (the root and below) go only with the account, or when the server
// says so.
bool isRefused(std::int32_t folderId, bool forceDelete) {
    return !forceDelete && folderId <= FolderInformation::Root;
}

// Whether `folderId` is `ancestorId` or lies below it.
bool isWithin(int accountId, std::int32_t folderId, std::int32_t ancestorId) {
    const auto& folders = *cache().getAllFolders(accountId);
    // A parent chain from the file may loop; it cannot be longer than the list.
    for (std::size_t steps = 0; steps <= folders.size(); ++steps) {
        if (folderId == ancestorId) {
            return true;
        }
        if (folderId == FolderInformation::Root) {
            return false;
        }
        const auto it = std::find_if(folders.begin(), folders.end(),
                                     [&](const auto& f) { return f->folderId == folderId; });
        if (it == folders.end()) {
            return false;
        }
        folderId = (*it)->parentFolderId;
    }
    return false;
}

bool readAllInFolder(const AccountInformation& account, FolderInformation& folder) {
    const int accountId = account.accountId;
    const std::int32_t folderId = folder.folderId;
    auto list = loadList(accountId, folderId);
    if (!list) {
        return false;
    }
    const bool counted = !FolderUtil::isUncountFolder(folderId);
    int unseen = 0;
    std::vector<std::string> uIds;
    for (const auto& entry : *list) {
        if (counted && MessageUtil::isFlagSet(*entry, MLI::FlagUnseen)) {
            ++unseen;
        }
        MessageUtil::setFlag(*entry, MLI::FlagUnseen, false);
        if (queuesForServer(account)) {
            uIds.push_back(entry->uId);
        }
    }
    if (!uIds.empty() && !queue(accountId, ImapLogInformation::SetSeen, joined(uIds),
                                folder.folderPathOnServer, "1")) {
        return false;
    }
    // One rewrite: either every flag is cleared or none is.
    if (!list->empty() && !MLI::saveAll(*list, accountId, folderId)) {
        return false;
    }
    if (cache().isMessageListCached(accountId, folderId)) {
        for (const auto& entry : *cache().getAllMessageLists(accountId, folderId)) {
            MessageUtil::setFlag(*entry, MLI::FlagUnseen, false);
        }
    }
    folder.unreadCount = 0;
    saveDerived(FolderInformation::saveAsOverWriting(folder, accountId));
    subtractAccountUnread(accountId, unseen);
    return true;
}

bool deleteAllInFolder(const AccountInformation& account, FolderInformation& folder) {
    const int accountId = account.accountId;
    const std::int32_t folderId = folder.folderId;
    const auto list = loadList(accountId, folderId);
    if (!list) {
        return false;
    }
    const bool counted = !FolderUtil::isUncountFolder(folderId);
    int unseen = 0;
    std::vector<std::string> uIds;
    std::vector<std::int32_t> ids;
    for (const auto& entry : *list) {
        if (counted && MessageUtil::isFlagSet(*entry, MLI::FlagUnseen)) {
            ++unseen;
        }
        ids.push_back(entry->messageId);
        if (queuesForServer(account)) {
            uIds.push_back(entry->uId);
        }
    }
    if (!uIds.empty() && !queue(accountId, ImapLogInformation::DeleteMessages, joined(uIds),
                                folder.folderPathOnServer)) {
        return false;
    }
    // The entries go first, all in one step: files without an entry are only wasted space,
    // an entry without its files would be a message that cannot be opened.
    if (!ids.empty() && !MLI::removeMessagesWithMessageIds(accountId, folderId, ids)) {
        return false;
    }
    for (const auto& entry : *list) {
        cache().removeMessageFromCachedMessageList(accountId, folderId, entry->messageId);
        cache().removeMessageFromCachedMessages(accountId, folderId, entry->messageId);
        (void)MessageInformation::removeMessage(
            accountId, folderId, entry->messageId,
            MessageInformation::boundedPartCount(entry->attachmentCount));
    }
    saveDerived(MLI::compressFileByDeletingInvalidMessages(accountId, folderId, 0));
    folder.unreadCount = 0;
    folder.messageCount = 0;
    saveDerived(FolderInformation::saveAsOverWriting(folder, accountId));
    subtractAccountUnread(accountId, unseen);
    return true;
}

bool trashAllInFolder(const AccountInformation& account, const FolderInformation& folder,
                      const FolderInformation& trash) {
    const int accountId = account.accountId;
    const std::int32_t folderId = folder.folderId;
    const auto cached = cache().getAllMessageLists(accountId, folderId);
    if (!cached) {
        return !FileUtil::fileExists(MLI::getPath(accountId, folderId));
    }
    const MessageList entries = *cached; // each move shrinks the cached list
    bool ok = true;
    std::vector<std::int32_t> moved;
    std::vector<std::string> uIds;
    std::vector<std::string> ids;
    const bool queued = queuesForServer(account);
    for (const auto& entry : entries) {
        int index = 0;
        const std::string uId = entry->uId;
        // A message that cannot move stays where it is, and so do the ones after it: what
        // failed one write (a full disk) would fail the next.
        if (!MessageUtil::moveMessage(
                accountId, folderId, entry->messageId, trash.folderId, index, false,
                queued ? std::optional(ImapLogInformation::temporaryUIdOfMessage(entry->messageId))
                       : std::nullopt)) {
            ok = false;
            break;
        }
        moved.push_back(entry->messageId);
        uIds.push_back(uId);
        ids.push_back(std::to_string(entry->messageId));
    }
    if (queued && !uIds.empty() &&
        !queue(accountId, ImapLogInformation::MoveMessages, joined(uIds) + "\n" + joined(ids),
               folder.folderPathOnServer, trash.folderPathOnServer)) {
        // Unqueued, the server would keep them where they were: so does this copy.
        for (std::size_t i = 0; i < moved.size(); ++i) {
            const std::int32_t id = moved[i];
            int index = 0;
            if (!MessageUtil::moveMessage(accountId, trash.folderId, id, folderId, index, false,
                                          uIds[i])) {
                Diagnostics::warning(Diagnostics::Area::Ops,
                                     "message " + std::to_string(id) +
                                         ": moved to the trash but not queued for the server");
            }
        }
        return false;
    }
    return ok;
}

// Changes each folder of the list that exists, up to the first change that fails; false also
// when the account does not exist.
bool eachFolder(int accountId, const std::vector<std::int32_t>& folders,
                const std::function<bool(const AccountInformation&, FolderInformation&)>& change) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    if (!account) {
        return false;
    }
    for (const std::int32_t id : folders) {
        auto folder = cache().getFolder(accountId, id);
        if (folder && !change(*account, *folder)) {
            return false;
        }
    }
    return true;
}

} // namespace

FolderList FolderUtil::createDefaultFolders() {
    struct Default {
        std::int32_t id;
        const char* nameKey;
        const char* pathWord; // nothing for the root
    };
    static constexpr Default kDefaults[] = {
        {FolderInformation::Trash, "Default_Folder_Trash", "defaultTrash"},
        {FolderInformation::Drafts, "Default_Folder_Draft", "defaultDraft"},
        {FolderInformation::Outbox, "Default_Folder_Send", "defaultSend"},
        {FolderInformation::Sent, "Default_Folder_Sent", "defaultSent"},
        {FolderInformation::Inbox, "Default_Folder_Post", "defaultInbox"},
        {FolderInformation::Root, "Default_Folder_Root", nullptr},
    };
    FolderList folders;
    for (const auto& d : kDefaults) {
        auto folder = std::make_shared<FolderInformation>();
        folder->folderId = d.id;
        folder->parentFolderId = FolderInformation::Root;
        folder->folderNameOnLocal = L(d.nameKey);
        folder->folderPathOnServer = std::string(kDefaultRootPath);
        if (d.pathWord) {
            folder->folderPathOnServer += AccountInformation::kDefaultSeparator;
            folder->folderPathOnServer += d.pathWord;
        }
        folder->uId = freshTempUID();
        folders.push_back(std::move(folder));
    }
    return folders;
}

bool FolderUtil::isUncountFolder(std::int32_t folderId) {
    return MessageUtil::isUncountFolder(folderId);
}

std::shared_ptr<FolderInformation>
FolderUtil::addFolder(int accountId, const std::string& folderName, std::int32_t parentFolderId) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    if (!account || account->maxFolderId >= std::numeric_limits<std::int32_t>::max() ||
        (parentFolderId != FolderInformation::Root &&
         !cache().getFolder(accountId, parentFolderId))) {
        return nullptr;
    }
    // The counter is on disk before the id is used, so no id is ever issued twice.
    const std::int32_t folderId = ++account->maxFolderId;
    if (!AccountUtil::saveSettings(*account)) {
        --account->maxFolderId;
        return nullptr;
    }
    auto folder = std::make_shared<FolderInformation>();
    folder->folderId = folderId;
    folder->parentFolderId = parentFolderId;
    folder->folderNameOnLocal = folderName;
    folder->setFolderNameOnServer(accountId, folderName);
    const bool queued = queuesForServer(*account);
    if (queued) {
        folder->uId = freshTempUID();
    }
    // The empty list first: a folder is never shown without one.
    if (!MLI::saveAll({}, accountId, folderId)) {
        return nullptr;
    }
    auto folders = cache().getAllFolders(accountId);
    folders->push_back(folder);
    const auto drop = [&] { std::erase(*folders, folder); };
    if (!saveAllFolders(accountId)) {
        drop();
        return nullptr;
    }
    if (queued && !queue(accountId, ImapLogInformation::AddFolder, folder->folderPathOnServer,
                         std::to_string(folderId))) {
        // Unqueued, the server would never get the folder and the next synchronisation
        // would drop it with whatever was moved into it.
        drop();
        if (!saveAllFolders(accountId)) {
            Diagnostics::warning(Diagnostics::Area::Ops,
                                 "folder " + std::to_string(folderId) +
                                     ": added here but not queued for the server");
        }
        return nullptr;
    }
    return folder;
}

bool FolderUtil::renameFolder(int accountId, std::int32_t folderId, const std::string& name) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto folder = cache().getFolder(accountId, folderId);
    if (!account || !folder) {
        return false;
    }
    const auto before = snapshot(*cache().getAllFolders(accountId));
    const std::string oldPath = folder->folderPathOnServer;
    folder->folderNameOnLocal = name;
    folder->setFolderNameOnServer(accountId, name);
    return commitPathChange(*account, *folder, oldPath, before);
}

bool FolderUtil::moveFolder(int accountId, const FolderList& requested, std::int32_t folderIdTo) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    if (!account ||
        (folderIdTo != FolderInformation::Root && !cache().getFolder(accountId, folderIdTo))) {
        return false;
    }
    // The cached records are the ones that are saved; the caller's may be copies.
    FolderList folders;
    for (const auto& r : requested) {
        if (!r) {
            continue;
        }
        if (r->folderId <= FolderInformation::Root ||
            isWithin(accountId, folderIdTo, r->folderId)) {
            return false;
        }
        if (auto folder = cache().getFolder(accountId, r->folderId)) {
            folders.push_back(folder);
        }
    }
    for (const auto& folder : folders) {
        const auto before = snapshot(*cache().getAllFolders(accountId));
        const std::string oldPath = folder->folderPathOnServer;
        const std::string leaf = folder->folderNameOnServer(accountId);
        folder->parentFolderId = folderIdTo;
        folder->setFolderNameOnServer(accountId, leaf);
        if (!commitPathChange(*account, *folder, oldPath, before)) {
            return false;
        }
    }
    return true;
}

bool FolderUtil::deleteFolder(int accountId, std::int32_t folderId, bool forceDelete) {
    if (isRefused(folderId, forceDelete)) {
        return false;
    }
    Lock lock(CachedInformation::storeMutex());
    const auto sorted = FolderTree::createSortedFolderArray(accountId);
    const auto at = std::find_if(sorted.begin(), sorted.end(),
                                 [&](const auto& f) { return f->folder->folderId == folderId; });
    if (at == sorted.end()) {
        // The root is not part of the sorted tree; neither is a folder that does not exist.
        return deleteFolderRecursive(accountId, folderId, forceDelete);
    }
    auto end = std::next(at);
    while (end != sorted.end() && (*end)->depth > (*at)->depth) {
        ++end;
    }
    std::vector<std::int32_t> subtree;
    for (auto it = at; it != end; ++it) {
        subtree.push_back((*it)->folder->folderId);
    }
    // Last listed first: children go before their parents.
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
        if (!deleteFolderRecursive(accountId, *it, forceDelete)) {
            return false;
        }
    }
    return true;
}

bool FolderUtil::deleteFolderRecursive(int accountId, std::int32_t folderId, bool forceDelete) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    if (isRefused(folderId, forceDelete) || !account) {
        return false;
    }
    auto folders = cache().getAllFolders(accountId);
    const auto at = std::find_if(folders->begin(), folders->end(),
                                 [&](const auto& f) { return f->folderId == folderId; });
    if (at == folders->end()) {
        return true;
    }
    const auto folder = *at;
    const FolderList foldersBefore = *folders;
    // Every rule that files into it: mail filed into a folder that does not exist is mail
    // nobody sees.
    auto rules = cache().getAllRules(accountId);
    const RuleList rulesBefore = *rules;
    std::erase_if(*rules, [&](const auto& r) { return r && r->folderId == folderId; });
    const bool rulesChanged = rules->size() != rulesBefore.size();
    if (rulesChanged && !RuleUtil::saveRule(accountId)) {
        *rules = rulesBefore;
        return false;
    }
    const auto putBack = [&] {
        *folders = foldersBefore;
        *rules = rulesBefore;
        return !rulesChanged || RuleUtil::saveRule(accountId);
    };
    folders->erase(std::find(folders->begin(), folders->end(), folder));
    if (!saveAllFolders(accountId)) {
        if (!putBack()) {
            Diagnostics::warning(Diagnostics::Area::Ops,
                                 "folder " + std::to_string(folderId) +
                                     ": still there, but the rules filing into it are lost");
        }
        return false;
    }
    if (queuesForServer(*account) &&
        !queue(accountId, ImapLogInformation::DeleteFolder, folder->folderPathOnServer)) {
        // Unqueued, the server would keep the folder and bring it back empty.
        if (!putBack() || !saveAllFolders(accountId)) {
            Diagnostics::warning(Diagnostics::Area::Ops,
                                 "folder " + std::to_string(folderId) +
                                     ": deleted here but not queued for the server");
        }
        return false;
    }
    subtractAccountUnread(accountId, folder->unreadCount);
    return true;
}

bool FolderUtil::readAllMessages(int accountId) {
    std::vector<std::int32_t> ids;
    {
        Lock lock(CachedInformation::storeMutex());
        for (const auto& folder : *cache().getAllFolders(accountId)) {
            ids.push_back(folder->folderId);
        }
    }
    return readAllMessages(accountId, ids);
}

bool FolderUtil::readAllMessages(int accountId, const std::vector<std::int32_t>& folders) {
    return eachFolder(accountId, folders, [](const auto& account, auto& folder) {
        return folder.unreadCount == 0 || readAllInFolder(account, folder);
    });
}

bool FolderUtil::deleteAllMessages(int accountId, const std::vector<std::int32_t>& folders) {
    return eachFolder(accountId, folders, deleteAllInFolder);
}

bool FolderUtil::moveAllMessagesToTrashbox(int accountId,
                                           const std::vector<std::int32_t>& folders) {
    Lock lock(CachedInformation::storeMutex());
    const auto trash = cache().getFolder(accountId, FolderInformation::Trash);
    return trash && eachFolder(accountId, folders, [&](const auto& account, auto& folder) {
               return folder.folderId == FolderInformation::Trash ||
                      trashAllInFolder(account, folder, *trash);
           });
}

} // namespace quilm
