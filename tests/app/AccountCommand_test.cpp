#include "CommandFixture.h"
#include "RunBinary.h"
#include "app/SmtpCommand.h"
#include "store/AccountInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quilm {
namespace {

namespace fs = std::filesystem;
using test::runQuilmmail;

AccountInformation loadAccount(int id) {
    AccountInformation account;
    account.accountId = id;
    EXPECT_TRUE(account.load());
    return account;
}

SMTPInformation loadSmtp(int id) {
    SMTPInformation smtp;
    smtp.smtpId = id;
    EXPECT_TRUE(smtp.load());
    return smtp;
}

unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class AccountCommandTest : public test::CommandTest {
protected:
    test::CommandRun smtp(const std::vector<std::string>& args, const std::string& input = "") {
        return run([&](CommandIo& io) { return SmtpCommand::run(args, global(), io); }, input);
    }
};

TEST_F(AccountCommandTest, AddListShowDeleteThroughTheBinary) {
    const std::string secret = "Sw0rdf1sh-never-shown";
    test::writeFile(home.path() + "/pw", secret + "\n");
    std::vector<std::string> args{"--home", home.path(), "account"};
    const auto bob = bobAccountArguments();
    args.insert(args.end(), bob.begin(), bob.end());
    args.insert(args.end(),
                {"--auth", "cram-md5", "--password-file", home.path() + "/pw", "--smtp-host",
                 "smtp.example.org", "--smtp-port", "465", "--smtp-ssl", "--smtp-user", "bob-out",
                 "--smtp-auth", "digest-md5", "--smtp-password-file", home.path() + "/pw"});
    const auto added = runQuilmmail(args);
    ASSERT_EQ(added.status, 0) << added.out;
    EXPECT_EQ(added.out, "1\n") << "the id alone, for scripts";

    EXPECT_EQ(mode(file("account1.plist")), 0600u);
    EXPECT_EQ(mode(file("smtp1.plist")), 0600u);
    const auto account = loadAccount(1);
    EXPECT_EQ(account.hostName, "pop.example.org");
    EXPECT_EQ(account.port, 995);
    EXPECT_TRUE(account.useSSL);
    EXPECT_EQ(account.userName, "bob");
    EXPECT_EQ(account.address, "bob@example.org");
    EXPECT_EQ(account.name, "Bob Brown");
    EXPECT_EQ(account.password, secret) << "a file's trailing line end is not the password";
    EXPECT_EQ(account.authenticationType, 0);
    EXPECT_EQ(account.protocolType, 0);
    EXPECT_EQ(account.primarySmtpId, 1);
    EXPECT_TRUE(account.cycleSmtp.empty());
    const auto server = loadSmtp(1);
    EXPECT_EQ(server.hostName, "smtp.example.org");
    EXPECT_EQ(server.port, 465);
    EXPECT_TRUE(server.useSSL);
    EXPECT_EQ(server.userName, "bob-out");
    EXPECT_EQ(server.password, secret);
    EXPECT_EQ(server.authenticationType, 1);
    // The screens find the account's folders and both registrations in the state.
    const auto state = StateInformation::loadAll();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->accountArray.size(), 1u);
    ASSERT_EQ(state->smtpIdArray.size(), 1u);
    EXPECT_TRUE(fs::exists(file("1/folder.dat")));

