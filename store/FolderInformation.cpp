#include "store/FolderInformation.h"

#include "codec/Base64Encoding.h"
#include "codec/ModifiedUTF7Decoding.h"
#include "platform/foundation/Text.h"
#include "store/AccountInformation.h"
#include "store/FileUtil.h"
#include "store/StorePath.h"

#include <algorithm>
#include <mutex>

namespace quilm {

namespace {

constexpr std::int32_t kEmptyChunk = 36;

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

bool FolderInformation::readHead(File& file, std::int32_t& size, std::int32_t& id,
                                 off_t& bodyStart) {
    if (file.remaining() < 12) {
        // A torn tail is damage too; it also ends every scan.
        if (file.remaining() > 0) {
            file.markDamaged();
            file.seek(file.size());
        }
        return false;
    }
    readIntFromFile(file); // the marker is not checked
    size = readIntFromFile(file);
    bodyStart = file.tell();
    if (size < kEmptyChunk || size > file.remaining()) {
        file.markDamaged();
        return false;
    }
    id = readIntFromFile(file);
    return true;
}

void FolderInformation::saveToFile(File& file) {
    writeInt(kMarker, file);
    writeInt(chunkSize(), file);
    writeInt(folderId, file);
    saveToFileAfterFolderId(file);
}

void FolderInformation::loadFromFile(File& file) {
    std::int32_t size = 0;
    off_t bodyStart = 0;
    if (!readHead(file, size, folderId, bodyStart)) {
        file.markDamaged();
        return;
    }
    loadFromFileAfterFolderId(file);
    // The fields must lie inside the record; otherwise the size field lies.
    if (file.tell() > bodyStart + size) {
        file.markDamaged();
    }
    file.seek(bodyStart + size);
}

void FolderInformation::saveToFileAfterFolderId(File& file) const {
    writeString(uId, file);
    writeString(folderNameOnLocal, file);
    writeString(folderPathOnServer, file);
    writeInt(parentFolderId, file);
    writeInt(unreadCount, file);
    writeInt(messageCount, file);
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
    const std::int32_t count = readIntFromFile(file);
    imapUIdMemberCount = readIntFromFile(file);
    imapUIdArray.clear();
    if (count < 0 || static_cast<off_t>(count) * 12 > file.remaining()) {
        file.markDamaged();
        return;
    }
    imapUIdArray.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count && !file.failed(); ++i) {
        ImapUId entry;
        entry.loadFromFile(file);
        imapUIdArray.push_back(std::move(entry));
    }
}

std::int32_t FolderInformation::chunkSize() const {
    std::size_t size = kEmptyChunk;
    size += 2 * (Text::utf16Length(uId) + Text::utf16Length(folderNameOnLocal) +
                 Text::utf16Length(folderPathOnServer));
    for (const auto& entry : imapUIdArray) {
        size += static_cast<std::size_t>(entry.sizeOnFile());
    }
    return static_cast<std::int32_t>(size);
}

FolderList FolderInformation::loadAll(int accountId) {
    FolderList folders;
    auto file = FileUtil::open(getPath(accountId), "r");
    if (!file) {
        return folders;
    }
    while (file->remaining() > 0) {
        auto folder = std::make_shared<FolderInformation>();
        folder->loadFromFile(*file);
        if (file->failed()) {
            break;
        }
        folders.push_back(std::move(folder));
    }
    return folders;
}

bool FolderInformation::saveAll(const FolderList& folders, int accountId) {
    auto file = FileUtil::open(getPath(accountId), "w");
    if (!file) {
        return false;
    }
    for (const auto& folder : folders) {
        if (folder) {
            folder->saveToFile(*file);
        }
    }
    return FileUtil::close(std::move(file));
}

std::shared_ptr<FolderInformation>
FolderInformation::loadFromFileWithFolderId(File& file, std::int32_t wanted) {
    const off_t start = file.tell();
    std::int32_t size = 0;
    std::int32_t id = 0;
    off_t bodyStart = 0;
    if (!readHead(file, size, id, bodyStart)) {
        return nullptr;
    }
    if (id != wanted) {
        file.seek(bodyStart + size);
        return nullptr;
    }
    file.seek(start);
    auto folder = std::make_shared<FolderInformation>();
    folder->loadFromFile(file);
    return file.failed() ? nullptr : folder;
}

std::optional<std::string> FolderInformation::uIdFromFile(File& file, std::int32_t wanted) {
    std::int32_t size = 0;
    std::int32_t id = 0;
    off_t bodyStart = 0;
    if (!readHead(file, size, id, bodyStart)) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    if (id == wanted) {
        result = readStringFromFile(file);
    }
    file.seek(bodyStart + size);
    return result;
}

std::optional<bool>
FolderInformation::saveToFileWithFolderInformation(File& file, const FolderInformation& folder) {
    std::int32_t size = 0;
    std::int32_t id = 0;
    off_t bodyStart = 0;
    if (!readHead(file, size, id, bodyStart)) {
        return std::nullopt;
    }
    if (id != folder.folderId) {
        file.seek(bodyStart + size);
        return std::nullopt;
    }
    if (folder.chunkSize() != size) {
        return false;
    }
    folder.saveToFileAfterFolderId(file);
    return true;
}

bool FolderInformation::saveAsOverWriting(const FolderInformation& folder, int accountId) {
    auto file = FileUtil::open(getPath(accountId), "r+");
    if (!file) {
        return false;
    }
    while (file->remaining() > 0 && !file->failed()) {
        if (auto written = saveToFileWithFolderInformation(*file, folder)) {
            return *written && FileUtil::close(std::move(file));
        }
    }
    return false;
}

std::shared_ptr<FolderInformation> FolderInformation::loadOneChunk(int accountId,
                                                                   std::int32_t folderId) {
    auto file = FileUtil::open(getPath(accountId), "r");
    if (!file) {
        return nullptr;
    }
    while (file->remaining() > 0 && !file->failed()) {
        if (auto folder = loadFromFileWithFolderId(*file, folderId)) {
            return folder;
        }
    }
    return nullptr;
}

std::optional<std::string> FolderInformation::getUIdFromFolderId(int accountId,
                                                                 std::int32_t folderId) {
    auto file = FileUtil::open(getPath(accountId), "r");
    if (!file) {
        return std::nullopt;
    }
    while (file->remaining() > 0 && !file->failed()) {
        if (auto uId = uIdFromFile(*file, folderId)) {
            return uId;
        }
    }
    return std::nullopt;
}

ImapUId* FolderInformation::searchImapUId(const std::string& wanted) {
    auto it = std::find_if(imapUIdArray.begin(), imapUIdArray.end(),
                           [&](const ImapUId& entry) { return entry.uId == wanted; });
    return it == imapUIdArray.end() ? nullptr : &*it;
}

void FolderInformation::deleteImapUId(const std::string& wanted) {
    auto it = std::find_if(imapUIdArray.begin(), imapUIdArray.end(),
                           [&](const ImapUId& entry) { return entry.uId == wanted; });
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
    naming.isImap = account.protocolType == 1;
    naming.separator = account.imapSeparator.value_or("");
    if (auto parent = FolderInformation::loadOneChunk(accountId, parentFolderId)) {
        naming.parentPathOnServer = parent->folderPathOnServer;
    }
    return naming;
}

std::optional<FolderInformation::ServerNaming> namingFor(int accountId,
                                                         std::int32_t parentFolderId) {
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
    while (!encoded.empty() && encoded.back() == 0) {
        encoded.pop_back();
    }
    const std::string leaf(encoded.begin(), encoded.end());
    folderPathOnServer = naming->parentPathOnServer.empty()
                             ? leaf
                             : naming->parentPathOnServer + naming->separator + leaf;
}

} // namespace quilm
