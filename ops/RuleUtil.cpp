/*
 * Matches messages against an account's filing rules, re-files mail by them and edits them.
 * Matching folds case with ICU and looks for each condition value as a substring of a message
 * field. determinFolder returns the folder of the first rule that matches. RuleRefiler walks the
 * account folder by folder in budgeted steps and moves messages through MessageUtil; when it
 * queues for the server, it batches a folder's moves into one IMAP log entry per target. The
 * condition editors change a copy of the rules and hand it to the cache only after it is written.
 * Store access happens under CachedInformation::storeMutex, which calls made while it is held,
 * such as isRuleMatch under determinFolder, take again.
 */
#include "ops/RuleUtil.h"

#include "ops/AccountUtil.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/RunLoop.h"
#include "store/CachedInformation.h"
#include "store/ImapLogInformation.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <vector>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Converts UTF-8 to UTF-16 and applies default case folding, so "Sales" and "SALES" fold to the
// same text.
icu::UnicodeString folded(const std::string& text) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return unicode;
}

// A condition value folded once, for searching several texts of one message.
class FoldedValue {
public:
    // The value is folded once here, while each target is folded again on every isIn.
    explicit FoldedValue(const std::string& value) : value_(folded(value)) {}

    bool isIn(const std::string& target) const {
        // indexOf gives -1 when the folded value is absent; the empty checks make an empty value
        // or target a non-match.
        return !value_.isEmpty() && !target.empty() && folded(target).indexOf(value_) >= 0;
    }
    bool isInAny(const std::vector<std::string>& targets) const {
        return std::any_of(targets.begin(), targets.end(),
                           [this](const std::string& t) { return isIn(t); });
    }

private:
    icu::UnicodeString value_;
};

// Used both to skip these folders when re-filing and to refuse them as rule targets in
// checkTarget.
bool isNeverRefiled(std::int32_t folderId) {
    // Unsent and sent mail is the user's own, not incoming mail.
    return folderId == FolderInformation::Outbox || folderId == FolderInformation::Sent ||
           folderId == FolderInformation::Drafts;
}

// Builds a comma-separated list: appending "7" and then "9" to an empty list gives "7,9".
void appendJoined(std::string& list, const std::string& item) {
    if (!list.empty()) {
        list += ',';
    }
    list += item;
}

} // namespace

// Folds the value for a single search; isRuleMatch instead keeps one FoldedValue per condition for
// all the fields that condition checks.
bool RuleUtil::isConditionMatch(const std::string& value, const std::string& target) {
    return FoldedValue(value).isIn(target);
}

bool RuleUtil::isRuleMatch(const RuleInformation& rule,
                           const std::shared_ptr<MessageInformation>& message,
                           const std::shared_ptr<MessageListInformation>& listInfo) {
    Lock lock(CachedInformation::storeMutex());
    // Formatted once, and only when a rule asks for the date.
    std::optional<std::string> dateText;
    // The lambda is only called for date conditions, so rules without one never format a date.
    auto date = [&]() -> const std::string& {
        if (!dateText) {
            dateText.emplace();
            if (listInfo || message) {
                // The list entry's sent date wins over the message's date; with neither, the text
                // stays empty and no date condition can match.
                const double seconds = listInfo ? listInfo->sentDate : message->date;
                dateText = DateFormat::shortDate(seconds, DateFormat::userLocaleId());
            }
        }
        return *dateText;
    };

    // Conditions are OR-ed: the first match returns true, and a rule with no conditions never
    // matches.
    for (const auto& condition : rule.conditionArray) {
        const FoldedValue value(condition.value);
        if (condition.field == Condition::Date) {
            if (value.isIn(date())) {
                return true;
            }
            continue;
        }
        // Without the message record, every field except the date is skipped.
        if (!message) {
            continue;
        }
        const auto& m = *message;
        bool match = false;
        switch (condition.field) {
        // Matches the sender or any To, Cc or Bcc entry; Reply-To is not part of it.
        case Condition::AnyAddress:
            match = value.isIn(m.from) || value.isInAny(m.toArray) || value.isInAny(m.ccArray) ||
                    value.isInAny(m.bccArray);
            break;
        case Condition::From:
            match = value.isIn(m.from);
            break;
        case Condition::To:
            match = value.isInAny(m.toArray);
            break;
        case Condition::Subject:
            match = value.isIn(m.subject);
            break;
        case Condition::ReplyTo:
            match = value.isIn(m.replyTo);
            break;
        case Condition::Cc:
            match = value.isInAny(m.ccArray);
            break;
        case Condition::Bcc:
            match = value.isInAny(m.bccArray);
            break;
        // A field number outside these cases never matches.
        default:
            break;
        }
        if (match) {
            return true;
        }
    }
    return false;
}