    const auto list = runQuilmmail({"--home", home.path(), "account", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("\"bob\"@\"pop.example.org\":995 ssl"), std::string::npos) << list.out;

    const auto shown = runQuilmmail({"--home", home.path(), "account", "show", "1"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("password:       set"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("authentication: cram-md5"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(secret), std::string::npos) << "never the password";
    EXPECT_EQ(runQuilmmail({"--home", home.path(), "smtp", "list"}).out.find(secret),
              std::string::npos);

    const auto deleted = runQuilmmail({"--home", home.path(), "account", "delete", "1"});
    EXPECT_EQ(deleted.status, 0) << deleted.out;
    EXPECT_FALSE(fs::exists(file("account1.plist")));
    EXPECT_FALSE(fs::exists(file("smtp1.plist"))) << "its primary server goes with it";
    EXPECT_FALSE(fs::exists(file("1")));
    EXPECT_EQ(runQuilmmail({"--home", home.path(), "account", "list"}).out, "");
    const auto gone = runQuilmmail({"--home", home.path(), "account", "show", "1"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.out.find("there is no account 1"), std::string::npos);
}

TEST_F(AccountCommandTest, AuthenticationNamesGiveTheRecordsCodes) {
    // For POP3, "plain" is USER/PASS, the record's 2; for SMTP it is AUTH PLAIN, also 2.
    const std::pair<const char*, int> names[] = {{"cram-md5", 0}, {"digest-md5", 1}, {"plain", 2}};
    for (const auto& [name, code] : names) {
        const int id = addAccount({"--auth", name, "--smtp-user", "u", "--smtp-auth", name});
        ASSERT_GT(id, 0) << name;
        EXPECT_EQ(loadAccount(id).authenticationType, code) << name;
        EXPECT_EQ(loadSmtp(loadAccount(id).primarySmtpId).authenticationType, code) << name;
    }
    // Without --auth the account logs in with USER/PASS.
    EXPECT_EQ(loadAccount(addAccount()).authenticationType, 2);
}

TEST_F(AccountCommandTest, PasswordsComeFromStandardInputOrAFile) {
    // Standard input that is not a terminal: the account's line, then the server's.
    const int id = addAccount({"--smtp-user", "out"});
    EXPECT_EQ(loadAccount(id).password, "pop-secret");
    EXPECT_EQ(loadSmtp(loadAccount(id).primarySmtpId).password, "smtp-secret");

    const std::vector<std::string> base{"add", "--pop3", "--host", "h",         "--port",
                                        "110", "--user", "u",      "--address", "u@h"};
    struct Case {
        const char* name;
        std::string fileContent; // empty: no file, standard input instead
        std::string input;
        bool accepted;
        std::string password;
    };
    const Case cases[] = {
        {"file with CR LF", "p1\r\n", "", true, "p1"},
        {"file without line end", "p2", "", true, "p2"},
        {"file of two lines", "p3\nmore\n", "", false, ""},
        {"empty standard input", "", "", false, ""},
        {"CR inside the password", "", "a\rb\n", false, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = base;
        if (!c.fileContent.empty()) {
            test::writeFile(home.path() + "/pw", c.fileContent);
            args.push_back("--password-file");
            args.push_back(home.path() + "/pw");
        }
        const auto before = StateInformation::loadAll()->accountArray.size();
        const auto added = account(args, c.input);
        if (c.accepted) {
            ASSERT_EQ(added.status, kExitOk) << c.name << added.err;
            EXPECT_EQ(loadAccount(std::atoi(added.out.c_str())).password, c.password) << c.name;
        } else {
            EXPECT_EQ(added.status, kExitFailure) << c.name;
            EXPECT_EQ(added.out, "") << c.name;
            EXPECT_EQ(StateInformation::loadAll()->accountArray.size(), before)
                << c.name << ": nothing is registered";
        }
    }
}

TEST_F(AccountCommandTest, OutgoingServersAndTheirOrder) {
    const int id = addAccount(); // server 1 is its primary
    const auto second = smtp({"add", "--host", "relay2.example.org", "--port", "25"});
    ASSERT_EQ(second.status, kExitOk) << second.err;
    EXPECT_EQ(second.out, "2\n");
    test::writeFile(home.path() + "/pw", "relay\n");
    const auto third = smtp({"add", "--host", "relay3.example.org", "--port", "587", "--user", "r",
                             "--password-file", home.path() + "/pw", "--disabled"});
    ASSERT_EQ(third.status, kExitOk) << third.err;
    EXPECT_EQ(loadSmtp(3).password, "relay");
    EXPECT_FALSE(loadSmtp(3).enable);
    const auto listed = smtp({"list"});
    EXPECT_NE(listed.out.find("3\t\"relay3.example.org\":587"), std::string::npos) << listed.out;

    const std::string n = std::to_string(id);
    ASSERT_EQ(
        account({"set-smtp", n, "--primary", "2", "--fallback", "3", "--fallback", "1"}).status,
        kExitOk);
    EXPECT_EQ(loadAccount(id).primarySmtpId, 2);
    EXPECT_EQ(loadAccount(id).cycleSmtp, std::vector<int>({3, 1}));
    EXPECT_NE(test::readFile(file("account" + n + ".plist")).find("<string>3 1</string>"),
              std::string::npos)
        << "fallbacks are stored as the ids separated by single spaces";

    // An unknown server changes nothing.
    const auto unknown = account({"set-smtp", n, "--fallback", "9"});
    EXPECT_EQ(unknown.status, kExitFailure);
    EXPECT_NE(unknown.err.find("no outgoing server 9"), std::string::npos);
    EXPECT_EQ(loadAccount(id).cycleSmtp, std::vector<int>({3, 1}));

    // Removing a server takes it out of every account's fallbacks.
    ASSERT_EQ(smtp({"delete", "3"}).status, kExitOk);
    EXPECT_EQ(loadAccount(id).cycleSmtp, std::vector<int>({1}));
    EXPECT_EQ(smtp({"delete", "3"}).status, kExitFailure) << "already gone";

    ASSERT_EQ(account({"set-smtp", n, "--no-fallback"}).status, kExitOk);
    EXPECT_TRUE(loadAccount(id).cycleSmtp.empty());
    EXPECT_EQ(loadAccount(id).primarySmtpId, 2) << "only what was named changes";
}

TEST_F(AccountCommandTest, UsageErrorsExitTwoAndWriteNothing) {
    const std::string h = home.path();
    const std::vector<std::vector<std::string>> cases{
        {"frobnicate"},
        {"account"},
        {"account", "rename", "1"},
        {"account", "add", "--imap", "--pop3", "--host", "h", "--port", "143", "--user", "u",
         "--address", "u@h"},
        {"account", "add", "--imap", "--host", "h", "--port", "143", "--user", "u", "--address",
         "u@h", "--delete-after"},
        {"account", "add", "--pop3", "--host", "h", "--port", "110", "--user", "u", "--address",
         "u@h", "--path-prefix", "INBOX."},
        {"account", "add", "--host", "h", "--port", "110", "--user", "u", "--address", "u@h"},
        {"account", "add", "--pop3", "--host", "h", "--user", "u", "--address", "u@h"},
        {"account", "add", "--pop3", "--host", "h", "--port", "0", "--user", "u", "--address",
         "u@h"},
        {"account", "add", "--pop3", "--host", "h", "--port", "11o", "--user", "u", "--address",
         "u@h"},
        {"account", "add", "--pop3", "--host", "h", "--port", "110", "--user", "u", "--address",
         "u@h", "--auth", "login"},
        {"account", "add", "--pop3", "--host", "h", "--port", "110", "--user", "u\r\nPASS x",
         "--address", "u@h"},
        {"account", "add", "--pop3", "--host", "h", "--port", "110", "--user", "u", "--address",
         "u@h", "--smtp-host", "s"},
        {"account", "add", "--pop3", "--host"},
        {"account", "set-smtp", "1"},
        {"smtp", "add", "--host", "s"},
        {"prefs", "set", "Max Message"},
        {"compose", "--account", "1", "--subject", "x"},
        {"compose", "--to", "a@b", "--subject", "x"},
        {"receive", "--account", "1", "--all"},
        {"receive", "--account", "x"},
        {"send", "--everything"},
        {"--lock-wait", "soon", "account", "list"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> full{"--home", h};
        full.insert(full.end(), args.begin(), args.end());
        const auto result = runQuilmmail(full);
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(result.status, kExitUsage) << joined << "\n" << result.out;
        EXPECT_NE(result.out.find("quilmmail: "), std::string::npos) << joined;
    }
    EXPECT_FALSE(fs::exists(file("account1.plist")));
    EXPECT_FALSE(fs::exists(file("state.dat"))) << "a refused command does not start the store";
}

TEST_F(AccountCommandTest, ASecondWriterIsRefusedWhileTheHomeIsInUse) {
    ASSERT_EQ(addAccount(), 1);
    std::string detail;
    ASSERT_EQ(StoreLock::acquire(std::chrono::seconds(1), &detail), StoreLock::Result::Acquired)
        << detail;
    test::writeFile(home.path() + "/pw", "pw\n");
    const std::vector<std::vector<std::string>> writers{
        {"account", "add", "--pop3", "--host", "h", "--port", "110", "--user", "u", "--address",
         "u@h", "--password-file", home.path() + "/pw"},
        {"account", "delete", "1"},
        {"smtp", "add", "--host", "s", "--port", "25"},
        {"prefs", "set", "Max Message", "10"},
        {"compose", "--account", "1", "--to", "a@b.c", "--subject", "s", "--body-file",
         home.path() + "/pw"},
        {"receive", "--account", "1"},
        {"send"},
    };
    for (const auto& args : writers) {
        std::vector<std::string> full{"--home", home.path(), "--lock-wait", "0"};
        full.insert(full.end(), args.begin(), args.end());
        const auto result = runQuilmmail(full);
        EXPECT_EQ(result.status, kExitHomeInUse) << args[0] << " " << args[1] << result.out;
        EXPECT_NE(result.out.find("is in use by"), std::string::npos) << result.out;
    }
    // Reading the preferences takes no lock.
    const auto read = runQuilmmail({"--home", home.path(), "prefs", "get", "Max Message"});
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out, "200\n");
    StoreLock::release();
    forget();
    EXPECT_EQ(StateInformation::loadAll()->accountArray.size(), 1u) << "nothing was written";
    EXPECT_TRUE(fs::exists(file("account1.plist")));
}

} // namespace
} // namespace quilm
