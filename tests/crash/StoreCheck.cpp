/*
 * Reads the account's store from disk and reports each inconsistency as a finding, returning the
 * placement of every listed message for JournalModel. inspectStore loads folder.dat, takes the
 * message folders plus any numeric directory under the account, and has inspectList read each
 * list.dat slot by slot, checking order, duplicates and whole records, and for whole ones their
 * message and part files through checkMessageFiles. It then compares folder counters, the
 * account's unread count in state.dat and maxMessageId with what the lists hold, and last scans
 * the documents tree for leftover scratch files and empty record files.
 */
#include "StoreCheck.h"

#include "CrashStore.h"

#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/AttachmentInformation.h"
#include "store/FileUtil.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/StateInformation.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace quilm::crash {

namespace {

namespace fs = std::filesystem;
using MLI = MessageListInformation;

std::string str(std::int32_t n) {
    return std::to_string(n);
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// allowSign admits one leading '-': "" and "-" are never numbers, "12" is, and "-3" is only with
// allowSign.
bool isNumber(std::string_view text, bool allowSign) {
    if (allowSign && !text.empty() && text[0] == '-') {
        text.remove_prefix(1);
    }
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int32_t> folderIdOf(const std::string& name) {
    std::int32_t id = 0;
    // The whole directory name must be an int32: "-3" gives -3, while "3a" or "inbox" gives
    // nullopt and the directory is not taken as a folder.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return id;
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the list record describes its own message, as the worker wrote it.
bool recordIsWhole(const MLI& e) {
    // A record is whole when every text field matches its own id, so a record mixing two messages
    // fails at least one comparison; non-positive ids never pass.
    const std::int32_t id = e.messageId;
    if (id <= 0 || e.from != fromFor(id) || e.subject != subjectFor(id) ||
        !startsWith(e.body, bodyPrefixFor(id))) {
        return false;
    }
    // A received message has uIdFor's UID and exactly partCountFor parts, e.g. id 5 needs "uid-5"
    // and 2 parts; any other UID must have the temporary shape and no parts.
    if (e.uId == uIdFor(id)) {
        return e.attachmentCount == partCountFor(id);
    }
    return isTemporaryUId(e.uId) && e.attachmentCount == 0;
}

void checkMessageFiles(std::int32_t folderId, const MLI& e, Findings& findings) {
    const std::int32_t id = e.messageId;
    const std::string where = "folder " + str(folderId) + " message " + str(id);
    const auto message = MessageInformation::loadAll(kAccount, folderId, id);
    // The message file must exist and hold the same subject, sender and body start the list record
    // was checked against.
    if (!message) {
        findings.push_back(
            {"message-file", where + ": " + str(id) + ".dat is missing or unreadable"});
    } else if (message->subject != subjectFor(id) || message->from != fromFor(id) ||
               !startsWith(message->body, bodyPrefixFor(id))) {
        findings.push_back({"message-file", where + ": " + str(id) + ".dat holds subject " +
                                                inQuotes(message->subject) + " from " +
                                                inQuotes(message->from)});
    }
    // Parts are numbered 1 to the record's attachmentCount; each needs a part record naming
    // partNameFor and a content file with exactly partContentFor's bytes.
    for (int k = 1; k <= e.attachmentCount; ++k) {
        const std::string part = where + " part " + std::to_string(k);
        auto record = AttachmentInformation::loadAll(kAccount, folderId, id, k);
        if (!record) {
            findings.push_back({"part", part + ": the part record is missing or unreadable"});
            continue;
        }
        if (record->fileName != partNameFor(id, k)) {
            findings.push_back(
                {"part", part + ": the part record names " + inQuotes(record->fileName)});
            // A wrong name means the record describes some other part, so its content is not
            // compared.
            continue;
        }
        const std::string content = record->getPathForBinaryFile();
        if (!FileUtil::fileExists(content)) {
            findings.push_back({"part", part + ": its content file " +
                                            fs::path(content).filename().string() + " is missing"});
        } else if (readBytes(content) != partContentFor(id, k)) {
            findings.push_back({"part", part + ": its content file " +
                                            fs::path(content).filename().string() +
                                            " holds other content"});
        }
    }
}

// valid counts every non-empty slot, duplicates and torn records included; unseen counts those
// among them carrying the unseen flag.
struct ListSummary {
    int valid = 0;
    int unseen = 0;
};

ListSummary inspectList(std::int32_t folderId, const fs::path& directory, Observation& seen,
                        std::map<std::int32_t, std::vector<std::int32_t>>& where,
                        Findings& findings) {
    ListSummary summary;
    const std::string folder = "folder " + str(folderId);
    const fs::path path = directory / "list.dat";
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Any error getting the size counts as no list.
    if (ec) {
        // Only the folders that hold messages were given a list.
        if (std::find(kMessageFolders.begin(), kMessageFolders.end(), folderId) !=
            kMessageFolders.end()) {
            findings.push_back({"list", folder + ": list.dat is missing"});
        }
        return summary;
    }
    const auto recordSize = static_cast<std::uintmax_t>(MLI::getMessageSize());
    // A trailing partial record is reported, but the whole records before it are still read, since
    // size / recordSize rounds down: with 100-byte records, 250 bytes gives a finding and two
    // slots.
    if (size % recordSize != 0) {
        findings.push_back({"list-size", folder + ": list.dat has " + std::to_string(size) +
                                             " bytes, not a whole number of records"});
    }
    auto file = FileUtil::open(path.string(), "r");
    if (!file) {
        findings.push_back({"list", folder + ": list.dat cannot be opened"});
        return summary;
    }
    std::map<std::int32_t, std::uintmax_t> slotOfId;
    std::map<std::string, std::int32_t> idOfUId;
    bool orderReported = false;
    double lastOrder = 0;
    double lastReceived = 0;
    std::int32_t lastId = 0;
    for (std::uintmax_t slot = 0; slot < size / recordSize; ++slot) {
        MLI e;
        // Each slot is read from its own offset, slot times the record size.
        file->seek(static_cast<off_t>(slot * recordSize));
        e.loadFromFile(*file);
        // A slot with message id 0 is taken as empty and gets no checks.
        if (e.messageId == 0) {
            continue;
        }
        const std::string at =
            folder + " slot " + std::to_string(slot) + " message " + str(e.messageId);
        ++summary.valid;
        // Records must run in the order isOlder defines on order and receive dates; only the first
        // break per folder is reported, as one misplaced record would make many later pairs look
        // wrong.
        if (summary.valid > 1 &&
            MLI::isOlder(e.orderDate(), e.receiveDate, lastOrder, lastReceived) && !orderReported) {
            orderReported = true;
            findings.push_back({"order", at + " (dated " + std::to_string(e.orderDate()) +
                                             ") comes after message " + str(lastId) + " (dated " +
                                             std::to_string(lastOrder) + ")"});
        }
        lastOrder = e.orderDate();
        lastReceived = e.receiveDate;
        lastId = e.messageId;
        // An id valid twice in one folder is reported and the later slot gets no further checks,
        // so where and the placement hold only the first.
        if (const auto [it, fresh] = slotOfId.emplace(e.messageId, slot); !fresh) {
            findings.push_back(
                {"duplicate", folder + ": message " + str(e.messageId) + " is valid in slots " +
                                  std::to_string(it->second) + " and " + std::to_string(slot)});
            continue;
        }
        // A shared UID is reported, but both messages are still placed and checked.
        if (const auto [it, fresh] = idOfUId.emplace(e.uId, e.messageId); !fresh) {
            findings.push_back({"duplicate-uid", folder + ": messages " + str(it->second) +
                                                     " and " + str(e.messageId) +
                                                     " share the UID " + inQuotes(e.uId)});
        }
        where[e.messageId].push_back(folderId);
        // Only the tracked bits are kept, so other flag bits never show up as differences from the
        // journal.
        seen.placement[{folderId, e.messageId}] = e.flag & kTrackedFlags;
        // Counted before the torn check, so a torn record still adds to unseen as it does to
        // valid.
        if (MessageUtil::isFlagSet(e, MLI::FlagUnseen)) {
            ++summary.unseen;
        }
        // A torn record's id cannot be relied on to name its files, so the file checks are skipped
        // for it.
        if (!recordIsWhole(e)) {
            findings.push_back({"torn-record", at + ": uid " + inQuotes(e.uId) + ", from " +
                                                   inQuotes(e.from) + ", subject " +
                                                   inQuotes(e.subject) + ", " +
                                                   str(e.attachmentCount) + " parts"});
            continue;
        }
        checkMessageFiles(folderId, e, findings);
    }
    return summary;
}

// Files a writer makes and renames or removes before it is done.
bool isScratchName(const std::string& name) {
    // A scratch name found after the worker stopped means a rename or removal never happened.
    if (name == "listTemp.dat" || name.ends_with(".tmp")) {
        return true;
    }
    // Settings rewrites: "<name>.plist.XXXXXX".
    if (const auto at = name.rfind(".plist."); at != std::string::npos) {
        // ".plist." is seven characters, so exactly six must follow: "x.plist.ab12cd" matches,
        // "x.plist.ab12" does not.
        return name.size() - at == 13;
    }
    // Part contents: "<decoded name>.part<pid>-<serial>".
    if (const auto at = name.rfind(".part"); at != std::string::npos) {
        // After ".part" must come digits, a dash and digits: "a.pdf.part123-4" is scratch,
        // "a.pdf.part" is not.
        const std::string rest = name.substr(at + 5);
        const auto dash = rest.find('-');
        return dash != std::string::npos && isNumber(rest.substr(0, dash), false) &&
               isNumber(rest.substr(dash + 1), false);
    }
    return false;
}

// Message records "<m>.dat" and part records "<m>-<k>.txt".
bool isRecordName(const std::string& name) {
    // "12.dat" is a record, while "list.dat" or "folder.dat" is not, since its stem is not a
    // number; "12-1.txt" is a part record.
    if (name.ends_with(".dat")) {
        return isNumber(name.substr(0, name.size() - 4), false);
    }
    if (name.ends_with(".txt")) {
        const std::string stem = name.substr(0, name.size() - 4);
        const auto dash = stem.find('-');
        return dash != std::string::npos && isNumber(stem.substr(0, dash), false) &&
               isNumber(stem.substr(dash + 1), false);
    }
    return false;
}

void scanTree(const fs::path& documents, Findings& findings) {
    std::error_code ec;
    // An iteration error ends the scan early instead of throwing.
    for (auto it = fs::recursive_directory_iterator(documents, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        const std::string name = it->path().filename().string();
        const std::string relative = fs::relative(it->path(), documents, ec).string();
        if (isScratchName(name)) {
            findings.push_back({"scratch-file", relative + " was left behind"});
        } else if (isRecordName(name) && it->file_size(ec) == 0 && !ec) {
            findings.push_back({"empty-file", relative + " is empty"});
        }
    }
}

} // namespace

// Names only the tracked bits: both give "unseen,replied", neither gives "none".
std::string flagNames(std::int32_t flags) {
    std::string out;
    if (flags & MLI::FlagUnseen) {
        out = "unseen";
    }
    if (flags & MLI::FlagReplied) {
        out += out.empty() ? "replied" : ",replied";
    }
    return out.empty() ? "none" : out;
}

Observation inspectStore(Findings& findings) {
    Observation seen;
    const fs::path documents = ApplicationHome::documentsPath();
    const fs::path accountDirectory = documents / std::to_string(kAccount);

    std::map<std::int32_t, std::shared_ptr<FolderInformation>> folders;
    for (const auto& folder : FolderInformation::loadAll(kAccount)) {
        // A folder id listed twice is reported; the map keeps the first record.
        if (!folders.emplace(folder->folderId, folder).second) {
            findings.push_back(
                {"folder-list", "folder " + str(folder->folderId) + " is in folder.dat twice"});
        }
    }
    // Every message folder must be in folder.dat, and the same set seeds the directories to
    // inspect.
    std::set<std::int32_t> directories(kMessageFolders.begin(), kMessageFolders.end());
    for (std::int32_t id : directories) {
        if (!folders.contains(id)) {
            findings.push_back({"folder-list", "folder " + str(id) + " is not in folder.dat"});
        }
    }
    std::error_code ec;
    // Adds every numeric directory under the account, so a stray folder's list is checked too; if
    // the account directory cannot be listed, only the message folders are inspected.
    for (const auto& entry : fs::directory_iterator(accountDirectory, ec)) {
        if (entry.is_directory(ec)) {
            if (auto id = folderIdOf(entry.path().filename().string())) {
                directories.insert(*id);
            }
        }
    }

    std::map<std::int32_t, std::vector<std::int32_t>> where;
    int unseenCounted = 0;
    int folderUnreadCounted = 0;
    for (std::int32_t folderId : directories) {
        const ListSummary list =
            inspectList(folderId, accountDirectory / str(folderId), seen, where, findings);
        // Folders for which isUncountFolder holds add nothing to the account's unread total, and
        // their unreadCount must be 0.
        const bool counted = !MessageUtil::isUncountFolder(folderId);
        if (counted) {
            unseenCounted += list.unseen;
        }
        const auto folder = folders.find(folderId);
        if (folder == folders.end()) {
            // A directory that folder.dat lacks is only a fault when its list has valid records.
            if (list.valid > 0) {
                findings.push_back({"folder-list", "folder " + str(folderId) + " holds " +
                                                       std::to_string(list.valid) +
                                                       " messages but is not in folder.dat"});
            }
            continue;
        }
        const FolderInformation& record = *folder->second;
        // messageCount must equal the list's non-empty slots.
        if (record.messageCount != list.valid) {
            findings.push_back({"folder-counter", "folder " + str(folderId) + ": messageCount " +
                                                      str(record.messageCount) + ", but " +
                                                      std::to_string(list.valid) +
                                                      " valid records"});
        }
        const int unread = counted ? list.unseen : 0;
        if (record.unreadCount != unread) {
            findings.push_back({"folder-counter", "folder " + str(folderId) + ": unreadCount " +
                                                      str(record.unreadCount) + ", but " +
                                                      std::to_string(unread) + " expected"});
        }
        if (counted) {
            folderUnreadCounted += record.unreadCount;
        }
    }

    // highest is the largest id listed in any folder, which maxMessageId must not be below.
    std::int32_t highest = 0;
    for (const auto& [id, folderIds] : where) {
        highest = std::max(highest, id);
        std::set<std::int32_t> distinct(folderIds.begin(), folderIds.end());
        // An id valid in more than one folder is reported once, naming them all, e.g. "folders -1
        // and 2".
        if (distinct.size() > 1) {
            std::string list;
            for (std::int32_t f : distinct) {
                list += (list.empty() ? "" : " and ") + str(f);
            }
            findings.push_back(
                {"duplicate", "message " + str(id) + " is valid in folders " + list});
        }
    }

    const auto state = StateInformation::loadAll();
    if (!state) {
        findings.push_back({"state", "state.dat cannot be read"});
    } else {
        const auto account = std::find_if(state->accountArray.begin(), state->accountArray.end(),
                                          [](const Account& a) { return a.accountId == kAccount; });
        if (account == state->accountArray.end()) {
            findings.push_back({"state", "state.dat does not list the account"});
        } else if (account->unreadCount != unseenCounted) {
            findings.push_back({"state-unread", "the account's unreadCount is " +
                                                    str(account->unreadCount) + ", but " +
                                                    std::to_string(unseenCounted) +
                                                    " unseen messages are counted (folder "
                                                    "counters say " +
                                                    std::to_string(folderUnreadCounted) + ")"});
        }
    }

    AccountInformation account;
    account.accountId = kAccount;
    if (!account.load()) {
        findings.push_back({"account", "account" + str(kAccount) + ".plist cannot be read"});
    } else if (account.maxMessageId < highest) {
        findings.push_back({"max-message-id", "maxMessageId is " + str(account.maxMessageId) +
                                                  ", but message " + str(highest) + " is in use"});
    }

    // The scan covers the whole documents directory, not just the account, and runs after all
    // record checks.
    scanTree(documents, findings);
    return seen;
}

} // namespace quilm::crash
