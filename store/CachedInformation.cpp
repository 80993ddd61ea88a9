/*
 * Keeps one process-wide, lazily filled cache of stored records behind a single recursive store
 * mutex: accounts and SMTP servers as flat lists, folders and rules per account as partly or
 * wholly read lists, message lists per folder, message details per message, IMAP queues per
 * account, and the saved state. Each getter takes the lock, answers from memory when it can, and
 * otherwise reads from file only when mayLoad allows. A refused or failed read usually caches
 * nothing, so the next call tries again; the state, the IMAP queues and the rules instead cache an
 * empty object when their file is unreadable. compactMemory releases message data account by
 * account on the main thread.
 */
#include "store/CachedInformation.h"

#include "platform/foundation/RunLoop.h"
#include "store/AttachmentInformation.h"
#include "store/MessageInformation.h"
#include "store/StoreLock.h"

#include <algorithm>

namespace quilm {

namespace {

// Guards only the busy-account provider and is separate from the store mutex, so installing or
// reading the provider does not wait on store work.
std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}

// Empty until setBusyAccountProvider installs one; compactMemory then treats no account as busy.
std::function<std::optional<int>()>& busyAccountProvider() {
    static std::function<std::optional<int>()> provider;
    return provider;
}

// Records that writers change (id counters above all) are read only under the writer lock:
// read before it, they could be stale by the time it is taken, and an id issued twice. A
// process that only reads (the store dump) reads without it.
bool mayLoad() {
    // When ensureHeld fails, callers read nothing and return nothing or an uncached default.
    return StoreLock::isReadOnly() || StoreLock::ensureHeld();
}

// Linear scan returning the first non-null item whose field equals id; nullptr when none matches.
template <class T, class Id>
std::shared_ptr<T> findById(const std::vector<std::shared_ptr<T>>& list, Id id, Id T::*field) {
    for (const auto& item : list) {
        if (item && (*item).*field == id) {
            return item;
        }
    }
    return nullptr;
}

// Merges a freshly read list into a partly cached one: cached objects stay, the others are
// inserted at their position in the file.
template <class T, class Id>
void mergeLoaded(std::vector<std::shared_ptr<T>>& cached,
                 const std::vector<std::shared_ptr<T>>& loaded, Id T::*field) {
    // Index i is the item's position in the file. Example: cached [B], loaded [A, B, C]: A is
    // inserted at 0 giving [A, B], B is found and skipped, and C, at index 2 which equals the
    // size, goes to the end, giving [A, B, C].
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (findById(cached, (*loaded[i]).*field, field)) {
            continue;
        }
        if (i <= cached.size()) {
            cached.insert(cached.begin() + static_cast<std::ptrdiff_t>(i), loaded[i]);
        } else {
            cached.push_back(loaded[i]);
        }
    }
}

// One record of an account's partly cached list, read alone from its file when the cache has
// not got it yet.
template <class Entry, class T, class Load>
std::shared_ptr<T> cachedOne(Entry& entry, std::int32_t id, std::int32_t T::*field, Load loadOne) {
    // Created on first use. A single record read here does not set readall, so a later cachedAll
    // still merges the whole file in.
    if (!entry.values) {
        entry.values = std::make_shared<std::vector<std::shared_ptr<T>>>();
    }
    if (auto cached = findById(*entry.values, id, field)) {
        return cached;
    }
    // A refused read returns nothing and caches nothing, so the record is read once the lock is
    // held.
    if (!mayLoad()) {
        return nullptr;
    }
    auto record = loadOne();
    if (record) {
        // Appended at the end rather than at its file position; mergeLoaded later keeps it and
        // places the others around it.
        entry.values->push_back(record);
    }
    return record;
}

// The whole list, read from its file the first time.
template <class Entry, class T, class LoadAll>
auto cachedAll(Entry& entry, std::int32_t T::*field, LoadAll loadAll) {
    if (!entry.values) {
        entry.values = std::make_shared<std::vector<std::shared_ptr<T>>>();
    }
    // When mayLoad refuses, readall stays false and the partial list is returned, so the next call
    // reads the file. readall is set even when the load yields no records, so an empty or
    // unreadable file is not read again until the entry is dropped.
    if (!entry.readall && mayLoad()) {
        mergeLoaded(*entry.values, loadAll(), field);
        entry.readall = true;
    }
    return entry.values;
}

} // namespace

