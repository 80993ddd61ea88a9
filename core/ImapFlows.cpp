#include "core/ImapFlows.h"

#include "core/ConnectionThread.h"
#include "net/ImapClient.h"
#include "ops/FolderUtil.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/StorePath.h"
#include "store/UserDefaultsInitialize.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

namespace quilm {

namespace {

using MLI = MessageListInformation;
using Lock = CachedInformation::Lock;

// Received messages between two writes of the account, folder and state files.
constexpr std::int32_t kCounterBatch = 50;
// A queued record that cannot be replayed yet and stays where it is while the rest go on.
constexpr int kDeferred = 2;
// The server did it, but what it said could not be written here: the record stays and the
// replay stops, to go on once the store can be written again.
constexpr int kStoreFailed = -100;

// Starting value of the minimum in removeMessageExceptRecent, and what it returns when no folder
// keeps a single server UID, so "oldest kept" then lies far ahead of any real date.
constexpr double kDistantFuture = 64092211200.0; // 4001-01-01

// A server UID; nothing for a temporary one or anything else.
std::optional<std::uint32_t> uIdNumber(std::string_view text) {
    std::uint32_t value = 0;
    // from_chars must consume the whole text, and the value must fit 32 bits and be nonzero: "42"
    // gives 42, while "l7", "12a", "" and "0" all give nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// The user's per-folder limit: planReceive treats a negative value as zero and fetches nothing,
// while removeMessageExceptRecent treats zero or less as no limit and keeps everything.
int maxMessage() {
    return static_cast<int>(
        UserDefaults::standardUserDefaults()->integerForKey(UserDefaultsInitialize::kMaxMessage));
}

// Prefix of a connection error's detail: host "mail.example" and port 993 give "mail.example:993"
// plus a newline, so what follows starts on its own line.
std::string hostAndPort(const std::string& host, int port) {
    return host + ":" + std::to_string(port) + "\n";
}

// Keeps empty pieces: "a,,b" gives three parts, "a," gives "a" and "", and "" gives one empty
// part, so callers check for empty pieces themselves.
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

// The inverse of split: joined(split(s, c), c) gives s back, empty pieces included.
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

// A write whose failure leaves the files behind the cache: the next start reads them again
// (and recounts), so it is logged, not fatal.
void logged(bool written, std::string_view what) {
    if (!written) {
        Diagnostics::warning(Diagnostics::Area::Store, std::string(what) + " could not be written");
    }
}

// Writes the cached folder list under the store lock; when the account has no cached list, nothing
// is written.
void saveFolders(int accountId) {
    Lock lock(CachedInformation::storeMutex());
    if (const auto folders = cache().getAllFolders(accountId)) {
        logged(FolderInformation::saveAll(*folders, accountId), "the folder list");
    }
}

} // namespace

// The client is the shared instance, so making this object its delegate routes what the client
// reports during these flows to the callbacks below.
ImapFlows::ImapFlows(ConnectionThread& thread, const AccountInformation& account)
    : thread_(thread), accountId_(account.accountId), client_(ImapClient::instance()) {
    client_.delegate = this;
}

// Detaches only if the client still points here, leaving a later delegate alone; messages stored
// since the last batch write get their counters written.
ImapFlows::~ImapFlows() {
    if (client_.delegate == this) {
        client_.delegate = nullptr;
    }
    if (storedSinceSave_ > 0) {
        MessageUtil::saveCounters(accountId_);
    }
}

// Ends the session on the server and locally, and marks it gone on the thread, so the next
// receiveMessagesFromImap logs in again instead of reusing it.
void ImapFlows::closeSession() {
    client_.quit();
    client_.close();
    thread_.setImapConnectionEstablished(false);
}

// Skipped folders are reported even when the listing fails, so what the client gathered before the
// failure is still shown; only a successful listing is mirrored into the cache.
int ImapFlows::synchronizeFolderTree() {
    const int listed = client_.listFolderTree();
    reportSkippedFolders();
    if (listed != SocketConnection::Success) {
        return listed;
    }
    mirrorFolderTree();
    return SocketConnection::Success;
}

void ImapFlows::mirrorFolderTree() {
    // The mirrored tree is written once, after the whole reflection: a write per folder
    // rewrote the whole list each time.
    deferFolderWrites_ = true;
    // Callbacks raised during the reflection see deferFolderWrites_ and skip their own writes of
    // the folder list and account; the single writes below stand for all of them.
    client_.reflectFolderTree();
    deferFolderWrites_ = false;
    Lock lock(CachedInformation::storeMutex());
    // folderIdIssued_ is set by issueFolderIdCallback when it raised maxFolderId while writes were
    // deferred; the account is written once here and the flag cleared for the next reflection.
    if (folderIdIssued_) {
        folderIdIssued_ = false;
        if (const auto account = cache().getAccount(accountId_)) {
            // A start after a failed write raises the counter past every folder on file.
            logged(account->save(), "the account");
        }
    }
    // The one folder-list write that covers every add, move and rename the reflection made.
    saveFolders(accountId_);
}

// Each folder is reported at most once per ImapFlows object, keyed by its display name, so
// repeated listings or folder syncs in one run do not post the same error again.
void ImapFlows::reportSkippedFolder(const std::string& path, const std::string& why) {
    const std::string shown = Folder::displayName(path);
    if (!reportedFolders_.insert(shown).second) {
        return;
    }
    thread_.postErrorOccured(L("ConnectionThread_Error_SynchronizeFolder"),
                             "The folder \"" + shown + "\" was skipped: " + why);
}

// Drains the client's skipped list so the next call reports only new entries; the truncation
// notice is posted once, and the client's flag is cleared only when it is posted.
void ImapFlows::reportSkippedFolders() {
    for (const auto& skipped : client_.skippedFolders) {
        reportSkippedFolder(skipped.name, skipped.why);
    }
    client_.skippedFolders.clear();
    if (client_.folderTreeTruncated && !reportedTruncation_) {
        reportedTruncation_ = true;
        client_.folderTreeTruncated = false;
        thread_.postErrorOccured(L("ConnectionThread_Error_SynchronizeFolder"),
                                 "The server has more than " + std::to_string(Folder::kMaxFolders) +
                                     " folders; only the first are shown, and no folder is "
                                     "removed here for being missing from the list.");
    }
}

// A timeout gets the generic connect message, since the server said nothing; any other code shows
// the server's last message. The session is closed after every call.
void ImapFlows::fail(const std::string& title, int code) {
    const std::string detail = code == SocketConnection::TimedOut
                                   ? L("ConnectionThread_FailedToConnectMessage")
                                   : client_.getServerMessage();
    thread_.postErrorOccured(L(title), detail);
    closeSession();
}

// ---- session ----

bool ImapFlows::imapConnectAndLogin() {
    // Works on a copy of the cached account taken under the lock, so the connect and login, which
    // wait on the network, hold no lock and keep the same settings throughout.
    std::shared_ptr<AccountInformation> account;
    {
        Lock lock(CachedInformation::storeMutex());
        if (auto cached = cache().getAccount(accountId_)) {
            account = std::make_shared<AccountInformation>(*cached);
        }
    }
    // No cached account: nothing to connect to, and no error is posted.
    if (!account) {
        return false;
    }
    thread_.postStartConnecting(accountId_, account->hostName, account->port);
    const int connected = client_.connectTo(account->hostName, account->port, account->useSSL);
    if (connected != SocketConnection::Success) {
        // Read before close(), so the error detail can carry what the server said about the failed
        // connect.
        const std::string why = client_.getServerMessage();
        client_.close();
        // A cancel ends quietly, with no error posted.
        if (connected == SocketConnection::Cancelled) {
            return false;
        }
        // NoGreeting is shown with the bad-port message; every other failure gets the generic
        // connect message, followed by the server's text when there is any.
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
    // A cancelled login posts nothing; either way the half-open session is quit and closed, and
    // the connection stays marked down.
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

// Returns true when the run ended by completing, by cancel or by a stop; false when a step failed,
// and then an error has already been posted and the session closed by fail().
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
    // Closes the session and reports the run as ended, not failed; each cancel or stop below ends
    // through it.
    const auto stop = [&] {
        closeSession();
        return true;
    };

    // The special folders' real paths, and the queued records rewritten with them.
    if (!thread_.shouldContinue()) {
        return stop();
    }
    thread_.postFolderSynchronizing(accountId_);
    // A copy of the account goes to initializeImapFolders, which fills in the special folders'
    // settings; comparing it afterwards with the cached account shows whether anything was learnt.
    AccountInformation settings;
    {
        Lock lock(CachedInformation::storeMutex());
        static_cast<void>(cache().getAllFolders(accountId_)); // loaded for what follows
        const auto account = cache().getAccount(accountId_);
        if (!account) {
            return stop();
        }
        settings = *account;
    }
    // Filled by updateParticularFolderPathCallback while collectingPaths_ is set, mapping each
    // folder's old path to the one the server reported.
    thread_.imapTemporaryPathToRealPath.clear();
    collectingPaths_ = true;
    const int initialized = client_.initializeImapFolders(settings);
    collectingPaths_ = false;
    // Stays true when nothing was learnt or initialization failed; only a failed account write
    // makes it false.
    bool settingsSaved = true;
    if (initialized == SocketConnection::Success) {
        Lock lock(CachedInformation::storeMutex());
        const auto account = cache().getAccount(accountId_);
        // What the first session of an account learns.
        if (account && (account->imapDrafts != settings.imapDrafts ||
                        account->imapSentMessage != settings.imapSentMessage ||
                        account->imapDeletedMessage != settings.imapDeletedMessage ||
                        account->imapFoldersInRoot != settings.imapFoldersInRoot ||
                        account->imapSeparator != settings.imapSeparator)) {
            account->imapDrafts = settings.imapDrafts;
            account->imapSentMessage = settings.imapSentMessage;
            account->imapDeletedMessage = settings.imapDeletedMessage;
            account->imapFoldersInRoot = settings.imapFoldersInRoot;
            account->imapSeparator = settings.imapSeparator;
            settingsSaved = account->save();
        }
    }
    // Runs whether initialization succeeded or not, so paths learnt before a failure still reach
    // the queued records; the map is then emptied for the next run.
    replaceFolderPathInImapLogs();
    thread_.imapTemporaryPathToRealPath.clear();
    if (initialized == SocketConnection::Cancelled) {
        return stop();
    }
    if (initialized != SocketConnection::Success) {
        fail("ConnectionThread_Error_InitializeFolder", initialized);
        return false;
    }
    // Folders the client skipped while initializing are reported before the queue runs.
    reportSkippedFolders();
    if (!settingsSaved) {
        // Learnt again next time; what follows would name folders by unsaved settings.
        client_.setServerMessage("The account's folder settings could not be saved.");
        fail("ConnectionThread_Error_InitializeFolder", SocketConnection::Refused);
        return false;
    }

    // What the user did while offline.
    if (!thread_.shouldContinue()) {
        return stop();
    }
    // The queue goes first, so the server already holds the user's offline moves and marks when
    // its state is read back into the cache.
    thread_.postImapLogSynchronizing(accountId_);
    if (!playImapLog()) {
        if (thread_.isCancelled()) {
            return stop();
        }
        // Refused makes fail() show the server's last message rather than the timeout text.
        fail("ConnectionThread_Error_SynchronizeFolder", SocketConnection::Refused);
        return false;
    }

    // Only a full synchronization relists the folder tree; a single-folder request goes straight
    // to its folder below.
    if (thread_.imapTask() == ConnectionThread::kImapSynchronizeAll) {
        if (!thread_.shouldContinue()) {
            return stop();
        }
        thread_.postFolderSynchronizing(accountId_);
        const int tree = synchronizeFolderTree();
        if (tree == SocketConnection::Cancelled) {
            return stop();
        }
        if (tree != SocketConnection::Success) {
            fail(tree == SocketConnection::TimedOut ? "ConnectionThread_Error_InitializeFolder"
                                                    : "ConnectionThread_Error_SynchronizeFolder",
                 tree);
            return false;
        }
        // folderNamesInRoot from this listing is kept on the account; a failed write is only
        // warned about, and the cached value stays changed.
        Lock lock(CachedInformation::storeMutex());
        if (const auto account = cache().getAccount(accountId_);
            account && account->imapFoldersInRoot != client_.folderNamesInRoot) {
            account->imapFoldersInRoot = client_.folderNamesInRoot;
            if (!account->save()) {
                Diagnostics::warning(Diagnostics::Area::Store,
                                     "the account's folder names could not be saved");
            }
        }
    }

    // Every folder, or the one the screen asked for, until no new request came meanwhile.
    if (!thread_.shouldContinue()) {
        return stop();
    }
    // The task and folder read at the top are compared at the bottom; only an unchanged request
    // ends the loop, so a request the screen made during a pass is served by another pass.
    while (true) {
        const std::int32_t task = thread_.imapTask();
        const std::int32_t folderId = thread_.currentFolderId();
        if (task == ConnectionThread::kImapSynchronizeAll) {
            // Ids are copied under the lock and the lock let go, since each folder's sync takes
            // the lock itself and talks to the server.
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
                // A single-folder request cuts the full pass short; that folder is synced next,
                // and the loop then begins again with whatever task is current.
                if (thread_.imapTask() == ConnectionThread::kImapSynchronizeFolder) {
                    break;
                }
            }
        }
        if (thread_.imapTask() == ConnectionThread::kImapSynchronizeFolder) {
            const std::int32_t id = thread_.currentFolderId();
            // A folder removed meanwhile is skipped without error.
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
    // Counters are written before trimming so no batch from addMessageCallback is left pending;
    // storedSinceSave_ is reset so the destructor does not write them again.
    MessageUtil::saveCounters(accountId_);
    storedSinceSave_ = 0;
    const double oldest = removeMessageExceptRecent(maxMessage());
    {
        Lock lock(CachedInformation::storeMutex());
        if (const auto account = cache().getAccount(accountId_)) {
            account->oldestMessageDate = oldest;
            // Kept in memory when the write fails; it only tells the oldest date kept.
            logged(account->save(), "the account");
        }
    }
    // The session stays open for a later run unless the thread is told to stop or isAll() holds.
    if (!thread_.shouldContinue() || thread_.isAll()) {
        closeSession();
    }
    thread_.postEndReceiving(accountId_);
    return true;
}

// Returns false where the caller should stop: a failed or cancelled queue replay, a folder gone
// from the cache, or a receive or flag error. A cancel while receiving, a folder the server
// refuses to open, and a stop requested meanwhile return true.
bool ImapFlows::synchronizeMessageInFolderImap(std::int32_t folderId) {
    // Progress restarts for each folder; addMessageCallback posts these counters with each stored
    // message.
    thread_.messageCountToRead = 0;
    thread_.currentMessageIndex = 0;
    // Replayed again before each folder, so operations queued while earlier folders synced reach
    // the server before this folder's state is read back.
    if (!playImapLog()) {
        if (!thread_.isCancelled()) {
            fail("ConnectionThread_Error_SynchronizeFolder", SocketConnection::Refused);
        } else {
            closeSession();
        }
        return false;
    }
    // UIDs the message list holds but the folder's array lacks are added first, so planReceive
    // counts them as held and does not fetch those messages again.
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
    // Also removes locally what the server no longer has, and wipes the folder's server UIDs if
    // its UIDVALIDITY changed.
    const auto prepared = prepareForReceivingMessages(folder, maxMessage());
    if (!prepared) {
        const int code = client_.failureCode();
        if (code == SocketConnection::Cancelled) {
            return true;
        }
        // The server's answer about this folder alone (a folder the user may list but not
        // read): nothing was removed, the other folders go on, the run reports it.
        if (code == SocketConnection::Refused &&
            client_.isConnecting() == SocketConnection::Success) {
            reportSkippedFolder(folder.folderPathOnServer, client_.getServerMessage());
            return true;
        }
        fail("ConnectionThread_FailedToReceiveMessage", code);
        return false;
    }
    const std::vector<std::string>& uIds = *prepared;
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
            // addMessageCallback sets storeFailed_ when the fetched message could not be stored;
            // clearing it before each fetch makes it speak for this message alone.
            storeFailed_ = false;
            const int got = client_.retrieveMessage(folder, uId);
            if (got == SocketConnection::Cancelled) {
                return true;
            }
            if (got == SocketConnection::Refused && !storeFailed_ &&
                client_.isConnecting() == SocketConnection::Success) {
                // This message alone cannot be had (refused, or unreadable even whole): it is
                // reported and left on the server, and the rest of the folder goes on. It is
                // not fetched again in this run; a later run tries it again only while no
                // newer message of the folder has been stored, since new mail is what lies
                // above the highest UID kept.
                thread_.postErrorOccured(
                    L("ConnectionThread_FailedToReceiveMessage"),
                    "Message UID " + uId + " in " + Folder::displayName(folder.folderPathOnServer) +
                        " was skipped; it stays on the server. " + client_.getServerMessage());
                if (!thread_.shouldContinue() || !thread_.shouldContinueFolder()) {
                    return true;
                }
                continue;
            }
            // A store failure closes the session without the server's message, since the server
            // did its part; any other failure goes through fail().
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
    // Nothing new and nothing held: there are no flags to compare.
    if (count == 0 && folder.messageCount < 1) {
        return true;
    }
    // Codes 0 (done) and 3 (cancelled) let the run go on; 1 and 2 mean fail() has already closed
    // the session.
    const int flags = synchronizeMessageFlagsInFolderImap(folder);
    return flags == 0 || flags == 3;
}

// Maps updateLocalMessageFlag's result to 0 for done, 3 for cancelled, 1 for a timeout and 2 for
// any other failure; both failures post an error and close the session through fail().
int ImapFlows::synchronizeMessageFlagsInFolderImap(FolderInformation& folder) {
    const int result = updateLocalMessageFlag(folder);
    if (result == SocketConnection::Success) {
        return 0;
    }
    if (result == SocketConnection::Cancelled) {
        return 3;
    }
    fail("ConnectionThread_Error_UpdateMessageFlag", result);
    return result == SocketConnection::TimedOut ? 1 : 2;
}

// Adds to the folder's UID array each UID its message list holds that the array lacks, with the
// message's sent date. The set grows as it goes, so with array {"5"} and list {"5","7","7"}, "7"
// is added once. The folder list is written only when something was added.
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
        logged(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId),
               "the folder list");
    }
}

// ---- the queue of offline operations ----

bool ImapFlows::checkImapLog() {
    // Replays the queue once; only when the client says the connection dropped, and the user did
    // not cancel, it logs in again and replays a second time.
    if (playImapLog()) {
        return true;
    }
    if (client_.lastOutcome() != ImapClient::Outcome::Disconnected || thread_.isCancelled()) {
        return false;
    }
    thread_.setImapConnectionEstablished(false);
    client_.close();
    return imapConnectAndLogin() && playImapLog();
}

// Replays the queued records in order against the list the cache holds, taking each record under
// the lock and replaying it without the lock. A deferred record stays and is stepped over. A
// success or a Refused removes the record and writes the queue at once. Any other result stops the
// replay, which then counts as failed, except for a cancelled AddFolder.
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
    // next indexes the shared list itself; a finished record is erased, so the following one
    // slides into the same index. With [A deferred, B, C], A stays at 0, B at 1 is erased, and C
    // is then at 1.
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
        // A refused record is dropped like a done one, so it does not hold up the records behind
        // it.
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
            // Found again by pointer: invalidateFolder, reached through checkFolderIdentity during
            // the replay, may have erased records from this same list, so the record's index may
            // have moved or the record may already be gone.
            const auto at = std::find(logs->begin(), logs->end(), record);
            if (at != logs->end()) {
                logs->erase(at);
            }
            if (!ImapLogInformation::saveAll(*logs, accountId_)) {
                Diagnostics::warning(Diagnostics::Area::Store,
                                     "the queue of offline operations could not be written; the "
                                     "replay stops until it can");
                result = false;
                break;
            }
        }
        // A stop ends the replay after the current record is settled; the rest wait for the next
        // replay.
        if (!thread_.shouldContinue()) {
            break;
        }
    }
    // The final write also covers the stop and deferred paths, on which the loop itself wrote
    // nothing.
    Lock lock(CachedInformation::storeMutex());
    logged(ImapLogInformation::saveAll(*logs, accountId_), "the queue of offline operations");
    return result;
}

