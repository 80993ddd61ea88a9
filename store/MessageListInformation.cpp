/*
 * Keeps a folder's message list file as fixed-size records of kSize bytes, sorted ascending by
 * orderDate. Each record holds the id, both dates, the flag, the priority, the part count and
 * fixed-width UID, from, subject and body text. A record with id 0 is invalid: it stays in place,
 * keeping its other fields, until compression drops it. The per-record steps read at the current
 * position and move to the next record, so list operations call them recordCount times; "r" opens
 * share the lock and "r+" opens hold it exclusively. Edits that move or rewrite several records
 * build a replacement file, and every edit keeps the MessageListIndex column in step.
 */
#include "store/MessageListInformation.h"

#include "codec/AddressUtil.h"
#include "platform/foundation/Text.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"
#include "store/MessageListIndex.h"
#include "store/RecordFile.h"
#include "store/StorePath.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace quilm {

namespace {

constexpr off_t kSize = MessageListInformation::getMessageSize();

double now() {
    using namespace std::chrono;
    // Seconds since the epoch, fractional, used for both dates of new records.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Removes `c` from every position but the last one.
// The body as the record keeps it: line breaks taken out (but for a final one), and no more
// than the record holds, so a large message costs no copy of its text here.
std::string previewOf(const std::string& text) {
    // The limit is checked only when a lead byte arrives, so a multi-byte character is never cut
    // short.
    constexpr int kEnough = MessageListInformation::kBodyUnits + 1;
    std::string preview;
    int units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A byte of the form 10xxxxxx continues a sequence; anything else starts a character.
        const bool lead = (c & 0xC0) != 0x80;
        if (lead && units >= kEnough) {
            return preview; // what follows lies past what the record keeps
        }
        // Line breaks are dropped and do not count toward the limit.
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (lead) {
            units += c >= 0xF0 ? 2 : 1; // a four-byte sequence is two UTF-16 units
        }
        preview.push_back(text[i]);
    }
    // Text shorter than two bytes, such as a lone "\n", comes back unchanged. The early return
    // above never reaches this point.
    if (text.size() < 2) {
        return text;
    }
    const char last = text.back();
    // For example, "ab\r\n" becomes "ab" inside the loop and then "ab\n" here.
    if (last == '\r' || last == '\n') {
        preview.push_back(last);
    }
    return preview;
}

bool anyAddressMatches(const std::vector<std::string>& addresses, const std::string& own) {
    for (const auto& a : addresses) {
        // Only the bare address part is compared, ignoring ASCII case, so display names do not
        // matter.
        if (Text::equalsIgnoringAsciiCase(AddressUtil::addressFromAddress(a), own)) {
            return true;
        }
    }
    return false;
}

std::int32_t applyFlag(std::int32_t old, std::int32_t bits, int mode) {
    // Mode 1 sets the bits, mode 0 clears them and any other mode toggles them. For example, old
    // 0110 with bits 0011 in mode 2 gives 0101.
    if (mode == 1) {
        return old | bits;
    }
    if (mode == 0) {
        return old & ~bits;
    }
    return old ^ bits;
}

off_t recordCount(const File& file) {
    // Integer division, so a torn tail rounds down.
    return file.size() / kSize;
}

// A crash mid-append can leave part of a record at the end; no scan reads it.
void reportTornTail(const File& file, const char* fate) {
    // A file 2.5 records long gives a whole of 2 records; the half record's bytes are reported at
    // that offset.
    const off_t whole = recordCount(file) * kSize;
    if (whole != file.size()) {
        RecordFile::reportDamage(
            file, "a torn last record (" + std::to_string(file.size() - whole) + " bytes) " + fate,
            whole);
    }
}

std::int32_t idAt(File& file, off_t recordStart) {
    file.seek(recordStart);
    return Serializable::readIntFromFile(file);
}

std::string uIdAt(File& file, off_t recordStart) {
    file.seek(recordStart + MessageListInformation::kUIdOffset);
    return Serializable::readUnichar(MessageListInformation::kUIdUnits, file);
}

// Records are looked up by message id or by UID.
template <class Key> Key keyAt(File& file, off_t recordStart) {
    if constexpr (std::is_same_v<Key, std::string>) {
        return uIdAt(file, recordStart);
    } else {
        return idAt(file, recordStart);
    }
}

template <class Key>
std::shared_ptr<MessageListInformation> entryWithKey(File& file, const Key& key) {
    // On a mismatch the position skips to the next record. On a match, loadFromFile reads the
    // whole record and leaves the position there too.
    const off_t start = file.tell();
    if (keyAt<Key>(file, start) != key) {
        file.seek(start + kSize);
        return nullptr;
    }
    file.seek(start);
    auto entry = std::make_shared<MessageListInformation>();
    entry->loadFromFile(file);
    return entry;
}

// The record's id when its UID passes `matches`; the position moves to the next record.
template <class Matches> std::optional<std::int32_t> idWhereUId(File& file, Matches matches) {
    const off_t start = file.tell();
    std::optional<std::int32_t> result;
    if (matches(uIdAt(file, start))) {
        result = idAt(file, start);
    }
    file.seek(start + kSize);
    return result;
}

// Sets the bits on the record when its key is in `keys`, clears them otherwise.
template <class Key>
void setFlagByMembership(File& file, std::int32_t flagType, const std::unordered_set<Key>& keys) {
    const off_t start = file.tell();
    // The key is read before seeking to the flag because both reads move the position.
    const bool member = keys.contains(keyAt<Key>(file, start));
    file.seek(start + MessageListInformation::kFlagOffset);
    const std::int32_t old = Serializable::readIntFromFile(file);
    const std::int32_t updated = applyFlag(old, flagType, member ? 1 : 0);
    // An unchanged flag costs no write.
    if (updated != old) {
        file.seek(start + MessageListInformation::kFlagOffset);
        Serializable::writeInt(updated, file);
    }
    file.seek(start + kSize);
}

template <class Key>
bool setFlagByMembershipAll(int accountId, int folderId, std::int32_t flagType,
                            const std::vector<Key>& keys) {
    auto file = FileUtil::open(MessageListInformation::getPath(accountId, folderId), "r+");
    if (!file) {
        return false;
    }
    // Only flags change here, so the column seen before stays valid. cached avoids reading a
    // column merely to carry it over.
    const auto column = MessageListIndex::cached(*file);
    const std::unordered_set<Key> members(keys.begin(), keys.end());
    // Every record, invalid ones included, gets its bits set or cleared according to its key.
    for (off_t i = 0, n = recordCount(*file); i < n; ++i) {
        MessageListInformation::updateFlagEachChunk(*file, flagType, members);
    }
    MessageListIndex::idsUnchanged(*file, column);
    return FileUtil::close(std::move(file));
}

// The valid records whose key is among `keys`, at most `most` of them. Invalid records keep
// their keys: counting them would spare a valid one.
template <class Key>
std::vector<off_t> validSlotsWithKeys(File& file, const MessageListIndex::Ids& column,
                                      const std::vector<Key>& keys, std::size_t most) {
    const std::unordered_set<Key> wanted(keys.begin(), keys.end());
    std::vector<off_t> slots;
    // The bound is the smaller of the column and the whole records, so neither is indexed past its
    // end.
    const auto n =
        std::min<std::size_t>(column.size(), static_cast<std::size_t>(recordCount(file)));
    // The scan stops once `most` slots are found.
    for (std::size_t i = 0; i < n && slots.size() < most; ++i) {
        if (column[i] == 0) {
            continue;
        }
        // Id keys come straight from the column; UID keys need one file read per valid record.
        if constexpr (std::is_same_v<Key, std::int32_t>) {
            if (wanted.contains(column[i])) {
                slots.push_back(static_cast<off_t>(i));
            }
        } else if (wanted.contains(uIdAt(file, static_cast<off_t>(i) * kSize))) {
            slots.push_back(static_cast<off_t>(i));
        }
    }
    return slots;
}

// The first non-empty answer of `step` over the list's records, read under a shared lock.
template <class Step>
auto firstInList(int accountId, int folderId, Step step) -> decltype(step(std::declval<File&>())) {
    auto file = FileUtil::open(MessageListInformation::getPath(accountId, folderId), "r");
    if (!file) {
        return {};
    }
    // The step must move to the next record each time, because the loop only counts records and
    // never seeks.
    for (off_t i = 0, n = recordCount(*file); i < n; ++i) {
        if (auto found = step(*file)) {
            return found;
        }
    }
    return {};
}

// Every id that `step` gives over the list's records, in file order.
template <class Step> std::vector<std::int32_t> idsInList(int accountId, int folderId, Step step) {
    std::vector<std::int32_t> ids;
    auto file = FileUtil::open(MessageListInformation::getPath(accountId, folderId), "r");
    if (!file) {
        return ids;
    }
    for (off_t i = 0, n = recordCount(*file); i < n; ++i) {
        if (auto id = step(*file)) {
            ids.push_back(*id);
        }
    }
    return ids;
}

} // namespace