// Runs once, when the instance is first requested.
CachedInformation::CachedInformation() {
    // Naming a folder on the server needs its account and parent; both come from here.
    FolderInformation::setServerNamingLookup(
        [](int accountId,
           std::int32_t parentFolderId) -> std::optional<FolderInformation::ServerNaming> {
            auto& cache = CachedInformation::cachedInformation();
            // The lookup takes the store mutex itself; because the mutex is recursive, this does
            // not deadlock when the calling thread already holds it.
            Lock lock(storeMutex());
            auto account = cache.getAccount(accountId);
            // An unknown or unreadable account yields nothing; a parent that is not found only
            // leaves parentPathOnServer at its default.
            if (!account) {
                return std::nullopt;
            }
            FolderInformation::ServerNaming naming;
            naming.isImap = account->isImap();
            // An account with no separator known yet gives an empty string.
            naming.separator = account->imapSeparator.value_or("");
            if (auto parent = cache.getFolder(accountId, parentFolderId)) {
                naming.parentPathOnServer = parent->folderPathOnServer;
            }
            return naming;
        });
}

CachedInformation& CachedInformation::cachedInformation() {
    static CachedInformation* instance = new CachedInformation(); // lives for the whole run
    return *instance;
}

std::recursive_mutex& CachedInformation::storeMutex() {
    // Recursive because public methods, which each lock, call one another on one thread, as
    // getAllAccounts does through stateInfo and getAccount.
    static std::recursive_mutex m;
    return m;
}

// Objects already handed out stay alive with their holders but are no longer the cached ones; the
// next getters read fresh copies, and the state is read again.
void CachedInformation::reset() {
    Lock lock(storeMutex());
    accounts_.clear();
    folders_.clear();
    messages_.clear();
    messageDetails_.clear();
    rules_.clear();
    smtps_.clear();
    imapLogs_.clear();
    stateInfo_.reset();
}

// ---- accounts and servers ----

std::shared_ptr<AccountInformation> CachedInformation::getAccount(int accountId) {
    Lock lock(storeMutex());
    if (auto cached = findById(accounts_, accountId, &AccountInformation::accountId)) {
        return cached;
    }
    auto account = std::make_shared<AccountInformation>();
    account->accountId = accountId;
    // Besides a failed read, a file whose stored id differs from the requested one is rejected.
    // Nothing is cached then, so the next call reads again.
    if (!mayLoad() || !account->load() || account->accountId != accountId) {
        return nullptr;
    }
    accounts_.push_back(account);
    return account;
}

std::vector<std::shared_ptr<AccountInformation>> CachedInformation::getAllAccounts() {
    Lock lock(storeMutex());
    // The state's account array decides which accounts exist: each listed account is loaded if it
    // is not cached, and cached accounts absent from the array are dropped. Accounts that fail to
    // load are missing from the result, which is a copy of the cached vector in cache order.
    const auto state = stateInfo();
    std::vector<int> ids;
    for (const auto& a : state->accountArray) {
        ids.push_back(a.accountId);
        getAccount(a.accountId);
    }
    std::erase_if(accounts_, [&](const auto& account) {
        return std::find(ids.begin(), ids.end(), account->accountId) == ids.end();
    });
    return accounts_;
}

std::vector<std::shared_ptr<AccountInformation>> CachedInformation::availableAccounts() {
    Lock lock(storeMutex());
    std::vector<std::shared_ptr<AccountInformation>> enabled;
    for (const auto& account : getAllAccounts()) {
        if (account->enable) {
            enabled.push_back(account);
        }
    }
    return enabled;
}

int CachedInformation::availableAccountCount() {
    return static_cast<int>(availableAccounts().size());
}

Account* CachedInformation::accountForAccountId(int accountId) {
    Lock lock(storeMutex());
    // Points into the state's vector; any push or erase on accountArray, or a reset, can leave it
    // dangling.
    for (auto& a : stateInfo()->accountArray) {
        if (a.accountId == accountId) {
            return &a;
        }
    }
    return nullptr;
}

