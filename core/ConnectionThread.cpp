/*
 * Runs the background connection loop. main gives the current account one pass through the
 * pluggable Steps (receive, then send), and decideNext then moves to the retargeted or following
 * account, idles on an open IMAP session, or ends the run. The main thread steers the loop through
 * the atomic fields and through retarget, whose running_ and retargeted_ flags are only touched
 * under retargetMutex_, so a late request either gets another pass or is refused. Each turn and
 * each final session close is wrapped by survived, which turns an exception into a logged error
 * event. The post methods build property-list payloads keyed by the header's constants and hand
 * them to the notifier.
 */
#include "core/ConnectionThread.h"

#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"

#include <exception>
#include <mutex>

namespace quilm {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Widens every 32-bit id, count and enum value into the 64-bit integer a property-list value
// holds.
PropertyList::Value number(std::int64_t value) {
    return PropertyList::Value(value);
}

} // namespace

namespace {

// This build has no protocol flow for the step: say so once per step, and claim nothing.
class UnavailableSteps : public ConnectionThread::Steps {
public:
    // Posts one error event and reports no receipt, so passOverAccount never goes on to send after
    // it.
    bool receiveMessagesFromPop(ConnectionThread& thread, const AccountInformation&) override {
        thread.postErrorOccured(L("ConnectionThread_FailedToConnectIncomingServer"),
                                L("ConnectionThread_Error_NotAvailable"));
        return false;
    }
    void sendMessages(ConnectionThread& thread, const AccountInformation&, bool) override {
        thread.postErrorOccured(L("ConnectionThread_FailedToSend"),
                                L("ConnectionThread_Error_NotAvailable"));
    }
    // Reuses the POP3 path, so an IMAP account reports the same incoming-server error.
    bool receiveMessagesFromImap(ConnectionThread& thread, const AccountInformation& a) override {
        return receiveMessagesFromPop(thread, a);
    }
    // False ends idle at once, and closeImapSession then has nothing to close.
    bool checkImapLog(ConnectionThread&, const AccountInformation&) override { return false; }
    void closeImapSession(ConnectionThread&) override {}
};

} // namespace

// A fresh instance per call; it keeps no state, so sharing one would work too.
std::shared_ptr<ConnectionThread::Steps> ConnectionThread::unavailableSteps() {
    return std::make_shared<UnavailableSteps>();
}

// Forwards to the thread's own sleepFor, so a flow that overrides nothing still wakes on cancel.
bool ConnectionThread::Steps::sleep(ConnectionThread& thread, double seconds) {
    return thread.sleepFor(seconds);
}

// A null steps argument falls back to the unavailable steps, so steps_ is never null and no call
// site checks it.
ConnectionThread::ConnectionThread(Notifier notifier, std::shared_ptr<Steps> steps)
    : notifier_(std::move(notifier)), steps_(steps ? std::move(steps) : unavailableSteps()) {}

// cancel must come first: join alone could wait on an idling run forever.
ConnectionThread::~ConnectionThread() {
    // The run uses this object's members: it must end before they go.
    cancel();
    join();
}

// running_ is read and retargeted_ set under the same mutex that main holds when it decides to
// end. A retarget therefore either lands before that decision and earns another pass, or finds
// running_ false and writes nothing.
bool ConnectionThread::retarget(const std::function<void(ConnectionThread&)>& change) {
    std::lock_guard lock(retargetMutex_);
    if (!running_) {
        return false;
    }
    change(*this);
    retargeted_ = true;
    return true;
}

// Any exception type is caught. For example, a std::runtime_error("x") thrown while closing logs
// "connection thread: closing the session stopped: x" and posts an error event whose detail names
// the step.
bool ConnectionThread::survived(const char* step, const std::function<void()>& work) {
    // An exception that left a step would end the thread with std::terminate and take the
    // process with it: it is logged, reported as a failed run, and the run ends.
    std::string why;
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "an unknown exception";
    }
    Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                        std::string("connection thread: ") + step + " stopped: " + why);
    postErrorOccured(L("ConnectionThread_FailedToReceiveMessage"),
                     std::string("The run stopped on an internal error (") + step + "): " + why);
    return false;
}

