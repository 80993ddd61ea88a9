// Trimming IMAP folders to their newest messages: which go, which date is kept, and the folders
// whose mail may exist nowhere else.
#include "net/ImapClient.h"
#include "ops/MailStoreFixture.h"

#include <gtest/gtest.h>

#include <set>

namespace quilm {
namespace {

// Stands in for the client's delegate and records each message deletion the client reports, as a
// folder id and message id pair in the order reported. Every other callback does nothing, and
// folder id requests get 0.
struct Removals : ImapClientDelegate {
    std::vector<std::pair<int, int>> removed; // folder id, message id
    int issueFolderIdCallback(int) override { return 0; }
    void addFolderCallback(int, const FolderInformation&) override {}
    void deleteFolderCallback(int, int) override {}
    void moveFolderCallback(int, int, int) override {}
    void renameFolderCallback(int, int, const std::string&) override {}
    void updateFolderUIdCallback(int, int, const std::string&) override {}
    void addMessageCallback(int, int, std::shared_ptr<MessageInformation>,
                            std::shared_ptr<MessageListInformation>) override {}
    void deleteMessageCallback(int, int folderId, int messageId) override {
        removed.emplace_back(folderId, messageId);
    }
    void updateFlagCallback(int, int, int, int) override {}
    void updateParticularFolderPathCallback(int, int, const std::string&) override {}
};

// Seconds in a day, added to kMarch1 so the message dates below fall whole days apart.
constexpr double kDay = 86400;
constexpr double kMarch1 = 1709251200; // 2024-03-01 00:00 UTC

class ImapRetentionTest : public test::MailStoreTest {
protected:
    void SetUp() override {
        test::MailStoreTest::SetUp();
        makeAccount(true);
        // Each deletion the trims below make is checked through this delegate.
        client.delegate = &removals;
        client.accountId = kAccount;
    }
    // Messages on file with these UIDs and dates, message ids from `firstId` on.
    void fill(std::int32_t folderId, int firstId, const std::vector<double>& dates,
              const std::string& folderUId) {
        // Each date gets the next message id and a UID of "u" plus that id. So dates {d1, d2}
        // filled from 11 give messages 11 and 12, with UIDs u11 and u12.
        int id = firstId;
        for (const double date : dates) {
            receive(folderId, id, false, "u" + std::to_string(id));
            // The date goes on the last UID entry, the one this receive is expected to have added,
            // and replaces whatever date it had.
            folder(folderId)->imapUIdArray.back().date = date;
            ++id;
        }
        // The folder UID is set before the save so the trims see it. An ASSERT failure here
        // returns only from fill, not from the test that called it.
        folder(folderId)->uId = folderUId;
        ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
    }

    ImapClient client;
    Removals removals;
};

TEST_F(ImapRetentionTest, KeepsTheNewestAndEveryMessageDatedLikeTheOldestKept) {
    fill(kUser, 11, {kMarch1 + kDay, kMarch1 + 2 * kDay, kMarch1 + 2 * kDay, kMarch1 + 3 * kDay},
         "folder5");
    auto lists = folder(kUser);
    // Dates day1, day2, day2, day3 with a limit of 2: day3 and one day2 are kept, so day2 is the
    // cut-off. Message 12 shares that date and stays too, so only 11 goes, and day2 is returned.
    EXPECT_DOUBLE_EQ(client.removeMessageExceptRecent(2, *lists), kMarch1 + 2 * kDay);
    EXPECT_EQ(removals.removed, (std::vector<std::pair<int, int>>{{kUser, 11}}))
        << "two share the cut-off date; three stay";

    removals.removed.clear();
    // The limit of 10 is above the folder's four messages, so nothing is removed and the folder's
    // oldest date, day1, comes back.
    EXPECT_DOUBLE_EQ(client.removeMessageExceptRecent(10, *lists), kMarch1 + kDay)
        << "nothing to trim: the oldest date";
    EXPECT_TRUE(removals.removed.empty());
}

TEST_F(ImapRetentionTest, AccountWideTrimSparesTrashSentOutboxDraftsAndDeviceOnlyFolders) {
    // With a limit of 1 the inbox keeps day10 and loses messages 11 and 12, so its cut-off is
    // day10.
    fill(FolderInformation::Inbox, 11,
         {kMarch1 + 8 * kDay, kMarch1 + 9 * kDay, kMarch1 + 10 * kDay}, "100");
    // This folder keeps day2 and loses messages 21 and 22, so its cut-off is day2, the smallest of
    // the trimmed folders.
    fill(kUser, 21, {kMarch1, kMarch1 + kDay, kMarch1 + 2 * kDay}, "101");
    for (const std::int32_t spared : {FolderInformation::Trash, FolderInformation::Sent,
                                      FolderInformation::Outbox, FolderInformation::Drafts}) {
        // These folders hold dates older than any other. If they were trimmed or counted, the
        // result would fall below day2. Their message ids start at 100 + 10 * -spared, which
        // differs for each folder constant.
        fill(spared, 100 + 10 * -spared, {kMarch1 - 30 * kDay, kMarch1 - 20 * kDay, kMarch1},
             std::to_string(200 - spared));
    }
    // Called without a folder list, the trim covers the account's folders and returns the smallest
    // cut-off among those it trims.
    const double oldest = client.removeMessageExceptRecent(1);
    EXPECT_DOUBLE_EQ(oldest, kMarch1 + 2 * kDay) << "the smallest cut-off over the folders";
    // The same cut-off is also kept on the client in oldestMessageDate.
    EXPECT_DOUBLE_EQ(client.oldestMessageDate.value_or(0), oldest);
    const std::set<std::pair<int, int>> removed(removals.removed.begin(), removals.removed.end());
    EXPECT_EQ(removed, (std::set<std::pair<int, int>>{{FolderInformation::Inbox, 11},
                                                      {FolderInformation::Inbox, 12},
                                                      {kUser, 21},
                                                      {kUser, 22}}));

    // A folder not yet created on the server holds the only copy of its mail.
    removals.removed.clear();
    // This UID form marks the user folder as not yet on the server. It is saved before the trim,
    // as fill saves its folders. Only the user folder is checked afterwards, so the inbox may
    // still lose mail.
    folder(kUser)->uId = "l1700000000.000000";
    ASSERT_TRUE(FolderInformation::saveAll(*cache.getAllFolders(kAccount), kAccount));
    client.removeMessageExceptRecent(1);
    for (const auto& [folderId, messageId] : removals.removed) {
        EXPECT_NE(folderId, kUser) << messageId;
    }
}

} // namespace
} // namespace quilm
