#include "core/ImapFlows.h"

#include "core/ConnectionThread.h"
#include "net/ImapClient.h"
#include "ops/FolderUtil.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_set>

namespace quilm {

namespace {

using MLI = MessageListInformation;
using Lock = CachedInformation::Lock;

// Received messages between two writes of the account, folder and state files.
constexpr std::int32_t kCounterBatch = 50;
// A queued record that cannot be replayed yet and stays where it is while the rest go on.
constexpr int kDeferred = 2;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

int maxMessage() {
    return static_cast<int>(
        UserDefaults::standardUserDefaults()->integerForKey(UserDefaultsInitialize::kMaxMessage));
}

std::string hostAndPort(const std::string& host, int port) {
    return host + ":" + std::to_string(port) + "\n";
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(by, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

std::string joined(const std::vector<std::string>& parts, char by) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.push_back(by);
        }
        out += parts[i];
    }
    return out;
}

void saveFolders(int accountId) {
    Lock lock(CachedInformation::storeMutex());
    if (const auto folders = cache().getAllFolders(accountId)) {
        static_cast<void>(FolderInformation::saveAll(*folders, accountId));
    }
}

} // namespace

ImapFlows::ImapFlows(ConnectionThread& thread, const AccountInformation& account)
    : thread_(thread), accountId_(account.accountId), client_(ImapClient::instance()) {
    client_.delegate = this;
}

ImapFlows::~ImapFlows() {
    if (client_.delegate == this) {
        client_.delegate = nullptr;
    }
    if (storedSinceSave_ > 0) {
        MessageUtil::saveCounters(accountId_);
    }
}

void ImapFlows::closeSession() {
    client_.quit();
    client_.close();
    thread_.setImapConnectionEstablished(false);
}

void ImapFlows::fail(const std::string& title, int code) {
    const std::string detail = code == SocketConnection::TimedOut
                                   ? L("ConnectionThread_FailedToConnectMessage")
                                   : client_.getServerMessage();
    thread_.postErrorOccured(L(title), detail);
    closeSession();
}

// ---- session ----

bool ImapFlows::imapConnectAndLogin() {
    std::shared_ptr<AccountInformation> account;
    {
        Lock lock(CachedInformation::storeMutex());
        if (auto cached = cache().getAccount(accountId_)) {
            account = std::make_shared<AccountInformation>(*cached);
        }
    }
    if (!account) {
        return false;
    }
    thread_.postStartConnecting(accountId_, account->hostName, account->port);
    const int connected = client_.connectTo(account->hostName, account->port, account->useSSL);
    if (connected != SocketConnection::Success) {
        const std::string why = client_.getServerMessage();
        client_.close();
        if (connected == SocketConnection::Cancelled) {
            return false;
        }
        std::string detail = L(connected == SocketConnection::NoGreeting
                                   ? "ConnectionThread_Error_BadPortNumber"
                                   : "ConnectionThread_FailedToConnectMessage");
        if (!why.empty()) {
            detail += "\n" + why;
        }
        thread_.postErrorOccured(L("ConnectionThread_FailedToConnectIncomingServer"),
                                 hostAndPort(account->hostName, account->port) + detail);
        return false;
    }
    thread_.postStartLogin(accountId_);
    const int login = client_.login(account->userName, account->password, accountId_,
                                    account->address, account->authenticationType);
    if (login == SocketConnection::Success) {
        thread_.setImapConnectionEstablished(true);
        return true;
    }
    if (login != SocketConnection::Cancelled) {
        thread_.postErrorOccured(L(login == SocketConnection::TimedOut
                                       ? "ConnectionThread_Error_Timeout_LoginIncomingServer"
                                       : "ConnectionThread_LoginConnectIncomingServer"),
                                 hostAndPort(account->hostName, account->port) +
                                     client_.getServerMessage());
    }
    client_.quit();
    client_.close();
    return false;
}

