/*
 * Turns connection-thread notifications into the two lines of a status label and builds the
 * resting lines shown when no work is in progress. Each event is read by its type key. The account
 * list gets one wording and a single account's folder and message lists get another. A type with
 * no case yields nothing, so the caller keeps its current label. Counts come from integer keys,
 * and missing ones read as 0. The idle lines read the app delegate's last-update time, and a
 * cached folder's message count under the store mutex.
 */
#include "ui/ConnectionStatusText.h"

#include "core/ConnectionThread.h"
#include "core/QuilmMailAppDelegate.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Localization.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"

namespace quilm {

namespace {

using CT = ConnectionThread;

// Decimal text of the integer under `key`; a missing key gives "0", so a count never shows as an
// empty side of "a/b".
std::string number(const NotificationCenter::Notification& event, const char* key) {
    return std::to_string(event.integerForKey(key).value_or(0));
}

// Gives "index/count" with the index as received, e.g. index 3 and count 10 give "3/10";
// kMessageSent instead adds one to its index.
std::string progress(const NotificationCenter::Notification& event) {
    return number(event, CT::kMessageIndexKey) + "/" + number(event, CT::kMessageCountKey);
}

} // namespace

std::optional<ConnectionStatusText::Lines>
ConnectionStatusText::forAccountList(const NotificationCenter::Notification& event) {
    // A missing type reads as -1, which matches no case, so the default returns nothing and the
    // label stays as it is.
    switch (event.integerForKey(CT::kTypeKey).value_or(-1)) {
    case CT::kStartReceiving:
        return Lines{L("AccountViewController_Status_Start_Receiving"), ""};
    case CT::kStartLogin:
        return Lines{L("ConnectionThread_Status_LogingOn"), ""};
    // Sent before any message arrives, so progress starts at "0/count".
    case CT::kMessageCountToRead:
        return Lines{L("AccountViewController_Status_Start_Receiving"),
                     "0/" + number(event, CT::kMessageCountKey)};
    case CT::kMessageAdded:
        return Lines{L("AccountViewController_Status_Start_Receiving"), progress(event)};
    case CT::kFolderSynchronizing:
        return Lines{L("ConnectionThread_Status_SynchronizingFolder"), ""};
    case CT::kImapLogSynchronizing:
        return Lines{L("ConnectionThread_Status_SynchronizingMessage"), ""};
    case CT::kMessageDeleting:
        return Lines{L("ConnectionThread_Status_Deleting_Message"), ""};
    case CT::kEndReceiving:
        return Lines{L("AccountViewController_Status_End_Receiving"), ""};
    case CT::kStartSending:
        return Lines{L("AccountViewController_Status_Start_Sending"), ""};
    // Example: index 0 and count 2 give "1/2".
    case CT::kMessageSent: {
        // The send flow counts its messages from 0.
        auto index = event.integerForKey(CT::kMessageIndexKey).value_or(0) + 1;
        return Lines{L("AccountViewController_Status_Start_Sending"),
                     std::to_string(index) + "/" + number(event, CT::kMessageCountKey)};
    }
    case CT::kEndSending:
        return Lines{L("AccountViewController_Status_End_Sending"), ""};
    default:
        return std::nullopt;
    }
}

std::optional<ConnectionStatusText::Lines>
ConnectionStatusText::forAccount(const NotificationCenter::Notification& event) {
    // Handles more event types than the account-list wording (connecting, list, disconnecting,
    // number to send) and shares texts between related types.
    switch (event.integerForKey(CT::kTypeKey).value_or(-1)) {
    case CT::kStartReceiving:
        return Lines{L("ConnectionThread_Status_Start_Receiving"), ""};
    case CT::kStartConnecting:
        // Host and port are the format's arguments; a missing port shows as "0".
        return Lines{
            LF("ConnectionThread_Status_Connectiong",
               {event.stringForKey(CT::kTargetHostKey), number(event, CT::kTargetPortKey)}),
            ""};
    case CT::kStartLogin:
        return Lines{L("ConnectionThread_Status_LogingOn"), ""};
    case CT::kReceiveMessageList:
        return Lines{L("ConnectionThread_Status_ReceivingList"), ""};
    case CT::kMessageCountToRead:
        return Lines{L("ConnectionThread_Status_Receiving"),
                     "0/" + number(event, CT::kMessageCountKey)};
    case CT::kMessageAdded:
        // The second line is a formatted text built from index and count, not a bare "a/b".
        return Lines{
            L("ConnectionThread_Status_Receiving"),
            LF("ConnectionThread_Status_ReceivingMessage",
               {number(event, CT::kMessageIndexKey), number(event, CT::kMessageCountKey)})};
    // Both synchronizing events show the same folder text here, unlike the account-list wording.
    case CT::kFolderSynchronizing:
    case CT::kImapLogSynchronizing:
        return Lines{L("ConnectionThread_Status_SynchronizingFolder"), ""};
    case CT::kDeleting:
    case CT::kMessageDeleting:
        return Lines{L("ConnectionThread_Status_Deleting_Message"), ""};
    case CT::kDisconnecting:
        return Lines{L("ConnectionThread_Status_Disconnecting"), ""};
    case CT::kStartSending:
        return Lines{L("ConnectionThread_Status_Start_Sending"), ""};
    case CT::kNumberOfMessagesToSend:
        return Lines{L("ConnectionThread_Status_Sending"),
                     "0/" + number(event, CT::kMessageCountKey)};
    case CT::kMessageSent: {
        // Same one-based shift as the account-list wording: index 4 and count 5 give "5/5".
        auto index = event.integerForKey(CT::kMessageIndexKey).value_or(0) + 1;
        return Lines{L("ConnectionThread_Status_Sending"),
                     std::to_string(index) + "/" + number(event, CT::kMessageCountKey)};
    }
    default:
        return std::nullopt;
    }
}

// Either line stays empty when there is nothing to say. With no delegate, or a time of 0 or less,
// the first line stays empty.
ConnectionStatusText::Lines ConnectionStatusText::idleLines(std::int32_t accountId) {
    Lines lines;
    auto delegate = QuilmMailAppDelegate::shared();
    const double updated = delegate ? delegate->lastUpdatedTime(accountId) : 0;
    if (updated > 0) {
        // Date and "HH:mm" time both use the user's locale and are joined with one space.
        const std::string locale = DateFormat::userLocaleId();
        lines.first =
            LF("MessageListView_LastUpdate", {DateFormat::shortDate(updated, locale) + " " +
                                              DateFormat::format(updated, "HH:mm", locale)});
    }
    // The lock lasts to the end of the function and covers both the folder lookup and the read of
    // its count.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    // The second line is set only when the folder with id -3 exists and holds at least one
    // message.
    if (auto outbox = CachedInformation::cachedInformation().getFolder(accountId, -3);
        outbox && outbox->messageCount > 0) {
        lines.second =
            LF("MessageListView_MessageCountToSend", {std::to_string(outbox->messageCount)});
    }
    return lines;
}

} // namespace quilm
