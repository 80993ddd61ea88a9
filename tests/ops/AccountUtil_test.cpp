/*
 * Tests AccountUtil and SmtpUtil on a settings home from test::SettingsTest, whose cache and home
 * members are used throughout. Each account is registered the way the set-up wizard does it: with
 * its own outgoing server, its default folders and one message file at Documents/<id>/-1/1.dat.
 * The first group checks deletion. Ids are never reused, files and the primary server go, and a
 * connection working on the account is stopped before anything changes. A failed state write
 * changes nothing, and removal never follows a link out of the home. The second group checks that
 * updateAccount and updateSmtp stop only the affected connection, and that a refused change leaves
 * the file and cache untouched.
 */
#include "MailStoreFixture.h"
#include "ops/AccountUtil.h"
#include "ops/FolderUtil.h"
#include "ops/SmtpUtil.h"
#include "platform/foundation/File.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"
#include "store/StorePath.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace quilm {
namespace {

namespace fs = std::filesystem;

class AccountUtilTest : public test::SettingsTest {
protected:
    // An account as the set-up wizard registers it: its outgoing server, the account, its
    // default folders and a message.
    int addAccount(const std::vector<int>& fallbacks = {}) {
        // Each call also adds a new outgoing server, so account and server ids advance together:
        // in a fresh home the nth call gets account id n and server id n.
        SMTPInformation smtp;
        smtp.hostName = "smtp.example.org";
        EXPECT_TRUE(SmtpUtil::addSmtp(smtp));
        AccountInformation account;
        account.address = "me@example.org";
        account.primarySmtpId = smtp.smtpId;
        // fallbacks lists the server ids the account falls back on besides its primary one.
        account.cycleSmtp = fallbacks;
        EXPECT_TRUE(AccountUtil::addAccount(account));
        EXPECT_TRUE(
            FolderInformation::saveAll(FolderUtil::createDefaultFolders(), account.accountId));
        MessageInformation m;
        m.subject = "kept";
        // Folder -1 and message 1: this is the file the tests later find at <id>/-1/1.dat.
        EXPECT_TRUE(m.saveAll(account.accountId, -1, 1));
        return account.accountId;
    }

    std::vector<int> listedAccounts() {
        std::vector<int> ids;
        // The ids are read from the cached state's account list, so a deleted account must vanish
        // from the state itself.
        for (const auto& a : cache.stateInfo()->accountArray) {
            ids.push_back(a.accountId);
        }
        return ids;
    }
    std::string directory(int accountId) {
        return home.documents() + "/" + std::to_string(accountId);
    }
    // symlink_status looks at a link itself, so a planted link, even a dangling one, still counts
    // as existing.
    bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
};

TEST_F(AccountUtilTest, IdsAreNeverReused) {
    const int first = addAccount();
    const int second = addAccount();
    ASSERT_TRUE(AccountUtil::deleteAccount(first));
    const int third = addAccount();
    // Deleting account 1 does not free its id; the next account gets 3.
    EXPECT_EQ(std::vector<int>({first, second, third}), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(listedAccounts(), std::vector<int>({2, 3}));
    EXPECT_EQ(cache.getAccount(3)->viewOrder, 3) << "new accounts sort last";

    // The counters are on disk, so another start continues from them.
    UserDefaults::resetStandardUserDefaults();
    // After the stored defaults are reloaded, both counters read 3, the highest ids handed out, so
    // a restart cannot hand out id 1 again.
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("Max Account Id"), 3);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("Max Smtp Id"), 3);
    // Dropping the cached state forces a reload, and the state on disk must already list only 2
    // and 3.
    cache.reset();
    EXPECT_EQ(listedAccounts(), std::vector<int>({2, 3})) << "the state was saved";
}