bool ImapFlows::receiveMessagesFromImap() {
    thread_.postStartReceiving(accountId_);
    // A session kept from before serves only while it still answers and is this account's.
    if (!thread_.isImapConnectionEstablished() || client_.accountId != accountId_ ||
        !client_.noop()) {
        thread_.setImapConnectionEstablished(false);
        client_.close();
        if (!imapConnectAndLogin()) {
            return false;
        }
    }
    const auto stop = [&] {
        closeSession();
        return true;
    };

    // The special folders' real paths, and the queued records rewritten with them.
    if (!thread_.shouldContinue()) {
        return stop();
    }
    thread_.postFolderSynchronizing(accountId_);
    AccountInformation settings;
    {
        Lock lock(CachedInformation::storeMutex());
        static_cast<void>(cache().getAllFolders(accountId_));
        const auto account = cache().getAccount(accountId_);
        if (!account) {
            return stop();
        }
        settings = *account;
    }
    thread_.imapTemporaryPathToRealPath.clear();
    collectingPaths_ = true;
    const int initialized = client_.initializeImapFolders(settings);
    collectingPaths_ = false;
    if (initialized == SocketConnection::Success) {
        Lock lock(CachedInformation::storeMutex());
        if (const auto account = cache().getAccount(accountId_)) {
            account->imapDrafts = settings.imapDrafts;
            account->imapSentMessage = settings.imapSentMessage;
            account->imapDeletedMessage = settings.imapDeletedMessage;
            account->imapFoldersInRoot = settings.imapFoldersInRoot;
            account->imapSeparator = settings.imapSeparator;
        }
    }
    replaceFolderPathInImapLogs();
    thread_.imapTemporaryPathToRealPath.clear();
    if (initialized == SocketConnection::Cancelled) {
        return stop();
    }
    if (initialized != SocketConnection::Success) {
        fail("ConnectionThread_Error_InitializeFolder", initialized);
        return false;
    }

    // What the user did while offline.
    if (!thread_.shouldContinue()) {
        return stop();
    }
    thread_.postImapLogSynchronizing(accountId_);
    if (!playImapLog()) {
        if (thread_.isCancelled()) {
            return stop();
        }
        fail("ConnectionThread_Error_SynchronizeFolder", SocketConnection::Refused);
        return false;
    }

    if (thread_.imapTask() == ConnectionThread::kImapSynchronizeAll) {
        if (!thread_.shouldContinue()) {
            return stop();
        }
        thread_.postFolderSynchronizing(accountId_);
        const int tree = client_.createFolderTree();
        if (tree == SocketConnection::Cancelled) {
            return stop();
        }
        if (tree != SocketConnection::Success) {
            fail(tree == SocketConnection::TimedOut ? "ConnectionThread_Error_InitializeFolder"
                                                    : "ConnectionThread_Error_SynchronizeFolder",
                 tree);
            return false;
        }
        saveFolders(accountId_);
    }

    // Every folder, or the one the screen asked for, until no new request came meanwhile.
    if (!thread_.shouldContinue()) {
        return stop();
    }
    while (true) {
        const std::int32_t task = thread_.imapTask();
        const std::int32_t folderId = thread_.currentFolderId();
        if (task == ConnectionThread::kImapSynchronizeAll) {
            std::vector<std::int32_t> ids;
            {
                Lock lock(CachedInformation::storeMutex());
                if (const auto folders = cache().getAllFolders(accountId_)) {
                    for (const auto& folder : *folders) {
                        ids.push_back(folder->folderId);
                    }
                }
            }
            for (const std::int32_t id : ids) {
                if (!synchronizeMessageInFolderImap(id)) {
                    return false;
                }
                if (!thread_.shouldContinue()) {
                    return stop();
                }
                if (thread_.imapTask() == ConnectionThread::kImapSynchronizeFolder) {
                    break;
                }
            }
        }
        if (thread_.imapTask() == ConnectionThread::kImapSynchronizeFolder) {
            const std::int32_t id = thread_.currentFolderId();
            bool exists = false;
            {
                Lock lock(CachedInformation::storeMutex());
                exists = cache().getFolder(accountId_, id) != nullptr;
            }
            if (exists && !synchronizeMessageInFolderImap(id)) {
                return false;
            }
        }
        if (!thread_.shouldContinue()) {
            return stop();
        }
        if (thread_.imapTask() == task && thread_.currentFolderId() == folderId) {
            break;
        }
    }

    // The newest "Max Message" of each folder stay; the oldest date kept is where the next
    // searches start.
    thread_.postMessageDeleting(accountId_);
    MessageUtil::saveCounters(accountId_);
    storedSinceSave_ = 0;
    const double oldest = client_.removeMessageExceptRecent(maxMessage());
    {
        Lock lock(CachedInformation::storeMutex());
        if (const auto account = cache().getAccount(accountId_)) {
            account->oldestMessageDate = oldest;
            try {
                static_cast<void>(account->save());
            } catch (const std::exception&) {
                // Kept in memory; the next run starts its searches from it all the same.
            }
        }
    }
    if (!thread_.shouldContinue() || thread_.isAll()) {
        closeSession();
    }
    thread_.postEndReceiving(accountId_);
    return true;
}

