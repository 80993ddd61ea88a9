#pragma once

#include "store/FolderInformation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quilm {

// An account's folders and the messages of whole folders: the default folders of a new
// account, adding, renaming, moving and deleting folders, and marking read, deleting or
// trashing every message of folders. Each operation keeps the folder file, the message lists,
// the cached records, the unread counters and, for IMAP accounts changed on the main thread,
// the queue of operations to replay on the server in step.
//
// An operation that reports failure has changed nothing, unless it says otherwise; one over
// several folders stops at the first folder that fails and keeps what it finished before.
class FolderUtil {
public:
    // The default folders' server paths start with this placeholder (joined to their own
    // words by the account's placeholder separator) until the server's mailboxes are known.
    static constexpr const char* kDefaultRootPath = "quilmMailDefaultRoot";

    // Trash, drafts, outbox, sent, inbox and root, in that order, with localised names and
    // placeholder server paths; not stored.
    static FolderList createDefaultFolders();
    // Trash, drafts, outbox and sent: their unread messages are not counted.
    static bool isUncountFolder(std::int32_t folderId);

    // The new folder, or nothing when the account or the parent is missing or a write failed.
    [[nodiscard]] static std::shared_ptr<FolderInformation>
    addFolder(int accountId, const std::string& folderName, std::int32_t parentFolderId);
    // Sub-folders follow on the server, and so do their stored paths here.
    [[nodiscard]] static bool renameFolder(int accountId, std::int32_t folderId,
                                           const std::string& name);
    // Refused (false, nothing changed) when the target is missing, a folder is a default
    // folder, or the target lies inside a folder being moved. The folders are moved one by
    // one: on a failure those before it stay moved.
    [[nodiscard]] static bool moveFolder(int accountId, const FolderList& folders,
                                         std::int32_t folderIdTo);
    // The folder and its whole subtree, deepest first, so that what a failure leaves is still
    // a tree. Default folders (id 0 and below) only with forceDelete.
    [[nodiscard]] static bool deleteFolder(int accountId, std::int32_t folderId, bool forceDelete);
    // One folder record and the rules that file into it; its messages stay on disk. True when
    // there is no such folder.
    [[nodiscard]] static bool deleteFolderRecursive(int accountId, std::int32_t folderId,
                                                    bool forceDelete);

    // Every folder of the account.
    [[nodiscard]] static bool readAllMessages(int accountId);
    // Folders whose unread count is 0 are left alone. Missing folders are skipped.
    [[nodiscard]] static bool readAllMessages(int accountId,
                                              const std::vector<std::int32_t>& folders);
    // Removes every message of the folders for good. Missing folders are skipped.
    [[nodiscard]] static bool deleteAllMessages(int accountId,
                                                const std::vector<std::int32_t>& folders);
    // Moves every message of the folders to the trash; the trash itself is skipped. Messages
    // moved before a failure stay moved (and are queued for the server).
    [[nodiscard]] static bool moveAllMessagesToTrashbox(int accountId,
                                                        const std::vector<std::int32_t>& folders);
};

} // namespace quilm