void ConnectionThread::main() {
    // Reset at the start of each run; a run always begins with no IMAP session.
    isDeleteUIDNeeded = true;
    isImapConnectionEstablished_ = false;
    while (true) {
        {
            // Cleared before the pass, so only requests that arrive during this pass count toward
            // the decision below.
            std::lock_guard lock(retargetMutex_);
            retargeted_ = false;
        }
        Next next = Next::End;
        if (!survived("an account's turn", [&] {
                passOverAccount();
                next = decideNext();
            })) {
            // A thrown step ends the run. running_ goes false under the lock so later retargets
            // are refused instead of lost.
            std::lock_guard lock(retargetMutex_);
            running_ = false;
            break;
        }
        // decideNext has already switched the account, or idle asked for another pass.
        if (next == Next::Pass) {
            continue;
        }
        bool again = false;
        {
            std::lock_guard lock(retargetMutex_);
            // The run ends unless a retarget came during this pass. running_ records the same
            // decision, so a retarget after this point fails and the caller starts a new thread.
            again = retargeted_ && !isCancelled();
            running_ = again;
        }
        if (!again) {
            break;
        }
        // When the retarget kept the same account, the loop simply makes another pass over it with
        // the session still open.
        if (nextAccountId_ != currentAccountId_) {
            if (!survived("closing the session", [&] { closeCurrentImapConnection(); })) {
                std::lock_guard lock(retargetMutex_);
                running_ = false;
                break;
            }
            // The session is closed before the switch, so the disconnect event names the account
            // being left.
            currentAccountId_ = nextAccountId_.load();
        }
    }
    // A session is never left open behind a finished run (cancelled while idling, or a run
    // that ended after its last account).
    // A failure here is logged and reported inside; the run ends either way.
    static_cast<void>(survived("closing the session", [&] { closeCurrentImapConnection(); }));
    // No account is current once the run has ended; the end event is always the last one posted.
    currentAccountId_ = -1;
    postEndConnection();
}

std::shared_ptr<AccountInformation> ConnectionThread::account(std::int32_t accountId) const {
    return CachedInformation::cachedInformation().getAccount(accountId);
}

void ConnectionThread::passOverAccount() {
    const auto current = account(currentAccountId_);
    if (!current) {
        return;
    }
    // type_ is read once, so a change by the main thread cannot mix modes within one pass.
    const std::int32_t task = type_;
    if (current->protocolType == AccountInformation::kPop3) {
        // For POP3 accounts, receive-and-send sends only after a successful receive, send-only
        // always sends, and receive-only never sends. Every send also waits for shouldContinue.
        const bool poped =
            task == kSendOnly ? false : steps_->receiveMessagesFromPop(*this, *current);
        if (task != kReceiveOnly && (task == kSendOnly || poped) && shouldContinue()) {
            steps_->sendMessages(*this, *current, poped);
        }
    } else if (current->isImap()) {
        // A failed IMAP receive skips sending for this pass; the IMAP send is told nothing was
        // popped.
        if (task != kSendOnly && !steps_->receiveMessagesFromImap(*this, *current)) {
            return;
        }
        if (task != kReceiveOnly && shouldContinue()) {
            steps_->sendMessages(*this, *current, false);
        }
    }
}

ConnectionThread::Next ConnectionThread::decideNext() {
    const std::int32_t current = currentAccountId_;
    std::int32_t next = nextAccountId_;
    // A session is closed (its event naming its own account) before the thread moves on.
    if (next != current) {
        closeCurrentImapConnection();
        currentAccountId_ = next;
        return isCancelled() ? Next::End : Next::Pass;
    }
    if (isAll_) {
        const std::int32_t following = findNextAccount();
        // At the last account the session is left open here; main closes it after the loop.
        if (following == -1) {
            return Next::End;
        }
        closeCurrentImapConnection();
        // A retarget that lands between the check above and here wins over the walk.
        if (nextAccountId_.compare_exchange_strong(next, following)) {
            currentAccountId_ = following;
        } else {
            currentAccountId_ = nextAccountId_.load();
        }
        return isCancelled() ? Next::End : Next::Pass;
    }
    const auto idleAccount = account(current);
    // Only an IMAP account with an open session idles; the type switches to idling, and the main
    // thread can end idle by writing another type.
    if (idleAccount && idleAccount->isImap() && isImapConnectionEstablished_) {
        imapTask_ = kImapNothing;
        type_ = kIdling;
        return idle(*idleAccount);
    }
    return Next::End;
}

ConnectionThread::Next ConnectionThread::idle(const AccountInformation& idleAccount) {
    while (true) {
        // Each wake-up checks cancel, then an account retarget, then a type change, and only then
        // polls the log.
        if (!steps_->sleep(*this, kIdleInterval) || isCancelled()) {
            return Next::End;
        }
        const std::int32_t next = nextAccountId_;
        if (next != currentAccountId_) {
            closeCurrentImapConnection();
            currentAccountId_ = next;
            return Next::Pass;
        }
        // The session stays open here, so the next pass reuses it for the new type.
        if (type_ != kIdling) {
            return Next::Pass;
        }
        // A failed log replay closes the session before the run ends.
        if (!steps_->checkImapLog(*this, idleAccount)) {
            closeCurrentImapConnection();
            return Next::End;
        }
    }
}