// Performs one queued record on the server and returns a SocketConnection code, kDeferred or
// kStoreFailed. The parameters differ by task: p1 is a path, a temporary UID or a UID list; p2 is
// a folder id, the new path or the source folder's path; p3 is the target path or a flag given as
// "1".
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
                // The original refusal is put back, so the error shown is about the create, not
                // about the lookup that followed.
                client_.setServerMessage(refusal);
                return result;
            }
            result = SocketConnection::Success;
        }
        if (result != SocketConnection::Success) {
            return result;
        }
        // p2 holds the local folder id as text; an id that does not parse leaves the local folder
        // without the server's identity, though the record still counts as done.
        std::int32_t folderId = 0;
        const auto [end, error] = std::from_chars(p2.data(), p2.data() + p2.size(), folderId);
        if (error != std::errc() || end != p2.data() + p2.size()) {
            return result;
        }
        // Queued records name folders by path, so only the folder learns its identity.
        Lock lock(CachedInformation::storeMutex());
        // A local folder removed meanwhile is skipped; the server folder stays made.
        if (const auto folder = cache().getFolder(accountId_, folderId)) {
            folder->uId = uId;
            folder->folderPathOnServer = p1;
            logged(FolderInformation::saveAll(*cache().getAllFolders(accountId_), accountId_),
                   "the folder list");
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
        // The message is looked up by the record's UID in whichever folder holds it now; a message
        // found nowhere is Refused, which drops the record.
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
        // When the server reports the new UID, the local entry and the folder's UID array take it;
        // if that cannot be written, kStoreFailed keeps the record and stops the replay.
        if (result == SocketConnection::Success && !uId.empty() &&
            !changeMessageUIds(folder, {{entry, p1, uId}}, logs)) {
            return kStoreFailed;
        }
        return result;
    }
    case ImapLogInformation::DeleteMessages:
        // Each record naming server UIDs in a folder first checks the folder was not replaced; a
        // changed identity wipes the folder's server UIDs and the record comes back Refused.
        if (const int identity = checkFolderIdentity(p2); identity != SocketConnection::Success) {
            return identity;
        }
        return client_.deleteMessage(p1, p2);
    case ImapLogInformation::MoveMessages: {
        std::string uIds;
        std::vector<std::string> uIdArray;
        std::vector<std::int32_t> messageIds;
        // A malformed parameter is Refused, which drops the record.
        if (!parseMoveMessageParameter(p1, uIds, uIdArray, messageIds)) {
            return SocketConnection::Refused;
        }
        if (const int identity = checkFolderIdentity(p2); identity != SocketConnection::Success) {
            return identity;
        }
        if (isDeviceOnlyPath(p3)) {
            // The trash is kept here, and the message is safely in it: the server's copy goes,
            // or the next receive would bring it back.
            return client_.deleteMessage(uIds, p2);
        }
        std::vector<std::string> moved;
        const int result = client_.moveMessage(uIds, p2, p3, moved);
        // Messages still in the target under their temporary UID go back to the source with their
        // old UIDs, so the cache again matches where the server left them.
        if (result == SocketConnection::Refused) {
            Diagnostics::warning(Diagnostics::Area::Net, "the server refused a queued move from " +
                                                             p2 + " to " + p3 + ": " +
                                                             client_.getServerMessage());
            restoreRefusedMove(uIdArray, messageIds, p2, p3);
            return result;
        }
        if (result != SocketConnection::Success) {
            return result;
        }
        // The local copies take the UIDs the server gave them in the target; when that cannot be
        // written, the record stays and the replay stops.
        if (!changeMessageUIdsAfterMove(uIdArray, moved, messageIds, p3, logs)) {
            return kStoreFailed;
        }
        return result;
    }
    case ImapLogInformation::SetSeen:
        if (const int identity = checkFolderIdentity(p2); identity != SocketConnection::Success) {
            return identity;
        }
        return client_.updateSeenFlag(p1, p2, p3 == "1");
    case ImapLogInformation::SetReplied:
        if (const int identity = checkFolderIdentity(p2); identity != SocketConnection::Success) {
            return identity;
        }
        return client_.updateAnsweredFlag(p1, p2, p3 == "1");
    default:
        return SocketConnection::Refused;
    }
}

