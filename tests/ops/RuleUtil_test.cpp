#include "TestHome.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/ImapLogInformation.h"

#include <gtest/gtest.h>

#include <set>
#include <unicode/timezone.h>

#include <algorithm>
#include <thread>

namespace quilm {
namespace {

using MLI = MessageListInformation;

// 2024-01-02 12:00 and 2024-03-05 12:00 UTC.
constexpr double kJan2 = 1704196800;
constexpr double kMar5 = 1709640000;

std::shared_ptr<RuleInformation> rule(std::int32_t folderId, std::vector<Condition> conditions) {
    static std::int32_t nextId = 100; // the cache tells rules apart by id
    auto r = std::make_shared<RuleInformation>();
    r->ruleId = nextId++;
    r->folderId = folderId;
    r->conditionArray = std::move(conditions);
    return r;
}

std::shared_ptr<MessageInformation> mail(std::string from, std::string subject) {
    auto m = std::make_shared<MessageInformation>();
    m->from = std::move(from);
    m->subject = std::move(subject);
    return m;
}

// A home of its own, an empty cache, English as the user's language and UTC as the zone, so
// date texts are known.
class RuleUtilTest : public test::HomeTest {
protected:
    CachedInformation& cache = CachedInformation::cachedInformation();
    std::unique_ptr<icu::TimeZone> savedZone{icu::TimeZone::createDefault()};

    void SetUp() override {
        cache.reset();
        icu::TimeZone::setDefault(*icu::TimeZone::getGMT());
        setLanguage("en");
    }
    void TearDown() override {
        cache.reset();
        UserDefaults::resetStandardUserDefaults();
        icu::TimeZone::setDefault(*savedZone);
    }

