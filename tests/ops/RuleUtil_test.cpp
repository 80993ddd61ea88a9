#include "MailStoreFixture.h"
#include "TestHome.h"
#include "ops/FolderUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/ImapLogInformation.h"

#include <gtest/gtest.h>

#include <set>
#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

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

TEST_F(RuleUtilFilterTest, ProgressEndsAtTheNumberOfMessagesLookedAt) {
    makeAccount(0);
    std::vector<std::pair<std::size_t, std::size_t>> heard;
    ASSERT_TRUE(RuleUtil::filterAllMessages(
        kAccount, [&](std::size_t done, std::size_t total) { heard.emplace_back(done, total); }));
    expectRefiled();
    // Inbox 4, trash 1, work 1, reports 0: mail filed into a later folder is not counted twice.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), std::make_pair(std::size_t{6}, std::size_t{6}));
    for (const auto& [done, total] : heard) {
        EXPECT_LE(done, total);
    }
}

const char* changeName(RuleUtil::Change change) {
    switch (change) {
    case RuleUtil::Change::Saved:
        return "Saved";
    case RuleUtil::Change::EmptyValue:
        return "EmptyValue";
    case RuleUtil::Change::UnknownField:
        return "UnknownField";
    case RuleUtil::Change::NoSuchAccount:
        return "NoSuchAccount";
    case RuleUtil::Change::NoSuchFolder:
        return "NoSuchFolder";
    case RuleUtil::Change::NotFiledInto:
        return "NotFiledInto";
    case RuleUtil::Change::NoSuchCondition:
        return "NoSuchCondition";
    case RuleUtil::Change::WriteFailed:
        return "WriteFailed";
    }
    return "?";
}

// One line per rule, in order: "id->folder: field:value@viewOrder, ...".
std::string describe(const RuleList& rules) {
    std::ostringstream out;
    for (const auto& r : rules) {
        out << r->ruleId << "->" << r->folderId << ":";
        for (const auto& c : r->conditionArray) {
            out << " " << c.field << ":" << c.value << "@" << c.viewOrder;
        }
        out << "\n";
    }
    return out.str();
}

// The mail store's account (inbox, sent, outbox, drafts, trash, root and "Lists", 5) whose
// counter has issued rule ids up to kCounter.
class RuleUtilChangeTest : public test::MailStoreTest {
protected:
    static constexpr std::int32_t kCounter = 7;
    using Change = RuleUtil::Change;

    void SetUp() override {
        MailStoreTest::SetUp();
        makeAccountWithCounter();
    }
    void makeAccountWithCounter() {
        makeAccount(false);
        ASSERT_FALSE(HasFatalFailure());
        auto account = cache.getAccount(kAccount);
        ASSERT_TRUE(account);
        account->maxRuleId = kCounter;
        ASSERT_TRUE(account->save());
    }

    std::string cachedRules() { return describe(*cache.getAllRules(kAccount)); }
    static std::string rulesOnFile() {
        return describe(RuleInformation::loadAll(kAccount).value_or(RuleList{}));
    }
    static std::string ruleFile() { return test::readFile(RuleInformation::getPath(kAccount)); }
    static std::int32_t counterOnFile() {
        AccountInformation account;
        account.accountId = kAccount;
        EXPECT_TRUE(account.load());
        return account.maxRuleId;
    }
};

TEST_F(RuleUtilChangeTest, ASecondConditionForAFolderJoinsItsRule) {
    ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, "alice")),
                 "Saved");
    ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, kUser, Condition::Subject, "report")),
                 "Saved");
    const std::string expected = "8->5: 1:alice@1 3:report@2\n";
    EXPECT_EQ(cachedRules(), expected);
    EXPECT_EQ(counterOnFile(), kCounter + 1) << "one id, for the one rule";
    cache.reset();
    EXPECT_EQ(rulesOnFile(), expected);
}

