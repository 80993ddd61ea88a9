#pragma once

#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/RuleInformation.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quilm {

// Filing of mail by the user's rules. An account's rules are tried in list order; a rule
// matches when any one of its conditions does, and the first matching rule names the folder.
class RuleUtil {
public:
    // Case-insensitive substring search under Unicode case folding; an empty value or target
    // never matches.
    static bool isConditionMatch(const std::string& value, const std::string& target);
    // Without a message record only a date condition can match, and only with a list entry.
    static bool isRuleMatch(const RuleInformation& rule,
                            const std::shared_ptr<MessageInformation>& message,
                            const std::shared_ptr<MessageListInformation>& listInfo);
    // The folder of the first matching rule, or FolderInformation::NoFolder (-6).
    static std::int32_t determinFolder(int accountId,
                                       const std::shared_ptr<MessageListInformation>& listInfo,
                                       const std::shared_ptr<MessageInformation>& message);
    // Re-files the account's messages by its rules; outbox, sent and drafts are left alone.
    // False when the account or its folders are missing.
    static bool filterAllMessages(int accountId);
    static std::shared_ptr<RuleInformation> findRule(int accountId, std::int32_t folderId);
    // Issues the rule's id from the account's rule counter and appends it to the account's
    // rules; both are written. False when the account is missing or a write failed.
    static bool addRule(const std::shared_ptr<RuleInformation>& rule, int accountId);
    // Writes the account's cached rules; false when the write failed.
    static bool saveRule(int accountId);
};

} // namespace quilm
