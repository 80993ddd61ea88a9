#pragma once

#include "store/ImapUId.h"
#include "store/RecordFile.h"
#include "store/Serializable.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

class FolderInformation;
using FolderList = std::vector<std::shared_ptr<FolderInformation>>;

// One folder of an account, local or mirrored from an IMAP server. All folders of an account
// are variable-length records in Documents/<a>/folder.dat.
class FolderInformation : public Serializable {
public:
    static constexpr std::int32_t kMarker = 0x464F4C44; // "DLOF" on file
    enum SpecialId : std::int32_t {
        Root = 0,
        Inbox = -1,
        Sent = -2,
        Outbox = -3,
        Drafts = -4,
        Trash = -5,
        NoFolder = -6,
    };

    std::int32_t folderId = NoFolder;
    std::string uId;
    std::string folderNameOnLocal;
    std::string folderPathOnServer;
    std::int32_t parentFolderId = NoFolder;
    std::int32_t unreadCount = 0;
    std::int32_t messageCount = 0;
    std::int32_t imapUIdMemberCount = 2;
    std::vector<ImapUId> imapUIdArray;
    bool isExistInImap = false;

    static std::string getPath(int accountId);
    // Every record in file order; an empty list when the file cannot be read. Records after
    // a damaged one are unreachable and are not returned.
    static FolderList loadAll(int accountId);
    [[nodiscard]] static bool saveAll(const FolderList& folders, int accountId);
    // Rewrites the folder's record in place; refused (false) when its size would change,
    // since that would overwrite the records after it.
    [[nodiscard]] static bool saveAsOverWriting(const FolderInformation& folder, int accountId);
    static std::shared_ptr<FolderInformation> loadOneChunk(int accountId, std::int32_t folderId);
    static std::optional<std::string> getUIdFromFolderId(int accountId, std::int32_t folderId);

    // Steps on the record at an open file's position: each reads marker, size and id, acts
    // when the id matches and otherwise moves to the next record.
    static std::shared_ptr<FolderInformation> loadFromFileWithFolderId(File& file,
                                                                       std::int32_t folderId);
    static std::optional<std::string> uIdFromFile(File& file, std::int32_t folderId);
    // nullopt: no match (moved on); true/false: matched, written or refused for its size.
    static std::optional<bool> saveToFileWithFolderInformation(File& file,
                                                               const FolderInformation& folder);

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    void saveToFileAfterFolderId(File& file) const;
    void loadFromFileAfterFolderId(File& file);
    std::int32_t chunkSize() const;

    ImapUId* searchImapUId(const std::string& uId);
    void deleteImapUId(const std::string& uId);

    // What naming a folder on the server needs from the account and the parent folder.
    struct ServerNaming {
        bool isImap = false;
        std::string separator;
        std::string parentPathOnServer;
    };
    using ServerNamingLookup =
        std::function<std::optional<ServerNaming>(int accountId, std::int32_t parentFolderId)>;
    // The cache installs its own lookup; until then the settings and folder files are read.
    static void setServerNamingLookup(ServerNamingLookup lookup);
    static ServerNamingLookup serverNamingLookup();

    // The last level of the server path, decoded; empty for a POP3 account.
    std::string folderNameOnServer(int accountId) const;
    void setFolderNameOnServer(int accountId, const std::string& name);

private:
    // Reads marker, size and id; nothing at the end of the file or on damage.
    static std::optional<RecordFile::Chunk> readHead(File& file, std::int32_t& id);
};

} // namespace quilm