TEST_F(RuleUtilChangeTest, EachNewFolderGetsARuleWithTheAccountsNextId) {
    struct Step {
        std::int32_t folder;
        std::int32_t field;
        const char* value;
    };
    const Step steps[] = {
        {kUser, Condition::From, "alice"},
        {FolderInformation::Trash, Condition::Subject, "win a prize"},
        {FolderInformation::Inbox, Condition::AnyAddress, "boss"},
        {kUser, Condition::Cc, "list@"},
    };
    for (const auto& s : steps) {
        ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, s.folder, s.field, s.value)),
                     "Saved")
            << s.value;
    }
    const std::string expected = "8->5: 1:alice@1 5:list@@2\n"
                                 "9->-5: 3:win a prize@1\n"
                                 "10->-1: 0:boss@1\n";
    EXPECT_EQ(cachedRules(), expected);
    EXPECT_EQ(cache.getAccount(kAccount)->maxRuleId, kCounter + 3);
    EXPECT_EQ(counterOnFile(), kCounter + 3) << "an issued id is on file before it is used";
    cache.reset();
    EXPECT_EQ(rulesOnFile(), expected);
}

TEST_F(RuleUtilChangeTest, RefusedConditionsChangeNothing) {
    ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, "alice")),
                 "Saved");
    struct Case {
        const char* name;
        int account;
        std::int32_t folder;
        std::int32_t field;
        std::string value;
        const char* result;
    };
    const Case cases[] = {
        {"empty value", kAccount, kUser, Condition::Subject, "", "EmptyValue"},
        {"blank value", kAccount, kUser, Condition::Subject, " \t ", "EmptyValue"},
        {"line breaks only", kAccount, kUser, Condition::Subject, "\r\n", "EmptyValue"},
        {"date field", kAccount, kUser, Condition::Date, "1/2/24", "UnknownField"},
        {"field -1", kAccount, kUser, -1, "x", "UnknownField"},
        {"no such folder", kAccount, 9, Condition::From, "bob", "NoSuchFolder"},
        {"outbox", kAccount, FolderInformation::Outbox, Condition::From, "bob", "NotFiledInto"},
        {"sent", kAccount, FolderInformation::Sent, Condition::From, "bob", "NotFiledInto"},
        {"drafts", kAccount, FolderInformation::Drafts, Condition::From, "bob", "NotFiledInto"},
        {"unknown account", 2, kUser, Condition::From, "bob", "NoSuchAccount"},
    };
    const std::string fileBefore = ruleFile();
    const std::string cachedBefore = cachedRules();
    const std::string accountBefore = test::readFile(AccountInformation::getPath(kAccount));
    ASSERT_FALSE(fileBefore.empty());
    for (const auto& c : cases) {
        EXPECT_STREQ(changeName(RuleUtil::addCondition(c.account, c.folder, c.field, c.value)),
                     c.result)
            << c.name;
        EXPECT_EQ(ruleFile(), fileBefore) << c.name;
        EXPECT_EQ(cachedRules(), cachedBefore) << c.name;
        EXPECT_EQ(test::readFile(AccountInformation::getPath(kAccount)), accountBefore)
            << c.name << ": no rule id issued";
        EXPECT_EQ(cache.getAccount(kAccount)->maxRuleId, kCounter + 1) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(RuleInformation::getPath(2)));
}

TEST_F(RuleUtilChangeTest, DeletingConditionsIsAllOrNothing) {
    struct Case {
        const char* name;
        int account;
        std::int32_t folder;
        std::vector<int> indexes;
        const char* result;
        std::vector<std::string> left; // the rule's values afterwards
    };
    const Case cases[] = {
        {"first and last", kAccount, kUser, {0, 2}, "Saved", {"b"}},
        {"last and first", kAccount, kUser, {2, 0}, "Saved", {"b"}},
        {"one named twice", kAccount, kUser, {1, 1}, "Saved", {"a", "c"}},
        {"past the end", kAccount, kUser, {3}, "NoSuchCondition", {"a", "b", "c"}},
        {"a good one and one past the end",
         kAccount,
         kUser,
         {0, 3},
         "NoSuchCondition",
         {"a", "b", "c"}},
        {"negative", kAccount, kUser, {-1}, "NoSuchCondition", {"a", "b", "c"}},
        {"a folder without a rule",
         kAccount,
         FolderInformation::Trash,
         {0},
         "NoSuchCondition",
         {"a", "b", "c"}},
        {"unknown account", 2, kUser, {0}, "NoSuchAccount", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome scratch;
        makeAccountWithCounter();
        for (const char* value : {"a", "b", "c"}) {
            ASSERT_STREQ(
                changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, value)),
                "Saved");
        }
        const std::string fileBefore = ruleFile();
        const std::string cachedBefore = cachedRules();

        EXPECT_STREQ(changeName(RuleUtil::deleteConditions(c.account, c.folder, c.indexes)),
                     c.result);
        const auto rule = RuleUtil::findRule(kAccount, kUser);
        ASSERT_TRUE(rule);
        std::vector<std::string> left;
        for (const auto& condition : rule->conditionArray) {
            left.push_back(condition.value);
        }
        EXPECT_EQ(left, c.left);
        if (std::string(c.result) == "Saved") {
            EXPECT_EQ(rulesOnFile(), cachedRules()) << "written";
        } else {
            EXPECT_EQ(ruleFile(), fileBefore);
            EXPECT_EQ(cachedRules(), cachedBefore);
        }
    }
}