// attachmentCount comes from this thread's latest MessageInformation save, so that save must
// happen on the same thread just before this entry is built.
MessageListInformation::MessageListInformation(const MessageInformation& message,
                                               std::int32_t messageId_, const std::string& uId_,
                                               const std::string& accountAddress, bool isSend)
    : messageId(messageId_), attachmentCount(MessageInformation::savedAttachmentCount()), uId(uId_),
      // The list keeps what its record holds, so a huge header costs nothing in memory or on
      // screen.
      from(Serializable::storedUnichar(message.from, kFromUnits)),
      subject(Serializable::storedUnichar(message.subject, kSubjectUnits)) {
    // An empty body leaves the preview at its default.
    if (!message.body.empty()) {
        body = previewOf(message.body);
    }
    setupDateAndFlag(message, accountAddress, isSend);
}

void MessageListInformation::setupDateAndFlag(const MessageInformation& message,
                                              const std::string& accountAddress, bool isSend) {
    if (isSend) {
        // An outgoing message takes the current time as both dates and is marked unsent. An
        // incoming one keeps its sent date and is marked unseen.
        receiveDate = sentDate = now();
        flag |= FlagUnsent;
    } else {
        sentDate = message.date;
        receiveDate = now();
        flag |= FlagUnseen;
    }
    // Without an account address, the ToMe, CcMe and BccMe bits are left as they were.
    if (accountAddress.empty()) {
        return;
    }
    const std::string own = AddressUtil::addressFromAddress(accountAddress);
    const struct {
        const std::vector<std::string>& addresses;
        std::int32_t bit;
    } kinds[] = {
        {message.toArray, FlagToMe}, {message.ccArray, FlagCcMe}, {message.bccArray, FlagBccMe}};
    for (const auto& kind : kinds) {
        // Each bit is cleared first, so a rebuilt entry never keeps a stale bit.
        flag &= ~kind.bit;
        if (anyAddressMatches(kind.addresses, own)) {
            flag |= kind.bit;
        }
    }
}

