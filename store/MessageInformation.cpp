/*
 * Saves, loads and removes a message record together with its numbered part records, and can
 * promote a plain-text part to the message body. A save resets two per-thread counters, passes
 * each top-level part through mayKeepPart, gives each accepted part the next id from
 * issueAttachmentId, empties the part list and writes the record last. mayKeepPart stops accepting
 * parts once kMostSavedParts ids have been issued. savedAttachmentCount reads the same counter
 * afterwards, so it reports this thread's latest save until the next save resets it. Loading reads
 * only the record, and removal deletes the record and then part ids 1..n.
 */
#include "store/MessageInformation.h"

#include "platform/foundation/Diagnostics.h"
#include "store/AttachmentInformation.h"
#include "store/FileUtil.h"
#include "store/RecordFile.h"
#include "store/StorePath.h"

#include <algorithm>

namespace quilm {

namespace {

// Part ids issued by the save in progress on this thread. issueAttachmentId, mayKeepPart and
// savedAttachmentCount all read it, so a save on another thread never shifts these ids.
thread_local int lastSavedAttachmentCount = 0;
// Parts, with their descendants, that mayKeepPart refused during the current save; they are
// reported in a single warning at the end.
thread_local int leftOutParts = 0;

// Counts the part itself plus every non-null descendant. For example, a part with two leaf
// children gives 3. Below depth 200 the children are no longer counted, so a very deep tree cannot
// exhaust the stack.
int partsIn(const AttachmentInformation& part, int depth = 0) {
    int count = 1;
    if (depth < 200) {
        for (const auto& child : part.attachmentInfoArray) {
            count += child ? partsIn(*child, depth + 1) : 0;
        }
    }
    return count;
}

void writeAddresses(const std::vector<std::string>& addresses, File& file) {
    Serializable::writeInt(static_cast<std::int32_t>(addresses.size()), file);
    for (const auto& address : addresses) {
        Serializable::writeString(address, file);
    }
}

// readCountFromFile gets the 4-byte minimum per item and the file size to bound the count it
// returns. The loop also stops once the file reports a failure, so a damaged count yields only the
// addresses that could be read.
std::vector<std::string> readAddresses(File& file) {
    // Every address takes at least its 4-byte length.
    const std::int32_t count = Serializable::readCountFromFile(file, 4, file.size());
    std::vector<std::string> addresses;
    for (std::int32_t i = 0; i < count && !file.failed(); ++i) {
        addresses.push_back(Serializable::readStringFromFile(file));
    }
    return addresses;
}

} // namespace

std::string MessageInformation::getPath(int accountId, int folderId, int messageId) {
    return StorePath::message(accountId, folderId, messageId);
}

std::shared_ptr<MessageInformation> MessageInformation::loadAll(int accountId, int folderId,
                                                                int messageId) {
    auto message = std::make_shared<MessageInformation>();
    // Only an Intact load returns the message; any other outcome gives null, so callers never see
    // a half-filled record.
    const auto load =
        RecordFile::loadWhole(*message, getPath(accountId, folderId, messageId), "not loaded");
    return load == RecordFile::Load::Intact ? message : nullptr;
}

bool MessageInformation::removeMessage(int accountId, int folderId, int messageId,
                                       int attachmentCount) {
    // A failure to remove the record does not stop the part removals; the result is false if any
    // single removal failed.
    bool ok = FileUtil::removeFile(getPath(accountId, folderId, messageId));
    // A damaged count is clamped: -5 removes no parts, and 20000 removes parts 1..10000.
    const int count = boundedPartCount(attachmentCount);
    for (int k = 1; k <= count; ++k) {
        // The call comes before `&& ok` so that every part is attempted even after an earlier
        // failure.
        ok = AttachmentInformation::removeAttachment(accountId, folderId, messageId, k) && ok;
    }
    return ok;
}

int MessageInformation::boundedPartCount(std::int32_t attachmentCount) {
    return std::clamp(attachmentCount, 0, kMostPartRecords);
}

int MessageInformation::issueAttachmentId() {
    // Pre-increment, so the first id after a reset to 0 is 1.
    return ++lastSavedAttachmentCount;
}

int MessageInformation::savedAttachmentCount() {
    return lastSavedAttachmentCount;
}

void MessageInformation::setSavedAttachmentCount(int count) {
    lastSavedAttachmentCount = count;
}

bool MessageInformation::mayKeepPart(const AttachmentInformation& part) {
    // When 500 ids have already been issued, this part and its whole subtree are refused and added
    // to leftOutParts.
    if (lastSavedAttachmentCount < kMostSavedParts) {
        return true;
    }
    leftOutParts += partsIn(part);
    return false;
}

bool MessageInformation::saveAll(int accountId, int folderId, int messageId) {
    // Reset before any part is saved, so ids start at 1 and the count afterwards reflects this
    // save alone.
    setSavedAttachmentCount(0);
    leftOutParts = 0;
    bool ok = true;
    for (const auto& part : attachmentInfoArray) {
        if (part && mayKeepPart(*part)) {
            // An id is issued only after mayKeepPart accepts the part, so the ids stay
            // consecutive. The call comes before `&& ok`, so a failure does not skip the later
            // parts.
            ok = part->saveAll(accountId, folderId, messageId, issueAttachmentId()) && ok;
        }
    }
    // The list is emptied even when parts failed or were left out, because the record format has
    // no place for them.
    attachmentInfoArray.clear();
    if (leftOutParts > 0) {
        Diagnostics::warning(Diagnostics::Area::Store,
                             "message " + std::to_string(messageId) + ": the first " +
                                 std::to_string(kMostSavedParts) + " parts kept, " +
                                 std::to_string(leftOutParts) + " more left out");
    }
    return RecordFile::saveWhole(*this, getPath(accountId, folderId, messageId)) && ok;
}

void MessageInformation::saveToFile(File& file) {
    // The order here must match loadFromFile exactly, since the record carries no field tags.
    writeInt(fieldCount, file);
    writeString(from, file);
    writeString(subject, file);
    writeAddresses(toArray, file);
    writeAddresses(ccArray, file);
    writeAddresses(bccArray, file);
    writeString(replyTo, file);
    writeString(header, file);
    writeString(body, file);
}

void MessageInformation::loadFromFile(File& file) {
    fieldCount = readIntFromFile(file);
    from = readStringFromFile(file);
    subject = readStringFromFile(file);
    toArray = readAddresses(file);
    ccArray = readAddresses(file);
    bccArray = readAddresses(file);
    replyTo = readStringFromFile(file);
    header = readStringFromFile(file);
    body = readStringFromFile(file);
}

bool MessageInformation::moveUpToBodyFromChildren() {
    // Containers collapse from the last part to the first.
    for (std::size_t i = attachmentInfoArray.size(); i-- > 0;) {
        if (attachmentInfoArray[i]) {
            attachmentInfoArray[i]->moveUpToBodyFromChildren();
        }
    }
    if (!body.empty()) {
        return false;
    }
    // The text the sender wrote comes first: promoting the last candidate would make a
    // forwarded message's text the body and the sender's own note an attachment.
    for (std::size_t i = 0; i < attachmentInfoArray.size(); ++i) {
        // A copy of the shared_ptr keeps the part alive after it is erased from the list, so its
        // children can still be appended below.
        const auto part = attachmentInfoArray[i];
        if (!part) {
            continue;
        }
        std::string text = part->stringWithDecodedNoFileNamePlainTextBody();
        if (text.empty()) {
            continue;
        }
        body = std::move(text);
        attachmentInfoArray.erase(attachmentInfoArray.begin() + static_cast<std::ptrdiff_t>(i));
        // The promoted part's children move to the end of the message's list. For example,
        // [A(children X, Y), B] with A promoted becomes [B, X, Y].
        attachmentInfoArray.insert(attachmentInfoArray.end(), part->attachmentInfoArray.begin(),
                                   part->attachmentInfoArray.end());
        return true;
    }
    return false;
}

} // namespace quilm