// Renames message UIDs in one folder: each entry takes its new UID and is saved, the folder's UID
// array is rewritten from the mapping, and the queued records follow when updateLogs is set. The
// cache keeps the new values even when a write fails; the result is false if any write failed.
bool ImapFlows::changeMessageUIds(const std::shared_ptr<FolderInformation>& folder,
                                  const std::vector<UIdChange>& changes, ImapLogList& logs,
                                  bool updateLogs) {
    if (changes.empty()) {
        return true;
    }
    // One pass with the whole mapping: new UIDs may equal old ones of other messages moved
    // with them, and changing them one after another would chain.
    std::map<std::string, std::string> mapping;
    for (const auto& change : changes) {
        mapping[change.from] = change.to;
    }
    Lock lock(CachedInformation::storeMutex());
    bool written = true;
    for (const auto& change : changes) {
        change.entry->uId = change.to;
        // written goes after the call, so every entry is saved even after an earlier one failed.
        written =
            MLI::saveInAscendingOrder(*change.entry, accountId_, folder->folderId) >= 0 && written;
    }
    // One lookup per element: with {3→4, 4→5}, 3 becomes 4 and 4 becomes 5, where renaming one
    // after another would turn 3 into 5.
    for (auto& uId : folder->imapUIdArray) {
        if (const auto it = mapping.find(uId.uId); it != mapping.end()) {
            uId.uId = it->second;
        }
    }
    written = FolderInformation::saveAll(*cache().getAllFolders(accountId_), accountId_) && written;
    if (updateLogs) {
        updateImapLogUids(logs, accountId_, mapping, folder->folderPathOnServer);
    }
    logged(written, "the new UIDs of messages");
    return written;
}