    static void setLanguage(const std::string& language) {
        UserDefaults::standardUserDefaults()->setObject(PropertyList::Array{language},
                                                        "AppleLanguages");
    }
};

TEST(RuleUtilConditionTest, ValueIsFoundInTargetIgnoringCase) {
    struct Case {
        const char* value;
        const char* target;
        bool match;
    };
    const Case cases[] = {
        {"abc", "ABC", true},
        {"abc", "xAbCx", true},
        {"abc", "ab c", false},
        {"", "abc", false},
        {"abc", "", false},
        {"", "", false},
        {"ÄRGER", "viel ärger heute", true},
        {"ärger", "ÄRGER", true},
        {"ärger", "ARGER", false}, // a different letter, not a case variant
        {"straße", "STRASSE", true},
        {"ΣΟΦΙΑ", "σοφια", true},
        {"日本", "こんにちは日本語", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleUtil::isConditionMatch(c.value, c.target), c.match)
            << '"' << c.value << "\" in \"" << c.target << '"';
    }
}

TEST_F(RuleUtilTest, EachFieldSearchesItsOwnTexts) {
    auto m = mail("Alice <alice@example.com>", "Quarterly report");
    m->toArray = {"bob@example.com", "Carol <carol@example.com>"};
    m->ccArray = {"dave@example.com"};
    m->bccArray = {"erin@example.com"};
    m->replyTo = "frank@example.com";
    struct Case {
        std::int32_t field;
        const char* value;
        bool match;
    };
    const Case cases[] = {
        {Condition::AnyAddress, "ALICE", true},
        {Condition::AnyAddress, "carol", true},
        {Condition::AnyAddress, "dave", true},
        {Condition::AnyAddress, "erin", true},
        {Condition::AnyAddress, "frank", false},
        {Condition::AnyAddress, "report", false},
        {Condition::From, "alice", true},
        {Condition::From, "bob", false},
        {Condition::To, "carol", true},
        {Condition::To, "alice", false},
        {Condition::Subject, "REPORT", true},
        {Condition::Subject, "alice", false},
        {Condition::ReplyTo, "frank", true},
        {Condition::ReplyTo, "alice", false},
        {Condition::Cc, "dave", true},
        {Condition::Cc, "carol", false},
        {Condition::Bcc, "erin", true},
        {Condition::Bcc, "dave", false},
        {8, "alice", false},
        {-1, "alice", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleUtil::isRuleMatch(*rule(9, {{c.field, c.value}}), m, nullptr), c.match)
            << "field " << c.field << " value " << c.value;
    }
    EXPECT_FALSE(RuleUtil::isRuleMatch(*rule(9, {}), m, nullptr)) << "no conditions";
}

TEST_F(RuleUtilTest, ConditionsAreAlternatives) {
    const auto r = rule(9, {{Condition::From, "alice"}, {Condition::Subject, "report"}});
    EXPECT_TRUE(RuleUtil::isRuleMatch(*r, mail("alice@example.com", "lunch?"), nullptr));
    EXPECT_TRUE(RuleUtil::isRuleMatch(*r, mail("bob@example.com", "Report"), nullptr));
    EXPECT_FALSE(RuleUtil::isRuleMatch(*r, mail("bob@example.com", "lunch?"), nullptr));
}

TEST_F(RuleUtilTest, DateComesFromTheListEntryElseFromTheMessage) {
    auto m = mail("alice@example.com", "hello");
    m->date = kMar5;
    auto entry = std::make_shared<MLI>();
    entry->sentDate = kJan2;
    const auto on = [](const char* text) { return rule(9, {{Condition::Date, text}}); };

    EXPECT_TRUE(RuleUtil::isRuleMatch(*on("1/2/24"), m, entry));
    EXPECT_FALSE(RuleUtil::isRuleMatch(*on("3/5/24"), m, entry));
    EXPECT_TRUE(RuleUtil::isRuleMatch(*on("3/5/24"), m, nullptr)) << "a fresh POP message";
    EXPECT_FALSE(RuleUtil::isRuleMatch(*on("12:00"), m, entry)) << "no time part";

    EXPECT_TRUE(RuleUtil::isRuleMatch(*on("1/2/24"), nullptr, entry)) << "record missing";
    EXPECT_FALSE(RuleUtil::isRuleMatch(*rule(9, {{Condition::AnyAddress, "a"}}), nullptr, entry));
    EXPECT_FALSE(RuleUtil::isRuleMatch(*on("/"), nullptr, nullptr));

    setLanguage("ja");
    EXPECT_TRUE(RuleUtil::isRuleMatch(*on("2024/01/02"), m, entry)) << "the user's locale";
    EXPECT_FALSE(RuleUtil::isRuleMatch(*on("1/2/24"), m, entry));
}

TEST_F(RuleUtilTest, FirstMatchingRuleChoosesTheFolder) {
    ASSERT_TRUE(RuleInformation::saveAll(
        {rule(5, {{Condition::From, "alice"}, {Condition::Subject, "report"}}),
         rule(6, {{Condition::Subject, "report"}, {Condition::Subject, "weekly"}})},
        1));
    struct Case {
        std::shared_ptr<MessageInformation> message;
        std::int32_t folder;
    };
    const Case cases[] = {
        {mail("alice@example.com", "hi"), 5},
        {mail("bob@example.com", "Report"), 5}, // both match: the earlier rule wins
        {mail("bob@example.com", "Weekly news"), 6},
        {mail("bob@example.com", "hi"), FolderInformation::NoFolder},
        {nullptr, FolderInformation::NoFolder},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleUtil::determinFolder(1, nullptr, c.message), c.folder)
            << (c.message ? c.message->from + " / " + c.message->subject : "no message");
    }
    EXPECT_EQ(RuleUtil::determinFolder(2, nullptr, mail("alice", "report")),
              FolderInformation::NoFolder)
        << "another account's rules do not apply";
}

TEST_F(RuleUtilTest, RulesAreFoundAddedWithTheirAccountsIdsAndSaved) {
    for (auto [id, maxRuleId] : {std::pair{1, 4}, std::pair{2, 9}}) {
        AccountInformation a;
        a.accountId = id;
        a.maxRuleId = maxRuleId;
        ASSERT_TRUE(a.save());
    }
    cache.stateInfo()->accountArray = {{1, 0}, {2, 0}};
    cache.setSelectedAccount(2); // another account than the one the rules are added to

    const auto first = rule(7, {{Condition::From, "alice"}});
    const auto second = rule(8, {{Condition::Subject, "x"}});
    const auto third = rule(7, {{Condition::Subject, "y"}});
    for (const auto& r : {first, second, third}) {
        ASSERT_TRUE(RuleUtil::addRule(r, 1));
    }
    EXPECT_EQ(first->ruleId, 5);
    EXPECT_EQ(second->ruleId, 6);
    EXPECT_EQ(third->ruleId, 7);
    EXPECT_EQ(RuleUtil::findRule(1, 7), first) << "the first of two for the folder";
    EXPECT_EQ(RuleUtil::findRule(1, 8), second);
    EXPECT_FALSE(RuleUtil::findRule(1, 9));
    EXPECT_FALSE(RuleUtil::findRule(2, 7));
    EXPECT_FALSE(RuleUtil::addRule(rule(7, {}), 3)) << "no such account";

    second->conditionArray.emplace_back(Condition::Cc, "dave");
    ASSERT_TRUE(RuleUtil::saveRule(1));

    cache.reset();
    EXPECT_EQ(cache.getAccount(1)->maxRuleId, 7);
    EXPECT_EQ(cache.getAccount(2)->maxRuleId, 9) << "the selected account's counter is untouched";
    const auto saved = RuleInformation::loadAll(1);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 3u);
    EXPECT_EQ((*saved)[1]->ruleId, 6);
    ASSERT_EQ((*saved)[1]->conditionArray.size(), 2u);
    EXPECT_EQ((*saved)[1]->conditionArray[1].value, "dave");
    EXPECT_FALSE(RuleInformation::loadAll(3)) << "nothing written for the missing account";
}

