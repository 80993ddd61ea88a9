#pragma once

#include <string>

namespace quilm {

// Where every store file lives under Documents/. Builders that the store writes through
// create the directories they name; the settings, state and UID-set builders create nothing.
class StorePath {
public:
    static std::string documents();
    static std::string accountSettings(int accountId);
    static std::string smtpSettings(int smtpId);
    static std::string state();

    // Documents/<a>/, created each time it is asked for.
    static std::string accountDirectory(int accountId);
    static std::string folderList(int accountId);
    static std::string ruleList(int accountId);
    static std::string imapLog(int accountId);
    static std::string uidSet(int accountId);

    // Documents/<a>/<f>, created with the account directory when missing.
    static std::string folderDirectory(int accountId, int folderId);
    static std::string messageList(int accountId, int folderId);
    static std::string messageListTemp(int accountId, int folderId);
    static std::string message(int accountId, int folderId, int messageId);
    static std::string attachment(int accountId, int folderId, int messageId, int attachmentId);
    static std::string decodedAttachmentName(int messageId, int attachmentId,
                                             const std::string& ext);
    static std::string decodedAttachment(int accountId, int folderId, int messageId,
                                         int attachmentId, const std::string& ext);

    // The same paths for readers that must not write: nothing is created.
    static std::string accountDirectoryPath(int accountId);
    static std::string folderListPath(int accountId);
    static std::string ruleListPath(int accountId);
    static std::string imapLogPath(int accountId);
    static std::string folderDirectoryPath(int accountId, int folderId);
    static std::string messageListPath(int accountId, int folderId);
    static std::string messagePath(int accountId, int folderId, int messageId);
    static std::string attachmentPath(int accountId, int folderId, int messageId, int attachmentId);
    static std::string decodedAttachmentPath(int accountId, int folderId, int messageId,
                                             int attachmentId, const std::string& ext);

    // The extension of a decoded attachment file, from its MIME type or else its file name.
    static std::string extensionFor(const std::string& mimeType, const std::string& fileName);
};

} // namespace quilm
