#pragma once

#include "codec/StringEncoding.h"
#include "store/Serializable.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

class AttachmentInformation;
using AttachmentList = std::vector<std::shared_ptr<AttachmentInformation>>;

// One MIME part of a stored message, Documents/<a>/<f>/<m>-<k>.txt. Its content lives either
// still encoded in the record's blob or decoded in <m>-<k>bin<ext> beside it. Child parts are
// records of their own; the tree exists only in memory, between parsing and saving.
class AttachmentInformation : public Serializable {
public:
    static constexpr std::int32_t kUnsetId = -10;

    std::string mimeType;
    std::string fileName;
    std::string encodeType; // Content-Transfer-Encoding as received
    std::string characterSet;
    // The decoded file's name, or "<uid>:<part number>" for an IMAP part not fetched yet.
    std::string binaryFile;
    Bytes body; // the content while in memory, still transfer-encoded
    std::string boundary;
    AttachmentList attachmentInfoArray;
    // Not stored: set when the part is saved or loaded.
    std::int32_t accountId = kUnsetId;
    std::int32_t folderId = kUnsetId;
    std::int32_t messageId = kUnsetId;
    std::int32_t attachmentId = kUnsetId;

    // How loadImapBody asks the IMAP client for one part of one message: the part's bytes as
    // transferred (still encoded, no terminator added), or nothing when nothing was received.
    // The IMAP client installs it; until then every fetch receives nothing.
    using ImapBodyFetcher = std::function<std::optional<Bytes>(
        int accountId, int folderId, const std::string& uId, const std::string& bodyNumber)>;
    static void setImapBodyFetcher(ImapBodyFetcher fetcher);

    // The folder directory, created when missing.
    static std::string getCommonPath(int accountId, int folderId);
    static std::string getPath(int accountId, int folderId, int messageId, int attachmentId);
    // The record with its four ids set, its blob decoded into the decoded file; nothing when
    // the file is missing or damaged.
    static std::shared_ptr<AttachmentInformation> loadAll(int accountId, int folderId,
                                                          int messageId, int attachmentId);
    // The record with its four ids set, for readers that must not write: the blob is neither
    // decoded nor kept (`blobSize` receives its length) and no directory is created. Nothing
    // when the file is missing or damaged.
    static std::shared_ptr<AttachmentInformation>
    loadRecordReadOnly(int accountId, int folderId, int messageId, int attachmentId,
                       std::int64_t* blobSize = nullptr);
    // Removes the record and its decoded file; files already gone are not an error.
    [[nodiscard]] static bool removeAttachment(int accountId, int folderId, int messageId,
                                               int attachmentId);
    // Numbers the parts "1", "2", ... and their children "1.1", "1.2", ... as IMAP does.
    static void setUIdAndBodyNumber(const AttachmentList& parts, const std::string& uId);

    // Saves the children first with fresh ids (MessageInformation::issueAttachmentId), empties
    // the child list, then rewrites the record. False when anything was not written.
    [[nodiscard]] bool saveAll(int accountId, int folderId, int messageId, int attachmentId);
    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;

    // The decoded file's path; names the file first when the part has no decoded name yet.
    std::string getPathForBinaryFile();
    void setBinaryFileName();
    // The decoded file's name and path as getPathForBinaryFile gives them, computed without
    // naming the part or creating any directory.
    std::string decodedFileName() const;
    std::string decodedFilePathReadOnly() const;
    bool isSetBinaryFile() const;
    bool didFetchImapAttachment() const;
    void setUId(const std::string& uId, const std::string& bodyNumber);
    // Splits the IMAP placeholder at ":"; false (both empty) when it holds none.
    bool getUId(std::string& uId, std::string& bodyNumber) const;
    std::string getExtension() const;
    // The encoding named by characterSet (invalid when unknown); ASCII when there is none.
    StringEncoding getStringEncoding() const;
    // Leaves of the subtree, message/* parts without children not counted.
    int getAttachmentCount() const;
    // Fetches an IMAP part when needed and returns the decoded file's path; nothing when the
    // fetch failed or no decoded file exists.
    std::optional<std::string> createDecodedFile();
    // The same, fetching a part not on the device with `fetcher` instead of the installed one
    // (a session of the caller's own).
    std::optional<std::string> createDecodedFile(const ImapBodyFetcher& fetcher);
    // Fetches an unfetched IMAP part into its decoded file. True when there was nothing to
    // fetch. On failure the placeholder stays, so the part can be fetched again later.
    bool loadImapBody();
    bool loadImapBody(const ImapBodyFetcher& fetcher);
    bool canBeMailBody() const;
    std::string stringWithDecodedNoFileNamePlainTextBody() const;
    // Lets an empty container take over its first child's content, bottom-up.
    void moveUpToBodyFromChildren();

private:
    // A part of the given message, with nothing read yet.
    static std::shared_ptr<AttachmentInformation> withIds(int accountId, int folderId,
                                                          int messageId, int attachmentId);
    // The strings in front of the blob: type, names, encoding, charset, decoded file.
    void loadLeadingStrings(File& file);
    bool idsAreSet() const;
    bool hasDecodedFileName() const;
    [[nodiscard]] bool writeRecord();
    [[nodiscard]] bool writeDecodedFile(const Bytes& content);
    void decodeBlob(File& file, off_t blobStart, off_t blobEnd);
};

} // namespace quilm