std::shared_ptr<SMTPInformation> CachedInformation::getSMTP(int smtpId) {
    Lock lock(storeMutex());
    if (auto cached = findById(smtps_, smtpId, &SMTPInformation::smtpId)) {
        return cached;
    }
    auto smtp = std::make_shared<SMTPInformation>();
    smtp->smtpId = smtpId;
    // Rejected and left uncached on the same conditions as getAccount.
    if (!mayLoad() || !smtp->load() || smtp->smtpId != smtpId) {
        return nullptr;
    }
    smtps_.push_back(smtp);
    return smtp;
}

std::vector<std::shared_ptr<SMTPInformation>> CachedInformation::getAllSMTPInformation() {
    Lock lock(storeMutex());
    // Cleared first, so the list follows the state's SMTP ids in their order. Every server is read
    // from file again, objects handed out earlier are no longer the cached ones, and servers that
    // fail to load are left out.
    smtps_.clear();
    for (const auto& s : stateInfo()->smtpIdArray) {
        getSMTP(s.smtpId);
    }
    return smtps_;
}

// ---- folders and rules ----

std::shared_ptr<FolderInformation> CachedInformation::getFolder(int accountId,
                                                                std::int32_t folderId) {
    Lock lock(storeMutex());
    // folders_[accountId] creates the account's entry on first use.
    return cachedOne(folders_[accountId], folderId, &FolderInformation::folderId,
                     [&] { return FolderInformation::loadOneChunk(accountId, folderId); });
}

std::shared_ptr<FolderList> CachedInformation::getAllFolders(int accountId) {
    Lock lock(storeMutex());
    return cachedAll(folders_[accountId], &FolderInformation::folderId,
                     [&] { return FolderInformation::loadAll(accountId); });
}

std::shared_ptr<RuleInformation> CachedInformation::getRule(int accountId, std::int32_t ruleId) {
    Lock lock(storeMutex());
    return cachedOne(rules_[accountId], ruleId, &RuleInformation::ruleId,
                     [&] { return RuleInformation::loadOneChunk(accountId, ruleId); });
}

std::shared_ptr<RuleList> CachedInformation::getAllRules(int accountId) {
    Lock lock(storeMutex());
    // A rule file that cannot be read counts as an empty list and, through cachedAll, as fully
    // read.
    return cachedAll(rules_[accountId], &RuleInformation::ruleId,
                     [&] { return RuleInformation::loadAll(accountId).value_or(RuleList{}); });
}

// ---- message lists and messages ----

std::shared_ptr<MessageList> CachedInformation::getAllMessageLists(int accountId,
                                                                   std::int32_t folderId) {
    Lock lock(storeMutex());
    auto& lists = messages_[accountId];
    // Keyed by account, then folder; a cached list is returned without looking at the file.
    if (auto it = lists.find(folderId); it != lists.end()) {
        return it->second;
    }
    // Neither a refused nor a failed read is cached, so nullptr here means the read can be tried
    // again later.
    auto loaded = mayLoad() ? MessageListInformation::loadAll(accountId, folderId) : std::nullopt;
    if (!loaded) {
        return nullptr;
    }
    auto list = std::make_shared<MessageList>(std::move(*loaded));
    lists[folderId] = list;
    return list;
}

std::shared_ptr<MessageListInformation>
CachedInformation::getMessageList(int accountId, std::int32_t folderId, std::int32_t messageId) {
    Lock lock(storeMutex());
    auto list = getAllMessageLists(accountId, folderId);
    // Both lookups return the first match in list order; nullptr when the list is unreadable or
    // has no such entry.
    return list ? findById(*list, messageId, &MessageListInformation::messageId) : nullptr;
}

std::shared_ptr<MessageListInformation>
CachedInformation::getMessageList(int accountId, std::int32_t folderId, const std::string& uId) {
    Lock lock(storeMutex());
    auto list = getAllMessageLists(accountId, folderId);
    return list ? findById(*list, uId, &MessageListInformation::uId) : nullptr;
}

bool CachedInformation::isMessageListCached(int accountId, std::int32_t folderId) {
    Lock lock(storeMutex());
    // Uses find rather than operator[], so asking does not create an empty account entry.
    auto account = messages_.find(accountId);
    return account != messages_.end() && account->second.contains(folderId);
}