TEST_F(AccountUtilTest, DeletingAnAccountRemovesItsFilesAndItsServer) {
    const int gone = addAccount();
    // Server 1 is both the deleted account's primary server and the kept account's fallback.
    const int kept = addAccount({1}); // falls back on the first account's server
    // Selecting the account to be deleted checks that deletion clears both selections.
    cache.stateInfo()->selectedAccountId = gone;
    cache.stateInfo()->selectedFolderId = -1;
    ASSERT_EQ(cache.getAllAccounts().size(), 2u);

    ASSERT_TRUE(AccountUtil::deleteAccount(gone));
    EXPECT_EQ(listedAccounts(), std::vector<int>{kept});
    EXPECT_EQ(cache.getAllAccounts().size(), 1u);
    EXPECT_FALSE(exists(AccountInformation::getPath(gone)));
    EXPECT_FALSE(exists(directory(gone)));
    EXPECT_FALSE(exists(SMTPInformation::getPath(1))) << "its primary server went with it";
    // Only server 2 remains. Server 1 is removed, and the kept account's fallback list is cleaned
    // of it.
    EXPECT_EQ(cache.stateInfo()->smtpIdArray.size(), 1u);
    EXPECT_TRUE(cache.getAccount(kept)->cycleSmtp.empty())
        << "no fallback on a server that is gone";
    EXPECT_EQ(cache.stateInfo()->selectedAccountId, StateInformation::kNothingSelected);
    EXPECT_EQ(cache.stateInfo()->selectedFolderId, StateInformation::kNothingSelected);
    EXPECT_TRUE(MessageInformation::loadAll(kept, -1, 1)) << "nothing else is touched";
    EXPECT_TRUE(exists(SMTPInformation::getPath(2)));

    // An unknown id counts as success and changes nothing.
    EXPECT_TRUE(AccountUtil::deleteAccount(42)) << "nothing to delete";
    EXPECT_EQ(listedAccounts(), std::vector<int>{kept});
}

TEST_F(AccountUtilTest, TheConnectionStopsBeforeAnyFileOfItsAccountGoes) {
    const int busy = addAccount();
    const int other = addAccount();
    int current = busy;
    int stops = 0;
    bool filesWereThere = false;
    // setConnectionControl takes a function giving the account a connection thread works on, and a
    // stop callback. Here the stop records whether the directory, the settings file and both
    // listings were still intact, then reports no account (-1).
    AccountUtil::setConnectionControl({[&] { return current; },
                                       [&] {
                                           ++stops;
                                           filesWereThere =
                                               exists(directory(busy)) &&
                                               exists(AccountInformation::getPath(busy)) &&
                                               listedAccounts().size() == 2;
                                           current = -1;
                                       }});
    ASSERT_TRUE(AccountUtil::deleteAccount(busy));
    // The stop runs exactly once, before deletion touches the state or any file.
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(filesWereThere) << "stopped before the state or any file changed";
    EXPECT_FALSE(exists(directory(busy)));

    // With the thread on another account, deleting a third account must not stop it.
    current = other;
    const int third = addAccount();
    ASSERT_TRUE(AccountUtil::deleteAccount(third));
    EXPECT_EQ(stops, 1) << "the thread works on another account";

    // A thread that cannot be stopped keeps the account.
    AccountUtil::setConnectionControl({[&] { return other; }, [] {}});
    // The stop callback leaves the current account unchanged, so deletion refuses with false and
    // keeps the directory and the listing.
    EXPECT_FALSE(AccountUtil::deleteAccount(other));
    EXPECT_TRUE(exists(directory(other)));
    EXPECT_EQ(listedAccounts(), std::vector<int>{other});
}

TEST_F(AccountUtilTest, AFailedStateWriteDeletesNothing) {
    const int id = addAccount();
    // The hook returns true for any path containing state.dat, which makes that write fail; every
    // other file operation goes through.
    File::setFaultHook([](File::Operation, const std::string& path) {
        return path.find("state.dat") != std::string::npos;
    });
    // Because the state write fails, nothing is deleted. The account stays listed, its files stay,
    // and a reload from disk agrees.
    EXPECT_FALSE(AccountUtil::deleteAccount(id));
    File::setFaultHook(nullptr);
    EXPECT_EQ(listedAccounts(), std::vector<int>{id});
    EXPECT_TRUE(exists(directory(id)));
    EXPECT_TRUE(exists(AccountInformation::getPath(id)));
    cache.reset();
    EXPECT_EQ(listedAccounts(), std::vector<int>{id});

    File::setFaultHook([](File::Operation, const std::string& path) {
        return path.find("state.dat") != std::string::npos;
    });
    AccountInformation account;
    // Adding an account or a server needs the same state write, so both fail and leave no settings
    // file behind.
    EXPECT_FALSE(AccountUtil::addAccount(account));
    SMTPInformation smtp;
    EXPECT_FALSE(SmtpUtil::addSmtp(smtp));
    File::setFaultHook(nullptr);
    EXPECT_EQ(listedAccounts(), std::vector<int>{id});
    EXPECT_FALSE(exists(AccountInformation::getPath(account.accountId))) << "not half registered";
    EXPECT_FALSE(exists(SMTPInformation::getPath(smtp.smtpId)));
    EXPECT_EQ(addAccount(), account.accountId + 1) << "the failed attempt's id is not reused";
}