void MessageListInformation::saveToFile(File& file) {
    // This write order is the record layout; loadFromFile and the offset constants read it back by
    // position.
    writeInt(messageId, file);
    writeDouble(receiveDate, file);
    writeDouble(sentDate, file);
    writeInt(flag, file);
    writeInt(priority, file);
    writeInt(attachmentCount, file);
    writeUnichar(uId, kUIdUnits, file);
    writeUnichar(from, kFromUnits, file);
    writeUnichar(subject, kSubjectUnits, file);
    writeUnichar(body, kBodyUnits, file);
}

void MessageListInformation::loadFromFile(File& file) {
    // One read per record; the fields are then decoded in place.
    std::uint8_t r[kSize];
    // A single read of kSize bytes into a stack buffer.
    file.read(r, sizeof r);
    messageId = intAt(r + kIdOffset);
    receiveDate = doubleAt(r + kReceiveDateOffset);
    // Offsets follow the write order: the 4-byte id and 8-byte receive date put the sent date at
    // 12, the flag at 20, the priority at 24 and the part count at 28. Each text field starts
    // where the fixed width of the previous one ends.
    sentDate = doubleAt(r + 12);
    flag = intAt(r + kFlagOffset);
    priority = intAt(r + 24);
    attachmentCount = intAt(r + 28);
    uId = unicharAt(r + kUIdOffset, kUIdUnits);
    from = unicharAt(r + 194, kFromUnits);
    subject = unicharAt(r + 296, kSubjectUnits);
    body = unicharAt(r + 458, kBodyUnits);
}

bool MessageListInformation::loadValidChunkFromFile(File& file) {
    const off_t start = file.tell();
    // An id of 0 marks an invalid record, which is skipped; the position reaches the next record
    // either way.
    if (readIntFromFile(file) == 0) {
        file.seek(start + kSize);
        return false;
    }
    file.seek(start);
    loadFromFile(file);
    return true;
}

std::string MessageListInformation::getPathExceptFileName(int accountId, int folderId) {
    return StorePath::folderDirectory(accountId, folderId);
}

std::string MessageListInformation::getPath(int accountId, int folderId) {
    return StorePath::messageList(accountId, folderId);
}

std::string MessageListInformation::getTempPath(int accountId, int folderId) {
    return StorePath::messageListTemp(accountId, folderId);
}