bool ConnectionThread::shouldContinue() const {
    // Both conditions are read anew on every call, so flows can poll it between messages.
    return currentAccountId_ == nextAccountId_ && !isCancelled();
}

bool ConnectionThread::shouldContinueFolder() {
    // Only folder synchronisation responds to a folder retarget. It takes over the new folder id
    // once, so the next call returns true again.
    if (imapTask_ == kImapSynchronizeFolder && nextFolderId_ != currentFolderId_) {
        currentFolderId_ = nextFolderId_.load();
        return false;
    }
    return true;
}

// With accounts [3, 7, 9] and current 7 this gives 9. It gives -1 for current 9, for a current id
// not in the list, and when there is no state information.
std::int32_t ConnectionThread::findNextAccount() const {
    if (!isAll_) {
        return -1;
    }
    // The store mutex is held while the account array is walked, so it cannot change mid-walk.
    Lock lock(CachedInformation::storeMutex());
    const auto state = CachedInformation::cachedInformation().stateInfo();
    if (!state) {
        return -1;
    }
    const auto& accounts = state->accountArray;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i].accountId == currentAccountId_) {
            return i + 1 < accounts.size() ? accounts[i + 1].accountId : -1;
        }
    }
    return -1;
}

// The disconnect event is posted only for an open session, before it closes, while
// currentAccountId_ still names its account. The flag is cleared either way.
void ConnectionThread::closeCurrentImapConnection() {
    if (isImapConnectionEstablished_) {
        postDisconnecting(currentAccountId_);
        steps_->closeImapSession(*this);
    }
    isImapConnectionEstablished_ = false;
}

// Without a notifier the payload is dropped.
void ConnectionThread::postNotificationToMainThread(Payload payload) {
    if (notifier_) {
        notifier_(std::move(payload));
    }
}

void ConnectionThread::postAccountEvent(Event type, std::int32_t accountId) {
    // Shared by every event whose payload holds only its type and an account id.
    postNotificationToMainThread({{kTypeKey, number(type)}, {kAccountIdKey, number(accountId)}});
}

void ConnectionThread::postStartReceiving(std::int32_t accountId) {
    postAccountEvent(kStartReceiving, accountId);
}

void ConnectionThread::postStartConnecting(std::int32_t accountId, const std::string& host,
                                           int port) {
    postNotificationToMainThread({{kTypeKey, number(kStartConnecting)},
                                  {kAccountIdKey, number(accountId)},
                                  {kTargetHostKey, PropertyList::Value(host)},
                                  {kTargetPortKey, number(port)}});
}

void ConnectionThread::postStartLogin(std::int32_t accountId) {
    postAccountEvent(kStartLogin, accountId);
}

void ConnectionThread::postReceiveMessageList(std::int32_t accountId, std::int32_t folderId) {
    postNotificationToMainThread({{kTypeKey, number(kReceiveMessageList)},
                                  {kAccountIdKey, number(accountId)},
                                  {kFolderIdKey, number(folderId)}});
}

void ConnectionThread::postMessageCountToRead(std::int32_t accountId, std::int32_t messageCount,
                                              std::int32_t folderId) {
    postNotificationToMainThread({{kTypeKey, number(kMessageCountToRead)},
                                  {kAccountIdKey, number(accountId)},
                                  {kMessageCountKey, number(messageCount)},
                                  {kFolderIdKey, number(folderId)}});
}

void ConnectionThread::postDeleting(std::int32_t accountId) {
    postAccountEvent(kDeleting, accountId);
}

void ConnectionThread::postDisconnecting(std::int32_t accountId) {
    postAccountEvent(kDisconnecting, accountId);
}

void ConnectionThread::postEndReceiving(std::int32_t accountId) {
    postAccountEvent(kEndReceiving, accountId);
}

void ConnectionThread::postStartSending(std::int32_t accountId) {
    postAccountEvent(kStartSending, accountId);
}

void ConnectionThread::postEndSending(std::int32_t accountId) {
    postAccountEvent(kEndSending, accountId);
}

void ConnectionThread::postFolderSynchronizing(std::int32_t accountId) {
    postAccountEvent(kFolderSynchronizing, accountId);
}

namespace {

// The base payload for folder and message events; callers add their extra keys to it.
ConnectionThread::Payload folderEvent(ConnectionThread::Event type, std::int32_t accountId,
                                      std::int32_t folderId) {
    return {{ConnectionThread::kTypeKey, number(type)},
            {ConnectionThread::kAccountIdKey, number(accountId)},
            {ConnectionThread::kFolderIdKey, number(folderId)}};
}

} // namespace