// Pairs the moved messages by index: from[i] is the old UID, to[i] the server's new one (empty or
// missing when the server gave none), and messageIds[i] the local id.
bool ImapFlows::changeMessageUIdsAfterMove(const std::vector<std::string>& from,
                                           const std::vector<std::string>& to,
                                           const std::vector<std::int32_t>& messageIds,
                                           const std::string& targetPath, ImapLogList& logs) {
    const auto target = folderAtPath(targetPath);
    // Records queued after the move name a message in the target by its temporary UID; once
    // it moved on, later ones name it in another folder and wait for that move.
    std::map<std::string, std::string> mapping;
    // changes renames entries whose new UID is known; unknown collects those the server gave no
    // UID for, which are removed below.
    std::vector<UIdChange> changes;
    std::vector<std::int32_t> unknown;
    for (std::size_t i = 0; i < messageIds.size() && i < from.size(); ++i) {
        const std::string temporary = ImapLogInformation::temporaryUIdOfMessage(messageIds[i]);
        const bool said = i < to.size() && !to[i].empty();
        if (said) {
            mapping[temporary] = to[i];
        }
        Lock lock(CachedInformation::storeMutex());
        const auto entry =
            target ? cache().getMessageList(accountId_, target->folderId, messageIds[i]) : nullptr;
        // Only an entry still in the target under its temporary or old UID is changed; one moved
        // or renamed since is left alone.
        if (!entry || (entry->uId != temporary && entry->uId != from[i])) {
            continue;
        }
        if (said) {
            changes.push_back({entry, entry->uId, to[i]});
        } else {
            unknown.push_back(messageIds[i]);
        }
    }
    // With no local target folder there is nothing to rename, which counts as written; updateLogs
    // is false because the queue is remapped below with the temporary-UID mapping instead.
    const bool written = !target || changeMessageUIds(target, changes, logs, false);
    {
        Lock lock(CachedInformation::storeMutex());
        // temporaryAnywhere is false: only records on the target folder swap the temporary UID for
        // the server's; records on other folders keep it.
        updateImapLogUids(logs, accountId_, mapping, targetPath, false);
    }
    // Its UID there is unknown: the copy here goes, and the next receive fetches the message
    // as the new one it is to that folder.
    for (const std::int32_t messageId : unknown) {
        Diagnostics::warning(Diagnostics::Area::Net,
                             "the server did not say the new UID of a moved message; it is "
                             "fetched again");
        logged(MessageUtil::removeMessage(accountId_, target->folderId, messageId, false, false),
               "a removed message");
        thread_.postMessageDeleted(accountId_, target->folderId, messageId);
    }
    return written;
}

