#pragma once

#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/RuleInformation.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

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
    // False when the account or its folders are missing. `progress` hears (done, total) in
    // messages looked at, now and then and at the end.
    using Progress = std::function<void(std::size_t done, std::size_t total)>;
    static bool filterAllMessages(int accountId, const Progress& progress = {});

    // How a change to a folder's rule ended.
    enum class Change {
        Saved,
        EmptyValue,   // a condition needs a text to look for
        UnknownField, // not one of the fields a condition may search (0..6)
        NoSuchAccount,
        NoSuchFolder,    // the folder is gone, or never was
        NotFiledInto,    // outbox, sent and drafts take no incoming mail
        NoSuchCondition, // an index past the rule's conditions
        WriteFailed,     // nothing changed
    };
    // Whether rules may file mail into the folder: it exists, and is not the outbox, sent or
    // drafts.
    static Change checkTarget(int accountId, std::int32_t folderId);
    // Adds a condition to the folder's rule, which is made when the folder has none (one rule
    // per folder). The condition comes last in the rule's order.
    static Change addCondition(int accountId, std::int32_t folderId, std::int32_t field,
                               const std::string& value);
    // Changes the condition at `index` of the folder's rule.
    static Change replaceCondition(int accountId, std::int32_t folderId, int index,
                                   std::int32_t field, const std::string& value);
    // Removes the conditions at `indexes` (positions in the rule's list, in any order; a
    // position named twice counts once). All or nothing.
    static Change deleteConditions(int accountId, std::int32_t folderId, std::vector<int> indexes);
    static std::shared_ptr<RuleInformation> findRule(int accountId, std::int32_t folderId);
    // Issues the rule's id from the account's rule counter and appends it to the account's
    // rules; both are written. False when the account is missing or a write failed.
    static bool addRule(const std::shared_ptr<RuleInformation>& rule, int accountId);
    // Writes the account's cached rules; false when the write failed.
    static bool saveRule(int accountId);
};

// Re-files an account's messages by its rules a slice at a time, so a large account can be
// re-filed between other work (the page stays live) with its progress shown. Each move is a
// move like any other: a kill between two leaves every message in one folder. Made on the main
// thread, an IMAP account's moves are queued for the server.
class RuleRefiler {
public:
    explicit RuleRefiler(int accountId);

    // Works until the budget is spent or everything is looked at.
    void step(std::chrono::steady_clock::duration budget);
    bool isFinished() const;
    // False when the account or its folders were missing, or a move could not be queued for
    // the server.
    bool succeeded() const { return !failed_ && queued_; }
    std::size_t done() const { return done_; }
    std::size_t total() const { return total_; }
    std::size_t moved() const { return movedCount_; }

private:
    // The moves of the folder being re-filed, by target, queued for the server together.
    struct Moved {
        std::int32_t folderId;
        std::string uIds;
        std::string messageIds;
    };
    void fileOne(std::int32_t folderId, const std::shared_ptr<MessageListInformation>& entry);
    void queueMoves(std::int32_t folderId);

    int accountId_;
    bool failed_ = false;
    bool queueForServer_ = false;
    bool queued_ = true;
    std::vector<std::int32_t> folderIds_;
    // Per folder, the messages it adds to total_.
    std::vector<std::size_t> counted_;
    // Filed by this run: not looked at again in the folder they went to.
    std::unordered_set<std::int32_t> movedIds_;
    std::size_t nextFolder_ = 0;
    bool folderStarted_ = false;
    MessageList entries_;
    std::size_t nextEntry_ = 0;
    std::vector<Moved> moved_;
    std::size_t done_ = 0;
    std::size_t total_ = 0;
    std::size_t movedCount_ = 0;
};

} // namespace quilm