bool ImapFlows::synchronizeMessageInFolderImap(std::int32_t folderId) {
    thread_.messageCountToRead = 0;
    thread_.currentMessageIndex = 0;
    if (!playImapLog()) {
        if (!thread_.isCancelled()) {
            fail("ConnectionThread_Error_SynchronizeFolder", SocketConnection::Refused);
        } else {
            closeSession();
        }
        return false;
    }
    completeUIdList(accountId_, folderId);
    FolderInformation folder;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto cached = cache().getFolder(accountId_, folderId);
        if (!cached) {
            return false;
        }
        folder = *cached;
    }
    thread_.postReceiveMessageList(accountId_, folderId);
    const std::vector<std::string> uIds = client_.prepareForReceivingMessages(folder, maxMessage());
    if (!thread_.shouldContinue() || !thread_.shouldContinueFolder()) {
        return true;
    }
    const auto count = static_cast<std::int32_t>(uIds.size());
    thread_.messageCountToRead = count;
    if (count != 0) {
        thread_.postMessageCountToRead(accountId_, count, folderId);
        if (folderId == FolderInformation::Root) {
            return true;
        }
        for (const auto& uId : uIds) {
            // Counted from 1, as the other receive flows count.
            ++thread_.currentMessageIndex;
            storeFailed_ = false;
            const int got = client_.retrieveMessage(folder, uId);
            if (got == SocketConnection::Cancelled) {
                return true;
            }
            if (got != SocketConnection::Success || storeFailed_) {
                if (storeFailed_) {
                    thread_.postErrorOccured(
                        L("ConnectionThread_FailedToReceiveMessage"),
                        "The message could not be stored; it stays on the server.");
                    closeSession();
                } else {
                    fail("ConnectionThread_FailedToReceiveMessage", got);
                }
                return false;
            }
            if (!thread_.shouldContinue() || !thread_.shouldContinueFolder()) {
                return true;
            }
        }
        if (thread_.isCancelled()) {
            return true;
        }
    } else if (thread_.isCancelled()) {
        return true;
    }
    {
        Lock lock(CachedInformation::storeMutex());
        const auto cached = cache().getFolder(accountId_, folderId);
        if (!cached) {
            return true;
        }
        folder = *cached;
    }
    if (count == 0 && folder.messageCount < 1) {
        return true;
    }
    const int flags = synchronizeMessageFlagsInFolderImap(folder);
    return flags == 0 || flags == 3;
}

int ImapFlows::synchronizeMessageFlagsInFolderImap(FolderInformation& folder) {
    const int result = client_.updateLocalMessageFlag(folder);
    if (result == SocketConnection::Success) {
        return 0;
    }
    if (result == SocketConnection::Cancelled) {
        return 3;
    }
    fail("ConnectionThread_Error_UpdateMessageFlag", result);
    return result == SocketConnection::TimedOut ? 1 : 2;
}

void ImapFlows::completeUIdList(int accountId, std::int32_t folderId) {
    Lock lock(CachedInformation::storeMutex());
    const auto folder = cache().getFolder(accountId, folderId);
    const auto list = cache().getAllMessageLists(accountId, folderId);
    if (!folder || !list) {
        return;
    }
    std::unordered_set<std::string> known;
    for (const auto& entry : folder->imapUIdArray) {
        known.insert(entry.uId);
    }
    bool changed = false;
    for (const auto& entry : *list) {
        if (entry && !entry->uId.empty() && known.insert(entry->uId).second) {
            folder->imapUIdArray.emplace_back(entry->uId, entry->sentDate);
            changed = true;
        }
    }
    if (changed) {
        static_cast<void>(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId));
    }
}

// ---- the queue of offline operations ----