// ---- steps on an open file ----

std::shared_ptr<MessageListInformation> MessageListInformation::objectFromFile(File& file,
                                                                               std::int32_t id) {
    return entryWithKey(file, id);
}

std::shared_ptr<MessageListInformation>
MessageListInformation::objectFromFile(File& file, const std::string& uId) {
    return entryWithKey(file, uId);
}

std::int32_t MessageListInformation::messageIdFromFile(File& file, const std::string& uId) {
    // Gives -1 when this record's UID differs.
    return idWhereUId(file, [&](const std::string& u) { return u == uId; }).value_or(-1);
}

std::optional<std::int32_t>
MessageListInformation::messageIdFromFile(File& file, const std::unordered_set<std::string>& uIds) {
    return idWhereUId(file, [&](const std::string& u) { return uIds.contains(u); });
}

std::optional<std::string> MessageListInformation::updateFlag(File& file, std::int32_t id,
                                                              std::int32_t flagType, int mode) {
    const off_t start = file.tell();
    // Only the record with this id has its UID read and its flag rewritten. On a match the
    // position stays just after the flag, and the callers stop scanning there.
    if (readIntFromFile(file) != id) {
        file.seek(start + kSize);
        return std::nullopt;
    }
    std::string uId = uIdAt(file, start);
    file.seek(start + kFlagOffset);
    const std::int32_t old = readIntFromFile(file);
    file.seek(start + kFlagOffset);
    // Written even when the value is unchanged.
    writeInt(applyFlag(old, flagType, mode), file);
    return uId;
}

void MessageListInformation::updateFlagEachChunk(File& file, std::int32_t flagType,
                                                 const std::unordered_set<std::string>& uIds) {
    setFlagByMembership(file, flagType, uIds);
}

void MessageListInformation::updateFlagEachChunk(File& file, std::int32_t flagType,
                                                 const std::unordered_set<std::int32_t>& ids) {
    setFlagByMembership(file, flagType, ids);
}

std::optional<std::int32_t>
MessageListInformation::getUpdatedMessageId(File& file, std::int32_t flagType,
                                            const std::unordered_set<std::string>& uIds) {
    const off_t start = file.tell();
    const std::int32_t id = readIntFromFile(file);
    std::optional<std::int32_t> result;
    // A deleted record has no message to update.
    if (id != 0) {
        const bool member = uIds.contains(uIdAt(file, start));
        file.seek(start + kFlagOffset);
        // Every bit of flagType must be set to count as set.
        const bool allSet = (readIntFromFile(file) & flagType) == flagType;
        // The id is returned when membership and the flag disagree, for example a UID in the set
        // whose flag is not fully set, meaning the message needs updating.
        if (member != allSet) {
            result = id;
        }
    }
    file.seek(start + kSize);
    return result;
}

std::shared_ptr<MessageListInformation>
MessageListInformation::removeMessage(File& file, const std::string& uId) {
    const off_t start = file.tell();
    auto entry = objectFromFile(file, uId);
    // An invalid record keeps its UID; matching it would leave the message that came back
    // to this folder under the same UID in place.
    if (entry && entry->messageId == 0) {
        return nullptr;
    }
    if (entry) {
        // Only the 4-byte id is zeroed; the rest of the record stays in place.
        file.seek(start);
        writeInt(0, file);
        file.seek(start + kSize);
    }
    return entry;
}

double MessageListInformation::orderDate(double receiveDate, double sentDate) {
    // `!(x > 0)` also catches NaN. For example, sent 0 and received 100 give 100; sent 90 and
    // received 100 give 90.
    if (!(sentDate > 0)) {
        return receiveDate;
    }
    if (!(receiveDate > 0)) {
        return sentDate;
    }
    return std::min(sentDate, receiveDate);
}

MessageListInformation::ReverseStep
MessageListInformation::compareReverseFromFile(File& file, const MessageListInformation& target) {
    // Called with the position at the end of the record to compare. Only its first 20 bytes are
    // read: the id and both dates.
    const off_t start = file.tell() - kSize;
    file.seek(start);
    std::uint8_t head[20];
    file.read(head, sizeof head);
    const std::int32_t id = intAt(head + kIdOffset);
    const double received = doubleAt(head + kReceiveDateOffset);
    const double date = orderDate(received, doubleAt(head + 12));
    if (id == target.messageId) {
        // SameId and Later leave the position at the record's start, so the caller either takes
        // that offset or steps back further. Earlier leaves it at the record's end, the insertion
        // point just after it.
        file.seek(start);
        return ReverseStep::SameId;
    }
    if (isOlder(date, received, target.orderDate(), target.receiveDate)) {
        file.seek(start + kSize);
        return ReverseStep::Earlier;
    }
    file.seek(start);
    return ReverseStep::Later;
}