// An account with the special folders, two user folders and messages spread over them.
class RuleUtilFilterTest : public RuleUtilTest {
protected:
    static constexpr int kAccount = 1;
    static constexpr std::int32_t kWork = 1;
    static constexpr std::int32_t kReports = 2;

    struct Stored {
        std::int32_t folder;
        std::int32_t id;
        const char* from;
        const char* subject;
        bool unseen;
    };
    // Inbox unread: messages 1 and 4; the trash's unread message 9 is not counted.
    static constexpr Stored kMessages[] = {
        {FolderInformation::Inbox, 1, "Alice <alice@example.com>", "hi", true},
        {FolderInformation::Inbox, 2, "bob@example.com", "The report", false},
        {FolderInformation::Inbox, 3, "alice@example.com", "again", false},
        {FolderInformation::Inbox, 4, "bob@example.com", "hello", true},
        {kWork, 5, "alice@example.com", "already filed", false},
        {FolderInformation::Sent, 6, "alice@example.com", "sent", false},
        {FolderInformation::Outbox, 7, "me@example.com", "report to send", false},
        {FolderInformation::Drafts, 8, "alice@example.com", "draft", false},
        {FolderInformation::Trash, 9, "alice@example.com", "binned", true},
    };

    void makeAccount(int protocolType) {
        AccountInformation account;
        account.accountId = kAccount;
        account.protocolType = protocolType;
        account.maxMessageId = 9;
        ASSERT_TRUE(account.save());
        cache.stateInfo()->accountArray = {{kAccount, 2}};
        ASSERT_TRUE(cache.stateInfo()->saveAll());

        FolderList folders;
        auto add = [&](std::int32_t id, const char* path) {
            auto f = std::make_shared<FolderInformation>();
            f->folderId = id;
            f->parentFolderId = FolderInformation::Root;
            f->folderNameOnLocal = path;
            f->folderPathOnServer = protocolType == 1 ? path : "";
            for (const auto& s : kMessages) {
                if (s.folder == id) {
                    ++f->messageCount;
                    f->unreadCount += s.unseen && id != FolderInformation::Trash ? 1 : 0;
                    if (protocolType == 1) {
                        f->imapUIdArray.emplace_back(uId(s.id), 0);
                    }
                }
            }
            folders.push_back(f);
        };
        add(FolderInformation::Inbox, "INBOX");
        add(FolderInformation::Sent, "Sent");
        add(FolderInformation::Outbox, "Outbox");
        add(FolderInformation::Drafts, "Drafts");
        add(FolderInformation::Trash, "Trash");
        add(kWork, "Work");
        add(kReports, "Reports");
        ASSERT_TRUE(FolderInformation::saveAll(folders, kAccount));

        for (const auto& s : kMessages) {
            auto m = mail(s.from, s.subject);
            ASSERT_TRUE(m->saveAll(kAccount, s.folder, s.id));
            MLI entry;
            entry.messageId = s.id;
            entry.receiveDate = entry.sentDate = kJan2 + s.id;
            entry.flag = s.unseen ? MLI::FlagUnseen : 0;
            entry.uId = uId(s.id);
            entry.from = s.from;
            entry.subject = s.subject;
            ASSERT_GE(MLI::saveInAscendingOrder(entry, kAccount, s.folder), 0);
        }
        ASSERT_TRUE(RuleInformation::saveAll({rule(kWork, {{Condition::From, "alice"}}),
                                              rule(kReports, {{Condition::Subject, "report"}})},
                                             kAccount));
        cache.reset();
    }

    static std::string uId(std::int32_t id) { return "u" + std::to_string(id); }