TEST_F(RuleUtilChangeTest, AWriteThatFailsLeavesTheRulesAsTheyWere) {
    struct Case {
        const char* name;
        std::function<RuleUtil::Change()> change;
        std::string after; // the rules once the change went through
    };
    const Case cases[] = {
        {"a new rule",
         [] {
             return RuleUtil::addCondition(kAccount, FolderInformation::Trash, Condition::Subject,
                                           "prize");
         },
         "8->5: 1:alice@1 1:bob@2\n9->-5: 3:prize@1\n"},
        {"a condition joining a rule",
         [] { return RuleUtil::addCondition(kAccount, kUser, Condition::Cc, "list"); },
         "8->5: 1:alice@1 1:bob@2 5:list@3\n"},
        {"deleting a condition", [] { return RuleUtil::deleteConditions(kAccount, kUser, {0}); },
         "8->5: 1:bob@2\n"},
    };
    for (const auto& c : cases) {
        bool reachedEnd = false;
        for (int n = 1; n <= 50 && !reachedEnd; ++n) {
            const std::string where = std::string(c.name) + ", change " + std::to_string(n);
            test::ScopedHome scratch;
            makeAccountWithCounter();
            for (const char* value : {"alice", "bob"}) {
                ASSERT_STREQ(
                    changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, value)),
                    "Saved")
                    << where;
            }
            const std::string fileBefore = ruleFile();
            const std::string cachedBefore = cachedRules();
            test::StoreFault::arm(n);
            const Change result = c.change();
            reachedEnd = !test::StoreFault::disarm();
            if (reachedEnd) {
                EXPECT_STREQ(changeName(result), "Saved") << where;
                EXPECT_EQ(cachedRules(), c.after) << where;
                EXPECT_EQ(rulesOnFile(), c.after) << where;
                continue;
            }
            EXPECT_STREQ(changeName(result), "WriteFailed") << where;
            EXPECT_EQ(ruleFile(), fileBefore) << where;
            EXPECT_EQ(cachedRules(), cachedBefore) << where;
            // An id may be spent without a rule, never issued twice: the cache's counter is the
            // one on file.
            EXPECT_EQ(cache.getAccount(kAccount)->maxRuleId, counterOnFile()) << where;
        }
        EXPECT_TRUE(reachedEnd) << c.name;
    }
}

// Mail that came before the rules: the inbox holds 1 to 4, "Lists" already 5, the trash 6.
class RuleUtilRefileTest : public RuleUtilChangeTest {
protected:
    void SetUp() override {
        RuleUtilChangeTest::SetUp();
        receiveMail();
    }
    void receiveMail() {
        receive(FolderInformation::Inbox, 1, true, "u1", 0, "Alice <alice@example.org>");
        receive(FolderInformation::Inbox, 2, false, "u2", 0, "bob@example.org");
        receive(FolderInformation::Inbox, 3, false, "u3", 1, "alice@lists.example.org");
        receive(FolderInformation::Inbox, 4, true, "u4", 0, "Carol <carol@example.org>");
        receive(kUser, 5, false, "u5", 0, "alice@example.org");
        receive(FolderInformation::Trash, 6, true, "u6", 0, "dave@example.org");
    }

    // Alice's mail filed into "Lists".
    static std::map<std::int32_t, std::set<std::int32_t>> refiled() {
        return {{FolderInformation::Inbox, {2, 4}},
                {kUser, {1, 3, 5}},
                {FolderInformation::Trash, {6}}};
    }

    void expectEachMessageOnce(const std::string& where) {
        std::map<std::int32_t, int> seen;
        for (const auto& [folder, ids] : places()) {
            for (const std::int32_t id : ids) {
                ++seen[id];
            }
        }
        for (std::int32_t id = 1; id <= 6; ++id) {
            EXPECT_EQ(seen[id], 1) << where << ": message " << id;
        }
    }