// ---- operations on the list file ----

std::optional<MessageList> MessageListInformation::loadAll(int accountId, int folderId) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r");
    if (!file) {
        return std::nullopt;
    }
    // The torn tail is reported, and recordCount already leaves it out of the scan.
    reportTornTail(*file, "skipped");
    MessageList list;
    const off_t count = recordCount(*file);
    list.reserve(static_cast<std::size_t>(count));
    // One entry object is reused until a valid record fills it, so invalid records cost no
    // allocation.
    auto entry = std::make_shared<MessageListInformation>();
    for (off_t i = 0; i < count; ++i) {
        if (entry->loadValidChunkFromFile(*file)) {
            list.push_back(std::move(entry));
            entry = std::make_shared<MessageListInformation>();
        }
    }
    // A missing file gives nullopt, while a file with no valid records gives an empty list.
    return list;
}

bool MessageListInformation::saveAll(const MessageList& list, int accountId, int folderId) {
    // "w" truncates the file; null and invalid entries are not written.
    auto file = FileUtil::open(getPath(accountId, folderId), "w");
    if (!file) {
        return false;
    }
    for (const auto& entry : list) {
        if (entry && entry->messageId != 0) {
            entry->saveToFile(*file);
        }
    }
    return FileUtil::close(std::move(file));
}

std::shared_ptr<MessageListInformation>
MessageListInformation::loadOneChunk(int accountId, int folderId, std::int32_t id) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r");
    if (!file) {
        return nullptr;
    }
    // The column finds the slot without reading every record; objectFromFile then checks the id at
    // that offset again.
    const auto ids = MessageListIndex::ids(*file);
    const auto it = std::find(ids->begin(), ids->end(), id);
    if (it == ids->end()) {
        return nullptr;
    }
    file->seek((it - ids->begin()) * kSize);
    return objectFromFile(*file, id);
}

std::shared_ptr<MessageListInformation>
MessageListInformation::loadOneChunk(int accountId, int folderId, const std::string& uId) {
    return firstInList(accountId, folderId, [&](File& file) { return objectFromFile(file, uId); });
}

std::shared_ptr<MessageListInformation>
MessageListInformation::loadOneChunkIndexOfValidMessage(int accountId, int folderId, int index) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r");
    if (!file) {
        return nullptr;
    }
    // -1 when fewer valid records exist than `index` + 1.
    const int inFile = getIndexInFileFromIndexOfValidMessage(*file, file->size(), index);
    if (inFile < 0) {
        return nullptr;
    }
    file->seek(inFile * kSize);
    auto entry = std::make_shared<MessageListInformation>();
    entry->loadFromFile(*file);
    return entry;
}

std::int32_t MessageListInformation::getMessageId(int accountId, int folderId,
                                                  const std::string& uId) {
    return firstInList(accountId, folderId,
                       [&](File& file) {
                           return idWhereUId(file, [&](const std::string& u) { return u == uId; });
                       })
        .value_or(-1);
}

std::vector<std::int32_t>
MessageListInformation::getMessageIdArray(int accountId, int folderId,
                                          const std::vector<std::string>& uIdArray) {
    const std::unordered_set<std::string> uIds(uIdArray.begin(), uIdArray.end());
    return idsInList(accountId, folderId,
                     [&](File& file) { return messageIdFromFile(file, uIds); });
}

std::vector<std::int32_t>
MessageListInformation::getUpdatedMessageId(int accountId, int folderId, std::int32_t flagType,
                                            const std::vector<std::string>& uIdArray) {
    const std::unordered_set<std::string> uIds(uIdArray.begin(), uIdArray.end());
    return idsInList(accountId, folderId,
                     [&](File& file) { return getUpdatedMessageId(file, flagType, uIds); });
}

std::optional<std::string> MessageListInformation::updateFlag(int accountId, int folderId,
                                                              std::int32_t id,
                                                              std::int32_t flagType, int mode) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r+");
    if (!file) {
        return std::nullopt;
    }
    // Only a flag changes, so the column seen before is carried over.
    const auto ids = MessageListIndex::cached(*file);
    for (off_t i = 0, n = recordCount(*file); i < n; ++i) {
        if (auto uId = updateFlag(*file, id, flagType, mode)) {
            MessageListIndex::idsUnchanged(*file, ids);
            // The UID is returned only when the close succeeds.
            if (!FileUtil::close(std::move(file))) {
                return std::nullopt;
            }
            return uId;
        }
    }
    return std::nullopt;
}

