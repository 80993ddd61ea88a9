#include "store/AttachmentInformation.h"

#include "codec/Base64Encoding.h"
#include "codec/MimeString.h"
#include "platform/foundation/Text.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"
#include "store/RecordFile.h"
#include "store/StorePath.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <unistd.h>

namespace quilm {

namespace {

std::mutex fetcherMutex;
AttachmentInformation::ImapBodyFetcher& installedFetcher() {
    static AttachmentInformation::ImapBodyFetcher fetcher;
    return fetcher;
}

bool isBase64(const std::string& encodeType) {
    return Text::equalsIgnoringAsciiCase(encodeType, "base64");
}

bool isQuotedPrintable(const std::string& encodeType) {
    return Text::equalsIgnoringAsciiCase(encodeType, "quoted-printable");
}

// Encodings whose content is already the decoded bytes.
bool isUnencoded(const std::string& encodeType) {
    return Text::equalsIgnoringAsciiCase(encodeType, "7bit") ||
           Text::equalsIgnoringAsciiCase(encodeType, "8bit") ||
           Text::equalsIgnoringAsciiCase(encodeType, "binary");
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Writes a decoded file through a scratch file of this call's own beside it, renamed over the
// decoded file only when `produce` succeeded: a decode that fails half way leaves no partial
// content behind, and readers see the old file or the new one.
bool writeThroughScratch(const std::string& path, const std::function<bool(File&)>& produce) {
    static std::atomic<unsigned> serial{0};
    const std::string scratch =
        path + ".part" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    auto out = FileUtil::open(scratch, "r+");
    if (!out) {
        return false;
    }
    bool ok = out->truncate(0) && produce(*out) && out->flush();
    ok = FileUtil::close(std::move(out)) && ok;
    if (ok && !File::injectedFault(File::Operation::Rename, path) &&
        ::rename(scratch.c_str(), path.c_str()) == 0) {
        return true;
    }
    // A scratch file that cannot go now is swept at the next start.
    (void)FileUtil::removeFile(scratch);
    return false;
}

// Copies the input from its position up to `end` unchanged, in blocks.
bool copyRange(File& in, off_t end, File& out) {
    Bytes block(64 * 1024);
    while (in.tell() < end) {
        const auto n = static_cast<std::size_t>(
            std::min<off_t>(end - in.tell(), static_cast<off_t>(block.size())));
        if (in.read(block.data(), n) < n) {
            return false;
        }
        out.write(block.data(), n);
    }
    return true;
}

} // namespace

void AttachmentInformation::setImapBodyFetcher(ImapBodyFetcher fetcher) {
    std::lock_guard guard(fetcherMutex);
    installedFetcher() = std::move(fetcher);
}

std::string AttachmentInformation::getCommonPath(int accountId, int folderId) {
    return StorePath::folderDirectory(accountId, folderId);
}

std::string AttachmentInformation::getPath(int accountId, int folderId, int messageId,
                                           int attachmentId) {
    return StorePath::attachment(accountId, folderId, messageId, attachmentId);
}

std::shared_ptr<AttachmentInformation>
AttachmentInformation::loadAll(int accountId, int folderId, int messageId, int attachmentId) {
    auto part = withIds(accountId, folderId, messageId, attachmentId);
    const auto load = RecordFile::loadWhole(
        *part, getPath(accountId, folderId, messageId, attachmentId), "not loaded");
    return load == RecordFile::Load::Intact ? part : nullptr;
}

std::shared_ptr<AttachmentInformation>
AttachmentInformation::loadRecordReadOnly(int accountId, int folderId, int messageId,
                                          int attachmentId, std::int64_t* blobSize) {
    auto file = FileUtil::open(
        StorePath::attachmentPath(accountId, folderId, messageId, attachmentId), "r");
    if (!file) {
        return nullptr;
    }
    auto part = withIds(accountId, folderId, messageId, attachmentId);
    part->loadLeadingStrings(*file);
    const std::int32_t length = readIntFromFile(*file);
    if (file->failed()) {
        return nullptr;
    }
    // The same check as loadFromFile: the blob ends the record.
    if (length < 0 || file->tell() + length != file->size()) {
        return nullptr;
    }
    if (blobSize) {
        *blobSize = length;
    }
    return part;
}

bool AttachmentInformation::removeAttachment(int accountId, int folderId, int messageId,
                                             int attachmentId) {
    const std::string path = getPath(accountId, folderId, messageId, attachmentId);
    // Only the leading strings are needed to name the decoded file; the blob stays unread.
    auto owned = withIds(accountId, folderId, messageId, attachmentId);
    AttachmentInformation& part = *owned;
    bool named = false;
    if (auto file = FileUtil::open(path, "r")) {
        part.loadLeadingStrings(*file);
        named = !file->failed();
    }
    bool ok = true;
    if (named) {
        // A stored name of another message's file (a record copied between messages) is left
        // alone: removing this part must never remove that message's content.
        const std::string own = StorePath::decodedAttachmentName(messageId, attachmentId, "");
        if (!part.hasDecodedFileName() || !Text::hasPrefix(part.binaryFile, own)) {
            part.setBinaryFileName();
        }
        ok = FileUtil::removeFile(part.getPathForBinaryFile());
    }
    return FileUtil::removeFile(path) && ok;
}

void AttachmentInformation::setUIdAndBodyNumber(const AttachmentList& parts,
                                                const std::string& uId) {
    int number = 0;
    for (const auto& part : parts) {
        ++number;
        if (part) {
            part->setUId(uId, std::to_string(number));
        }
    }
}

bool AttachmentInformation::saveAll(int accountId_, int folderId_, int messageId_,
                                    int attachmentId_) {
    accountId = accountId_;
    folderId = folderId_;
    messageId = messageId_;
    attachmentId = attachmentId_;
    bool ok = true;
    for (const auto& child : attachmentInfoArray) {
        if (child && MessageInformation::mayKeepPart(*child)) {
            ok = child->saveAll(accountId, folderId, messageId,
                                MessageInformation::issueAttachmentId()) &&
                 ok;
        }
    }
    attachmentInfoArray.clear();
    return writeRecord() && ok;
}

bool AttachmentInformation::writeRecord() {
    if (body.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false; // more than a blob length can say
    }
    return RecordFile::saveWhole(*this, getPath(accountId, folderId, messageId, attachmentId));
}

bool AttachmentInformation::writeDecodedFile(const Bytes& content) {
    return writeThroughScratch(getPathForBinaryFile(), [&](File& out) {
        out.write(content.data(), content.size());
        return true;
    });
}

void AttachmentInformation::saveToFile(File& file) {
    writeString(mimeType, file);
    writeString(fileName, file);
    writeString(encodeType, file);
    writeString(characterSet, file);
    // The name held before this save: a part whose content goes to the decoded file below
    // finds its name again from its ids when it is next loaded.
    writeString(binaryFile, file);
    // A part without ids has no place for a decoded file yet, and a decoded file that cannot
    // be written leaves the content here too: loading copies unencoded content out of the
    // blob again.
    if (!body.empty() && isUnencoded(encodeType) && idsAreSet()) {
        const std::string previousName = binaryFile;
        setBinaryFileName();
        if (writeDecodedFile(body)) {
            body.clear();
        } else {
            binaryFile = previousName;
        }
    }
    writeData(body, file);
}

std::shared_ptr<AttachmentInformation>
AttachmentInformation::withIds(int accountId, int folderId, int messageId, int attachmentId) {
    auto part = std::make_shared<AttachmentInformation>();
    part->accountId = accountId;
    part->folderId = folderId;
    part->messageId = messageId;
    part->attachmentId = attachmentId;
    return part;
}

void AttachmentInformation::loadLeadingStrings(File& file) {
    mimeType = readStringFromFile(file);
    fileName = readStringFromFile(file);
    encodeType = readStringFromFile(file);
    characterSet = readStringFromFile(file);
    binaryFile = readStringFromFile(file);
}

void AttachmentInformation::loadFromFile(File& file) {
    loadLeadingStrings(file);
    body.clear();
    const std::int32_t length = readIntFromFile(file);
    if (file.failed()) {
        return;
    }
    const off_t blobStart = file.tell();
    const off_t blobEnd = blobStart + length;
    // The blob ends the record, and a record file holds one record. Decoding runs to the end
    // of the file (quoted-printable knows no other bound), so anything else is damage.
    if (length < 0 || blobEnd != file.size()) {
        file.markDamaged();
        return;
    }
    if (length > 0) {
        decodeBlob(file, blobStart, blobEnd);
    }
    file.seek(blobEnd);
}

void AttachmentInformation::decodeBlob(File& file, off_t blobStart, off_t blobEnd) {
    const std::string previousName = binaryFile;
    bool ok = idsAreSet();
    if (ok) {
        ok = writeThroughScratch(getPathForBinaryFile(), [&](File& out) {
            if (isBase64(encodeType)) {
                return Base64Encoding::decodeBase64FromFile(&file, blobEnd, &out);
            }
            if (isQuotedPrintable(encodeType)) {
                return Base64Encoding::decodeQuotedPrintableFromFile(&file, &out);
            }
            // Content of any other encoding (or none named) is kept as it came, rather than
            // left where no reader looks for it.
            return copyRange(file, blobEnd, out);
        });
    }
    if (!ok) {
        // Keep the still-encoded content, so that saving the part again does not lose it.
        binaryFile = previousName;
        body.resize(static_cast<std::size_t>(blobEnd - blobStart));
        file.seek(blobStart);
        if (file.read(body.data(), body.size()) < body.size()) {
            body.clear();
        }
    }
}

bool AttachmentInformation::idsAreSet() const {
    return accountId != kUnsetId && folderId != kUnsetId && messageId != kUnsetId &&
           attachmentId != kUnsetId;
}

bool AttachmentInformation::hasDecodedFileName() const {
    // The name comes from a store file: it must stay a plain name inside the folder.
    return isSetBinaryFile() && binaryFile.find('/') == std::string::npos &&
           binaryFile.find('\0') == std::string::npos;
}

std::string AttachmentInformation::getPathForBinaryFile() {
    if (!hasDecodedFileName()) {
        setBinaryFileName();
    }
    return getCommonPath(accountId, folderId) + "/" + binaryFile;
}

std::string AttachmentInformation::decodedFileName() const {
    return hasDecodedFileName()
               ? binaryFile
               : StorePath::decodedAttachmentName(messageId, attachmentId, getExtension());
}

std::string AttachmentInformation::decodedFilePathReadOnly() const {
    return StorePath::folderDirectoryPath(accountId, folderId) + "/" + decodedFileName();
}

void AttachmentInformation::setBinaryFileName() {
    binaryFile = StorePath::decodedAttachmentName(messageId, attachmentId, getExtension());
}

bool AttachmentInformation::isSetBinaryFile() const {
    return contains(binaryFile, "bin");
}

bool AttachmentInformation::didFetchImapAttachment() const {
    return binaryFile.empty() || isSetBinaryFile();
}

void AttachmentInformation::setUId(const std::string& uId, const std::string& bodyNumber) {
    if (attachmentInfoArray.empty()) {
        binaryFile = uId + ":" + bodyNumber;
        return;
    }
    int index = 0;
    for (const auto& child : attachmentInfoArray) {
        ++index;
        if (child) {
            child->setUId(uId, bodyNumber + "." + std::to_string(index));
        }
    }
}

bool AttachmentInformation::getUId(std::string& uId, std::string& bodyNumber) const {
    const auto colon = binaryFile.find(':');
    if (colon == std::string::npos) {
        uId.clear();
        bodyNumber.clear();
        return false;
    }
    uId = binaryFile.substr(0, colon);
    bodyNumber = binaryFile.substr(colon + 1);
    return true;
}

std::string AttachmentInformation::getExtension() const {
    return StorePath::extensionFor(mimeType, fileName);
}

StringEncoding AttachmentInformation::getStringEncoding() const {
    if (characterSet.empty()) {
        return StringEncoding::ascii();
    }
    return MimeString::stringEncodiingOfIANACharSetName(characterSet);
}

int AttachmentInformation::getAttachmentCount() const {
    // A message/* part is a container of the embedded message's parts, not content itself.
    int count =
        attachmentInfoArray.empty() && !contains(Text::asciiLower(mimeType), "message") ? 1 : 0;
    for (const auto& child : attachmentInfoArray) {
        if (child) {
            count += child->getAttachmentCount();
        }
    }
    return count;
}

std::optional<std::string> AttachmentInformation::createDecodedFile() {
    ImapBodyFetcher fetch;
    {
        std::lock_guard guard(fetcherMutex);
        fetch = installedFetcher();
    }
    return createDecodedFile(fetch);
}

std::optional<std::string>
AttachmentInformation::createDecodedFile(const ImapBodyFetcher& fetcher) {
    if (!loadImapBody(fetcher)) {
        return std::nullopt;
    }
    if (idsAreSet()) {
        // So that the record names the decoded file from now on; if it cannot, the next load
        // only decodes again.
        (void)writeRecord();
    }
    std::string path = getPathForBinaryFile();
    if (!FileUtil::fileExists(path)) {
        return std::nullopt;
    }
    return path;
}

bool AttachmentInformation::loadImapBody() {
    ImapBodyFetcher fetch;
    {
        std::lock_guard guard(fetcherMutex);
        fetch = installedFetcher();
    }
    return loadImapBody(fetch);
}

bool AttachmentInformation::loadImapBody(const ImapBodyFetcher& fetch) {
    if (binaryFile.empty() || isSetBinaryFile()) {
        return true;
    }
    std::string uId;
    std::string bodyNumber;
    std::optional<Bytes> received;
    if (getUId(uId, bodyNumber) && fetch) {
        received = fetch(accountId, folderId, uId, bodyNumber);
    }
    body.clear();
    if (!received) {
        return false;
    }
    const std::string placeholder = binaryFile;
    Bytes& content = *received;
    const bool ok = writeThroughScratch(getPathForBinaryFile(), [&](File& out) {
        const auto* text = reinterpret_cast<const char*>(content.data());
        if (isBase64(encodeType)) {
            return Base64Encoding::decodeBase64CString(text, content.size(), &out);
        }
        if (isQuotedPrintable(encodeType)) {
            content.push_back(0); // the decoder reads up to a terminator
            return Base64Encoding::decodeQuotedPrintableCString(
                reinterpret_cast<const char*>(content.data()), &out);
        }
        out.write(content.data(), content.size());
        return true;
    });
    if (!ok) {
        binaryFile = placeholder;
    }
    return ok;
}

bool AttachmentInformation::canBeMailBody() const {
    return Text::equalsIgnoringAsciiCase(mimeType, "text/plain") && fileName.empty();
}

std::string AttachmentInformation::stringWithDecodedNoFileNamePlainTextBody() const {
    if (!canBeMailBody() || body.empty()) {
        return {};
    }
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    return MimeString::stringWithCString(bytes, getStringEncoding(), encodeType).value_or("");
}

void AttachmentInformation::moveUpToBodyFromChildren() {
    const std::size_t count = attachmentInfoArray.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (attachmentInfoArray[i]) {
            attachmentInfoArray[i]->moveUpToBodyFromChildren();
        }
    }
    if (!body.empty() || attachmentInfoArray.empty() || !attachmentInfoArray.front()) {
        return;
    }
    const auto first = attachmentInfoArray.front();
    body = std::move(first->body);
    mimeType = first->mimeType;
    if (!first->fileName.empty()) {
        fileName = first->fileName;
    }
    encodeType = first->encodeType;
    characterSet = first->characterSet;
    binaryFile = first->binaryFile;
    attachmentInfoArray.insert(attachmentInfoArray.end(), first->attachmentInfoArray.begin(),
                               first->attachmentInfoArray.end());
    attachmentInfoArray.erase(attachmentInfoArray.begin());
}

} // namespace quilm
