/*
 * Repairs what a writer that did not let go cleanly may have left in the home, and reports what
 * changed and whether every step succeeded. recover first deletes scratch files left by unfinished
 * rewrites. It then runs an AccountRepair for each numbered account directory that has a folder
 * list. That repair reads every folder's message list, cuts a torn last record and drops messages
 * listed twice. It also rewrites folder counters that disagree and raises id counters behind the
 * ids on disk. The unread totals then replace the accounts' counts in the state record. StoreLock
 * calls recover when the lock file lacks the clean mark.
 */
#include "store/StoreRecovery.h"

#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/FileUtil.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/RecordFile.h"
#include "store/RuleInformation.h"
#include "store/StateInformation.h"
#include "store/StorePath.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

namespace quilm {

namespace {

namespace fs = std::filesystem;
using MLI = MessageListInformation;
// Size of one list record. The entry in slot n starts at byte n * kSize.
constexpr off_t kSize = MLI::getMessageSize();

// What an unfinished rewrite leaves: File's "<name>.tmp", the IMAP queue's ".rest", the list's
// compaction file (each also with the "<pid>-<n>" suffix of a swap in progress), an attachment
// decode's ".part<pid>-<n>" and a property list's or the address book's "<name>.XXXXXX".
bool isScratchName(const std::string& name) {
    // Matches whole names only. folder.dat.tmp, listTemp.dat.123-4, 42.part77-2 and
    // account1.plist.aB3dE9 match, while list.dat and 42.dat do not.
    static const std::regex pattern(
        R"((.*\.tmp|.*\.rest|listTemp\.dat)(\.[0-9]+-[0-9]+)?|.*\.part[0-9]+-[0-9]+|)"
        R"(.*\.(plist|json)\.[A-Za-z0-9]{6})");
    return std::regex_match(name, pattern);
}

int sweepScratchFiles(const std::string& directory, bool recursive, bool& complete) {
    int removed = 0;
    std::error_code ec;
    // An entry whose type cannot be read counts as not regular and is left alone. A failed removal
    // only marks the report incomplete.
    auto visit = [&](const fs::directory_entry& entry) {
        std::error_code typeError;
        if (entry.is_regular_file(typeError) && isScratchName(entry.path().filename().string())) {
            if (FileUtil::removeFile(entry.path().string())) {
                ++removed;
            } else {
                complete = false;
            }
        }
    };
    if (recursive) {
        // An iteration error ends the walk quietly, so entries after it are neither removed nor
        // counted.
        for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
             it.increment(ec)) {
            visit(*it);
        }
    } else {
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            visit(*it);
        }
    }
    return removed;
}

