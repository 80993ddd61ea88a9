/*
 * Tests SMTP server bookkeeping against the settings fixture's store on disk. It covers id
 * assignment on add, the removal of a deleted server from every account's fallback list as written
 * to each account's property list, the case where an account file cannot be rewritten, and
 * stopping the connection before a server it uses is deleted. The helpers add blank servers and
 * accounts, then read the stored "Cycle Smtp" text back straight from the file.
 */
#include "MailStoreFixture.h"
#include "ops/AccountUtil.h"
#include "ops/SmtpUtil.h"
#include "platform/foundation/File.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace quilm {
namespace {

class SmtpUtilTest : public test::SettingsTest {
protected:
    // addSmtp writes the new id back into the passed struct, and that id is what the helper
    // returns.
    int addServer() {
        SMTPInformation smtp;
        EXPECT_TRUE(SmtpUtil::addSmtp(smtp));
        return smtp.smtpId;
    }
    int addAccount(int primary, const std::vector<int>& fallbacks) {
        AccountInformation account;
        account.primarySmtpId = primary;
        account.cycleSmtp = fallbacks;
        EXPECT_TRUE(AccountUtil::addAccount(account));
        return account.accountId;
    }
    // The fallback list as stored.
    std::string cycleOnFile(int accountId) {
        // Reads the account's property list from disk, not from the cache. A missing file, a
        // missing key or a non-string value give "<missing>", which a test can tell apart from an
        // empty list "".
        const auto plist = PropertyList::readFromFile(AccountInformation::getPath(accountId));
        const auto* value = plist ? plist->find("Cycle Smtp") : nullptr;
        const auto* text = value ? value->get<std::string>() : nullptr;
        return text ? *text : "<missing>";
    }
};

TEST_F(SmtpUtilTest, AddedServersAreListedAndSaved) {
    EXPECT_EQ(addServer(), 1);
    EXPECT_EQ(addServer(), 2);
    ASSERT_TRUE(SmtpUtil::deleteSmtpServer(2));
    EXPECT_EQ(addServer(), 3) << "ids are never reused";
    // Dropping the cache forces getAllSMTPInformation to rebuild its list from the files: servers
    // 1 and 3, in id order.
    cache.reset(); // a start after a crash: the state on disk lists them
    const auto servers = cache.getAllSMTPInformation();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->smtpId, 1);
    EXPECT_EQ(servers[1]->smtpId, 3);
}

TEST_F(SmtpUtilTest, DeletingAServerTakesItOutOfEveryFallbackList) {
    struct Case {
        std::vector<int> fallbacks;
        std::string after;
    };
    // Server 5 is deleted from each account's fallbacks; its last occurrence goes.
    const std::vector<Case> cases = {
        {{3, 5, 7}, "3 7"}, {{5}, ""}, {{5, 3, 5}, "5 3"}, {{3, 7}, "3 7"}, {{15, 51}, "15 51"},
    };
    std::vector<int> accounts;
    for (const auto& c : cases) {
        accounts.push_back(addAccount(1, c.fallbacks));
    }
    // Account 3 holds no 5; its file is compared byte for byte afterward to show it was left as it
    // was.
    const auto untouched = test::readFile(AccountInformation::getPath(accounts[3]));
    ASSERT_TRUE(SmtpUtil::deleteCyclicSmtpServer(5));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cycleOnFile(accounts[i]), cases[i].after) << i;
    }
    EXPECT_EQ(test::readFile(AccountInformation::getPath(accounts[3])), untouched);
}

TEST_F(SmtpUtilTest, AnAccountThatCannotBeSavedKeepsItsList) {
    const int id = addAccount(1, {4, 5});
    ASSERT_TRUE(cache.getAccount(id));
    // Its settings file cannot be replaced: a directory is in the way.
    const std::string path = AccountInformation::getPath(id);
    // With a directory at the file's path the account cannot be saved, so the deletion reports
    // failure and the cached list keeps the 5, as the file still does.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/in-the-way");
    EXPECT_FALSE(SmtpUtil::deleteCyclicSmtpServer(5));
    EXPECT_EQ(cache.getAccount(id)->cycleSmtp, (std::vector<int>{4, 5})) << "memory as on file";
}

TEST_F(SmtpUtilTest, DeletingAServerTheConnectionSendsThroughStopsItFirst) {
    const int primary = addServer();
    const int fallback = addServer();
    const int unrelated = addServer();
    const int account = addAccount(primary, {fallback});
    int current = account;
    std::vector<bool> plistThereAtStop;
    // The first callback reports the account now connected, and the second stops it. The stop
    // records whether the fallback's file still exists; true proves the stop came before the
    // removal. Setting current to -1 means nothing is connected.
    AccountUtil::setConnectionControl(
        {[&] { return current; },
         [&] {
             plistThereAtStop.push_back(FileUtil::fileExists(SMTPInformation::getPath(fallback)));
             current = -1;
         }});
    ASSERT_TRUE(SmtpUtil::deleteSmtpServer(unrelated));
    // Deleting a server no connected account uses must not stop the connection.
    EXPECT_TRUE(plistThereAtStop.empty());
    ASSERT_TRUE(SmtpUtil::deleteSmtpServer(fallback));
    EXPECT_EQ(plistThereAtStop, std::vector<bool>{true});
    EXPECT_FALSE(FileUtil::fileExists(SMTPInformation::getPath(fallback)));
    EXPECT_TRUE(cache.getAccount(account)->cycleSmtp.empty());
    const auto servers = cache.getAllSMTPInformation();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->smtpId, primary);
}

} // namespace
} // namespace quilm
