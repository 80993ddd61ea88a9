/*
 * Stores an account's folders as records of marker, size and folderId followed by the body.
 * readHead reads that head for the whole-record load and for the per-record steppers that
 * RecordFile's search helpers call record by record. Each stepper acts on a matching id and
 * otherwise seeks to the record's end. Server-side names come from an installed lookup, guarded by
 * one mutex, or else from the account settings and the parent folder's record.
 */
#include "store/FolderInformation.h"

#include "codec/Base64Encoding.h"
#include "codec/ModifiedUTF7Decoding.h"
#include "platform/foundation/Text.h"
#include "store/AccountInformation.h"
#include "store/FileUtil.h"
#include "store/RecordFile.h"
#include "store/StorePath.h"

#include <algorithm>
#include <mutex>

namespace quilm {

namespace {

// chunkSize starts from this value, so it is the size recorded for a folder with empty strings and
// no IMAP UIDs.
constexpr std::int32_t kEmptyChunk = 36;
constexpr off_t kSmallestImapUId = 12;

// Function-local statics are built on first use, so the lookup can be installed before anything
// else in this file has run.
std::mutex& lookupMutex() {
    static std::mutex m;
    return m;
}

FolderInformation::ServerNamingLookup& installedLookup() {
    static FolderInformation::ServerNamingLookup lookup;
    return lookup;
}

} // namespace

std::string FolderInformation::getPath(int accountId) {
    return StorePath::folderList(accountId);
}

// id is assigned only when a head was read; otherwise it keeps the caller's value.
std::optional<RecordFile::Chunk> FolderInformation::readHead(File& file, std::int32_t& id) {
    auto chunk = RecordFile::readChunkHead(file, kEmptyChunk);
    if (chunk) {
        id = readIntFromFile(file);
    }
    return chunk;
}

void FolderInformation::saveToFile(File& file) {
    writeInt(kMarker, file);
    // The size comes from chunkSize, which must count exactly what saveToFileAfterFolderId writes,
    // or readers seeking to the record's end would land in the middle of a record.
    writeInt(chunkSize(), file);
    writeInt(folderId, file);
    saveToFileAfterFolderId(file);
}

void FolderInformation::loadFromFile(File& file) {
    const auto chunk = readHead(file, folderId);
    if (!chunk) {
        file.markDamaged(); // also at the end of the file: there was no record to load
        return;
    }
    loadFromFileAfterFolderId(file);
    // The fields must lie inside the record; otherwise the size field lies.
    if (file.tell() > chunk->end) {
        file.markDamaged();
    }
    // Seeking to the declared end, even after damage, leaves the file at the next record whatever
    // the body reads consumed.
    file.seek(chunk->end);
}

// This field order is the file format: loadFromFileAfterFolderId reads the fields back in the same
// order, and chunkSize counts the same strings and entries.
void FolderInformation::saveToFileAfterFolderId(File& file) const {
    writeString(uId, file);
    writeString(folderNameOnLocal, file);
    writeString(folderPathOnServer, file);
    writeInt(parentFolderId, file);
    writeInt(unreadCount, file);
    writeInt(messageCount, file);
    // The entry count is written before imapUIdMemberCount, matching the read order.
    writeInt(static_cast<std::int32_t>(imapUIdArray.size()), file);
    writeInt(imapUIdMemberCount, file);
    for (auto entry : imapUIdArray) {
        entry.saveToFile(file);
    }
}

void FolderInformation::loadFromFileAfterFolderId(File& file) {
    uId = readStringFromFile(file);
    folderNameOnLocal = readStringFromFile(file);
    folderPathOnServer = readStringFromFile(file);
    parentFolderId = readIntFromFile(file);
    unreadCount = readIntFromFile(file);
    messageCount = readIntFromFile(file);
    const std::int32_t count = readCountFromFile(file, kSmallestImapUId, file.size());
    imapUIdMemberCount = readIntFromFile(file);
    // Clearing first keeps a reused object from holding entries of an earlier record.
    imapUIdArray.clear();
    imapUIdArray.reserve(static_cast<std::size_t>(count));
    // Stops at the first read failure, so a damaged count cannot drive reads on past the data.
    for (std::int32_t i = 0; i < count && !file.failed(); ++i) {
        ImapUId entry;
        entry.loadFromFile(file);
        imapUIdArray.push_back(std::move(entry));
    }
}

std::int32_t FolderInformation::chunkSize() const {
    // Strings count two bytes per UTF-16 unit: uId "u1", local name "Inbox", an empty server path
    // and no UIDs give 36 + 2*(2+5+0) = 50.
    std::size_t size = kEmptyChunk;
    size += 2 * (Text::utf16Length(uId) + Text::utf16Length(folderNameOnLocal) +
                 Text::utf16Length(folderPathOnServer));
    for (const auto& entry : imapUIdArray) {
        size += static_cast<std::size_t>(entry.sizeOnFile());
    }
    return static_cast<std::int32_t>(size);
}

FolderList FolderInformation::loadAll(int accountId) {
    return RecordFile::loadRecords<FolderInformation>(getPath(accountId)).value_or(FolderList{});
}

bool FolderInformation::saveAll(const FolderList& folders, int accountId) {
    return RecordFile::writeRecords(folders, getPath(accountId));
}

std::shared_ptr<FolderInformation>
FolderInformation::loadFromFileWithFolderId(File& file, std::int32_t wanted) {
    return RecordFile::loadWithId<FolderInformation>(file, kEmptyChunk, wanted);
}

std::optional<std::string> FolderInformation::uIdFromFile(File& file, std::int32_t wanted) {
    std::int32_t id = 0;
    const auto chunk = readHead(file, id);
    if (!chunk) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    // The uId is the first field after the id, so it is read straight from the head's position;
    // the seek below skips the rest of the record.
    if (id == wanted) {
        result = readStringFromFile(file);
    }
    file.seek(chunk->end);
    return result;
}

std::optional<bool>
FolderInformation::saveToFileWithFolderInformation(File& file, const FolderInformation& folder) {
    std::int32_t id = 0;
    const auto chunk = readHead(file, id);
    if (!chunk) {
        return std::nullopt;
    }
    // This is another folder's record, so the search moves on to the next one.
    if (id != folder.folderId) {
        file.seek(chunk->end);
        return std::nullopt;
    }
    // The new body must span exactly what the stored record does: renaming "Work" to "Jobs" keeps
    // the size and is written, while "Work" to "Works" adds 2 bytes and returns false.
    if (folder.chunkSize() != chunk->end - chunk->bodyStart) {
        return false;
    }
    // The file stands just after the id, so only the body is rewritten and the marker, size and id
    // stay as they were.
    folder.saveToFileAfterFolderId(file);
    return true;
}

bool FolderInformation::saveAsOverWriting(const FolderInformation& folder, int accountId) {
    // "r+" maps to update access, which takes the store lock without rewriting the file.
    auto file = FileUtil::open(getPath(accountId), "r+");
    if (!file) {
        return false;
    }
    const auto written = RecordFile::findFirst(
        *file, [&](File& f) { return saveToFileWithFolderInformation(f, folder); });
    // No matching record yields nullopt and so false; because of the short-circuit,
    // FileUtil::close runs only after a successful write.
    return written && *written && FileUtil::close(std::move(file));
}

std::shared_ptr<FolderInformation> FolderInformation::loadOneChunk(int accountId,
                                                                   std::int32_t folderId) {
    return RecordFile::findFirstIn(
        getPath(accountId), [&](File& file) { return loadFromFileWithFolderId(file, folderId); });
}

std::optional<std::string> FolderInformation::getUIdFromFolderId(int accountId,
                                                                 std::int32_t folderId) {
    return RecordFile::findFirstIn(getPath(accountId),
                                   [&](File& file) { return uIdFromFile(file, folderId); });
}

// The pointer points into imapUIdArray; any insertion or erase there invalidates it.
ImapUId* FolderInformation::searchImapUId(const std::string& wanted) {
    auto it = std::find_if(imapUIdArray.begin(), imapUIdArray.end(),
                           [&](const ImapUId& entry) { return entry.uId == wanted; });
    return it == imapUIdArray.end() ? nullptr : &*it;
}

void FolderInformation::deleteImapUId(const std::string& wanted) {
    auto it = std::find_if(imapUIdArray.begin(), imapUIdArray.end(),
                           [&](const ImapUId& entry) { return entry.uId == wanted; });
    // Only the first entry with that uId is removed; later duplicates stay.
    if (it != imapUIdArray.end()) {
        imapUIdArray.erase(it);
    }
}

void FolderInformation::setServerNamingLookup(ServerNamingLookup lookup) {
    std::lock_guard guard(lookupMutex());
    installedLookup() = std::move(lookup);
}

FolderInformation::ServerNamingLookup FolderInformation::serverNamingLookup() {
    std::lock_guard guard(lookupMutex());
    // A copy is returned, so the caller can run it without holding the mutex.
    return installedLookup();
}

namespace {

std::optional<FolderInformation::ServerNaming> namingFromFiles(int accountId,
                                                               std::int32_t parentFolderId) {
    AccountInformation account;
    account.accountId = accountId;
    if (!account.load()) {
        return std::nullopt;
    }
    FolderInformation::ServerNaming naming;
    naming.isImap = account.isImap();
    // An unknown separator becomes empty, and folderNameOnServer then treats the whole path as the
    // leaf.
    naming.separator = account.imapSeparator.value_or("");
    // Without a parent record, parentPathOnServer stays empty and setFolderNameOnServer builds a
    // top-level path.
    if (auto parent = FolderInformation::loadOneChunk(accountId, parentFolderId)) {
        naming.parentPathOnServer = parent->folderPathOnServer;
    }
    return naming;
}

std::optional<FolderInformation::ServerNaming> namingFor(int accountId,
                                                         std::int32_t parentFolderId) {
    // The lookup is copied under the lock and called outside it, so a lookup that reads files or
    // installs another lookup cannot deadlock on this non-recursive mutex.
    FolderInformation::ServerNamingLookup lookup;
    {
        std::lock_guard guard(lookupMutex());
        lookup = installedLookup();
    }
    return lookup ? lookup(accountId, parentFolderId) : namingFromFiles(accountId, parentFolderId);
}

} // namespace

std::string FolderInformation::folderNameOnServer(int accountId) const {
    const auto naming = namingFor(accountId, parentFolderId);
    if (!naming || !naming->isImap) {
        return {};
    }
    // With separator "/", the path "Work/Projects" gives the leaf "Projects"; a path without the
    // separator stays whole.
    std::string_view leaf = folderPathOnServer;
    if (!naming->separator.empty()) {
        const auto at = leaf.rfind(naming->separator);
        if (at != std::string_view::npos) {
            leaf = leaf.substr(at + naming->separator.size());
        }
    }
    // A name the server spelt wrongly is still better shown raw than not at all.
    return ModifiedUTF7Decoding::stringUsingModifiedUTF7Decoding(leaf).value_or(std::string(leaf));
}

void FolderInformation::setFolderNameOnServer(int accountId, const std::string& name) {
    const auto naming = namingFor(accountId, parentFolderId);
    if (!naming || !naming->isImap) {
        return;
    }
    Bytes encoded = Base64Encoding::dataUsingModifiedUTF7Encoding(name);
    // Trailing zero bytes are trimmed so no NUL ends up inside folderPathOnServer.
    while (!encoded.empty() && encoded.back() == 0) {
        encoded.pop_back();
    }
    const std::string leaf(encoded.begin(), encoded.end());
    // Modified UTF-7 leaves printable ASCII as it is, so parent "Work", separator "." and name
    // "Plans" give "Work.Plans"; with no parent path the leaf stands alone.
    folderPathOnServer = naming->parentPathOnServer.empty()
                             ? leaf
                             : naming->parentPathOnServer + naming->separator + leaf;
}

} // namespace quilm