std::int32_t RuleUtil::determinFolder(int accountId,
                                      const std::shared_ptr<MessageListInformation>& listInfo,
                                      const std::shared_ptr<MessageInformation>& message) {
    Lock lock(CachedInformation::storeMutex());
    // Rules are tried in list order, so when two rules match, the earlier one's folder wins; null
    // entries are skipped.
    for (const auto& rule : *cache().getAllRules(accountId)) {
        if (rule && isRuleMatch(*rule, message, listInfo)) {
            return rule->folderId;
        }
    }
    return FolderInformation::NoFolder;
}

// Records every folder except outbox, sent and drafts with its message count at this moment. A
// missing account or a missing or empty folder list sets failed_, which makes isFinished true at
// once and succeeded false.
RuleRefiler::RuleRefiler(int accountId) : accountId_(accountId) {
    Lock lock(CachedInformation::storeMutex());
    auto account = cache().getAccount(accountId);
    auto folders = cache().getAllFolders(accountId);
    if (!account || !folders || folders->empty()) {
        failed_ = true;
        return;
    }
    // Moves the connection thread makes mirror the server already.
    queueForServer_ = account->isImap() && RunLoop::isMainThread();
    for (const auto& folder : *folders) {
        if (folder && !isNeverRefiled(folder->folderId)) {
            folderIds_.push_back(folder->folderId);
            const auto list = cache().getAllMessageLists(accountId, folder->folderId);
            // A folder with no list counts as zero messages.
            counted_.push_back(list ? list->size() : 0);
            total_ += counted_.back();
        }
    }
}

// Also true at once when every folder is outbox, sent or drafts, since folderIds_ is then empty;
// that case is not a failure.
bool RuleRefiler::isFinished() const {
    return failed_ || nextFolder_ >= folderIds_.size();
}

// Resumes where the previous call stopped: nextFolder_ and nextEntry_ persist across calls, and
// folderStarted_ says whether the current folder's entries are already loaded. The deadline is
// checked only after a message is filed. So each call files at least one message when one is left,
// and loading an empty folder or queueing moves is never cut short.
void RuleRefiler::step(std::chrono::steady_clock::duration budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!isFinished()) {
        if (!folderStarted_) {
            Lock lock(CachedInformation::storeMutex());
            entries_.clear();
            moved_.clear();
            nextEntry_ = 0;
            if (auto list = cache().getAllMessageLists(accountId_, folderIds_[nextFolder_])) {
                // Mail filed here by this run was looked at in its old folder already.
                std::copy_if(
                    list->begin(), list->end(), std::back_inserter(entries_),
                    [this](const auto& e) { return e && !movedIds_.contains(e->messageId); });
            }
            // The total follows the folder as it is now, so that done reaches it exactly.
            total_ = total_ - counted_[nextFolder_] + entries_.size();
            // Example: with total 100 and this folder counted as 40, loading 35 entries makes
            // total 95 and counts the folder as 35.
            counted_[nextFolder_] = entries_.size();
            folderStarted_ = true;
        }
        const std::int32_t folderId = folderIds_[nextFolder_];
        // The lock is taken per message so the connection thread is not held up for a whole
        // folder; a message it removed meanwhile is simply not moved.
        while (nextEntry_ < entries_.size()) {
            // done_ counts every entry looked at, moved or not.
            fileOne(folderId, entries_[nextEntry_++]);
            ++done_;
            if (std::chrono::steady_clock::now() >= deadline) {
                // folderStarted_ stays true, so the next step continues in the same folder without
                // reloading it.
                return;
            }
        }
        // A folder's moves go to the server only after its last entry, as one batch per target.
        queueMoves(folderId);
        folderStarted_ = false;
        ++nextFolder_;
    }
}

// Moves the message to the folder determinFolder names, unless that folder is none, is the current
// one, or fails checkTarget. A completed move is recorded in movedIds_ and added to its target's
// record in moved_ for queueMoves.
void RuleRefiler::fileOne(std::int32_t folderId,
                          const std::shared_ptr<MessageListInformation>& entry) {
    Lock lock(CachedInformation::storeMutex());
    const std::int32_t messageId = entry->messageId;
    // Read from file, not through the cache, so one record at a time is in memory.
    const auto message = MessageInformation::loadAll(accountId_, folderId, messageId);
    const std::int32_t target = RuleUtil::determinFolder(accountId_, entry, message);
    if (target == FolderInformation::NoFolder || target == folderId ||
        RuleUtil::checkTarget(accountId_, target) != RuleUtil::Change::Saved) {
        // Nothing is filed into a folder that is gone or takes no incoming mail.
        return;
    }
    int messageIndex = 0;
    const std::string uId = entry->uId;
    if (!MessageUtil::moveMessage(
            accountId_, folderId, messageId, target, messageIndex, false,
            queueForServer_ ? std::optional(ImapLogInformation::temporaryUIdOfMessage(messageId))
                            : std::nullopt)) {
        // A failed move records nothing, so nothing is queued for that message.
        return;
    }
    ++movedCount_;
    movedIds_.insert(messageId);
    // The move cached the record; drop it again unless it is the one on screen.
    if (cache().selectedAccount() != accountId_ || cache().selectedMessage() != messageId) {
        cache().removeMessageFromCachedMessages(accountId_, target, messageId);
    }
    // One Moved record per target: the first move to a folder adds it, and later moves append
    // their UID and message id to its lists.
    auto texts = std::find_if(moved_.begin(), moved_.end(),
                              [&](const Moved& m) { return m.folderId == target; });
    if (texts == moved_.end()) {
        texts = moved_.insert(moved_.end(), Moved{target, {}, {}});
    }
    appendJoined(texts->uIds, uId);
    appendJoined(texts->messageIds, std::to_string(messageId));
}