std::optional<int> numberNamed(const std::string& name) {
    // Allows only digits and minus signs, up to ten characters. "42" gives 42, while stoi throws
    // for "-" or "9999999999" and both become nullopt.
    if (name.empty() || name.size() > 10 ||
        name.find_first_not_of("-0123456789") != std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoi(name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The highest message id that names a record file in the folder's directory; a record whose
// list entry was never written (a crash in between) still holds its id.
std::int32_t highestRecordId(int accountId, std::int32_t folderId) {
    std::int32_t highest = 0;
    std::error_code ec;
    // This builder creates the folder directory when it is missing.
    const std::string directory = StorePath::folderDirectory(accountId, folderId);
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names like 42.dat count. list.dat fails numberNamed, and attachment files do not
        // end in .dat.
        if (name.size() > 4 && name.ends_with(".dat")) {
            if (auto id = numberNamed(name.substr(0, name.size() - 4))) {
                highest = std::max(highest, *id);
            }
        }
    }
    return highest;
}

// Uncounted folders (trash, drafts, outbox, sent) keep no unread count.
bool isCounted(std::int32_t folderId) {
    // Ids from Trash through Sent inclusive are uncounted, and every id outside that range is
    // counted.
    return folderId < FolderInformation::Trash || folderId > FolderInformation::Sent;
}

// Per folder: the list entries with a non-zero id, and how many of those carry FlagUnseen.
struct ListSummary {
    std::int32_t valid = 0;
    std::int32_t unseen = 0;
};

// One place a message id appears: its folder, its slot in that list and the entry's flag. These
// are kept so a duplicate can be zeroed and subtracted from its folder's summary.
struct Occurrence {
    std::int32_t folderId;
    off_t slot;
    std::int32_t flag;
};

class AccountRepair {
public:
    AccountRepair(int accountId, StoreRecovery::Report& report)
        : accountId_(accountId), report_(report) {}

    // The folders' counters from their lists; the account's unread total for the state.
    std::int32_t run() {
        auto folders = FolderInformation::loadAll(accountId_);
        // Every list is read before duplicates are resolved, because one message can sit in two
        // folders' lists.
        for (const auto& folder : folders) {
            if (folder) {
                readList(folder->folderId);
            }
        }
        removeDuplicates(folders);
        bool changed = false;
        std::int32_t unread = 0;
        for (const auto& folder : folders) {
            if (!folder) {
                continue;
            }
            // A folder whose list file is missing gets a zero summary from the map, so its
            // counters are set to 0.
            const ListSummary s = summaries_[folder->folderId];
            const std::int32_t unseen = isCounted(folder->folderId) ? s.unseen : 0;
            if (folder->messageCount != s.valid || folder->unreadCount != unseen) {
                folder->messageCount = s.valid;
                folder->unreadCount = unseen;
                changed = true;
                ++report_.countersRepaired;
            }
            unread += unseen;
            highestFolderId_ = std::max(highestFolderId_, folder->folderId);
            highestMessageId_ =
                std::max(highestMessageId_, highestRecordId(accountId_, folder->folderId));
        }
        // The folder list is rewritten only when some counter differed.
        if (changed && !FolderInformation::saveAll(folders, accountId_)) {
            report_.complete = false;
        }
        repairIdCounters();
        return unread;
    }

private:
    void readList(std::int32_t folderId) {
        const std::string path = MLI::getPath(accountId_, folderId);
        if (!FileUtil::fileExists(path)) {
            return;
        }
        auto file = FileUtil::open(path, "r+");
        if (!file) {
            report_.complete = false;
            return;
        }
        // A torn last record (killed mid-append) is cut off; no scan counts it anyway.
        const off_t whole = file->size() / kSize * kSize;
        if (whole != file->size()) {
            const std::string torn = std::to_string(file->size() - whole);
            if (file->truncate(whole)) {
                ++report_.listsTrimmed;
                RecordFile::reportDamage(*file, "a torn last record (" + torn + " bytes) cut off",
                                         whole);
            } else {
                report_.complete = false;
            }
        }
        ListSummary& summary = summaries_[folderId];
        for (off_t slot = 0; slot < whole / kSize; ++slot) {
            file->seek(slot * kSize);
            const std::int32_t id = Serializable::readIntFromFile(*file);
            // Id 0 marks an invalidated slot, the same mark invalidate writes.
            if (id == 0) {
                continue;
            }
            file->seek(slot * kSize + MLI::kFlagOffset);
            const std::int32_t flag = Serializable::readIntFromFile(*file);
            occurrences_[id].push_back({folderId, slot, flag});
            ++summary.valid;
            summary.unseen += (flag & MLI::FlagUnseen) ? 1 : 0;
            highestMessageId_ = std::max(highestMessageId_, id);
        }
        if (!FileUtil::close(std::move(file))) {
            report_.complete = false;
        }
    }

    // A move interrupted between writing the target's entry and invalidating the source's
    // leaves the message, complete, in both folders: the first in folder order stays.
    void removeDuplicates(const FolderList& folders) {
        for (auto& [id, places] : occurrences_) {
            if (places.size() < 2) {
                continue;
            }
            // Sorts stably by position in the folder list. A folder absent from that list sorts
            // last, at folders.size().
            std::stable_sort(places.begin(), places.end(), [&](const auto& a, const auto& b) {
                return folderOrder(folders, a.folderId) < folderOrder(folders, b.folderId);
            });
            const std::int32_t keptFolder = places.front().folderId;
            for (std::size_t i = 1; i < places.size(); ++i) {
                const Occurrence& extra = places[i];
                if (!invalidate(extra)) {
                    report_.complete = false;
                    continue;
                }
                ListSummary& s = summaries_[extra.folderId];
                --s.valid;
                s.unseen -= (extra.flag & MLI::FlagUnseen) ? 1 : 0;
                ++report_.duplicatesRemoved;
                // The files belong to the copy that goes, unless both entries share a folder.
                if (extra.folderId != keptFolder &&
                    !MessageInformation::removeMessage(accountId_, extra.folderId, id, 0)) {
                    report_.complete = false;
                }
            }
        }
    }

    static std::size_t folderOrder(const FolderList& folders, std::int32_t folderId) {
        const auto it = std::find_if(folders.begin(), folders.end(),
                                     [&](const auto& f) { return f && f->folderId == folderId; });
        return static_cast<std::size_t>(it - folders.begin());
    }

    bool invalidate(const Occurrence& place) {
        auto file = FileUtil::open(MLI::getPath(accountId_, place.folderId), "r+");
        if (!file) {
            return false;
        }
        file->seek(place.slot * kSize);
        // Zeroing the id alone invalidates the entry, and the rest of the slot stays as it was.
        Serializable::writeInt(0, *file);
        return FileUtil::close(std::move(file));
    }

    // Ids are never reused: a counter behind an id on file would issue it again.
    void repairIdCounters() {
        AccountInformation account;
        account.accountId = accountId_;
        // Without loadable account settings there is no counter to raise, so this step is skipped.
        if (!account.load()) {
            return;
        }
        std::int32_t highestRuleId = 0;
        for (const auto& rule : RuleInformation::loadAll(accountId_).value_or(RuleList{})) {
            highestRuleId = std::max(highestRuleId, rule ? rule->ruleId : 0);
        }
        const bool behind = account.maxMessageId < highestMessageId_ ||
                            account.maxFolderId < highestFolderId_ ||
                            account.maxRuleId < highestRuleId;
        if (!behind) {
            return;
        }
        // Counters only rise. A maxMessageId of 40 with message 57 on disk becomes 57, while a
        // counter already ahead stays where it is.
        account.maxMessageId = std::max(account.maxMessageId, highestMessageId_);
        account.maxFolderId = std::max(account.maxFolderId, highestFolderId_);
        account.maxRuleId = std::max(account.maxRuleId, highestRuleId);
        ++report_.countersRepaired;
        // A throwing save counts like a failed one: the report goes incomplete and recovery
        // continues with the remaining accounts.
        try {
            if (!account.save()) {
                report_.complete = false;
            }
        } catch (const std::exception&) {
            report_.complete = false;
        }
    }

    int accountId_;
    StoreRecovery::Report& report_;
    // summaries_ is keyed by folder id and occurrences_ by message id.
    std::map<std::int32_t, ListSummary> summaries_;
    std::map<std::int32_t, std::vector<Occurrence>> occurrences_;
    std::int32_t highestMessageId_ = 0;
    std::int32_t highestFolderId_ = 0;
};

} // namespace

StoreRecovery::Report StoreRecovery::recover() {
    Report report;
    const std::string home = ApplicationHome::path();
    const std::string documents = ApplicationHome::documentsPath();
    // Without a home nothing is touched, and the report says recovery is incomplete.
    if (home.empty()) {
        report.complete = false;
        return report;
    }
    // Documents is swept through all its subdirectories, but the home itself only at its top
    // level.
    report.scratchFilesRemoved = sweepScratchFiles(documents, true, report.complete) +
                                 sweepScratchFiles(home, false, report.complete);

    std::set<int> accounts;
    std::error_code ec;
    for (fs::directory_iterator it(documents, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            // Only directories whose whole name is a number count as accounts.
            if (auto id = numberNamed(it->path().filename().string())) {
                accounts.insert(*id);
            }
        }
    }
    std::map<int, std::int32_t> unread;
    for (const int accountId : accounts) {
        // An account without a folder list is not repaired and gets no entry in unread.
        if (FileUtil::fileExists(FolderInformation::getPath(accountId))) {
            unread[accountId] = AccountRepair(accountId, report).run();
        }
    }

    auto state = StateInformation::loadAll();
    // An unreadable state is left untouched, and the report keeps what the account repairs found.
    // A missing file gives a fresh state with no accounts, so nothing changes and nothing is
    // saved.
    if (!state) {
        return report;
    }
    bool changed = false;
    for (auto& account : state->accountArray) {
        const auto it = unread.find(account.accountId);
        // Accounts with no entry in unread keep their stored count.
        if (it != unread.end() && account.unreadCount != it->second) {
            account.unreadCount = it->second;
            changed = true;
            ++report.countersRepaired;
        }
    }
    if (changed && !state->saveAll()) {
        report.complete = false;
    }
    return report;
}

} // namespace quilm
