/*
 * Turns the connection thread's event payloads into output and an exit status. show counts
 * received and sent messages and records a classified code for each error event. It then writes
 * the event as one JSON line, a plain line or a live status line redrawn in place, while errors go
 * to the error stream in every mode. describe builds each step's text from localized strings and
 * payload fields, and terminalText escapes controls in server text. finish ends an open live line;
 * exitStatus combines the recorded codes with the counters once the run is over.
 */
#include "app/ConnectionProgress.h"

#include "app/TextQuoting.h"
#include "platform/foundation/Localization.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <ostream>
#include <vector>

namespace quilm {

namespace {

using CT = ConnectionThread;

// Payload value under `key` as an integer; a missing key or a value of another type both give
// `fallback`.
std::int64_t integer(const CT::Payload& payload, const char* key, std::int64_t fallback = 0) {
    const auto it = payload.find(key);
    if (it == payload.end()) {
        return fallback;
    }
    if (const auto* value = it->second.get<std::int64_t>()) {
        return *value;
    }
    return fallback;
}

std::string text(const CT::Payload& payload, const char* key) {
    const auto it = payload.find(key);
    if (it == payload.end()) {
        return {};
    }
    const auto* value = it->second.get<std::string>();
    return value ? *value : std::string();
}

// Server replies may hold anything: keep line breaks and tabs, escape the other controls.
std::string terminalText(const std::string& raw) {
    std::string result;
    std::size_t start = 0;
    // `<=` makes the part after the last LF one more pass, so text without LF is one line and
    // empty text still passes once. For "a\nb" the passes see "a" and "b" and the result is "a",
    // LF, "b"; a trailing LF gives an empty last pass that adds nothing.
    while (start <= raw.size()) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        std::string line = raw.substr(start, end - start);
        // A CR is dropped only when it ends a line, so CR LF comes out as LF; any other CR goes to
        // quoted with the rest of the line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string q = quilm::quoted(line);
        result += q.substr(1, q.size() - 2); // without the surrounding quotes
        if (end < raw.size()) {
            result += '\n';
        }
        start = end + 1;
    }
    return result;
}

// The name put in each JSON event, and the text shown for types describe has no case for; any
// other value gives "unknown".
const char* eventName(std::int64_t type) {
    switch (type) {
    case CT::kStartReceiving:
        return "startReceiving";
    case CT::kStartConnecting:
        return "startConnecting";
    case CT::kStartLogin:
        return "startLogin";
    case CT::kReceiveMessageList:
        return "receiveMessageList";
    case CT::kMessageCountToRead:
        return "messageCountToRead";
    case CT::kDeleting:
        return "deleting";
    case CT::kDisconnecting:
        return "disconnecting";
    case CT::kEndReceiving:
        return "endReceiving";
    case CT::kStartSending:
        return "startSending";
    case CT::kEndSending:
        return "endSending";
    case CT::kFolderSynchronizing:
        return "folderSynchronizing";
    case CT::kFolderAdded:
        return "folderAdded";
    case CT::kFolderMoved:
        return "folderMoved";
    case CT::kFolderDeleted:
        return "folderDeleted";
    case CT::kFolderRenamed:
        return "folderRenamed";
    case CT::kMessageAdded:
        return "messageAdded";
    case CT::kMessageDeleted:
        return "messageDeleted";
    case CT::kMessageDeleting:
        return "messageDeleting";
    case CT::kMessagesDeleted:
        return "messagesDeleted";
    case CT::kNumberOfMessagesToSend:
        return "numberOfMessagesToSend";
    case CT::kMessageSent:
        return "messageSent";
    case CT::kMessageFlagChanged:
        return "messageFlagChanged";
    case CT::kEndConnection:
        return "endConnection";
    case CT::kErrorOccured:
        return "errorOccured";
    case CT::kImapLogSynchronizing:
        return "imapLogSynchronizing";
    default:
        return "unknown";
    }
}

// Maps payload keys to the names used in JSON output; the error title and server text come out as
// "title" and "detail". A key not listed keeps its own name.
const std::map<std::string, std::string>& jsonKeys() {
    static const std::map<std::string, std::string> keys{
        {CT::kAccountIdKey, "accountId"},
        {CT::kFolderIdKey, "folderId"},
        {CT::kMessageIdKey, "messageId"},
        {CT::kMessageOrderKey, "messageOrder"},
        {CT::kMessageCountKey, "messageCount"},
        {CT::kMessageIndexKey, "messageIndex"},
        {CT::kSynchronizingFolderIdKey, "synchronizingFolderId"},
        {CT::kMessageIdsKey, "messageIds"},
        {CT::kTargetHostKey, "host"},
        {CT::kTargetPortKey, "port"},
        {CT::kErrorMessageKey, "title"},
        {CT::kServerMessageKey, "detail"},
    };
    return keys;
}

// Converts integers, strings, booleans, doubles and arrays, the last member by member; a value of
// any other kind becomes JSON null.
nlohmann::json toJson(const PropertyList::Value& value) {
    if (const auto* n = value.get<std::int64_t>()) {
        return *n;
    }
    if (const auto* s = value.get<std::string>()) {
        return *s;
    }
    if (const auto* b = value.get<bool>()) {
        return *b;
    }
    if (const auto* d = value.get<double>()) {
        return *d;
    }
    if (const auto* a = value.get<PropertyList::Array>()) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& member : *a) {
            array.push_back(toJson(member));
        }
        return array;
    }
    return nullptr;
}