// Removal never leaves the home and never follows a link: a link is removed itself.
TEST_F(AccountUtilTest, RemovalStaysInsideTheHome) {
    // Beside the home, not in it.
    const std::string elsewhere = fs::path(home.path()).parent_path().string() + "/precious";
    fs::create_directories(elsewhere + "/sub");
    test::writeFile(elsewhere + "/sub/mail", "keep me");

    struct Case {
        const char* name;
        std::function<void(int accountId)> plant;
        bool removed; // whether deleteAccount reports everything removed
    };
    // Three plants: the whole account directory replaced by a link to elsewhere, a link as folder
    // 7, and a link at message file -1/2.dat. In each case only the link goes.
    const std::vector<Case> cases = {
        {"the account directory is a link",
         [&](int id) {
             fs::remove_all(directory(id));
             fs::create_directory_symlink(elsewhere, directory(id));
         },
         true},
        {"a folder inside it is a link",
         [&](int id) { fs::create_directory_symlink(elsewhere, directory(id) + "/7"); }, true},
        {"a file inside it is a link",
         [&](int id) { fs::create_symlink(elsewhere + "/sub/mail", directory(id) + "/-1/2.dat"); },
         true},
    };
    for (const auto& c : cases) {
        const int id = addAccount();
        c.plant(id);
        // Every case must still report full success, remove the account directory and leave the
        // linked target's content intact.
        EXPECT_EQ(AccountUtil::deleteAccount(id), c.removed) << c.name;
        EXPECT_FALSE(exists(directory(id))) << c.name;
        EXPECT_EQ(test::readFile(elsewhere + "/sub/mail"), "keep me") << c.name;
    }
}

TEST_F(AccountUtilTest, ADocumentsDirectoryOutsideTheHomeIsRefused) {
    const int id = addAccount();
    // Documents/ moved away and linked back: every account file now lies outside the home.
    const std::string moved = fs::path(home.path()).parent_path().string() + "/moved";
    fs::rename(home.documents(), moved);
    fs::create_directory_symlink(moved, home.documents());
    // Deletion refuses with false and leaves the message file in the moved directory. The state is
    // still updated, as the empty listing shows.
    EXPECT_FALSE(AccountUtil::deleteAccount(id));
    EXPECT_TRUE(exists(moved + "/" + std::to_string(id) + "/-1/1.dat"));
    EXPECT_TRUE(listedAccounts().empty()) << "the account itself is no longer listed";
}

} // namespace
} // namespace quilm