bool ImapFlows::playImapLog() {
    std::shared_ptr<ImapLogList> logs;
    {
        Lock lock(CachedInformation::storeMutex());
        logs = cache().getImapLog(accountId_);
        if (!logs || logs->empty()) {
            return true;
        }
    }
    bool result = true;
    std::size_t next = 0;
    while (true) {
        std::shared_ptr<ImapLogInformation> record;
        {
            Lock lock(CachedInformation::storeMutex());
            if (next >= logs->size()) {
                break;
            }
            record = (*logs)[next];
        }
        const int outcome = replay(*record, *logs);
        if (outcome == kDeferred) {
            ++next;
            continue;
        }
        if (outcome != SocketConnection::Success && outcome != SocketConnection::Refused) {
            if (!(outcome == SocketConnection::Cancelled &&
                  record->taskId == ImapLogInformation::AddFolder)) {
                result = false;
            }
            break;
        }
        {
            // Written at once: a record replayed twice after a kill could act twice.
            Lock lock(CachedInformation::storeMutex());
            const auto at = std::find(logs->begin(), logs->end(), record);
            if (at != logs->end()) {
                logs->erase(at);
            }
            static_cast<void>(ImapLogInformation::saveAll(*logs, accountId_));
        }
        if (!thread_.shouldContinue()) {
            break;
        }
    }
    Lock lock(CachedInformation::storeMutex());
    static_cast<void>(ImapLogInformation::saveAll(*logs, accountId_));
    return result;
}

int ImapFlows::replay(ImapLogInformation& record, ImapLogList& logs) {
    const std::string& p1 = record.parameter1;
    const std::string& p2 = record.parameter2;
    const std::string& p3 = record.parameter3;
    switch (record.taskId) {
    case ImapLogInformation::AddFolder: {
        std::string uId;
        int result = client_.createFolder(p1, uId);
        // Already there (a replay cut short after the server made it): the folder is taken
        // as made, or its local copy would never learn its identity.
        if (result == SocketConnection::Refused) {
            const std::string refusal = client_.getServerMessage();
            if (client_.folderUId(p1, uId) != SocketConnection::Success) {
                client_.setServerMessage(refusal);
                return result;
            }
            result = SocketConnection::Success;
        }
        if (result != SocketConnection::Success) {
            return result;
        }
        std::int32_t folderId = 0;
        const auto [end, error] = std::from_chars(p2.data(), p2.data() + p2.size(), folderId);
        if (error != std::errc() || end != p2.data() + p2.size()) {
            return result;
        }
        // Queued records name folders by path, so only the folder learns its identity.
        Lock lock(CachedInformation::storeMutex());
        if (const auto folder = cache().getFolder(accountId_, folderId)) {
            folder->uId = uId;
            folder->folderPathOnServer = p1;
            static_cast<void>(
                FolderInformation::saveAll(*cache().getAllFolders(accountId_), accountId_));
        }
        return result;
    }
    case ImapLogInformation::DeleteFolder:
        return client_.deleteFolder(p1);
    case ImapLogInformation::RenameFolder:
        return client_.renameFolderFrom(p1, p2);
    case ImapLogInformation::AppendMessage: {
        std::shared_ptr<MLI> entry;
        std::shared_ptr<MessageInformation> message;
        std::shared_ptr<FolderInformation> folder;
        if (!findMessageWithAccount(p1, entry, message, folder)) {
            return SocketConnection::Refused;
        }
        // A message still waiting to be sent goes up once it is filed in Sent (or drafts);
        // the outbox exists only here.
        if (folder->folderId == FolderInformation::Outbox) {
            return kDeferred;
        }
        std::string uId;
        const int result =
            client_.appendMessage(*folder, *message, entry->sentDate, uId, "quilm-" + p1);
        if (result == SocketConnection::Success && !uId.empty()) {
            changeMessageUIds(folder, {{entry, p1, uId}}, logs);
        }
        return result;
    }
    case ImapLogInformation::DeleteMessages:
        return client_.deleteMessage(p1, p2);
    case ImapLogInformation::MoveMessages: {
        std::string uIds;
        std::vector<std::string> uIdArray;
        std::vector<std::int32_t> messageIds;
        if (!parseMoveMessageParameter(p1, uIds, uIdArray, messageIds)) {
            return SocketConnection::Refused;
        }
        std::vector<std::string> moved;
        const int result = client_.moveMessage(uIds, p2, p3, moved);
        if (result != SocketConnection::Success) {
            return result;
        }
        changeMessageUIdsAfterMove(uIdArray, moved, messageIds, p3, logs);
        return result;
    }
    case ImapLogInformation::SetSeen:
        return client_.updateSeenFlag(p1, p2, p3 == "1");
    case ImapLogInformation::SetReplied:
        return client_.updateAnsweredFlag(p1, p2, p3 == "1");
    default:
        return SocketConnection::Refused;
    }
}