bool MessageListInformation::updateFlagAll(int accountId, int folderId, std::int32_t flagType,
                                           const std::vector<std::string>& uIdArray) {
    return setFlagByMembershipAll(accountId, folderId, flagType, uIdArray);
}

bool MessageListInformation::updateFlagAllMessageIdArray(
    int accountId, int folderId, std::int32_t flagType,
    const std::vector<std::int32_t>& messageIdArray) {
    return setFlagByMembershipAll(accountId, folderId, flagType, messageIdArray);
}

std::shared_ptr<MessageListInformation>
MessageListInformation::removeMessage(int accountId, int folderId, const std::string& uId) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r+");
    if (!file) {
        return nullptr;
    }
    // With no cached column nothing is carried over; the stamp change then forces a fresh read.
    const auto column = MessageListIndex::cached(*file);
    for (off_t i = 0, n = recordCount(*file); i < n; ++i) {
        if (auto entry = removeMessage(*file, uId)) {
            if (column && static_cast<std::size_t>(i) < column->size()) {
                // The column is copied with the removed slot set to 0, matching the file.
                MessageListIndex::Ids ids = *column;
                ids[static_cast<std::size_t>(i)] = 0;
                MessageListIndex::changed(*file, std::move(ids));
            }
            return FileUtil::close(std::move(file)) ? entry : nullptr;
        }
    }
    return nullptr;
}

bool MessageListInformation::removeMessages(int accountId, int folderId,
                                            const std::vector<std::string>& uIdArray) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r+");
    if (!file) {
        return false;
    }
    const auto column = MessageListIndex::ids(*file);
    // At most uIdArray.size() slots in total. Of two valid records sharing one listed UID, only
    // the first is removed when that is the only UID.
    const auto slots = validSlotsWithKeys(*file, *column, uIdArray, uIdArray.size());
    return invalidate(std::move(file), accountId, folderId, *column, slots);
}

bool MessageListInformation::removeMessagesWithMessageIds(
    int accountId, int folderId, const std::vector<std::int32_t>& messageIds) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r+");
    if (!file) {
        return false;
    }
    const auto column = MessageListIndex::ids(*file);
    // Every valid record whose id is listed.
    const auto slots = validSlotsWithKeys(*file, *column, messageIds, column->size());
    return invalidate(std::move(file), accountId, folderId, *column, slots);
}

bool MessageListInformation::invalidate(std::unique_ptr<File> file, int accountId, int folderId,
                                        const std::vector<std::int32_t>& column,
                                        const std::vector<off_t>& slots) {
    if (slots.empty()) {
        // Nothing to change, so the file is just closed.
        return FileUtil::close(std::move(file));
    }
    MessageListIndex::Ids ids = column;
    for (const off_t slot : slots) {
        ids[static_cast<std::size_t>(slot)] = 0;
    }
    if (slots.size() == 1) {
        // One aligned 4-byte word: a crash cannot leave it half written.
        file->seek(slots.front() * kSize);
        writeInt(0, *file);
        MessageListIndex::changed(*file, std::move(ids));
        return FileUtil::close(std::move(file));
    }
    // Several records change together or not at all.
    auto out = file->openReplacement(getTempPath(accountId, folderId));
    if (!out || !file->copyRangeTo(*out, 0, recordCount(*file) * kSize)) {
        return false;
    }
    for (const off_t slot : slots) {
        out->seek(slot * kSize);
        writeInt(0, *out);
    }
    // The column is recorded against the replacement's stamp, since that file is what the list
    // becomes.
    MessageListIndex::changed(*out, std::move(ids));
    return FileUtil::close(std::move(out)) && FileUtil::close(std::move(file));
}

bool MessageListInformation::replaceList(File& file, int accountId, int folderId,
                                         const std::vector<Piece>& pieces,
                                         std::vector<std::int32_t> ids) {
    auto out = file.openReplacement(getTempPath(accountId, folderId));
    if (!out) {
        return false;
    }
    for (const auto& piece : pieces) {
        if (piece.entry) {
            // saveToFile is not const, so a const entry is written through a copy.
            MessageListInformation copy = *piece.entry;
            copy.saveToFile(*out);
        } else if (!file.copyRangeTo(*out, piece.firstRecord * kSize, piece.recordCount * kSize)) {
            return false;
        }
    }
    MessageListIndex::changed(*out, std::move(ids));
    return FileUtil::close(std::move(out));
}