void CachedInformation::addMessageListIfCached(const std::shared_ptr<MessageListInformation>& entry,
                                               int accountId, std::int32_t folderId) {
    Lock lock(storeMutex());
    // When the folder's list is not in memory, the entry is not added; the next full read takes it
    // from file.
    if (!entry || !isMessageListCached(accountId, folderId)) {
        return;
    }
    auto& list = *messages_[accountId][folderId];
    // If an entry with the same messageId is already present, it is kept and the new one is
    // dropped.
    if (findById(list, entry->messageId, &MessageListInformation::messageId)) {
        return;
    }
    // Placed before the first entry it is older than, else at the end; a list kept oldest first
    // stays sorted.
    auto later = std::find_if(list.begin(), list.end(),
                              [&](const auto& e) { return entry->isOlderThan(*e); });
    list.insert(later, entry);
}

void CachedInformation::removeMessageFromCachedMessageList(int accountId, std::int32_t folderId,
                                                           std::int32_t messageId) {
    Lock lock(storeMutex());
    if (!isMessageListCached(accountId, folderId)) {
        return;
    }
    // Removes every entry with that id, not only the first.
    std::erase_if(*messages_[accountId][folderId],
                  [&](const auto& e) { return e->messageId == messageId; });
}

std::shared_ptr<MessageInformation>
CachedInformation::getMessage(int accountId, std::int32_t folderId, std::int32_t messageId) {
    Lock lock(storeMutex());
    // Details are keyed by account and message id only; the folder id is used just to find the
    // file.
    auto& details = messageDetails_[accountId];
    if (auto it = details.find(messageId); it != details.end()) {
        return it->second;
    }
    auto message =
        mayLoad() ? MessageInformation::loadAll(accountId, folderId, messageId) : nullptr;
    if (message) {
        details[messageId] = message;
    }
    return message;
}

void CachedInformation::addMessage(const std::shared_ptr<MessageInformation>& message,
                                   int accountId, std::int32_t, std::int32_t messageId) {
    Lock lock(storeMutex());
    if (message) {
        // Replaces any cached message with the same id; the folder id is ignored.
        messageDetails_[accountId][messageId] = message;
    }
}

void CachedInformation::removeMessageFromCachedMessages(int accountId, std::int32_t,
                                                        std::int32_t messageId) {
    Lock lock(storeMutex());
    // operator[] creates an empty map for an account not seen yet; erasing an id that is not
    // cached does nothing.
    messageDetails_[accountId].erase(messageId);
}

std::shared_ptr<AttachmentInformation>
CachedInformation::getAttachmentInformation(int accountId, std::int32_t folderId,
                                            std::int32_t messageId, std::int32_t attachmentId) {
    // Takes no lock and keeps nothing: each call reads the record anew, so two calls give distinct
    // objects.
    return AttachmentInformation::loadAll(accountId, folderId, messageId, attachmentId);
}

// ---- the IMAP queue ----

std::shared_ptr<ImapLogList> CachedInformation::getImapLog(int accountId) {
    Lock lock(storeMutex());
    // The map slot is created null on first use and stays null after a refused read.
    auto& queue = imapLogs_[accountId];
    if (!queue) {
        if (!mayLoad()) {
            return std::make_shared<ImapLogList>(); // nothing promised, nothing cached
        }
        // An unreadable queue file counts as empty, and that empty queue is cached.
        queue = std::make_shared<ImapLogList>(
            ImapLogInformation::loadAll(accountId).value_or(ImapLogList{}));
    }
    return queue;
}

bool CachedInformation::addImapLog(int accountId, const std::shared_ptr<ImapLogInformation>& log) {
    Lock lock(storeMutex());
    // Loaded before the append, which would otherwise be read in and then added again.
    auto queue = getImapLog(accountId);
    // Only a task that is on file is in the queue: the cache must not promise a replay.
    if (!log->addTask(accountId)) {
        return false;
    }
    queue->push_back(log);
    return true;
}

// ---- state, selection and the screen stack ----