void ImapFlows::changeMessageUIds(const std::shared_ptr<FolderInformation>& folder,
                                  const std::vector<UIdChange>& changes, ImapLogList& logs,
                                  bool updateLogs) {
    if (changes.empty()) {
        return;
    }
    // One pass with the whole mapping: new UIDs may equal old ones of other messages moved
    // with them, and changing them one after another would chain.
    std::map<std::string, std::string> mapping;
    for (const auto& change : changes) {
        mapping[change.from] = change.to;
    }
    Lock lock(CachedInformation::storeMutex());
    for (const auto& change : changes) {
        change.entry->uId = change.to;
        static_cast<void>(MLI::saveInAscendingOrder(*change.entry, accountId_, folder->folderId));
    }
    for (auto& uId : folder->imapUIdArray) {
        if (const auto it = mapping.find(uId.uId); it != mapping.end()) {
            uId.uId = it->second;
        }
    }
    static_cast<void>(FolderInformation::saveAll(*cache().getAllFolders(accountId_), accountId_));
    if (updateLogs) {
        updateImapLogUids(logs, accountId_, mapping, folder->folderPathOnServer);
    }
}

void ImapFlows::changeMessageUIdsAfterMove(const std::vector<std::string>& from,
                                           const std::vector<std::string>& to,
                                           const std::vector<std::int32_t>& messageIds,
                                           const std::string& targetPath, ImapLogList& logs) {
    std::map<std::int32_t, std::pair<std::shared_ptr<FolderInformation>, std::vector<UIdChange>>>
        byFolder;
    std::map<std::string, std::string> mapping;
    for (std::size_t i = 0; i < to.size() && i < from.size() && i < messageIds.size(); ++i) {
        if (to[i].empty()) {
            continue;
        }
        mapping[from[i]] = to[i];
        std::shared_ptr<MLI> entry;
        std::shared_ptr<MessageInformation> message;
        std::shared_ptr<FolderInformation> folder;
        if (findMessageWithAccount(messageIds[i], entry, message, folder)) {
            auto& changes = byFolder[folder->folderId];
            changes.first = folder;
            changes.second.push_back({entry, from[i], to[i]});
        }
    }
    // Records made after a message moved on here name it in its folder now; each mapping is
    // applied once per folder, or a new UID equal to another's old one would be mapped again.
    for (const auto& [id, changes] : byFolder) {
        changeMessageUIds(changes.first, changes.second, logs,
                          changes.first->folderPathOnServer != targetPath);
    }
    // Also for messages no longer here (deleted from the target since): a later record that
    // names one in the target must name the server's UID, not one another message there has.
    Lock lock(CachedInformation::storeMutex());
    updateImapLogUids(logs, accountId_, mapping, targetPath);
}

void ImapFlows::updateImapLogUid(ImapLogList& logs, int accountId, const std::string& from,
                                 const std::string& to, const std::string& folderPath) {
    updateImapLogUids(logs, accountId, {{from, to}}, folderPath);
}

