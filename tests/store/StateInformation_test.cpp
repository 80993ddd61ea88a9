/*
 * Checks the single state file. It records pushed views, per-account unread counters, SMTP ids,
 * the header style and the current selection. With no file, loadAll returns defaults. With a
 * damaged file, it keeps what was read before the damage and leaves later fields at their
 * defaults.
 */
#include "TestHome.h"
#include "store/FileUtil.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

namespace quilm {
namespace {

class StateTest : public test::HomeTest {};

TEST_F(StateTest, FreshStateIs48BytesAndSelectsNothing) {
    auto fresh = StateInformation::loadAll();
    ASSERT_TRUE(fresh);
    // Loading with no file gives defaults and creates nothing; the file only appears on saveAll.
    EXPECT_FALSE(FileUtil::fileExists(StateInformation::getPath()));
    ASSERT_TRUE(fresh->saveAll());
    const std::string bytes = test::readFile(StateInformation::getPath());
    // Twelve little-endian ints. 0xFFFFFF38 is -200, the value the selection ids read back as.
    EXPECT_EQ(bytes, std::string("\x0A\0\0\0"
                                 "\0\0\0\0"
                                 "\x03\0\0\0"
                                 "\0\0\0\0"
                                 "\x02\0\0\0"
                                 "\0\0\0\0"
                                 "\x01\0\0\0"
                                 "\0\0\0\0"
                                 "\x38\xFF\xFF\xFF"
                                 "\x38\xFF\xFF\xFF"
                                 "\x38\xFF\xFF\xFF"
                                 "\x38\xFF\xFF\xFF",
                                 48));
    auto loaded = StateInformation::loadAll();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->selectedAccountId, -200);
    EXPECT_EQ(loaded->selectedAttachedFileId, -200);
}

StateInformation sample() {
    StateInformation s;
    s.pushedViewArray = {{PushedView::FolderList, {12.7f, -3.2f}, "opt"},
                         {PushedView::MessageView, {0, 400}, ""}};
    s.accountArray = {{3, 5}, {1, 0}};
    s.smtpIdArray = {{2}, {7}};
    s.isSimpleHeader = true;
    s.selectedAccountId = 3;
    s.selectedFolderId = -1;
    s.selectedMessageId = 44;
    return s;
}

TEST_F(StateTest, RoundTripCutsPositionsToWholeNumbers) {
    StateInformation s = sample();
    ASSERT_TRUE(s.saveAll());
    // 48 fixed bytes, then 16 bytes per view plus 2 per option unit ("opt" adds 6), 8 bytes per
    // account entry and 4 per SMTP id.
    EXPECT_EQ(FileUtil::getFileSize(StateInformation::getPath()),
              48 + (16 + 6) + 16 + 2 * 8 + 2 * 4);
    auto loaded = StateInformation::loadAll();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->pushedViewArray.size(), 2u);
    // Positions come back cut toward zero: 12.7 becomes 12 and -3.2 becomes -3, not 13 as rounding
    // would give.
    EXPECT_EQ(loaded->pushedViewArray[0].viewPosition.x, 12);
    EXPECT_EQ(loaded->pushedViewArray[0].viewPosition.y, -3);
    EXPECT_EQ(loaded->pushedViewArray[0].viewOption, "opt");
    EXPECT_EQ(loaded->pushedViewArray[1].viewId, PushedView::MessageView);
    ASSERT_EQ(loaded->accountArray.size(), 2u);
    EXPECT_EQ(loaded->accountArray[0].accountId, 3);
    EXPECT_EQ(loaded->accountArray[0].unreadCount, 5);
    ASSERT_EQ(loaded->smtpIdArray.size(), 2u);
    EXPECT_EQ(loaded->smtpIdArray[1].smtpId, 7);
    EXPECT_TRUE(loaded->isSimpleHeader);
    EXPECT_EQ(loaded->selectedMessageId, 44);
    // sample does not set this id, so it keeps -200 through the round trip.
    EXPECT_EQ(loaded->selectedAttachedFileId, -200);
}

TEST_F(StateTest, DamagedFilesKeepWhatWasReadBeforeTheDamage) {
    StateInformation s = sample();
    ASSERT_TRUE(s.saveAll());
    const std::string good = test::readFile(StateInformation::getPath());
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t views;
        std::size_t accounts;
        std::int32_t selectedAccount;
    };
    std::string hugeViews = good;
    // Setting bytes 4 and 7 to 0x7F makes the little-endian int at offset 4 over 2.1 billion, far
    // more views than the file can hold.
    hugeViews[4] = '\x7F';
    hugeViews[7] = '\x7F';
    std::string badOption = good;
    badOption[24] = '\x7F'; // the first view's option length
    // In each case the selection reads back as the -200 default, even when both lists before it
    // survive.
    const Case cases[] = {
        {"empty", "", 0, 0, -200},
        {"cut in the views", good.substr(0, 30), 0, 0, -200},
        {"cut in the selection", good.substr(0, good.size() - 6), 2, 2, -200},
        {"huge view count", hugeViews, 0, 0, -200},
        {"option longer than the file", badOption, 0, 0, -200},
    };
    for (const auto& c : cases) {
        test::writeFile(StateInformation::getPath(), c.bytes);
        auto loaded = StateInformation::loadAll();
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->pushedViewArray.size(), c.views) << c.name;
        EXPECT_EQ(loaded->accountArray.size(), c.accounts) << c.name;
        EXPECT_EQ(loaded->selectedAccountId, c.selectedAccount) << c.name;
    }
}

} // namespace
} // namespace quilm