// Writes one MoveMessages log entry per target. Its text is the comma-joined UIDs, a line break
// and the comma-joined message ids, with the server paths of source and target (empty when a
// folder is gone). When nothing is queued, moved_ is left for the next folder start to clear.
void RuleRefiler::queueMoves(std::int32_t folderId) {
    if (!queueForServer_ || moved_.empty()) {
        return;
    }
    Lock lock(CachedInformation::storeMutex());
    const auto source = cache().getFolder(accountId_, folderId);
    for (const auto& texts : moved_) {
        const auto target = cache().getFolder(accountId_, texts.folderId);
        // Reported, not undone: the messages were filed here; the server keeps them where
        // they were until a later move.
        queued_ = cache().addImapLog(accountId_, std::make_shared<ImapLogInformation>(
                                                     ImapLogInformation::MoveMessages,
                                                     texts.uIds + "\n" + texts.messageIds,
                                                     source ? source->folderPathOnServer : "",
                                                     target ? target->folderPathOnServer : "")) &&
                  queued_;
    }
    moved_.clear();
}

// Runs the refiler to the end on the calling thread in 100 ms steps and reports after each step.
// Once every folder has been started, total equals the entries looked at, so the last report has
// done equal to total. A refiler that failed at once reports nothing.
bool RuleUtil::filterAllMessages(int accountId, const Progress& progress) {
    RuleRefiler refiler(accountId);
    while (!refiler.isFinished()) {
        refiler.step(std::chrono::milliseconds(100));
        if (progress) {
            progress(refiler.done(), refiler.total());
        }
    }
    return refiler.succeeded();
}

// Returns the cache's own record, so changing it changes the cached rules until saveRule writes
// them.
std::shared_ptr<RuleInformation> RuleUtil::findRule(int accountId, std::int32_t folderId) {
    Lock lock(CachedInformation::storeMutex());
    for (const auto& rule : *cache().getAllRules(accountId)) {
        if (rule && rule->folderId == folderId) {
            return rule;
        }
    }
    return nullptr;
}

bool RuleUtil::addRule(const std::shared_ptr<RuleInformation>& rule, int accountId) {
    if (!rule) {
        return false;
    }
    Lock lock(CachedInformation::storeMutex());
    // The id comes from the counter of the account the rule belongs to. Taking it from the
    // selected account would issue ids twice when the two differ.
    auto account = cache().getAccount(accountId);
    if (!account) {
        return false;
    }
    ++account->maxRuleId;
    bool saved = false;
    // A save that throws is treated like one that returns false, so the counter is rolled back
    // either way.
    try {
        saved = account->save();
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) {
        // An id that is not on disk could be issued again after a restart.
        --account->maxRuleId;
        return false;
    }
    rule->ruleId = account->maxRuleId;
    auto rules = cache().getAllRules(accountId);
    rules->push_back(rule);
    return RuleInformation::saveAll(*rules, accountId);
}

// Outbox, sent and drafts are refused before the store is read, so they give NotFiledInto even for
// a missing account.
RuleUtil::Change RuleUtil::checkTarget(int accountId, std::int32_t folderId) {
    if (isNeverRefiled(folderId)) {
        return Change::NotFiledInto;
    }
    Lock lock(CachedInformation::storeMutex());
    if (!cache().getAccount(accountId)) {
        return Change::NoSuchAccount;
    }
    return cache().getFolder(accountId, folderId) ? Change::Saved : Change::NoSuchFolder;
}