int MessageListInformation::saveInAscendingOrder(const MessageListInformation& entry, int accountId,
                                                 int folderId) {
    if (entry.messageId == 0) {
        // An entry with id 0 would be stored as invalid, so it is refused.
        return -1;
    }
    const std::string path = getPath(accountId, folderId);
    // Opening creates a missing list. A list that cannot be opened (locked too long, an I/O
    // error) is never rewritten with this entry alone: that would drop every other message.
    auto file = FileUtil::open(path, "r+");
    if (!file) {
        return -1;
    }
    // The copy is written, because saveToFile is not const.
    MessageListInformation copy = entry;
    const auto column = MessageListIndex::ids(*file);
    // A torn last record (a crash mid-append) is overwritten rather than built upon.
    const off_t oldEnd = recordCount(*file) * kSize;
    // The search starts after the last whole record and walks backward.
    file->seek(oldEnd);
    off_t insertAt = 0;
    bool replaced = false;
    // If every record is later than the entry, the loop reaches offset 0 and the entry goes first.
    while (file->tell() > 0) {
        const ReverseStep step = compareReverseFromFile(*file, entry);
        if (step == ReverseStep::SameId) {
            insertAt = file->tell();
            replaced = true;
            break;
        }
        if (step == ReverseStep::Earlier) {
            insertAt = file->tell();
            break;
        }
    }
    // The column gets the same change as the file: the slot is overwritten on a replace, or the
    // new id is inserted.
    MessageListIndex::Ids ids = *column;
    const auto slot = static_cast<std::size_t>(insertAt / kSize);
    if (replaced) {
        ids[slot] = entry.messageId;
    } else {
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(slot), entry.messageId);
    }
    // The entry's position among valid records, which is the result on success.
    const int index = MessageListIndex::validIndexOf(ids, slot);
    // A plain append is written in place at oldEnd, over any torn tail.
    if (!replaced && insertAt == oldEnd) {
        // An append: a crash can only leave a torn last record, which no scan counts.
        reportTornTail(*file, "overwritten by a new entry");
        file->seek(insertAt);
        copy.saveToFile(*file);
        MessageListIndex::changed(*file, std::move(ids));
        return FileUtil::close(std::move(file)) ? index : -1;
    }
    // Anything that moves or rewrites whole records builds the new list beside the old one.
    const off_t first = insertAt / kSize;
    const off_t rest = replaced ? first + 1 : first;
    // With 5 records and an insert at slot 2, the pieces are runs [0,2), the entry and [2,5);
    // replacing slot 2 gives [0,2), the entry and [3,5).
    const std::vector<Piece> pieces = {
        {0, first, nullptr}, {0, 0, &copy}, {rest, oldEnd / kSize - rest, nullptr}};
    if (!replaceList(*file, accountId, folderId, pieces, std::move(ids))) {
        return -1;
    }
    reportTornTail(*file, "dropped");
    return FileUtil::close(std::move(file)) ? index : -1;
}