    // Steps without a budget: each step still looks at one message, until the end.
    static void stepToTheEnd(RuleRefiler& refiler) {
        for (int steps = 0; !refiler.isFinished() && steps < 100; ++steps) {
            const std::size_t before = refiler.done();
            refiler.step(std::chrono::steady_clock::duration::zero());
            EXPECT_TRUE(refiler.isFinished() || refiler.done() == before + 1)
                << "step " << steps << ": " << before << " -> " << refiler.done();
            EXPECT_LE(refiler.done(), refiler.total());
        }
        ASSERT_TRUE(refiler.isFinished()) << "a step without a budget makes no headway";
    }
};

TEST_F(RuleUtilRefileTest, ANewConditionFilesMailReceivedBeforeIt) {
    ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, "ALICE")),
                 "Saved");
    std::vector<std::pair<std::size_t, std::size_t>> heard;
    ASSERT_TRUE(RuleUtil::filterAllMessages(
        kAccount, [&](std::size_t done, std::size_t total) { heard.emplace_back(done, total); }));
    EXPECT_EQ(places(), refiled());
    expectConsistent("after re-filing");
    // Trash 1, inbox 4, "Lists" 1: what was filed into "Lists" is not looked at again there.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), std::make_pair(std::size_t{6}, std::size_t{6}));
    for (std::size_t i = 1; i < heard.size(); ++i) {
        EXPECT_GE(heard[i].first, heard[i - 1].first);
    }
    cache.reset();
    expectConsistent("from the files");
    EXPECT_EQ(folder(kUser)->unreadCount, 1);
}

TEST_F(RuleUtilRefileTest, StepsWithoutABudgetStillFinish) {
    ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, "alice")),
                 "Saved");
    RuleRefiler refiler(kAccount);
    EXPECT_EQ(refiler.total(), 6u);
    EXPECT_FALSE(refiler.isFinished());
    stepToTheEnd(refiler);
    EXPECT_TRUE(refiler.succeeded());
    EXPECT_EQ(refiler.done(), refiler.total());
    EXPECT_EQ(refiler.moved(), 2u);
    EXPECT_EQ(places(), refiled());
    expectConsistent("after re-filing");
}

TEST_F(RuleUtilRefileTest, NothingIsFiledIntoAFolderThatIsGone) {
    struct Case {
        const char* name;
        std::function<void()> rules;
        std::function<void(RuleRefiler&)> meanwhile;
    };
    const Case cases[] = {
        {"a rule for a folder that never was",
         [this] {
             ASSERT_TRUE(RuleInformation::saveAll(
                 {rule(9, {{Condition::From, "carol"}}), rule(kUser, {{Condition::From, "alice"}})},
                 kAccount));
             cache.reset();
         },
         [](RuleRefiler&) {}},
        {"a folder removed while re-filing",
         [this] {
             const auto later = FolderUtil::addFolder(kAccount, "Later", FolderInformation::Root);
             ASSERT_TRUE(later);
             ASSERT_EQ(later->folderId, kUser + 1);
             ASSERT_STREQ(changeName(RuleUtil::addCondition(kAccount, later->folderId,
                                                            Condition::From, "carol")),
                          "Saved");
             ASSERT_STREQ(
                 changeName(RuleUtil::addCondition(kAccount, kUser, Condition::From, "alice")),
                 "Saved");
         },
         // Gone from the folder list while its rule is still there.
         [this](RuleRefiler& refiler) {
             refiler.step(std::chrono::steady_clock::duration::zero());
             auto folders = cache.getAllFolders(kAccount);
             std::erase_if(*folders, [](const auto& f) { return f->folderId == kUser + 1; });
             ASSERT_TRUE(FolderInformation::saveAll(*folders, kAccount));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome scratch;
        makeAccountWithCounter();
        receiveMail();
        c.rules();
        ASSERT_FALSE(HasFatalFailure());
        RuleRefiler refiler(kAccount);
        c.meanwhile(refiler);
        ASSERT_FALSE(HasFatalFailure());
        stepToTheEnd(refiler);
        EXPECT_EQ(refiler.moved(), 2u);
        EXPECT_EQ(refiler.done(), refiler.total());
        EXPECT_EQ(places(), refiled()) << "Carol's mail stays in the inbox";
        expectEachMessageOnce(c.name);
        expectConsistent(c.name);
    }
}

} // namespace
} // namespace quilm