std::shared_ptr<StateInformation> CachedInformation::stateInfo() {
    Lock lock(storeMutex());
    // The state file is read once; later calls return the same object until reset.
    if (!stateInfo_) {
        if (!mayLoad()) {
            return std::make_shared<StateInformation>(); // not cached: read again once held
        }
        stateInfo_ = StateInformation::loadAll();
        if (!stateInfo_) {
            stateInfo_ = std::make_shared<StateInformation>(); // unreadable: start afresh in memory
        }
    }
    return stateInfo_;
}

std::int32_t CachedInformation::selection(std::int32_t StateInformation::*field) {
    Lock lock(storeMutex());
    // The member pointer picks which selection id is read; when mayLoad refuses, the value comes
    // from a fresh, uncached state.
    return stateInfo().get()->*field;
}

void CachedInformation::setSelection(std::int32_t StateInformation::*field, std::int32_t value) {
    Lock lock(storeMutex());
    // Changes only the state in memory; writing it to file is the caller's business.
    stateInfo().get()->*field = value;
}

std::int32_t CachedInformation::selectedAccount() {
    return selection(&StateInformation::selectedAccountId);
}

void CachedInformation::setSelectedAccount(std::int32_t accountId) {
    setSelection(&StateInformation::selectedAccountId, accountId);
}

std::int32_t CachedInformation::selectedFolder() {
    return selection(&StateInformation::selectedFolderId);
}

void CachedInformation::setSelectedFolder(std::int32_t folderId) {
    setSelection(&StateInformation::selectedFolderId, folderId);
}

std::int32_t CachedInformation::selectedMessage() {
    return selection(&StateInformation::selectedMessageId);
}

void CachedInformation::setSelectedMessage(std::int32_t messageId) {
    setSelection(&StateInformation::selectedMessageId, messageId);
}

std::int32_t CachedInformation::selectedAttachedFile() {
    return selection(&StateInformation::selectedAttachedFileId);
}

void CachedInformation::setSelectedAttachedFile(std::int32_t attachmentId) {
    setSelection(&StateInformation::selectedAttachedFileId, attachmentId);
}

void CachedInformation::pushView(const PushedView& view) {
    Lock lock(storeMutex());
    // Like the selections, this changes only the stack in memory.
    stateInfo()->pushedViewArray.push_back(view);
}

void CachedInformation::popView() {
    Lock lock(storeMutex());
    auto& views = stateInfo()->pushedViewArray;
    // Popping an empty stack does nothing.
    if (!views.empty()) {
        views.pop_back();
    }
}

std::optional<PushedView> CachedInformation::peekView() {
    Lock lock(storeMutex());
    const auto& views = stateInfo()->pushedViewArray;
    if (views.empty()) {
        return std::nullopt;
    }
    // Returns a copy of the top view, so later pushes or pops do not change it.
    return views.back();
}

// ---- memory ----

void CachedInformation::setBusyAccountProvider(std::function<std::optional<int>()> provider) {
    std::lock_guard guard(providerMutex());
    busyAccountProvider() = std::move(provider);
}

void CachedInformation::compactMemory() {
    // On any other thread it returns at once without releasing anything.
    if (!RunLoop::isMainThread()) {
        return;
    }
    std::optional<int> busy;
    {
        // The provider is copied under providerMutex and called after that lock is released and
        // before the store mutex is taken, so neither lock is held while it runs.
        std::function<std::optional<int>()> provider;
        {
            std::lock_guard guard(providerMutex());
            provider = busyAccountProvider();
        }
        if (provider) {
            busy = provider();
        }
    }
    Lock lock(storeMutex());
    // The selected account is checked first, so when it is also the busy one, the selected branch
    // applies.
    const std::int32_t selected = selectedAccount();
    // Only accounts listed in the state are visited; data cached for an account no longer listed
    // stays.
    for (const auto& account : getAllAccounts()) {
        const int id = account->accountId;
        // The selected account keeps its folders and message lists, and only the details of the
        // selected message.
        if (id == selected) {
            auto& details = messageDetails_[id];
            std::erase_if(details,
                          [&](const auto& item) { return item.first != selectedMessage(); });
        } else if (busy && *busy == id) {
            messageDetails_.erase(id);
        } else {
            // Every other account loses its folders, message lists and details. Accounts, rules,
            // SMTP servers, IMAP queues and the state are not released here.
            folders_.erase(id);
            messages_.erase(id);
            messageDetails_.erase(id);
        }
    }
}

} // namespace quilm