namespace quilm {
namespace {

class SettingsUpdateTest : public AccountUtilTest {
protected:
    // An account with every field its settings require.
    int addCompleteAccount(const std::vector<int>& fallbacks = {}) {
        // The wizard account lacks a server name, user name and password. Saving those and copying
        // the result into the cache gives a record that updates are checked against.
        const int id = addAccount(fallbacks);
        AccountInformation a = *cache.getAccount(id);
        a.hostName = "pop.example.org";
        a.userName = "me";
        a.password = "pw";
        EXPECT_TRUE(AccountUtil::saveSettings(a));
        *cache.getAccount(id) = a;
        return id;
    }
    // Reads the whole file as raw bytes, for exact before-and-after comparisons.
    static std::string wholeFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SettingsUpdateTest, AChangeStopsOnlyItsAccountsConnectionAndKeepsWhatTheThreadLearnt) {
    const int busy = addCompleteAccount();
    const int other = addCompleteAccount();
    int current = busy;
    int stops = 0;
    AccountUtil::setConnectionControl({[&] { return current; },
                                       [&] {
                                           ++stops;
                                           current = -1;
                                       }});
    // What a receive issued after the screen opened must survive the screen's save.
    cache.getAccount(busy)->maxMessageId = 4242;
    const auto update = AccountUtil::updateAccount(
        busy, [](AccountInformation& a) { a.hostName = "pop.example.net"; });
    ASSERT_TRUE(update.saved());
    // updateAccount stopped the busy connection exactly once before saving.
    EXPECT_EQ(stops, 1);
    AccountInformation saved;
    saved.accountId = busy;
    ASSERT_TRUE(saved.load());
    EXPECT_EQ(saved.hostName, "pop.example.net");
    EXPECT_EQ(saved.maxMessageId, 4242);

    current = busy;
    ASSERT_TRUE(
        AccountUtil::updateAccount(other, [](AccountInformation& a) { a.name = "Other"; }).saved());
    EXPECT_EQ(stops, 1) << "the thread works on another account";

    // A thread that cannot be stopped: nothing is written.
    AccountUtil::setConnectionControl({[&] { return busy; }, [] {}});
    // With a stop that does nothing, the update reports Busy and the cache keeps its empty name.
    EXPECT_EQ(AccountUtil::updateAccount(busy, [](AccountInformation& a) { a.name = "X"; }).result,
              AccountUtil::UpdateResult::Busy);
    EXPECT_EQ(cache.getAccount(busy)->name, "");
}

TEST_F(SettingsUpdateTest, ARefusedOrUnwrittenChangeLeavesFileAndCacheAsTheyWere) {
    const int id = addCompleteAccount();
    const std::string path = AccountInformation::getPath(id);
    const auto before = wholeFile(path);

    struct Case {
        const char* what;
        std::function<void(AccountInformation&)> change;
        SettingsCheck::Field field;
        SettingsCheck::Problem problem;
    };
    using F = SettingsCheck::Field;
    using P = SettingsCheck::Problem;
    // Each change breaks one rule: 70000 is above the largest port, 65535, and the CRLF in the
    // name is a control character.
    const Case cases[] = {
        {"empty address", [](AccountInformation& a) { a.address.clear(); }, F::Address, P::Empty},
        {"port", [](AccountInformation& a) { a.port = 70000; }, F::Port, P::PortRange},
        {"line break", [](AccountInformation& a) { a.name = "A\r\nB"; }, F::Name,
         P::ControlCharacter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto update = AccountUtil::updateAccount(id, c.change);
        EXPECT_EQ(update.result, AccountUtil::UpdateResult::Invalid);
        ASSERT_TRUE(update.fault);
        EXPECT_EQ(update.fault->field, c.field);
        EXPECT_EQ(update.fault->problem, c.problem);
        // A refused change must leave the settings file byte for byte as before and the cached
        // address unchanged.
        EXPECT_EQ(wholeFile(path), before);
        EXPECT_EQ(cache.getAccount(id)->address, "me@example.org");
    }

    // A settings file that cannot be replaced (a directory stands in its place).
    fs::remove(path);
    // A directory at the settings path makes the replacing write fail, giving WriteFailed while
    // the cached name stays empty.
    fs::create_directory(path);
    const auto failed =
        AccountUtil::updateAccount(id, [](AccountInformation& a) { a.name = "Not written"; });
    EXPECT_EQ(failed.result, AccountUtil::UpdateResult::WriteFailed);
    EXPECT_EQ(cache.getAccount(id)->name, "");
    fs::remove(path);

    // An id with no account gives Missing and calls nothing.
    EXPECT_EQ(AccountUtil::updateAccount(id + 100, [](AccountInformation&) {}).result,
              AccountUtil::UpdateResult::Missing);
}

TEST_F(SettingsUpdateTest, AServerChangeStopsTheConnectionOfAnAccountThatSendsThroughIt) {
    const int sender = addCompleteAccount();
    const int primary = cache.getAccount(sender)->primarySmtpId;
    // other falls back on sender's primary server, so changing that server affects other's
    // connection.
    const int other = addCompleteAccount({primary}); // falls back on the first account's server
    int current = other;
    int stops = 0;
    AccountUtil::setConnectionControl({[&] { return current; },
                                       [&] {
                                           ++stops;
                                           current = -1;
                                       }});
    // Changing the server stops, once, the connection of other, the account that sends through it.
    ASSERT_TRUE(SmtpUtil::updateSmtp(primary, [](SMTPInformation& s) { s.port = 587; }).saved());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cache.getSMTP(primary)->port, 587);

    const int unused = cache.getAccount(other)->primarySmtpId;
    current = sender;
    // unused is other's own primary server. sender does not use it, so the connection working on
    // sender keeps running.
    ASSERT_TRUE(SmtpUtil::updateSmtp(unused, [](SMTPInformation& s) { s.port = 2525; }).saved());
    EXPECT_EQ(stops, 1) << "the first account does not send through that server";

    const auto refused =
        SmtpUtil::updateSmtp(unused, [](SMTPInformation& s) { s.hostName.clear(); });
    EXPECT_EQ(refused.result, AccountUtil::UpdateResult::Invalid);
    EXPECT_EQ(cache.getSMTP(unused)->hostName, "smtp.example.org");
}

} // namespace
} // namespace quilm
