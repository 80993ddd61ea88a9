/*
 * Builds every store path as a string under the documents directory of the current application
 * home. For account 3, folder 5, message 42 and attachment 1, the files are Documents/3/5/42.dat,
 * 42-1.txt and 42-1bin.pdf. The folderList, ruleList, imapLog and folder-level builders make the
 * directories they name as a side effect. uidSet and the *Path variants build the same strings and
 * only concatenate.
 */
#include "store/StorePath.h"

#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/Text.h"

#include <array>
#include <sys/stat.h>
#include <utility>

namespace quilm {

namespace {

// The mkdir result is ignored, so an existing directory and a real failure look the same here.
// 0700 gives access to the owner only.
void makeDirectory(const std::string& path) {
    ::mkdir(path.c_str(), 0700); // EEXIST is the usual answer
}

std::string accountDirectoryPath(int accountId) {
    // Ends in a slash so a file name can be appended directly. Account 3 gives <documents>/3/.
    return StorePath::documents() + "/" + std::to_string(accountId) + "/";
}

} // namespace

std::string StorePath::documents() {
    return ApplicationHome::documentsPath();
}

std::string StorePath::accountSettings(int accountId) {
    return documents() + "/account" + std::to_string(accountId) + ".plist";
}

std::string StorePath::smtpSettings(int smtpId) {
    return documents() + "/smtp" + std::to_string(smtpId) + ".plist";
}

std::string StorePath::state() {
    return documents() + "/state.dat";
}

std::string StorePath::accountDirectory(int accountId) {
    // Runs mkdir on every call, even when the directory exists. Each folderList, ruleList or
    // imapLog call therefore does too.
    std::string path = accountDirectoryPath(accountId);
    makeDirectory(path);
    return path;
}

std::string StorePath::folderList(int accountId) {
    return accountDirectory(accountId) + "folder.dat";
}

std::string StorePath::ruleList(int accountId) {
    return accountDirectory(accountId) + "rule.dat";
}

std::string StorePath::imapLog(int accountId) {
    return accountDirectory(accountId) + "imaplog.dat";
}

std::string StorePath::uidSet(int accountId) {
    // Uses the non-creating helper, so asking for the UID-set path never makes the account
    // directory.
    return accountDirectoryPath(accountId) + "uidset.dat";
}

std::string StorePath::folderDirectory(int accountId, int folderId) {
    const std::string account = accountDirectoryPath(accountId);
    std::string folder = account + std::to_string(folderId);
    struct stat st {};
    // Creation happens only when stat fails. mkdir is not recursive, so the account directory has
    // to be made before the folder inside it.
    if (::stat(folder.c_str(), &st) != 0) {
        makeDirectory(account);
        makeDirectory(folder);
    }
    return folder;
}

std::string StorePath::messageList(int accountId, int folderId) {
    return folderDirectory(accountId, folderId) + "/list.dat";
}

std::string StorePath::messageListTemp(int accountId, int folderId) {
    return folderDirectory(accountId, folderId) + "/listTemp.dat";
}

std::string StorePath::message(int accountId, int folderId, int messageId) {
    return folderDirectory(accountId, folderId) + "/" + std::to_string(messageId) + ".dat";
}

std::string StorePath::attachment(int accountId, int folderId, int messageId, int attachmentId) {
    return folderDirectory(accountId, folderId) + "/" + std::to_string(messageId) + "-" +
           std::to_string(attachmentId) + ".txt";
}

std::string StorePath::decodedAttachmentName(int messageId, int attachmentId,
                                             const std::string& ext) {
    // Returns a bare name with no directory. Message 42, attachment 1 and ".pdf" give 42-1bin.pdf,
    // which is distinct from the raw attachment 42-1.txt.
    return std::to_string(messageId) + "-" + std::to_string(attachmentId) + "bin" + ext;
}

std::string StorePath::decodedAttachment(int accountId, int folderId, int messageId,
                                         int attachmentId, const std::string& ext) {
    return folderDirectory(accountId, folderId) + "/" +
           decodedAttachmentName(messageId, attachmentId, ext);
}

std::string StorePath::accountDirectoryPath(int accountId) {
    // Qualified so lookup reaches the anonymous-namespace helper. An unqualified call here would
    // find this member itself and recurse.
    return quilm::accountDirectoryPath(accountId);
}

std::string StorePath::folderListPath(int accountId) {
    return accountDirectoryPath(accountId) + "folder.dat";
}

std::string StorePath::ruleListPath(int accountId) {
    return accountDirectoryPath(accountId) + "rule.dat";
}

std::string StorePath::imapLogPath(int accountId) {
    return accountDirectoryPath(accountId) + "imaplog.dat";
}

std::string StorePath::folderDirectoryPath(int accountId, int folderId) {
    return accountDirectoryPath(accountId) + std::to_string(folderId);
}

std::string StorePath::messageListPath(int accountId, int folderId) {
    return folderDirectoryPath(accountId, folderId) + "/list.dat";
}

std::string StorePath::messagePath(int accountId, int folderId, int messageId) {
    return folderDirectoryPath(accountId, folderId) + "/" + std::to_string(messageId) + ".dat";
}

std::string StorePath::attachmentPath(int accountId, int folderId, int messageId,
                                      int attachmentId) {
    return folderDirectoryPath(accountId, folderId) + "/" + std::to_string(messageId) + "-" +
           std::to_string(attachmentId) + ".txt";
}

std::string StorePath::decodedAttachmentPath(int accountId, int folderId, int messageId,
                                             int attachmentId, const std::string& ext) {
    return folderDirectoryPath(accountId, folderId) + "/" +
           decodedAttachmentName(messageId, attachmentId, ext);
}

std::string StorePath::extensionFor(const std::string& mimeType, const std::string& fileName) {
    // The MIME type is checked first, ignoring ASCII case, so "IMAGE/JPEG" yields ".jpeg" whatever
    // the file name says.
    static const std::array<std::pair<const char*, const char*>, 13> byType{{
        {"text/plain", ".txt"},
        {"text/richtext", ".rtf"},
        {"application/msword", ".doc"},
        {"application/vnd.ms-excel", ".xls"},
        {"application/vnd.ms-powerpoint", ".ppt"},
        {"application/pdf", ".pdf"},
        {"application/zip", ".zip"},
        {"image/gif", ".gif"},
        {"image/jpeg", ".jpeg"},
        {"image/png", ".png"},
        {"image/x-png", ".png"},
        {"video/mpeg", ".mpeg"},
        {"video/quicktime", ".mov"},
    }};
    for (const auto& [type, ext] : byType) {
        if (Text::equalsIgnoringAsciiCase(mimeType, type)) {
            return ext;
        }
    }
    static const std::array<const char*, 15> known{"txt",  "rtf", "doc",  "xls",  "ppt",
                                                   "pdf",  "zip", "gif",  "jpeg", "png",
                                                   "mpeg", "mov", "docx", "xlsx", "pptx"};
    // Only the text after the last dot is tested. "a.tar.gz" tests "gz", which is unknown, and
    // falls back to ".dat". A name with no dot goes straight to ".dat".
    const auto dot = fileName.rfind('.');
    if (dot != std::string::npos) {
        const std::string ext = fileName.substr(dot + 1);
        for (const char* k : known) {
            if (Text::equalsIgnoringAsciiCase(ext, k)) {
                // Keeps the name's own spelling, so "Report.PDF" with an unlisted type gives
                // ".PDF". The docx, xlsx and pptx extensions are reachable only this way.
                return "." + ext;
            }
        }
    }
    return ".dat";
}

} // namespace quilm