// An empty needle never matches, so an empty string does not count as found in every detail.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

} // namespace

int ConnectionProgress::classifyError(const std::string& title, const std::string& detail,
                                      bool anySent) {
    // Errors are told apart by comparing the title with localized strings, so the codes follow
    // whatever text L returns for each key.
    if (title == L("ConnectionThread_FailedToConnectIncomingServer")) {
        return kExitConnectFailed;
    }
    if (title == L("ConnectionThread_LoginConnectIncomingServer") ||
        title == L("ConnectionThread_Error_Timeout_LoginIncomingServer")) {
        return kExitLoginFailed;
    }
    if (title == L("ConnectionThread_FailedToSend")) {
        if (anySent) {
            return kExitPartialFailure;
        }
        // Nothing went out: say why when every server failed the same way.
        const bool login =
            contains(detail, L("ConnectionThread_FailedToLogonOutgoingServer")) ||
            contains(detail, L("ConnectionThread_FailedToLogonOutgoingServer_PassError")) ||
            contains(detail, L("ConnectionThread_FailedToLogonOutgoingServer_NoAuth"));
        const bool connect = contains(detail, L("ConnectionThread_FailedToConnectOutgoingServer"));
        // A code is named only when exactly one kind is found; both kinds, or neither, leave
        // kExitFailure. E.g. a detail holding the connect text for one server and the login text
        // for another gives kExitFailure.
        if (login != connect) {
            return login ? kExitLoginFailed : kExitConnectFailed;
        }
    }
    // Whether anything else went through is the run's to say (exitStatus).
    return kExitFailure;
}

int ConnectionProgress::exitStatus() const {
    if (errors_.empty()) {
        return kExitOk;
    }
    // Partial only when some of what was asked was done; failures of several kinds with
    // nothing done are a failure.
    const bool progress = received_ > 0 || sent_ > 0 || anyEnded_;
    // anyEnded_ is set only by a complete receive, so a receive that finished with nothing new
    // still counts as progress here.
    if (progress) {
        return kExitPartialFailure;
    }
    // With no progress and a single recorded code, that code is the status: a login failure alone
    // exits with kExitLoginFailed, a login and a connect failure together with kExitFailure.
    return errors_.size() == 1 ? *errors_.begin() : kExitFailure;
}

std::string ConnectionProgress::accountLabel(std::int32_t accountId) const {
    // Takes the store mutex on every call to read the account's name; an unknown account or an
    // empty name leaves just "account N".
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    const auto account = CachedInformation::cachedInformation().getAccount(accountId);
    const std::string name = account ? account->displayedAccountName() : std::string();
    return "account " + std::to_string(accountId) +
           (name.empty() ? std::string() : " " + quilm::quoted(name));
}