// Undoes locally a move the server refused: each message still in the target under its temporary
// UID returns to the source with its old server UID, and the screen is told of the removal and the
// addition.
void ImapFlows::restoreRefusedMove(const std::vector<std::string>& uIds,
                                   const std::vector<std::int32_t>& messageIds,
                                   const std::string& sourcePath, const std::string& targetPath) {
    const auto source = folderAtPath(sourcePath);
    const auto target = folderAtPath(targetPath);
    // An unknown folder on either side, or the same folder on both, leaves nothing to undo.
    if (!source || !target || source == target) {
        return;
    }
    for (std::size_t i = 0; i < messageIds.size() && i < uIds.size(); ++i) {
        {
            Lock lock(CachedInformation::storeMutex());
            const auto entry = cache().getMessageList(accountId_, target->folderId, messageIds[i]);
            if (!entry || entry->uId != ImapLogInformation::temporaryUIdOfMessage(messageIds[i])) {
                continue;
            }
        }
        int position = 0;
        if (MessageUtil::moveMessage(accountId_, target->folderId, messageIds[i], source->folderId,
                                     position, false, uIds[i])) {
            thread_.postMessageDeleted(accountId_, target->folderId, messageIds[i]);
            thread_.postMessageAdded(accountId_, source->folderId, messageIds[i], position, 0, 0,
                                     source->folderId);
        }
    }
}

// Linear search by server path, returning the first match or nullptr. Callers keep the pointer
// after the lock is let go and take the lock again to read its fields.
std::shared_ptr<FolderInformation> ImapFlows::folderAtPath(const std::string& path) {
    Lock lock(CachedInformation::storeMutex());
    if (const auto folders = cache().getAllFolders(accountId_)) {
        for (const auto& folder : *folders) {
            if (folder && folder->folderPathOnServer == path) {
                return folder;
            }
        }
    }
    return nullptr;
}

// Decides whether a queued move into this folder becomes a server-side delete: the folder's id
// must be below Root and its identity must start with "l".
bool ImapFlows::isDeviceOnlyPath(const std::string& path) {
    const auto folder = folderAtPath(path);
    Lock lock(CachedInformation::storeMutex());
    return folder && folder->folderId < FolderInformation::Root && folder->uId.starts_with("l");
}

// Compares the folder's stored UIDVALIDITY with what selecting it on the server reports. An
// unknown folder, or one with no server identity yet, passes without asking the server; a failed
// select returns its code; a changed identity invalidates the folder and comes back Refused with a
// message naming the path.
int ImapFlows::checkFolderIdentity(const std::string& path) {
    std::string known;
    std::int32_t folderId = 0;
    if (const auto folder = folderAtPath(path)) {
        Lock lock(CachedInformation::storeMutex());
        known = folder->uId;
        folderId = folder->folderId;
    }
    if (known.empty() || known.starts_with("l")) {
        return SocketConnection::Success;
    }
    std::string current;
    const int selected = client_.selectedIdentity(path, current);
    if (selected != SocketConnection::Success || current == known) {
        return selected;
    }
    invalidateFolder(folderId, current);
    client_.setServerMessage("The folder " + path + " was replaced on the server.");
    return SocketConnection::Refused;
}

// Drops everything tied to the folder's old server identity: the new value is stored, server UIDs
// leave the UID array, queued records naming server UIDs there are dropped, and messages carrying
// server UIDs are removed after the lock is let go. Entries whose UID starts with "l" stay.
void ImapFlows::invalidateFolder(std::int32_t folderId, const std::string& uIdValidity) {
    std::vector<std::int32_t> gone;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto folder = cache().getFolder(accountId_, folderId);
        if (!folder) {
            return;
        }
        const std::string path = folder->folderPathOnServer;
        Diagnostics::warning(Diagnostics::Area::Net,
                             "the UIDVALIDITY of " + path + " changed from " + folder->uId +
                                 " to " + uIdValidity + "; its server UIDs are forgotten");
        folder->uId = uIdValidity;
        std::erase_if(folder->imapUIdArray,
                      [](const ImapUId& uId) { return !uId.uId.starts_with("l"); });
        logged(FolderInformation::saveAll(*cache().getAllFolders(accountId_), accountId_),
               "the folder list");
        if (const auto list = cache().getAllMessageLists(accountId_, folderId)) {
            for (const auto& entry : *list) {
                if (entry && !entry->uId.starts_with("l")) {
                    gone.push_back(entry->messageId);
                }
            }
        }
        if (const auto logs = cache().getImapLog(accountId_)) {
            const auto namesServerUIds = [&](const std::shared_ptr<ImapLogInformation>& record) {
                if (!record || record->parameter2 != path) {
                    return false;
                }
                switch (record->taskId) {
                case ImapLogInformation::DeleteMessages:
                case ImapLogInformation::MoveMessages:
                case ImapLogInformation::SetSeen:
                case ImapLogInformation::SetReplied:
                    break;
                default:
                    return false;
                }
                // Only the UID list before a newline is checked; in a move record what follows is
                // message ids.
                const std::string uIds =
                    record->parameter1.substr(0, record->parameter1.find('\n'));
                // One server UID is enough to drop a record: "l3,17" goes, "l3,l4" stays.
                for (const auto& uId : split(uIds, ',')) {
                    if (!uId.empty() && !uId.starts_with("l")) {
                        return true;
                    }
                }
                return false;
            };
            const auto before = logs->size();
            std::erase_if(*logs, namesServerUIds);
            if (logs->size() != before) {
                Diagnostics::warning(Diagnostics::Area::Net,
                                     std::to_string(before - logs->size()) +
                                         " queued operation(s) on " + path +
                                         " dropped: the messages they named are gone");
                logged(ImapLogInformation::saveAll(*logs, accountId_),
                       "the queue of offline operations");
            }
        }
    }
    // Removed outside the lock; deleteMessageCallback leaves alone the message the user has open.
    for (const std::int32_t messageId : gone) {
        deleteMessageCallback(accountId_, folderId, messageId);
    }
}