void ImapFlows::updateImapLogUids(ImapLogList& logs, int accountId,
                                  const std::map<std::string, std::string>& mapping,
                                  const std::string& folderPath) {
    // A server UID names a message only within its folder, and only some parameters are UIDs:
    // a folder id or path that happens to read the same must stay. A temporary UID names its
    // message wherever it is.
    const auto mapped = [&](const std::string& uId, bool here) {
        const auto it = mapping.find(uId);
        return it != mapping.end() && (here || uId.starts_with("l")) ? it->second : uId;
    };
    const auto mappedList = [&](const std::string& csv, bool here) {
        std::vector<std::string> parts = split(csv, ',');
        for (auto& part : parts) {
            part = mapped(part, here);
        }
        return joined(parts, ',');
    };
    for (const auto& record : logs) {
        if (!record) {
            continue;
        }
        const bool here = record->parameter2 == folderPath;
        switch (record->taskId) {
        case ImapLogInformation::AppendMessage:
            record->parameter1 = mapped(record->parameter1, false);
            break;
        case ImapLogInformation::DeleteMessages:
        case ImapLogInformation::SetSeen:
        case ImapLogInformation::SetReplied:
            record->parameter1 = mappedList(record->parameter1, here);
            break;
        case ImapLogInformation::MoveMessages: {
            const auto lf = record->parameter1.find('\n');
            if (lf != std::string::npos) {
                record->parameter1 = mappedList(record->parameter1.substr(0, lf), here) +
                                     record->parameter1.substr(lf);
            }
            break;
        }
        default:
            break;
        }
    }
    static_cast<void>(ImapLogInformation::saveAll(logs, accountId));
}

bool ImapFlows::parseMoveMessageParameter(const std::string& parameter, std::string& uIds,
                                          std::vector<std::string>& uIdArray,
                                          std::vector<std::int32_t>& messageIdArray) {
    const auto lf = parameter.find('\n');
    if (lf == std::string::npos) {
        return false;
    }
    uIds = parameter.substr(0, lf);
    const std::string ids = parameter.substr(lf + 1);
    if (uIds.empty() || ids.empty()) {
        return false;
    }
    uIdArray = split(uIds, ',');
    messageIdArray.clear();
    for (const auto& text : split(ids, ',')) {
        std::int32_t id = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (error != std::errc() || end != text.data() + text.size()) {
            return false;
        }
        messageIdArray.push_back(id);
    }
    return uIdArray.size() == messageIdArray.size();
}

std::string ImapFlows::updateCsvString(const std::string& csv, const std::string& from,
                                       const std::string& to) {
    std::vector<std::string> parts = split(csv, ',');
    for (auto& part : parts) {
        if (part == from) {
            part = to;
        }
    }
    return joined(parts, ',');
}

bool ImapFlows::replaceFolderPathInImapLogs() {
    auto& map = thread_.imapTemporaryPathToRealPath;
    if (map.empty()) {
        return true;
    }
    Lock lock(CachedInformation::storeMutex());
    const auto logs = cache().getImapLog(accountId_);
    const auto account = cache().getAccount(accountId_);
    if (!logs || !account) {
        return true;
    }
    std::vector<std::pair<std::string, std::string>> paths(map.begin(), map.end());
    // The more specific path first, so a sub-folder's own change wins over its parent's.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    const std::string placeholder = AccountInformation::kDefaultSeparator;
    const std::string separator = account->imapSeparator.value_or(placeholder);
    for (const auto& record : *logs) {
        for (std::string* parameter :
             {&record->parameter1, &record->parameter2, &record->parameter3}) {
            for (const auto& [from, to] : paths) {
                if (from.empty() || !parameter->starts_with(from)) {
                    continue;
                }
                std::string rest = parameter->substr(from.size());
                // The root's path is empty on the server: what hung below it loses the
                // separator too, or "Work" would become ".Work".
                if (to.empty()) {
                    if (rest.starts_with(placeholder)) {
                        rest.erase(0, placeholder.size());
                    } else if (!separator.empty() && rest.starts_with(separator)) {
                        rest.erase(0, separator.size());
                    }
                }
                *parameter = to + rest;
                break;
            }
            if (separator != placeholder) {
                for (auto at = parameter->find(placeholder); at != std::string::npos;
                     at = parameter->find(placeholder, at + separator.size())) {
                    parameter->replace(at, placeholder.size(), separator);
                }
            }
        }
    }
    static_cast<void>(ImapLogInformation::saveAll(*logs, accountId_));
    return true;
}

namespace {

// The first folder, in the cache's order, whose list has the entry `lookup` finds, with the
// entry and the message record; false when there is none or the record cannot be read.
template <class Lookup>
bool findMessage(int accountId, const Lookup& lookup,
                 std::shared_ptr<MessageListInformation>& resultMessageList,
                 std::shared_ptr<MessageInformation>& resultMessage,
                 std::shared_ptr<FolderInformation>& resultFolder) {
    Lock lock(CachedInformation::storeMutex());
    const auto folders = cache().getAllFolders(accountId);
    if (!folders) {
        return false;
    }
    for (const auto& folder : *folders) {
        if (auto entry = lookup(folder->folderId)) {
            auto message = cache().getMessage(accountId, folder->folderId, entry->messageId);
            if (!message) {
                return false;
            }
            resultMessageList = std::move(entry);
            resultMessage = std::move(message);
            resultFolder = folder;
            return true;
        }
    }
    return false;
}

} // namespace

