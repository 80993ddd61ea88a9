// What the IMAP sync engine decides from what a server listed, without a server: which UIDs a
// receive fetches and which local messages are gone, the trim, flags set to the server's
// values, and a folder whose UIDVALIDITY changed.
#include "core/ConnectionThread.h"
#include "core/ImapFlows.h"
#include "ops/MailStoreFixture.h"
#include "ops/MessageUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace quilm {
namespace {

using Plan = ImapFlows::ReceivePlan;

// Inclusive of both ends; first > last yields an empty list.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t uId = first; uId <= last; ++uId) {
        out.push_back(uId);
    }
    return out;
}

// Decimal strings, the form in which the plan's fetch and gone lists hold UIDs.
std::vector<std::string> texts(const std::vector<std::uint32_t>& uIds) {
    std::vector<std::string> out;
    for (const auto uId : uIds) {
        out.push_back(std::to_string(uId));
    }
    return out;
}

TEST(ImapReceivePlan, NewMailIsFoundByUIdAndNeverByDate) {
    constexpr double kFuture = 4102444800; // 2100: a Date header in the future
    // all is every UID the server listed and deleted the subset marked deleted; local holds the
    // UIDs and dates kept here; limit caps a receive. Trace of the fifth case: local 5 is absent
    // from the server and 7 is deleted there, so both are gone and 6 stays; 8 lies above the
    // highest UID held but is deleted, so nothing is fetched.
    const struct {
        const char* name;
        std::vector<std::uint32_t> all;
        std::vector<std::uint32_t> deleted;
        std::vector<ImapUId> local;
        int limit;
        std::vector<std::string> fetch;
        std::vector<std::string> gone;
    } cases[] = {
        {"an empty folder shows its 20 newest, whatever their dates",
         range(1, 60),
         {},
         {},
         50,
         texts(range(41, 60)),
         {}},
        {"a future-dated message is simply known",
         {5, 6},
         {},
         {{"5", kFuture}, {"6", 1.7e9}},
         50,
         {},
         {}},
        {"only what lies above every UID held",
         {3, 4, 10, 11, 12},
         {},
         {{"10", 1.7e9}},
         50,
         {"11", "12"},
         {}},
        {"the newest of the new ones up to the limit",
         {10, 11, 12, 13},
         {},
         {{"10", 0}},
         2,
         {"12", "13"},
         {}},
        {"gone and deleted on the server; deleted ones are not fetched",
         {6, 7, 8},
         {7, 8},
         {{"5", 0}, {"6", 0}, {"7", 0}},
         50,
         {},
         {"5", "7"}},
        {"a temporary UID is not on the server yet, not gone",
         {6},
         {},
         {{"l1.5", 0}, {"6", 0}},
         50,
         {},
         {}},
        {"an emptied server folder empties the local one",
         {},
         {},
         {{"1", 0}, {"2", 0}},
         50,
         {},
         {"1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImapClient::FolderListing listing;
        // The plan depends only on the listing, the local UIDs and the limit; the validity value
        // is fixed for every case.
        listing.uIdValidity = "9";
        listing.all = c.all;
        listing.deleted = c.deleted;
        // In the fourth case the new UIDs 11, 12 and 13 lie above the held 10; a limit of 2 keeps
        // the highest two, 12 and 13.
        const Plan plan = ImapFlows::planReceive(listing, c.local, c.limit);
        EXPECT_EQ(plan.fetch, c.fetch);
        EXPECT_EQ(plan.gone, c.gone);
    }
}

class ImapSyncPolicyTest : public test::MailStoreTest {
protected:
    void SetUp() override {
        test::MailStoreTest::SetUp();
        // The fixture's account is loaded back from disk, so flows work on stored settings.
        makeAccount(true);
        account.accountId = kAccount;
        ASSERT_TRUE(account.load());
        // Released in TearDown before the base fixture's teardown runs.
        flows = std::make_unique<ImapFlows>(thread, account);
    }
    void TearDown() override {
        flows.reset();
        test::MailStoreTest::TearDown();
    }
    // Messages with these UIDs and dates, message ids from `firstId` on, in a folder the
    // server has.
    void fill(std::int32_t folderId, int firstId,
              const std::vector<std::pair<std::string, double>>& messages) {
        // A plain number as the folder's uId marks a folder the server has. The trim test later
        // sets an "l"-prefixed value to mark one that is not on the server yet.
        folder(folderId)->uId = std::to_string(100 - folderId);
        int id = firstId;
        for (const auto& [uId, date] : messages) {
            receive(folderId, id, false, uId);
            // receive() appends one UID entry to the folder; the date is then set on that newest
            // entry.
            folder(folderId)->imapUIdArray.back().date = date;
            ++id;
        }
        // Saved so the dates set above are part of the stored folders the flows read.
        ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
    }
    // Message ids that places() reports for the folder.
    std::set<std::int32_t> idsIn(std::int32_t folderId) { return places()[folderId]; }

    AccountInformation account;
    // Never started; it serves only as the context ImapFlows is built with, and posted payloads
    // are dropped.
    ConnectionThread thread{[](ConnectionThread::Payload) {}, nullptr};
    std::unique_ptr<ImapFlows> flows;
};

TEST_F(ImapSyncPolicyTest, TrimKeepsTheHighestUIdsSoItAgreesWithTheSearchForNewMail) {
    constexpr double kDay = 86400;
    constexpr double kMarch1 = 1709251200;
    // UID 9 arrived last but carries the oldest date: a trim by date would drop it, and the
    // next receive would fetch it again above UID 7.
    fill(FolderInformation::Inbox, 11,
         {{"3", kMarch1 + 10 * kDay}, {"9", kMarch1}, {"7", kMarch1 + 5 * kDay}});
    fill(kUser, 21, {{"1", kMarch1}, {"2", kMarch1 + kDay}});
    for (const std::int32_t spared : {FolderInformation::Trash, FolderInformation::Sent,
                                      FolderInformation::Outbox, FolderInformation::Drafts}) {
        // Message ids start at 100 + 10 × -spared, giving each spared folder its own range.
        fill(spared, 100 + 10 * -spared, {{"1", kMarch1 - 30 * kDay}, {"2", kMarch1 - 20 * kDay}});
    }
    // With 2 per folder, the Inbox keeps UIDs 9 and 7 (messages 12 and 13) and drops UID 3
    // (message 11), even though UID 3 has the newest date. The user folder already holds 2, and
    // the spared folders keep their older mail. The oldest date kept is kMarch1, held by UID 9 and
    // by UID 1 in the user folder.
    const double oldest = flows->removeMessageExceptRecent(2);
    EXPECT_EQ(idsIn(FolderInformation::Inbox), (std::set<std::int32_t>{12, 13}));
    EXPECT_EQ(idsIn(kUser), (std::set<std::int32_t>{21, 22}));
    for (const std::int32_t spared : {FolderInformation::Trash, FolderInformation::Sent,
                                      FolderInformation::Outbox, FolderInformation::Drafts}) {
        EXPECT_EQ(idsIn(spared).size(), 2u) << spared;
    }
    EXPECT_DOUBLE_EQ(oldest, kMarch1) << "the oldest date kept";

    // A folder not yet created on the server holds the only copy of its mail.
    folder(kUser)->uId = "l1700000000.000000";
    ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
    // With 1 per folder, the Inbox keeps only UID 9 (message 12), while the user folder, now
    // marked not on the server, keeps both messages.
    flows->removeMessageExceptRecent(1);
    EXPECT_EQ(idsIn(kUser).size(), 2u);
    EXPECT_EQ(idsIn(FolderInformation::Inbox), (std::set<std::int32_t>{12}));
}

TEST_F(ImapSyncPolicyTest, FlagsTakeTheServersValueAndAreNeverToggled) {
    // One unread message, as the assertion below confirms.
    receive(FolderInformation::Inbox, 11, true, "1");
    ASSERT_EQ(accountUnread(), 1);
    const auto entry = [&] { return cache.getMessageList(kAccount, FolderInformation::Inbox, 11); };
    // The same report twice (a second pass, or a user's change crossing the first): a toggle
    // would flip the message back.
    for (int pass = 0; pass < 2; ++pass) {
        // The report sets Unseen to false and Replied to true. Applying it twice leaves the same
        // flags and an unread count of 0, never -1.
        flows->updateFlagCallback(kAccount, FolderInformation::Inbox, 11, MLI::FlagUnseen, false);
        flows->updateFlagCallback(kAccount, FolderInformation::Inbox, 11, MLI::FlagReplied, true);
        ASSERT_TRUE(entry());
        EXPECT_FALSE(MessageUtil::isFlagSet(*entry(), MLI::FlagUnseen)) << pass;
        EXPECT_TRUE(MessageUtil::isFlagSet(*entry(), MLI::FlagReplied)) << pass;
        EXPECT_EQ(accountUnread(), 0) << pass;
    }
    // Dropping the cache and reading the list from disk shows that the flags were saved, not only
    // changed in memory.
    cache.reset();
    const auto onFile = MLI::loadAll(kAccount, FolderInformation::Inbox).value_or(MessageList{});
    ASSERT_EQ(onFile.size(), 1u);
    EXPECT_EQ(onFile[0]->flag & (MLI::FlagUnseen | MLI::FlagReplied), MLI::FlagReplied);
}

TEST_F(ImapSyncPolicyTest, ANewUIdValidityForgetsTheFoldersServerUIdsAndTheRecordsNamingThem) {
    folder(FolderInformation::Inbox)->uId = "100";
    receive(FolderInformation::Inbox, 11, false, "1");
    receive(FolderInformation::Inbox, 12, false, "2");
    // A temporary "l" UID stands for a message queued for upload that the server does not know
    // yet.
    receive(FolderInformation::Inbox, 13, false, "l1700000000.000001"); // upload queued
    receive(kUser, 21, false, "1");
    // parameter2 is the folder a record names: the INBOX records name server UIDs there, the
    // append names the folder by its uId "100", and the last record names "Lists".
    const ImapLogList records{
        std::make_shared<ImapLogInformation>(ImapLogInformation::SetSeen, "1", "INBOX", "1"),
        std::make_shared<ImapLogInformation>(ImapLogInformation::DeleteMessages, "2", "INBOX"),
        std::make_shared<ImapLogInformation>(ImapLogInformation::MoveMessages, "1\n11", "INBOX",
                                             "Lists"),
        std::make_shared<ImapLogInformation>(ImapLogInformation::AppendMessage,
                                             "l1700000000.000001", "100"),
        std::make_shared<ImapLogInformation>(ImapLogInformation::SetSeen, "1", "Lists", "1"),
    };
    for (const auto& record : records) {
        ASSERT_TRUE(cache.addImapLog(kAccount, record));
    }

    // The Inbox gets validity "200". Its server-UID messages and the INBOX records are dropped;
    // the temporary UID, the append record and the Lists record stay.
    flows->invalidateFolder(FolderInformation::Inbox, "200");

    EXPECT_EQ(idsIn(FolderInformation::Inbox), std::set<std::int32_t>{13})
        << "only the message the server has not seen yet stays";
    EXPECT_EQ(idsIn(kUser), std::set<std::int32_t>{21}) << "another folder's UID 1 is untouched";
    cache.reset();
    const auto inbox = cache.getFolder(kAccount, FolderInformation::Inbox);
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->uId, "200");
    ASSERT_EQ(inbox->imapUIdArray.size(), 1u);
    EXPECT_EQ(inbox->imapUIdArray[0].uId, "l1700000000.000001");
    std::vector<std::pair<int, std::string>> left;
    // queued() gives the records still waiting; each is reduced to its task and the folder it
    // names.
    for (const auto& record : queued()) {
        left.emplace_back(record->taskId, record->parameter2);
    }
    EXPECT_EQ(left,
              (std::vector<std::pair<int, std::string>>{{ImapLogInformation::AppendMessage, "100"},
                                                        {ImapLogInformation::SetSeen, "Lists"}}));
}

} // namespace
} // namespace quilm