bool MessageListInformation::saveArrayInAscendingOrder(const MessageList& list, int accountId,
                                                       int folderId) {
    auto file = FileUtil::open(getPath(accountId, folderId), "r+");
    if (!file) {
        return false;
    }
    const off_t count = recordCount(*file);
    // Order date and receive date of every whole record, invalid ones included.
    std::vector<std::pair<double, double>> dates(static_cast<std::size_t>(count));
    for (off_t i = 0; i < count; ++i) {
        file->seek(i * kSize + kReceiveDateOffset);
        const double received = readDoubleFromFile(*file);
        dates[static_cast<std::size_t>(i)] = {orderDate(received, readDoubleFromFile(*file)),
                                              received};
    }
    // Taking the entries from the last, each goes before the first not yet placed record
    // that is strictly later, so equal dates keep the older record first.
    std::vector<Piece> reversed;
    off_t unmovedEnd = count;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!*it) {
            continue;
        }
        // The first not yet placed record that is strictly later. The result is sorted only when
        // `list` itself is in ascending order.
        const auto later = std::find_if(
            dates.begin(), dates.begin() + unmovedEnd, [&](const std::pair<double, double>& d) {
                return isOlder((*it)->orderDate(), (*it)->receiveDate, d.first, d.second);
            });
        // When no record is later, firstLater equals unmovedEnd, giving an empty run.
        const off_t firstLater = later - dates.begin();
        reversed.push_back({firstLater, unmovedEnd - firstLater, nullptr});
        reversed.push_back({0, 0, it->get()});
        unmovedEnd = firstLater;
    }
    // Dates [10,20,30] with entries [15,25] give, once reversed, [0,1), 15, [1,2), 25, [2,3), that
    // is 10, 15, 20, 25, 30.
    reversed.push_back({0, unmovedEnd, nullptr});
    const auto column = MessageListIndex::ids(*file);
    MessageListIndex::Ids ids;
    ids.reserve(column->size() + list.size());
    std::vector<Piece> pieces(reversed.rbegin(), reversed.rend());
    // The column is built from the same pieces in the same order, so it matches the new file
    // record for record.
    for (const auto& piece : pieces) {
        if (piece.entry) {
            ids.push_back(piece.entry->messageId);
        } else {
            ids.insert(ids.end(), column->begin() + piece.firstRecord,
                       column->begin() + piece.firstRecord + piece.recordCount);
        }
    }
    if (!replaceList(*file, accountId, folderId, pieces, std::move(ids))) {
        return false;
    }
    reportTornTail(*file, "dropped");
    return FileUtil::close(std::move(file));
}

bool MessageListInformation::compressFileByDeletingInvalidMessages(int accountId, int folderId,
                                                                   int validMessagesCount) {
    const std::string path = getPath(accountId, folderId);
    if (!FileUtil::fileExists(path)) {
        // A missing list has nothing to compact.
        return true;
    }
    // Exclusive for the whole pass: an insert between the copy and the rename would be lost.
    auto file = FileUtil::open(path, "r+");
    if (!file) {
        return false;
    }
    const off_t count = recordCount(*file);
    if (count == 0) {
        return true;
    }
    // validMessagesCount comes from the caller and is not counted here. With 10 records, 5 valid
    // give 0.5 and compact; 6 valid give 0.4, which is not above the limit, so nothing changes.
    const double invalidShare =
        static_cast<double>(count - validMessagesCount) / static_cast<double>(count);
    if (!(invalidShare > 0.4)) {
        return true;
    }
    const auto column = MessageListIndex::ids(*file);
    std::vector<Piece> pieces;
    MessageListIndex::Ids ids;
    for (off_t i = 0; i < count; ++i) {
        if ((*column)[static_cast<std::size_t>(i)] == 0) {
            continue;
        }
        ids.push_back((*column)[static_cast<std::size_t>(i)]);
        // Adjacent valid records join one run. For example, ids [3,0,4,5] give runs [0,1) and
        // [2,4).
        if (!pieces.empty() && pieces.back().firstRecord + pieces.back().recordCount == i) {
            ++pieces.back().recordCount;
        } else {
            pieces.push_back({i, 1, nullptr});
        }
    }
    if (!replaceList(*file, accountId, folderId, pieces, std::move(ids))) {
        return false;
    }
    reportTornTail(*file, "dropped");
    return FileUtil::close(std::move(file));
}

int MessageListInformation::getMessageCount(int accountId, int folderId) {
    // Counts every whole record, invalid ones included.
    return static_cast<int>(FileUtil::getFileSize(getPath(accountId, folderId)) / kSize);
}

int MessageListInformation::getIndexOfValidMessage(File& file, off_t fileSize,
                                                   int fromIndexInFile) {
    // -1 when the position lies outside the whole records of the given size.
    if (fromIndexInFile < 0 || (static_cast<off_t>(fromIndexInFile) + 1) * kSize > fileSize) {
        return -1;
    }
    return MessageListIndex::validIndexOf(*MessageListIndex::ids(file),
                                          static_cast<std::size_t>(fromIndexInFile));
}

int MessageListInformation::getIndexInFileFromIndexOfValidMessage(File& file, off_t fileSize,
                                                                  int indexOfValidMessage) {
    if (indexOfValidMessage < 0) {
        return -1;
    }
    const auto ids = MessageListIndex::ids(file);
    const auto n = std::min<std::size_t>(ids->size(), static_cast<std::size_t>(fileSize / kSize));
    int valid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The position of the (index+1)-th nonzero id. For example, [5,0,7] with index 1 gives 2.
        if ((*ids)[i] != 0 && ++valid == indexOfValidMessage + 1) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace quilm