std::string ConnectionProgress::describe(const CT::Payload& p) const {
    const auto n = [&](const char* key) { return std::to_string(integer(p, key)); };
    switch (integer(p, CT::kTypeKey, -1)) {
    case CT::kStartReceiving:
        return L("ConnectionThread_Status_Start_Receiving");
    case CT::kStartConnecting:
        return fillFormat(L("ConnectionThread_Status_Connectiong"),
                          {terminalText(text(p, CT::kTargetHostKey)), n(CT::kTargetPortKey)});
    case CT::kStartLogin:
        return L("ConnectionThread_Status_LogingOn");
    case CT::kReceiveMessageList:
        return L("ConnectionThread_Status_ReceivingList");
    case CT::kMessageCountToRead:
        return n(CT::kMessageCountKey) + " new";
    case CT::kDeleting:
    case CT::kMessageDeleting:
        return L("ConnectionThread_Status_Deleting_Message");
    case CT::kDisconnecting:
        return L("ConnectionThread_Status_Disconnecting");
    case CT::kEndReceiving:
        // The count comes from this object's received_ tally of messageAdded events, not from the
        // payload.
        return "received " + std::to_string(received_);
    case CT::kStartSending:
        return L("ConnectionThread_Status_Start_Sending");
    case CT::kEndSending:
        return "sent " + std::to_string(sent_);
    case CT::kNumberOfMessagesToSend:
        return n(CT::kMessageCountKey) + " to send";
    case CT::kMessageAdded:
        return fillFormat(L("ConnectionThread_Status_ReceivingMessage"),
                          {n(CT::kMessageIndexKey), n(CT::kMessageCountKey)}) +
               ": stored as message " + n(CT::kMessageIdKey) + " in folder " + n(CT::kFolderIdKey);
    case CT::kMessageSent:
        // The send flow counts its messages from 0, the receive flow from 1.
        return fillFormat(L("ConnectionThread_Status_ReceivingMessage"),
                          {std::to_string(integer(p, CT::kMessageIndexKey) + 1),
                           n(CT::kMessageCountKey)}) +
               ": message " + n(CT::kMessageIdKey) + " sent";
    case CT::kMessagesDeleted: {
        const auto it = p.find(CT::kMessageIdsKey);
        const auto* ids = it == p.end() ? nullptr : it->second.get<PropertyList::Array>();
        // Counts the ids in the array; a missing or non-array value gives 0.
        return std::to_string(ids ? ids->size() : 0) + " old messages removed from folder " +
               n(CT::kFolderIdKey);
    }
    case CT::kFolderSynchronizing:
    case CT::kImapLogSynchronizing:
        return L("ConnectionThread_Status_SynchronizingFolder");
    case CT::kFolderAdded:
        return "folder " + n(CT::kFolderIdKey) + " added (new on the server)";
    case CT::kFolderMoved:
        return "folder " + n(CT::kFolderIdKey) + " moved (as on the server)";
    case CT::kFolderRenamed:
        return "folder " + n(CT::kFolderIdKey) + " renamed (as on the server)";
    case CT::kFolderDeleted:
        return "folder " + n(CT::kFolderIdKey) + " removed (gone from the server)";
    case CT::kMessageDeleted:
        return "message " + n(CT::kMessageIdKey) + " removed from folder " + n(CT::kFolderIdKey) +
               " (gone from the server)";
    case CT::kMessageFlagChanged:
        return "message " + n(CT::kMessageIdKey) + " in folder " + n(CT::kFolderIdKey) +
               ": marked as on the server";
    case CT::kEndConnection:
        return {};
    default:
        return eventName(integer(p, CT::kTypeKey, -1));
    }
}