// Returns the UIDs to fetch, oldest first, or nothing when the listing failed, in which case
// failureCode() tells why. The root, a folder without a server identity or path, or one whose
// identity starts with "l" gets an empty list without the server being asked.
std::optional<std::vector<std::string>>
ImapFlows::prepareForReceivingMessages(FolderInformation& folder, int maxMessageCount) {
    if (folder.folderId == FolderInformation::Root || folder.uId.empty() ||
        folder.uId.starts_with("l") || folder.folderPathOnServer.empty()) {
        return std::vector<std::string>();
    }
    const auto listing = client_.listFolder(folder.folderPathOnServer);
    if (!listing) {
        return std::nullopt;
    }
    // A changed UIDVALIDITY wipes the folder's server UIDs first, and the caller's copy is
    // refreshed so the plan sees none of them as held.
    if (listing->uIdValidity != folder.uId) {
        invalidateFolder(folder.folderId, listing->uIdValidity);
        Lock lock(CachedInformation::storeMutex());
        if (const auto cached = cache().getFolder(accountId_, folder.folderId)) {
            folder = *cached;
        }
    }
    const ReceivePlan plan = planReceive(*listing, folder.imapUIdArray, maxMessageCount);
    // Gone UIDs are removed in reverse order; deleteMessageCallback ignores a negative message id.
    for (auto uId = plan.gone.rbegin(); uId != plan.gone.rend(); ++uId) {
        deleteMessageCallback(accountId_, folder.folderId,
                              MLI::getMessageId(accountId_, folder.folderId, *uId));
    }
    return plan.fetch;
}

// gone holds local server UIDs that the server no longer lists or lists as deleted; fetch holds
// unheld, undeleted server UIDs above the highest held, taken from the end of listing.all up to
// the limit and reversed. Example: held {3,5}, all {3,4,6,7,8}, deleted {7}, limit 2: gone {5},
// highest 5; 8 is taken, 7 skipped, 6 taken; fetch is {6,8}, and 4 is never fetched.
ImapFlows::ReceivePlan ImapFlows::planReceive(const ImapClient::FolderListing& listing,
                                              const std::vector<ImapUId>& localUIds,
                                              int maxMessageCount) {
    ReceivePlan plan;
    const std::unordered_set<std::uint32_t> all(listing.all.begin(), listing.all.end());
    const std::unordered_set<std::uint32_t> deleted(listing.deleted.begin(), listing.deleted.end());
    std::unordered_set<std::uint32_t> local;
    std::uint32_t highest = 0;
    for (const auto& entry : localUIds) {
        // A temporary UID stands for a message not on the server yet: missing there, it is
        // not gone.
        const auto uId = uIdNumber(entry.uId);
        if (!uId) {
            continue;
        }
        local.insert(*uId);
        highest = std::max(highest, *uId);
        if (!all.count(*uId) || deleted.count(*uId)) {
            plan.gone.push_back(entry.uId);
        }
    }
    // A negative limit fetches nothing; with nothing held, the first round is capped further by
    // kFirstRoundLimit.
    std::size_t limit = static_cast<std::size_t>(std::max(maxMessageCount, 0));
    if (local.empty()) {
        limit = std::min(limit, kFirstRoundLimit);
    }
    for (auto uId = listing.all.rbegin(); uId != listing.all.rend() && plan.fetch.size() < limit;
         ++uId) {
        // Nothing at or below the highest UID held is fetched, so older mail the store lacks stays
        // on the server.
        if (*uId <= highest) {
            break;
        }
        if (!local.count(*uId) && !deleted.count(*uId)) {
            plan.fetch.push_back(std::to_string(*uId));
        }
    }
    std::reverse(plan.fetch.begin(), plan.fetch.end());
    return plan;
}

// Asks the server for the folder's unseen and answered UIDs and sets each held message's two flags
// to match; a message missing from the unseen set counts as seen. Changes are gathered under the
// lock and applied after it through updateFlagCallback.
int ImapFlows::updateLocalMessageFlag(FolderInformation& folder) {
    // No server folder or no path, or nothing held: there is nothing to search, and that counts as
    // success.
    if (folder.folderId == FolderInformation::Root || folder.uId.empty() ||
        folder.uId.starts_with("l") || folder.folderPathOnServer.empty() ||
        (folder.messageCount == 0 && folder.imapUIdArray.empty())) {
        return SocketConnection::Success;
    }
    std::vector<std::string> unseenList;
    std::vector<std::string> answeredList;
    const int searched = client_.searchFlags(folder.folderPathOnServer, unseenList, answeredList);
    if (searched != SocketConnection::Success) {
        return searched;
    }
    const std::unordered_set<std::string> unseen(unseenList.begin(), unseenList.end());
    const std::unordered_set<std::string> answered(answeredList.begin(), answeredList.end());
    struct Change {
        std::int32_t messageId;
        std::int32_t bit;
        bool value;
    };
    std::vector<Change> changes;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto list = cache().getAllMessageLists(accountId_, folder.folderId);
        if (!list) {
            return SocketConnection::Success;
        }
        for (const auto& entry : *list) {
            // Entries with no UID or one starting with "l" are not on the server, so the server's
            // flags say nothing about them.
            if (!entry || entry->uId.empty() || entry->uId.starts_with("l")) {
                continue;
            }
            const bool isUnseen = unseen.count(entry->uId) > 0;
            if (MessageUtil::isFlagSet(*entry, MLI::FlagUnseen) != isUnseen) {
                changes.push_back({entry->messageId, MLI::FlagUnseen, isUnseen});
            }
            const bool isAnswered = answered.count(entry->uId) > 0;
            if (MessageUtil::isFlagSet(*entry, MLI::FlagReplied) != isAnswered) {
                changes.push_back({entry->messageId, MLI::FlagReplied, isAnswered});
            }
        }
    }
    for (const auto& change : changes) {
        updateFlagCallback(accountId_, folder.folderId, change.messageId, change.bit, change.value);
    }
    return SocketConnection::Success;
}