    static std::vector<std::int32_t> idsIn(std::int32_t folder) {
        std::vector<std::int32_t> ids;
        for (const auto& e : MLI::loadAll(kAccount, folder).value_or(MessageList{})) {
            ids.push_back(e->messageId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Checks files after the cache has been dropped: what a restart would see.
    void expectRefiled() {
        cache.reset();
        struct Expected {
            std::int32_t folder;
            std::vector<std::int32_t> ids;
            std::int32_t unread;
        };
        const Expected expected[] = {
            {FolderInformation::Inbox, {4}, 1},
            {kWork, {1, 3, 5, 9}, 2},
            {kReports, {2}, 0},
            {FolderInformation::Trash, {}, 0},
            {FolderInformation::Sent, {6}, 0},
            {FolderInformation::Outbox, {7}, 0},
            {FolderInformation::Drafts, {8}, 0},
        };
        for (const auto& e : expected) {
            SCOPED_TRACE("folder " + std::to_string(e.folder));
            EXPECT_EQ(idsIn(e.folder), e.ids);
            const auto folder = FolderInformation::loadOneChunk(kAccount, e.folder);
            ASSERT_TRUE(folder);
            EXPECT_EQ(folder->messageCount, static_cast<std::int32_t>(e.ids.size()));
            EXPECT_EQ(folder->unreadCount, e.unread);
            for (std::int32_t id : e.ids) {
                EXPECT_TRUE(MessageInformation::loadAll(kAccount, e.folder, id)) << id;
            }
        }
        EXPECT_FALSE(MessageInformation::loadAll(kAccount, FolderInformation::Inbox, 1))
            << "the source record is gone";
        const auto state = StateInformation::loadAll();
        ASSERT_TRUE(state);
        ASSERT_EQ(state->accountArray.size(), 1u);
        EXPECT_EQ(state->accountArray[0].unreadCount, 3) << "the trash's unread message counts now";
    }

    static std::vector<ImapLogInformation> queued() {
        std::vector<ImapLogInformation> tasks;
        for (const auto& t : ImapLogInformation::loadAll(kAccount).value_or(ImapLogList{})) {
            tasks.push_back(*t);
        }
        return tasks;
    }
};

TEST_F(RuleUtilFilterTest, ImapMessagesAreRefiledAndEachTargetFolderIsQueuedOnce) {
    makeAccount(1);
    ASSERT_TRUE(RuleUtil::filterAllMessages(kAccount));
    const auto tasks = queued();
    expectRefiled();

    struct Task {
        const char* uIdsAndIds;
        const char* from;
        const char* to;
    };
    const Task expected[] = {
        {"u1,u3\n1,3", "INBOX", "Work"},
        {"u2\n2", "INBOX", "Reports"},
        {"u9\n9", "Trash", "Work"},
    };
    ASSERT_EQ(tasks.size(), std::size(expected));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].taskId, ImapLogInformation::MoveMessages);
        EXPECT_EQ(tasks[i].parameter1, expected[i].uIdsAndIds);
        EXPECT_EQ(tasks[i].parameter2, expected[i].from);
        EXPECT_EQ(tasks[i].parameter3, expected[i].to);
    }
    const auto work = FolderInformation::loadOneChunk(kAccount, kWork);
    std::vector<std::string> known;
    for (const auto& u : work->imapUIdArray) {
        known.push_back(u.uId);
    }
    // Moved ones are known there by temporary UIDs until the server says theirs.
    ASSERT_EQ(known.size(), 4u);
    EXPECT_EQ(known[0], "u5");
    EXPECT_EQ(std::set<std::string>(known.begin() + 1, known.end()).size(), 3u);
    for (std::size_t i = 1; i < known.size(); ++i) {
        EXPECT_TRUE(known[i].starts_with("l")) << known[i];
    }
}

TEST_F(RuleUtilFilterTest, NothingIsQueuedForPopOrOffTheMainThread) {
    struct Case {
        const char* name;
        int protocolType;
        bool onMainThread;
    };
    const Case cases[] = {{"POP", 0, true}, {"IMAP, connection thread", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home; // each case starts from its own files
        cache.reset();
        setLanguage("en");
        makeAccount(c.protocolType);
        bool result = false;
        if (c.onMainThread) {
            result = RuleUtil::filterAllMessages(kAccount);
        } else {
            std::thread([&] { result = RuleUtil::filterAllMessages(kAccount); }).join();
        }
        ASSERT_TRUE(result);
        expectRefiled();
        EXPECT_TRUE(queued().empty());
    }
}

TEST_F(RuleUtilFilterTest, MissingAccountOrFoldersFail) {
    EXPECT_FALSE(RuleUtil::filterAllMessages(kAccount));
    AccountInformation account;
    account.accountId = kAccount;
    ASSERT_TRUE(account.save());
    cache.reset();
    EXPECT_FALSE(RuleUtil::filterAllMessages(kAccount)) << "no folder file";
}

} // namespace
} // namespace quilm