void ConnectionProgress::show(const CT::Payload& p) {
    const std::int64_t type = integer(p, CT::kTypeKey, -1);
    // Counters are updated before any output, so they hold in every mode, Quiet and Json included.
    switch (type) {
    case CT::kMessageAdded:
        ++received_;
        break;
    case CT::kMessageSent:
        ++sent_;
        break;
    case CT::kEndReceiving:
        // Only a complete receive posts it; the end of a send phase comes also after failures.
        anyEnded_ = true;
        break;
    default:
        break;
    }
    if (mode_ == Mode::Json) {
        // Each event, errors included, is one JSON object on its own line: its type as "event",
        // its name, then every other payload field under its JSON name.
        nlohmann::json object{{"event", type}, {"name", eventName(type)}};
        for (const auto& [key, value] : p) {
            if (key == CT::kTypeKey) {
                continue;
            }
            const auto known = jsonKeys().find(key);
            object[known == jsonKeys().end() ? key : known->second] = toJson(value);
        }
        // error_handler_t::replace replaces invalid UTF-8 instead of throwing, and indent -1 keeps
        // each event on one line.
        io_.out << terminalSafeJson(
                       object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                << "\n"
                << std::flush;
    }
    if (type == CT::kErrorOccured) {
        const std::string title = text(p, CT::kErrorMessageKey);
        const std::string detail = text(p, CT::kServerMessageKey);
        errors_.insert(classifyError(title, detail, sent_ > 0));
        showError(title, detail);
        // Errors are reported on the error stream in every mode and never pass through describe.
        return;
    }
    if (mode_ == Mode::Json || mode_ == Mode::Quiet) {
        return;
    }
    const std::string step = describe(p);
    if (step.empty()) {
        return;
    }
    if (mode_ == Mode::Live) {
        showLive(p, step);
        return;
    }
    // In plain line mode each step is one line, prefixed with the account label when the payload
    // names an account.
    const std::int64_t accountId = integer(p, CT::kAccountIdKey, -1);
    io_.out << (accountId >= 0 ? accountLabel(static_cast<std::int32_t>(accountId)) + ": "
                               : std::string())
            << step << "\n"
            << std::flush;
}

void ConnectionProgress::showLive(const CT::Payload& p, const std::string& step) {
    const std::int64_t accountId = integer(p, CT::kAccountIdKey, -1);
    std::string line =
        accountId >= 0 ? accountLabel(static_cast<std::int32_t>(accountId)) + ": " : std::string();
    line += step;
    const std::int64_t type = integer(p, CT::kTypeKey, -1);
    const std::int64_t count = integer(p, CT::kMessageCountKey);
    // A bar is drawn only for message events with a positive count, which also keeps the division
    // below away from zero.
    if ((type == CT::kMessageAdded || type == CT::kMessageSent) && count > 0) {
        constexpr int kWidth = 20;
        // Sent indexes start at 0, so 1 is added as in describe. With index 2 of 8 sent: 3 * 20 /
        // 8 = 7, giving seven '#' and thirteen '-'.
        const std::int64_t index = std::clamp<std::int64_t>(
            integer(p, CT::kMessageIndexKey) + (type == CT::kMessageSent ? 1 : 0), 0, count);
        const int filled = static_cast<int>(index * kWidth / count);
        line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(kWidth - filled), '-') + "]";
    }
    // CR goes back to the line start and ESC [K clears to its end, so each step overwrites the
    // last; no LF is written until finish.
    io_.out << "\r\x1b[K" << line << std::flush;
    liveLineOpen_ = true;
}

void ConnectionProgress::showError(const std::string& title, const std::string& detail) {
    // Ends any live line first so the error starts on a fresh line.
    finish();
    io_.err << "quilmmail: " << terminalText(title);
    if (!detail.empty()) {
        std::string indented = terminalText(detail);
        // Trailing line breaks are dropped, then every inner LF gets two spaces after it, with `at
        // += 3` stepping past the inserted text: "a\nb\n" prints "  a" and "  b" below the title.
        while (!indented.empty() && indented.back() == '\n') {
            indented.pop_back();
        }
        std::string::size_type at = 0;
        while ((at = indented.find('\n', at)) != std::string::npos) {
            indented.replace(at, 1, "\n  ");
            at += 3;
        }
        io_.err << "\n  " << indented;
    }
    io_.err << "\n" << std::flush;
}

// Writes the LF that closes a live line only while one is open, so repeated calls add nothing.
void ConnectionProgress::finish() {
    if (liveLineOpen_) {
        io_.out << "\n" << std::flush;
        liveLineOpen_ = false;
    }
}

} // namespace quilm