// Per folder, keeps the count highest server UIDs and removes the rest, returning the oldest date
// among those kept. Example: count 2 and UIDs {9,4,7} sort to 9,7,4; 4 is removed and the result
// is the earlier of the dates of 9 and 7. A count of zero or less keeps all.
double ImapFlows::removeMessageExceptRecent(int count) {
    double oldest = kDistantFuture;
    std::vector<std::pair<std::int32_t, std::string>> trimmed; // folder, UID
    {
        Lock lock(CachedInformation::storeMutex());
        const auto folders = cache().getAllFolders(accountId_);
        if (!folders) {
            return oldest;
        }
        for (const auto& folder : *folders) {
            // The trash keeps everything; sent, outbox and drafts may hold mail found nowhere
            // else, and so may a folder not yet created on the server.
            switch (folder->folderId) {
            case FolderInformation::Root:
            case FolderInformation::Trash:
            case FolderInformation::Sent:
            case FolderInformation::Outbox:
            case FolderInformation::Drafts:
                continue;
            default:
                break;
            }
            // The folder's identity starts with "l", so it is skipped like the special folders.
            if (folder->uId.starts_with("l")) {
                continue;
            }
            // Pointers into the folder's array hold until the lock is let go; the UIDs to trim are
            // copied out before that.
            std::vector<std::pair<std::uint32_t, const ImapUId*>> onServer;
            for (const auto& entry : folder->imapUIdArray) {
                if (const auto uId = uIdNumber(entry.uId)) {
                    onServer.emplace_back(*uId, &entry);
                }
            }
            std::sort(onServer.begin(), onServer.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
            for (std::size_t i = 0; i < onServer.size(); ++i) {
                if (count > 0 && i >= static_cast<std::size_t>(count)) {
                    trimmed.emplace_back(folder->folderId, onServer[i].second->uId);
                } else {
                    oldest = std::min(oldest, onServer[i].second->date);
                }
            }
        }
    }
    // Removed after the lock, each UID looked up to its message id; the message the user has open
    // is left alone.
    for (const auto& [folderId, uId] : trimmed) {
        deleteMessageCallback(accountId_, folderId, MLI::getMessageId(accountId_, folderId, uId));
    }
    return oldest;
}

void ImapFlows::updateImapLogUids(ImapLogList& logs, int accountId,
                                  const std::map<std::string, std::string>& mapping,
                                  const std::string& folderPath, bool temporaryAnywhere) {
    // A server UID names a message only within its folder, and only some parameters are UIDs:
    // a folder id or path that happens to read the same must stay. A temporary UID names its
    // message wherever it is.
    const auto mapped = [&](const std::string& uId, bool here) {
        const auto it = mapping.find(uId);
        return it != mapping.end() && (here || (temporaryAnywhere && uId.starts_with("l")))
                   ? it->second
                   : uId;
    };
    // Maps each comma-separated piece on its own, empty pieces included, and joins them back in
    // the same order.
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
        // here is true for records on the given folder. With mapping {"12"→"40"} for "INBOX", a
        // SetSeen on INBOX naming "12,15" becomes "40,15", and one on another folder naming "12"
        // stays; with temporaryAnywhere set, "l3" is mapped in any record.
        const bool here = record->parameter2 == folderPath;
        switch (record->taskId) {
        case ImapLogInformation::AppendMessage:
            // An append names its message by temporary UID alone, so only the anywhere rule can
            // change it.
            record->parameter1 = mapped(record->parameter1, false);
            break;
        case ImapLogInformation::DeleteMessages:
        case ImapLogInformation::SetSeen:
        case ImapLogInformation::SetReplied:
            record->parameter1 = mappedList(record->parameter1, here);
            break;
        case ImapLogInformation::MoveMessages: {
            // Only the UID list before the newline is mapped; the message ids after it stay, and a
            // move with no newline is left as it is.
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
    logged(ImapLogInformation::saveAll(logs, accountId), "the queue of offline operations");
}

// Parses "uids\nids", both comma lists; uIds keeps the raw list for the server command.
// "4,9\n12,13" gives {"4","9"} and {12,13}; a missing newline, an empty part, an id that is not a
// whole int32, or lists of different lengths such as "4,9\n12" fail.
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

// Rewrites the folder paths in queued records, from the paths they were queued with to the real
// ones learnt during folder initialization, and then turns the placeholder separator into the
// server's. Each parameter takes the first matching prefix in the sorted order, and at most one.
// The return is true on every path.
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
    // With no separator learnt, the placeholder stands as the separator and the replacement loop
    // below is skipped.
    const std::string separator = account->imapSeparator.value_or(placeholder);
    for (const auto& record : *logs) {
        for (std::string* parameter :
             {&record->parameter1, &record->parameter2, &record->parameter3}) {
            for (const auto& [from, to] : paths) {
                if (from.empty() || !parameter->starts_with(from)) {
                    continue;
                }
                // The matched prefix is swapped for the real path, and whatever follows it is
                // kept.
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
            // Each placeholder left becomes the server's separator; the search resumes after the
            // inserted text, so a separator containing the placeholder is not replaced again.
            if (separator != placeholder) {
                for (auto at = parameter->find(placeholder); at != std::string::npos;
                     at = parameter->find(placeholder, at + separator.size())) {
                    parameter->replace(at, placeholder.size(), separator);
                }
            }
        }
    }
    logged(ImapLogInformation::saveAll(*logs, accountId_), "the queue of offline operations");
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
    // Folders are tried in the cache's order under one lock, and the first folder holding the
    // entry decides the result.
    Lock lock(CachedInformation::storeMutex());
    const auto folders = cache().getAllFolders(accountId);
    if (!folders) {
        return false;
    }
    for (const auto& folder : *folders) {
        if (auto entry = lookup(folder->folderId)) {
            auto message = cache().getMessage(accountId, folder->folderId, entry->messageId);
            // An entry whose message record cannot be read ends the search with false; later
            // folders are not tried.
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

// Looks up by UID, which may be a server UID or a temporary one starting with "l".
bool ImapFlows::findMessageWithAccount(const std::string& uId,
                                       std::shared_ptr<MessageListInformation>& resultMessageList,
                                       std::shared_ptr<MessageInformation>& resultMessage,
                                       std::shared_ptr<FolderInformation>& resultFolder) {
    return findMessage(
        accountId_,
        [&](std::int32_t folderId) { return cache().getMessageList(accountId_, folderId, uId); },
        resultMessageList, resultMessage, resultFolder);
}

// Looks up by local message id.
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
    // Hands out the next folder id by raising the account's maxFolderId in the cache; 0 when the
    // account is not cached. While writes are deferred, the account write is left to
    // mirrorFolderTree.
    Lock lock(CachedInformation::storeMutex());
    const auto account = cache().getAccount(accountId);
    if (!account) {
        return 0;
    }
    const int id = ++account->maxFolderId;
    if (deferFolderWrites_) {
        folderIdIssued_ = true;
        return id;
    }
    // A start after a failed write raises the counter past every folder on file.
    logged(account->save(), "the account");
    return id;
}

// Adds a copy of the folder to the cached list and writes an empty message list for its id right
// away; the folder-list write waits while writes are deferred.
void ImapFlows::addFolderCallback(int accountId, const FolderInformation& folder) {
    {
        Lock lock(CachedInformation::storeMutex());
        const auto folders = cache().getAllFolders(accountId);
        if (!folders) {
            return;
        }
        folders->push_back(std::make_shared<FolderInformation>(folder));
        if (!deferFolderWrites_) {
            logged(FolderInformation::saveAll(*folders, accountId), "the folder list");
        }
        logged(MLI::saveAll({}, accountId, folder.folderId), "a message list");
    }
    thread_.postFolderAdded(accountId, folder.folderId);
}

// Folder ids are taken before and after the removal; every id that disappeared has its directory
// removed as well, which covers the folder itself and any sub-folders removed with it.
void ImapFlows::deleteFolderCallback(int accountId, int folderId) {
    const auto ids = [&] {
        std::set<std::int32_t> out;
        Lock lock(CachedInformation::storeMutex());
        if (const auto folders = cache().getAllFolders(accountId)) {
            for (const auto& folder : *folders) {
                out.insert(folder->folderId);
            }
        }
        return out;
    };
    const auto before = ids();
    // A failed local removal keeps the folder here and posts nothing to the screen.
    if (!FolderUtil::deleteFolder(accountId, folderId, true)) {
        Diagnostics::warning(Diagnostics::Area::Store,
                             "folder " + std::to_string(folderId) +
                                 " is gone from the server but could not be removed here");
        return;
    }
    // The server dropped it with its sub-folders: no list here names their files any more.
    const auto after = ids();
    for (const std::int32_t id : before) {
        if (after.count(id)) {
            continue;
        }
        std::error_code error;
        std::filesystem::remove_all(StorePath::folderDirectory(accountId, id), error);
        if (error) {
            Diagnostics::warning(Diagnostics::Area::Store,
                                 "folder " + std::to_string(id) +
                                     ": its files could not be removed: " + error.message());
        }
    }
    thread_.postFolderDeleted(accountId, folderId);
}

namespace {

// The server path the client's working list holds for a folder; it is the server's own
// spelling, which a path composed from the parent's need not be.
void takeWorkingPath(ImapClient& client, int accountId, int folderId) {
    // Only the first record with the id counts; a folder missing from the working list, or not
    // cached, keeps its path. Callers hold the store lock.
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

// Re-parents the folder: the name on the server is read before parentFolderId changes and set
// again after, so the composed path follows the new parent; the client's own spelling of the path
// then takes over.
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
        if (!deferFolderWrites_) {
            logged(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId),
                   "the folder list");
        }
    }
    thread_.postFolderMoved(accountId, folderId);
}

// The rename, the working path and the list write all happen under one lock, so no other reader
// sees the new name with the old path.
void ImapFlows::renameFolderCallback(int accountId, int folderId, const std::string& folderName) {
    {
        Lock lock(CachedInformation::storeMutex());
        logged(FolderUtil::renameFolder(accountId, folderId, folderName), "a renamed folder");
        takeWorkingPath(client_, accountId, folderId);
        if (const auto folders = cache().getAllFolders(accountId); folders && !deferFolderWrites_) {
            logged(FolderInformation::saveAll(*folders, accountId), "the folder list");
        }
    }
    thread_.postFolderRenamed(accountId, folderId);
}

// A folder with no identity yet, or one starting with "l", or a folder of another account simply
// takes the new value and is written; a known identity that changed leads to invalidateFolder,
// called after the lock is let go.
void ImapFlows::updateFolderUIdCallback(int accountId, int folderId, const std::string& folderUId) {
    std::string before;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto folder = cache().getFolder(accountId, folderId);
        if (!folder) {
            return;
        }
        before = folder->uId;
        if (before.empty() || before.starts_with("l") || accountId != accountId_) {
            folder->uId = folderUId;
            logged(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId),
                   "the folder list");
            return;
        }
    }
    // The special folder was replaced on the server (recreated, or another one marked): the
    // UIDs its messages carry here name other messages there.
    if (before != folderUId) {
        invalidateFolder(folderId, folderUId);
    }
}

// While folder initialization collects paths, each change away from a nonempty old path is
// recorded for replaceFolderPathInImapLogs; the folder always takes the new path and is written.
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
    logged(FolderInformation::saveAll(*cache().getAllFolders(accountId), accountId),
           "the folder list");
}

// Stores a fetched message. Inbox mail goes through the rules first: when a rule names another
// cached folder and the server moves the message there with a new UID, it is stored there under
// that UID; otherwise it is stored in the inbox under its own UID.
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
        // The move is attempted only when both folders are cached and the rule chose a folder
        // other than the inbox, and it counts only when the server gave back a new UID.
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
    // A failed store sets storeFailed_ for synchronizeMessageInFolderImap, which then stops with
    // the message left on the server.
    if (position < 0) {
        storeFailed_ = true;
        return;
    }
    {
        Lock lock(CachedInformation::storeMutex());
        if (const auto folder = cache().getFolder(accountId, target)) {
            // The UID joins the folder's array, so planReceive counts it as held next time.
            folder->imapUIdArray.emplace_back(uId, sentDate);
        }
    }
    // With kCounterBatch at 50, the 50th, 100th and each further fiftieth store writes the
    // counters; the remainder is written by receiveMessagesFromImap or the destructor.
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
    // A negative message id is ignored; a removal that fails to write is only logged, and the
    // screen is told in either case.
    if (messageId < 0) {
        return;
    }
    logged(
        MessageUtil::removeMessage(accountId, folderId, messageId, thread_.isDeleteUIDNeeded, true),
        "a removed message");
    thread_.postMessageDeleted(accountId, folderId, messageId);
}

void ImapFlows::updateFlagCallback(int accountId, int folderId, int messageId, int flagType,
                                   bool value) {
    {
        Lock lock(CachedInformation::storeMutex());
        const auto entry = cache().getMessageList(accountId, folderId, messageId);
        // The server's value is set, never toggled: a change the user made meanwhile is queued
        // and reaches the server after this.
        if (!entry || MessageUtil::isFlagSet(*entry, flagType) == value) {
            return;
        }
        // The unseen flag goes through updateUnseenFlag, which takes a list of ids; any other flag
        // is set on the cached entry and written for that message alone.
        if (flagType & MLI::FlagUnseen) {
            logged(MessageUtil::updateUnseenFlag(accountId, folderId, {messageId}, value),
                   "a seen mark");
        } else {
            MessageUtil::setFlag(*entry, flagType, value);
            logged(MLI::updateFlag(accountId, folderId, messageId, flagType,
                                   value ? MLI::kFlagSet : MLI::kFlagClear)
                       .has_value(),
                   "a replied mark");
        }
    }
    thread_.postMessageFlagChanged(accountId, folderId, messageId);
}

} // namespace quilm