bool ImapFlows::findMessageWithAccount(const std::string& uId,
                                       std::shared_ptr<MessageListInformation>& resultMessageList,
                                       std::shared_ptr<MessageInformation>& resultMessage,
                                       std::shared_ptr<FolderInformation>& resultFolder) {
    return findMessage(
        accountId_,
        [&](std::int32_t folderId) { return cache().getMessageList(accountId_, folderId, uId); },
        resultMessageList, resultMessage, resultFolder);
}

bool ImapFlows::findMessageWithAccount(std::int32_t messageId,
                                       std::shared_ptr<MessageListInformation>& resultMessageList,
                                       std::shared_ptr<MessageInformation>& resultMessage,
                                       std::shared_ptr<FolderInformation>& resultFolder) {
    return findMessage(
        accountId_,
        [&](std::int32_t folderId) {
            return cache().getMessageList(accountId_, folderId, messageId);
        },
        resultMessageList, resultMessage, resultFolder);
}

// ---- what the client hands over ----

int ImapFlows::issueFolderIdCallback(int accountId) {
    Lock lock(CachedInformation::storeMutex());
    const auto account = cache().getAccount(accountId);
    if (!account) {
        return 0;
    }
    const int id = ++account->maxFolderId;
    try {
        static_cast<void>(account->save());
    } catch (const std::exception&) {
        // A start after a failed write raises the counter past every folder on file.
    }
    return id;
}

void ImapFlows::addFolderCallback(int accountId, const FolderInformation& folder) {
    {
        Lock lock(CachedInformation::storeMutex());
        const auto folders = cache().getAllFolders(accountId);
        if (!folders) {
            return;
        }
        folders->push_back(std::make_shared<FolderInformation>(folder));
        static_cast<void>(FolderInformation::saveAll(*folders, accountId));
        static_cast<void>(MLI::saveAll({}, accountId, folder.folderId));
    }
    thread_.postFolderAdded(accountId, folder.folderId);
}

void ImapFlows::deleteFolderCallback(int accountId, int folderId) {
    static_cast<void>(FolderUtil::deleteFolder(accountId, folderId, true));
    thread_.postFolderDeleted(accountId, folderId);
}

namespace {

// The server path the client's working list holds for a folder; it is the server's own
// spelling, which a path composed from the parent's need not be.
void takeWorkingPath(ImapClient& client, int accountId, int folderId) {
    for (const auto& record : client.localFolderArray) {
        if (record && record->folderId == folderId) {
            if (const auto folder = cache().getFolder(accountId, folderId)) {
                folder->folderPathOnServer = record->folderPathOnServer;
            }
            return;
        }
    }
}

} // namespace

void ImapFlows::moveFolderCallback(int accountId, int folderId, int moveTo) {
    {
        Lock lock(CachedInformation::storeMutex());
        const auto folder = cache().getFolder(accountId, folderId);
        if (!folder) {
            return;
        }
        const std::string name = folder->folderNameOnServer(accountId);
        folder->parentFolderId = moveTo;
        folder->setFolderNameOnServer(accountId, name);
        takeWorkingPath(client_, accountId, folderId);
        static_cast<void>(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId));
    }
    thread_.postFolderMoved(accountId, folderId);
}

void ImapFlows::renameFolderCallback(int accountId, int folderId, const std::string& folderName) {
    {
        Lock lock(CachedInformation::storeMutex());
        static_cast<void>(FolderUtil::renameFolder(accountId, folderId, folderName));
        takeWorkingPath(client_, accountId, folderId);
        if (const auto folders = cache().getAllFolders(accountId)) {
            static_cast<void>(FolderInformation::saveAll(*folders, accountId));
        }
    }
    thread_.postFolderRenamed(accountId, folderId);
}

void ImapFlows::updateFolderUIdCallback(int accountId, int folderId, const std::string& folderUId) {
    Lock lock(CachedInformation::storeMutex());
    if (const auto folder = cache().getFolder(accountId, folderId)) {
        folder->uId = folderUId;
        static_cast<void>(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId));
    }
}

