#pragma once

#include <memory>
#include <string>

namespace quilm {

class FolderInformation;
class MessageInformation;
class MessageListInformation;

// Receives every change the IMAP client wants made to the local store. The client changes
// nothing itself (beyond the account's settings when it discovers the special folders), so the
// receiver decides how a change reaches the files, the cache and the screens. Every call passes
// the account id first. Calls come on the thread that runs the client's operation, while the
// folder synchronisation holds the client's lock: a receiver must not call back into a locked
// client operation from here.
class ImapClientDelegate {
public:
    virtual ~ImapClientDelegate() = default;

    // A new folder id for the account, unique and above 0.
    virtual int issueFolderIdCallback(int accountId) = 0;
    // A new ordinary folder; the record is complete.
    virtual void addFolderCallback(int accountId, const FolderInformation& folder) = 0;
    // The folder goes, with its messages.
    virtual void deleteFolderCallback(int accountId, int folderId) = 0;
    virtual void moveFolderCallback(int accountId, int folderId, int moveTo) = 0;
    virtual void renameFolderCallback(int accountId, int folderId,
                                      const std::string& folderName) = 0;
    // A special folder now stands for the server folder with this UIDVALIDITY.
    virtual void updateFolderUIdCallback(int accountId, int folderId,
                                         const std::string& folderUId) = 0;
    // A fetched message. The entry arrives with message id -1; afterwards the message's UID and
    // date must be in the folder's UID list, which decides what later runs fetch.
    virtual void addMessageCallback(int accountId, int folderId,
                                    std::shared_ptr<MessageInformation> messageInfo,
                                    std::shared_ptr<MessageListInformation> messageList) = 0;
    // The server path of a special folder (0, -1 ... -5); never called without a path.
    virtual void updateParticularFolderPathCallback(int accountId, int folderId,
                                                    const std::string& folderPath) = 0;
};

} // namespace quilm
