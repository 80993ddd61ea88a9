#include "ops/RuleUtil.h"

#include "ops/MessageUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/RunLoop.h"
#include "store/CachedInformation.h"
#include "store/ImapLogInformation.h"

#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

icu::UnicodeString folded(const std::string& text) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return unicode;
}

// A condition value folded once, for searching several texts of one message.
class FoldedValue {
public:
    explicit FoldedValue(const std::string& value) : value_(folded(value)) {}

    bool isIn(const std::string& target) const {
        return !value_.isEmpty() && !target.empty() && folded(target).indexOf(value_) >= 0;
    }
    bool isInAny(const std::vector<std::string>& targets) const {
        return std::any_of(targets.begin(), targets.end(),
                           [this](const std::string& t) { return isIn(t); });
    }

private:
    icu::UnicodeString value_;
};

bool isNeverRefiled(std::int32_t folderId) {
    // Unsent and sent mail is the user's own, not incoming mail.
    return folderId == FolderInformation::Outbox || folderId == FolderInformation::Sent ||
           folderId == FolderInformation::Drafts;
}

// The texts kept for one target folder while a folder is re-filed.
struct MovedTo {
    std::int32_t folderId = FolderInformation::NoFolder;
    std::string uIds;
    std::string messageIds;
};

void appendJoined(std::string& list, const std::string& item) {
    if (!list.empty()) {
        list += ',';
    }
    list += item;
}

} // namespace

bool RuleUtil::isConditionMatch(const std::string& value, const std::string& target) {
    return FoldedValue(value).isIn(target);
}

bool RuleUtil::isRuleMatch(const RuleInformation& rule,
                           const std::shared_ptr<MessageInformation>& message,
                           const std::shared_ptr<MessageListInformation>& listInfo) {
    Lock lock(CachedInformation::storeMutex());
    // Formatted once, and only when a rule asks for the date.
    std::optional<std::string> dateText;
    auto date = [&]() -> const std::string& {
        if (!dateText) {
            dateText.emplace();
            if (listInfo || message) {
                const double seconds = listInfo ? listInfo->sentDate : message->date;
                dateText = DateFormat::shortDate(seconds, DateFormat::userLocaleId());
            }
        }
        return *dateText;
    };

    for (const auto& condition : rule.conditionArray) {
        const FoldedValue value(condition.value);
        if (condition.field == Condition::Date) {
            if (value.isIn(date())) {
                return true;
            }
            continue;
        }
        if (!message) {
            continue;
        }
        const auto& m = *message;
        bool match = false;
        switch (condition.field) {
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
    for (const auto& rule : *cache().getAllRules(accountId)) {
        if (rule && isRuleMatch(*rule, message, listInfo)) {
            return rule->folderId;
        }
    }
    return FolderInformation::NoFolder;
}

bool RuleUtil::filterAllMessages(int accountId) {
    std::vector<std::int32_t> folderIds;
    bool imap = false;
    {
        Lock lock(CachedInformation::storeMutex());
        auto account = cache().getAccount(accountId);
        auto folders = cache().getAllFolders(accountId);
        if (!account || !folders || folders->empty()) {
            return false;
        }
        imap = account->isImap();
        for (const auto& folder : *folders) {
            if (folder && !isNeverRefiled(folder->folderId)) {
                folderIds.push_back(folder->folderId);
            }
        }
    }
    // Moves the connection thread makes mirror the server already.
    const bool queueForServer = imap && RunLoop::isMainThread();
    bool queued = true;

    for (const std::int32_t folderId : folderIds) {
        MessageList entries;
        {
            Lock lock(CachedInformation::storeMutex());
            auto list = cache().getAllMessageLists(accountId, folderId);
            if (!list) {
                continue;
            }
            entries = *list;
        }
        std::vector<MovedTo> moved;
        // The lock is taken per message so the connection thread is not held up for a whole
        // folder; a message it removed meanwhile is simply not moved.
        for (const auto& entry : entries) {
            Lock lock(CachedInformation::storeMutex());
            const std::int32_t messageId = entry->messageId;
            // Read from file, not through the cache, so one record at a time is in memory.
            const auto message = MessageInformation::loadAll(accountId, folderId, messageId);
            const std::int32_t target = determinFolder(accountId, entry, message);
            if (target == FolderInformation::NoFolder || target == folderId) {
                continue;
            }
            int messageIndex = 0;
            const std::string uId = entry->uId;
            if (!MessageUtil::moveMessage(
                    accountId, folderId, messageId, target, messageIndex, false,
                    queueForServer
                        ? std::optional(ImapLogInformation::temporaryUIdOfMessage(messageId))
                        : std::nullopt)) {
                continue;
            }
            // The move cached the record; drop it again unless it is the one on screen.
            if (cache().selectedAccount() != accountId || cache().selectedMessage() != messageId) {
                cache().removeMessageFromCachedMessages(accountId, target, messageId);
            }
            auto texts = std::find_if(moved.begin(), moved.end(),
                                      [&](const MovedTo& m) { return m.folderId == target; });
            if (texts == moved.end()) {
                texts = moved.insert(moved.end(), MovedTo{target, {}, {}});
            }
            appendJoined(texts->uIds, uId);
            appendJoined(texts->messageIds, std::to_string(messageId));
        }
        if (!queueForServer || moved.empty()) {
            continue;
        }
        Lock lock(CachedInformation::storeMutex());
        const auto source = cache().getFolder(accountId, folderId);
        for (const auto& texts : moved) {
            const auto target = cache().getFolder(accountId, texts.folderId);
            // Reported, not undone: the messages were filed here; the server keeps them where
            // they were until a later move.
            queued = cache().addImapLog(accountId, std::make_shared<ImapLogInformation>(
                                                       ImapLogInformation::MoveMessages,
                                                       texts.uIds + "\n" + texts.messageIds,
                                                       source ? source->folderPathOnServer : "",
                                                       target ? target->folderPathOnServer : "")) &&
                     queued;
        }
    }
    return queued;
}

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

bool RuleUtil::saveRule(int accountId) {
    Lock lock(CachedInformation::storeMutex());
    return RuleInformation::saveAll(*cache().getAllRules(accountId), accountId);
}

} // namespace quilm