void ImapFlows::updateParticularFolderPathCallback(int accountId, int folderId,
                                                   const std::string& folderPath) {
    Lock lock(CachedInformation::storeMutex());
    const auto folder = cache().getFolder(accountId, folderId);
    if (!folder) {
        return;
    }
    if (collectingPaths_ && folder->folderPathOnServer != folderPath &&
        !folder->folderPathOnServer.empty()) {
        thread_.imapTemporaryPathToRealPath[folder->folderPathOnServer] = folderPath;
    }
    folder->folderPathOnServer = folderPath;
    static_cast<void>(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId));
}

void ImapFlows::addMessageCallback(int accountId, int folderId,
                                   std::shared_ptr<MessageInformation> messageInfo,
                                   std::shared_ptr<MessageListInformation> messageList) {
    std::string uId = messageList->uId;
    std::int32_t target = folderId;
    if (folderId == FolderInformation::Inbox) {
        const std::int32_t ruled = RuleUtil::determinFolder(accountId, messageList, messageInfo);
        std::string inboxPath;
        std::string targetPath;
        bool both = false;
        {
            Lock lock(CachedInformation::storeMutex());
            const auto inbox = cache().getFolder(accountId, FolderInformation::Inbox);
            const auto other = ruled == FolderInformation::NoFolder
                                   ? nullptr
                                   : cache().getFolder(accountId, ruled);
            if (inbox && other) {
                both = true;
                inboxPath = inbox->folderPathOnServer;
                targetPath = other->folderPathOnServer;
            }
        }
        // Filed on the server first; a move that fails leaves the message in the inbox.
        std::vector<std::string> moved;
        if (both && ruled != FolderInformation::Inbox &&
            client_.moveMessage(uId, inboxPath, targetPath, moved) == SocketConnection::Success &&
            !moved.empty() && !moved.front().empty()) {
            uId = moved.front();
            target = ruled;
        }
    }
    std::int32_t messageId = 0;
    const double sentDate = messageList->sentDate;
    const int position =
        MessageUtil::storeReceivedMessage(accountId, target, messageInfo, uId, messageId, true);
    if (position < 0) {
        storeFailed_ = true;
        return;
    }
    {
        Lock lock(CachedInformation::storeMutex());
        if (const auto folder = cache().getFolder(accountId, target)) {
            folder->imapUIdArray.emplace_back(uId, sentDate);
        }
    }
    if (++storedSinceSave_ >= kCounterBatch) {
        MessageUtil::saveCounters(accountId);
        storedSinceSave_ = 0;
    }
    thread_.postMessageAdded(accountId, target, messageId, position, thread_.messageCountToRead,
                             thread_.currentMessageIndex, folderId);
}

void ImapFlows::deleteMessageCallback(int accountId, int folderId, int messageId) {
    {
        Lock lock(CachedInformation::storeMutex());
        // The message on the screen stays.
        if (cache().selectedAccount() == accountId && cache().selectedFolder() == folderId &&
            cache().selectedMessage() == messageId) {
            return;
        }
    }
    if (messageId < 0) {
        return;
    }
    static_cast<void>(MessageUtil::removeMessage(accountId, folderId, messageId,
                                                 thread_.isDeleteUIDNeeded, true));
    thread_.postMessageDeleted(accountId, folderId, messageId);
}

void ImapFlows::updateFlagCallback(int accountId, int folderId, int messageId, int flagType) {
    {
        Lock lock(CachedInformation::storeMutex());
        const auto entry = cache().getMessageList(accountId, folderId, messageId);
        if (!entry) {
            return;
        }
        if (flagType & MLI::FlagUnseen) {
            const bool unseen = !MessageUtil::isFlagSet(*entry, MLI::FlagUnseen);
            static_cast<void>(
                MessageUtil::updateUnseenFlag(accountId, folderId, {messageId}, unseen));
        } else {
            MessageUtil::setFlag(*entry, flagType, !MessageUtil::isFlagSet(*entry, flagType));
            static_cast<void>(MLI::updateFlag(accountId, folderId, messageId, flagType, -1));
        }
    }
    thread_.postMessageFlagChanged(accountId, folderId, messageId);
}

} // namespace quilm