void ConnectionThread::postFolderAdded(std::int32_t accountId, std::int32_t folderId) {
    postNotificationToMainThread(folderEvent(kFolderAdded, accountId, folderId));
}

void ConnectionThread::postFolderMoved(std::int32_t accountId, std::int32_t folderId) {
    postNotificationToMainThread(folderEvent(kFolderMoved, accountId, folderId));
}

void ConnectionThread::postFolderDeleted(std::int32_t accountId, std::int32_t folderId) {
    postNotificationToMainThread(folderEvent(kFolderDeleted, accountId, folderId));
}

void ConnectionThread::postFolderRenamed(std::int32_t accountId, std::int32_t folderId) {
    postNotificationToMainThread(folderEvent(kFolderRenamed, accountId, folderId));
}

void ConnectionThread::postMessageAdded(std::int32_t accountId, std::int32_t folderId,
                                        std::int32_t messageId, std::int32_t messageOrder,
                                        std::int32_t messageCount, std::int32_t messageIndex,
                                        std::int32_t synchronizingFolderId) {
    Payload payload = folderEvent(kMessageAdded, accountId, folderId);
    payload[kMessageIdKey] = number(messageId);
    payload[kMessageOrderKey] = number(messageOrder);
    payload[kMessageCountKey] = number(messageCount);
    payload[kMessageIndexKey] = number(messageIndex);
    payload[kSynchronizingFolderIdKey] = number(synchronizingFolderId);
    postNotificationToMainThread(std::move(payload));
}

void ConnectionThread::postMessageDeleted(std::int32_t accountId, std::int32_t folderId,
                                          std::int32_t messageId) {
    Payload payload = folderEvent(kMessageDeleted, accountId, folderId);
    payload[kMessageIdKey] = number(messageId);
    postNotificationToMainThread(std::move(payload));
}

void ConnectionThread::postMessageDeleting(std::int32_t accountId) {
    postAccountEvent(kMessageDeleting, accountId);
}

void ConnectionThread::postMessagesDeleted(std::int32_t accountId, std::int32_t folderId,
                                           const std::vector<std::int32_t>& messageIds) {
    Payload payload = folderEvent(kMessagesDeleted, accountId, folderId);
    // The ids travel as one property-list array in the payload.
    PropertyList::Array ids;
    ids.reserve(messageIds.size());
    for (const std::int32_t id : messageIds) {
        ids.push_back(number(id));
    }
    payload[kMessageIdsKey] = PropertyList::Value(std::move(ids));
    postNotificationToMainThread(std::move(payload));
}

void ConnectionThread::postNumberOfMessagesToSend(std::int32_t accountId,
                                                  std::int32_t messageCount) {
    postNotificationToMainThread({{kTypeKey, number(kNumberOfMessagesToSend)},
                                  {kAccountIdKey, number(accountId)},
                                  {kMessageCountKey, number(messageCount)}});
}

void ConnectionThread::postMessageSent(std::int32_t accountId, std::int32_t messageId,
                                       std::int32_t messageOrder, std::int32_t messageCount,
                                       std::int32_t messageIndex) {
    postNotificationToMainThread({{kTypeKey, number(kMessageSent)},
                                  {kAccountIdKey, number(accountId)},
                                  {kMessageIdKey, number(messageId)},
                                  {kMessageOrderKey, number(messageOrder)},
                                  {kMessageCountKey, number(messageCount)},
                                  {kMessageIndexKey, number(messageIndex)}});
}

void ConnectionThread::postMessageFlagChanged(std::int32_t accountId, std::int32_t folderId,
                                              std::int32_t messageId) {
    Payload payload = folderEvent(kMessageFlagChanged, accountId, folderId);
    payload[kMessageIdKey] = number(messageId);
    postNotificationToMainThread(std::move(payload));
}

void ConnectionThread::postEndConnection() {
    postNotificationToMainThread({{kTypeKey, number(kEndConnection)}});
}

void ConnectionThread::postErrorOccured(const std::string& errorMessage,
                                        const std::string& detail) {
    // Carries only the two texts, so the receiver cannot tell which account failed.
    postNotificationToMainThread({{kTypeKey, number(kErrorOccured)},
                                  {kErrorMessageKey, PropertyList::Value(errorMessage)},
                                  {kServerMessageKey, PropertyList::Value(detail)}});
}

void ConnectionThread::postImapLogSynchronizing(std::int32_t accountId) {
    postAccountEvent(kImapLogSynchronizing, accountId);
}

} // namespace quilm