namespace {

// Writes `rules` in place of the account's rules; the cache takes them only once written.
RuleUtil::Change replaceRules(int accountId, RuleList rules) {
    if (!RuleInformation::saveAll(rules, accountId)) {
        return RuleUtil::Change::WriteFailed;
    }
    *cache().getAllRules(accountId) = std::move(rules);
    return RuleUtil::Change::Saved;
}

// A copy of the account's rules whose records can be changed without touching the cache's.
RuleList copyOfRules(int accountId) {
    // Null entries are left out of the copy, so replaceRules also drops them from the cache.
    RuleList copy;
    for (const auto& rule : *cache().getAllRules(accountId)) {
        if (rule) {
            copy.push_back(std::make_shared<RuleInformation>(*rule));
        }
    }
    return copy;
}

} // namespace

RuleUtil::Change RuleUtil::addCondition(int accountId, std::int32_t folderId, std::int32_t field,
                                        const std::string& value) {
    // A value of only spaces, tabs or line breaks counts as empty: " \t" gives EmptyValue.
    if (value.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        return Change::EmptyValue;
    }
    // Field numbers are only checked as a range from AnyAddress to Bcc.
    if (field < Condition::AnyAddress || field > Condition::Bcc) {
        return Change::UnknownField;
    }
    if (const Change target = checkTarget(accountId, folderId); target != Change::Saved) {
        return target;
    }
    Lock lock(CachedInformation::storeMutex());
    RuleList rules = copyOfRules(accountId);
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const auto& r) { return r->folderId == folderId; });
    if (rule == rules.end()) {
        auto made = std::make_shared<RuleInformation>();
        made->folderId = folderId;
        // The id is issued (and its counter written) only when the rule is new.
        auto account = cache().getAccount(accountId);
        // The counter is raised on a copy and written first; the cached account takes the new
        // value only after saveSettings succeeds.
        AccountInformation counted = *account;
        ++counted.maxRuleId;
        if (!AccountUtil::saveSettings(counted)) {
            return Change::WriteFailed;
        }
        account->maxRuleId = counted.maxRuleId;
        made->ruleId = counted.maxRuleId;
        rule = rules.insert(rules.end(), made);
    }
    // The new condition's viewOrder is one past the highest in the rule: orders 1, 4, 2 give 5,
    // and a rule without conditions gives 1.
    std::int32_t order = 0;
    for (const auto& condition : (*rule)->conditionArray) {
        order = std::max(order, condition.viewOrder);
    }
    (*rule)->conditionArray.emplace_back(field, value, order + 1);
    return replaceRules(accountId, std::move(rules));
}

// Unlike addCondition, it does not check the folder as a target or make a rule, and the condition
// keeps its viewOrder.
RuleUtil::Change RuleUtil::replaceCondition(int accountId, std::int32_t folderId, int index,
                                            std::int32_t field, const std::string& value) {
    if (value.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        return Change::EmptyValue;
    }
    if (field < Condition::AnyAddress || field > Condition::Bcc) {
        return Change::UnknownField;
    }
    Lock lock(CachedInformation::storeMutex());
    if (!cache().getAccount(accountId)) {
        return Change::NoSuchAccount;
    }
    RuleList rules = copyOfRules(accountId);
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const auto& r) { return r->folderId == folderId; });
    // A folder without a rule, or an index outside its conditions, gives NoSuchCondition.
    if (rule == rules.end() || index < 0 ||
        static_cast<std::size_t>(index) >= (*rule)->conditionArray.size()) {
        return Change::NoSuchCondition;
    }
    auto& condition = (*rule)->conditionArray[static_cast<std::size_t>(index)];
    condition.field = field;
    condition.value = value;
    return replaceRules(accountId, std::move(rules));
}

RuleUtil::Change RuleUtil::deleteConditions(int accountId, std::int32_t folderId,
                                            std::vector<int> indexes) {
    Lock lock(CachedInformation::storeMutex());
    if (!cache().getAccount(accountId)) {
        return Change::NoSuchAccount;
    }
    RuleList rules = copyOfRules(accountId);
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const auto& r) { return r->folderId == folderId; });
    if (rule == rules.end()) {
        return Change::NoSuchCondition;
    }
    auto& conditions = (*rule)->conditionArray;
    // Sorting and removing repeats lets indexes arrive in any order: {3, 1, 3} becomes {1, 3}.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    // Every index is checked before any erase, so one bad index leaves the rule unchanged.
    for (const int index : indexes) {
        if (index < 0 || static_cast<std::size_t>(index) >= conditions.size()) {
            return Change::NoSuchCondition;
        }
    }
    // From the last, so the positions still to remove stay where they were.
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
        conditions.erase(conditions.begin() + *it);
    }
    return replaceRules(accountId, std::move(rules));
}

// Writes the cached list as it stands, including changes made directly to records returned by
// findRule.
bool RuleUtil::saveRule(int accountId) {
    Lock lock(CachedInformation::storeMutex());
    return RuleInformation::saveAll(*cache().getAllRules(accountId), accountId);
}

} // namespace quilm
