/*
 * Exercises the account and outgoing-server commands, both in-process through the fixture's
 * account and smtp runners and end to end through the quilmmail binary with --home. Accounts are
 * added, changed, listed, shown and deleted. Each test then checks the stored records by loading
 * them again, the plist files' bytes and permission bits, the state's registrations, and the exit
 * status and output. Refused commands must leave the stored file byte for byte as it was, no
 * output may carry a password, and the last test holds the store lock itself to see writers
 * refused while reading the preferences still works.
 */
#include "CommandFixture.h"
#include "RunBinary.h"
#include "app/SmtpCommand.h"
#include "app/TextQuoting.h"
#include "ops/SettingsCheck.h"
#include "store/AccountInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quilm {
namespace {

namespace fs = std::filesystem;
using test::runQuilmmail;

// EXPECT rather than ASSERT, so a record that does not load is reported but the caller still gets
// the object and the test goes on.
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

// Every stored field, one per line: comparing two of these shows which fields differ.
std::string settingsOf(const AccountInformation& a) {
    std::ostringstream out;
    // An unset separator prints as (none), so an unset one and an empty one compare as different.
    out << "accountId " << a.accountId << "\nenable " << a.enable << "\nname " << a.name
        << "\naddress " << a.address << "\naccountName " << a.accountName << "\nhostName "
        << a.hostName << "\nuserName " << a.userName << "\npassword " << a.password << "\nsmtpId "
        << a.smtpId << "\nimapDrafts " << a.imapDrafts << "\nimapSentMessage " << a.imapSentMessage
        << "\nimapDeletedMessage " << a.imapDeletedMessage << "\nimapLocalFlag " << a.imapLocalFlag
        << "\ndeleteAfter " << a.deleteAfter << "\nuseSSL " << a.useSSL << "\nauthenticationType "
        << a.authenticationType << "\nimapPathPrefix " << a.imapPathPrefix << "\nport " << a.port
        << "\nbccMe " << a.bccMe << "\nsignature " << a.signature << "\nprimarySmtpId "
        << a.primarySmtpId << "\nviewOrder " << a.viewOrder << "\nmaxFolderId " << a.maxFolderId
        << "\nmaxRuleId " << a.maxRuleId << "\nmaxMessageId " << a.maxMessageId
        << "\noldestMessageDate " << std::to_string(a.oldestMessageDate) << "\nprotocolType "
        << a.protocolType << "\nseparator " << a.imapSeparator.value_or("(none)") << "\ncycleSmtp";
    // Each id is preceded by one space: fallbacks {3, 1} give the line "cycleSmtp 3 1", and none
    // give just "cycleSmtp".
    for (const int s : a.cycleSmtp) {
        out << " " << s;
    }
    out << "\nfoldersInRoot";
    for (const auto& f : a.imapFoldersInRoot) {
        out << " " << f;
    }
    // The closing line end makes the last field a full line like the others, so a diff of two
    // results lines up.
    return out.str() + "\n";
}

// Keeps only the permission bits: a regular file with st_mode 0100600 gives 0600. When stat fails
// the failure is recorded and the zeroed struct gives 0.
unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Adds to the command fixture a runner for the smtp command and helpers that make IMAP accounts
// and password files inside the test home.
class AccountCommandTest : public test::CommandTest {
protected:
    // The same in-process runner as the account commands, so the status, standard output and
    // standard error come back together and `input` is fed as standard input.
    test::CommandRun smtp(const std::vector<std::string>& args, const std::string& input = "") {
        return run([&](CommandIo& io) { return SmtpCommand::run(args, global(), io); }, input);
    }

    // An IMAP account without SSL or outgoing server; the password comes on standard input.
    int addImapAccount(const std::vector<std::string>& extra = {}) {
        // Port 143 without --ssl; the extra options go after these, so a repeated option given
        // there is the later one.
        std::vector<std::string> args{
            "add", "--imap", "--host", "imap.example.org", "--port",
            "143", "--user", "bob",    "--address",        "bob@example.org"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto added = account(args, "imap-secret\n");
        EXPECT_EQ(added.status, kExitOk) << added.err;
        // The command prints the new id alone; atoi gives 0 when nothing was printed, which
        // callers reject with ASSERT_GT.
        return std::atoi(added.out.c_str());
    }

    // Written beside Documents in the home, not inside it; every call overwrites the same file.
    std::string passwordFile(const std::string& content) {
        const std::string path = home.path() + "/new-pw";
        test::writeFile(path, content);
        return path;
    }
};

TEST_F(AccountCommandTest, AddListShowDeleteThroughTheBinary) {
    const std::string secret = "Sw0rdf1sh-never-shown";
    // The trailing line end is there to check that it is cut off and not stored as part of the
    // password.
    test::writeFile(home.path() + "/pw", secret + "\n");
    std::vector<std::string> args{"--home", home.path(), "account"};
    const auto bob = bobAccountArguments();
    args.insert(args.end(), bob.begin(), bob.end());
    // The same file feeds both passwords; the account's and the server's options use different
    // authentication names, so each side's code can be told apart.
    args.insert(args.end(),
                {"--auth", "cram-md5", "--password-file", home.path() + "/pw", "--smtp-host",
                 "smtp.example.org", "--smtp-port", "465", "--smtp-ssl", "--smtp-user", "bob-out",
                 "--smtp-auth", "digest-md5", "--smtp-password-file", home.path() + "/pw"});
    const auto added = runQuilmmail(args);
    ASSERT_EQ(added.status, 0) << added.out;
    // Standard output holds nothing but the id and a line end, so a script can capture it
    // directly.
    EXPECT_EQ(added.out, "1\n") << "the id alone, for scripts";

    // Both records hold a password, and they are expected to be readable by the owner alone.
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
    // cram-md5 is stored as 0.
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
    // digest-md5 is stored as 1 on the server record as well.
    EXPECT_EQ(server.authenticationType, 1);
    // The screens find the account's folders and both registrations in the state.
    const auto state = StateInformation::loadAll();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->accountArray.size(), 1u);
    ASSERT_EQ(state->smtpIdArray.size(), 1u);
    EXPECT_TRUE(fs::exists(file("1/folder.dat")));

    // The list quotes the user and host and shows the port and ssl, in the form "user"@"host":port
    // ssl.
    const auto list = runQuilmmail({"--home", home.path(), "account", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("\"bob\"@\"pop.example.org\":995 ssl"), std::string::npos) << list.out;

    const auto shown = runQuilmmail({"--home", home.path(), "account", "show", "1"});
    EXPECT_EQ(shown.status, 0);
    // The show output only says that a password is set; the next lines check the value itself is
    // in neither show nor the smtp list.
    EXPECT_NE(shown.out.find("password:       set"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("authentication: cram-md5"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(secret), std::string::npos) << "never the password";
    EXPECT_EQ(runQuilmmail({"--home", home.path(), "smtp", "list"}).out.find(secret),
              std::string::npos);

    // Deleting the account takes its record, its primary server's record and its folder directory.
    const auto deleted = runQuilmmail({"--home", home.path(), "account", "delete", "1"});
    EXPECT_EQ(deleted.status, 0) << deleted.out;
    EXPECT_FALSE(fs::exists(file("account1.plist")));
    EXPECT_FALSE(fs::exists(file("smtp1.plist"))) << "its primary server goes with it";
    EXPECT_FALSE(fs::exists(file("1")));
    EXPECT_EQ(runQuilmmail({"--home", home.path(), "account", "list"}).out, "");
    // After the deletion, showing the account fails with status 1 and names the missing id.
    const auto gone = runQuilmmail({"--home", home.path(), "account", "show", "1"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.out.find("there is no account 1"), std::string::npos);
}

TEST_F(AccountCommandTest, AuthenticationNamesGiveTheRecordsCodes) {
    // For POP3, "plain" is USER/PASS, the record's 2; for SMTP it is AUTH PLAIN, also 2.
    const std::pair<const char*, int> names[] = {{"cram-md5", 0}, {"digest-md5", 1}, {"plain", 2}};
    // Each name is given to both the account and its new outgoing server, so one loop checks both
    // mappings: cram-md5 0, digest-md5 1, plain 2.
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
    // The input the fixture feeds holds two lines, the first taken as the account's password and
    // the second as the server's.
    EXPECT_EQ(loadAccount(id).password, "pop-secret");
    EXPECT_EQ(loadSmtp(loadAccount(id).primarySmtpId).password, "smtp-secret");

    // A POP3 account with no outgoing server, so only one password is read per case.
    const std::vector<std::string> base{"add", "--pop3", "--host", "h",         "--port",
                                        "110", "--user", "u",      "--address", "u@h"};
    struct Case {
        const char* name;
        std::string fileContent; // empty: no file, standard input instead
        std::string input;
        bool accepted;
        std::string password;
    };
    // Accepted: a lone line with CR LF or no line end at all. Refused: a second line in the file,
    // nothing at all on standard input, and a CR inside the password read from standard input.
    const Case cases[] = {
        {"file with CR LF", "p1\r\n", "", true, "p1"},
        {"file without line end", "p2", "", true, "p2"},
        {"file of two lines", "p3\nmore\n", "", false, ""},
        {"empty standard input", "", "", false, ""},
        {"CR inside the password", "", "a\rb\n", false, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = base;
        // An empty fileContent means no --password-file, so the case's input is read as standard
        // input instead.
        if (!c.fileContent.empty()) {
            test::writeFile(home.path() + "/pw", c.fileContent);
            args.push_back("--password-file");
            args.push_back(home.path() + "/pw");
        }
        // Counted before each case, so a refused case can be checked to have registered nothing in
        // the state.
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
    // The fixture's account comes with its own server, id 1, so the servers added here get ids 2
    // and 3.
    const int id = addAccount(); // server 1 is its primary
    const auto second = smtp({"add", "--host", "relay2.example.org", "--port", "25"});
    ASSERT_EQ(second.status, kExitOk) << second.err;
    // As for accounts, only the new id and a line end are printed.
    EXPECT_EQ(second.out, "2\n");
    test::writeFile(home.path() + "/pw", "relay\n");
    // A server with a user reads its password from the file; --disabled stores it with enable
    // false.
    const auto third = smtp({"add", "--host", "relay3.example.org", "--port", "587", "--user", "r",
                             "--password-file", home.path() + "/pw", "--disabled"});
    ASSERT_EQ(third.status, kExitOk) << third.err;
    EXPECT_EQ(loadSmtp(3).password, "relay");
    EXPECT_FALSE(loadSmtp(3).enable);
    const auto listed = smtp({"list"});
    // The list line is the id, a tab, then the quoted host and port.
    EXPECT_NE(listed.out.find("3\t\"relay3.example.org\":587"), std::string::npos) << listed.out;

    const std::string n = std::to_string(id);
    // The fallbacks keep the order they were named in, 3 before 1, even though 1 is the lower id.
    ASSERT_EQ(
        account({"set-smtp", n, "--primary", "2", "--fallback", "3", "--fallback", "1"}).status,
        kExitOk);
    EXPECT_EQ(loadAccount(id).primarySmtpId, 2);
    EXPECT_EQ(loadAccount(id).cycleSmtp, std::vector<int>({3, 1}));
    // The record stores the fallbacks as one string, so the order can be read straight from the
    // file.
    EXPECT_NE(test::readFile(file("account" + n + ".plist")).find("<string>3 1</string>"),
              std::string::npos)
        << "fallbacks are stored as the ids separated by single spaces";

    // An unknown server changes nothing.
    const auto unknown = account({"set-smtp", n, "--fallback", "9"});
    // The server id is checked before anything is written, so the earlier fallbacks stay as they
    // were.
    EXPECT_EQ(unknown.status, kExitFailure);
    EXPECT_NE(unknown.err.find("no outgoing server 9"), std::string::npos);
    EXPECT_EQ(loadAccount(id).cycleSmtp, std::vector<int>({3, 1}));

    // Removing a server takes it out of every account's fallbacks.
    ASSERT_EQ(smtp({"delete", "3"}).status, kExitOk);
    // Server 3 is removed from the account's list and the rest keep their order: {3, 1} becomes
    // {1}.
    EXPECT_EQ(loadAccount(id).cycleSmtp, std::vector<int>({1}));
    // A second delete of the same id fails because the record is gone.
    EXPECT_EQ(smtp({"delete", "3"}).status, kExitFailure) << "already gone";

    // --no-fallback empties the list without naming --primary, and the primary stays 2.
    ASSERT_EQ(account({"set-smtp", n, "--no-fallback"}).status, kExitOk);
    EXPECT_TRUE(loadAccount(id).cycleSmtp.empty());
    EXPECT_EQ(loadAccount(id).primarySmtpId, 2) << "only what was named changes";
}

TEST_F(AccountCommandTest, SetChangesOnlyTheNamedSettings) {
    // Exactly the limit in bytes, so the longest accepted signature is stored whole; the refusal
    // tests use one byte more.
    const std::string longest(SettingsCheck::kMaxTextBytes, 's');
    // One file serves every case; its trailing line end is not part of the stored password.
    const std::string pw = passwordFile("n3w-secret\n");
    using Change = std::function<void(AccountInformation&)>;
    struct Case {
        const char* name;
        bool imap;
        std::vector<std::string> addExtra; // how the account is added
        std::vector<std::string> args;     // after "set N"
        Change change;                     // what that does to the stored record
        std::string shown;                 // a line `account show` then prints
    };
    // Cases whose option already holds the new value, such as enable after --disable then
    // --enable, or --keep on IMAP, expect no change at all, so they check that the command stores
    // nothing extra. Port "0110" is read in decimal, giving 110 and not an octal value.
    const Case cases[] = {
        {"name",
         false,
         {},
         {"--name", "Robert Brown"},
         [](auto& a) { a.name = "Robert Brown"; },
         "name:           \"Robert Brown\""},
        {"name emptied",
         false,
         {},
         {"--name", ""},
         [](auto& a) { a.name = ""; },
         "name:           \"\""},
        {"address",
         false,
         {},
         {"--address", "rob@example.net"},
         [](auto& a) { a.address = "rob@example.net"; },
         "address:        \"rob@example.net\""},
        {"label",
         false,
         {},
         {"--label", "Home"},
         [](auto& a) { a.accountName = "Home"; },
         "label:          \"Home\""},
        {"host",
         false,
         {},
         {"--host", "mail.example.net"},
         [](auto& a) { a.hostName = "mail.example.net"; },
         "host:           \"mail.example.net\""},
        {"port with leading zeros",
         false,
         {},
         {"--port", "0110"},
         [](auto& a) { a.port = 110; },
         "port:           110\n"},
        {"ssl off",
         false,
         {},
         {"--no-ssl"},
         [](auto& a) { a.useSSL = false; },
         "ssl:            no"},
        {"ssl on", true, {}, {"--ssl"}, [](auto& a) { a.useSSL = true; }, "ssl:            yes"},
        {"user",
         false,
         {},
         {"--user", "robert"},
         [](auto& a) { a.userName = "robert"; },
         "user:           \"robert\""},
        {"authentication",
         false,
         {},
         {"--auth", "digest-md5"},
         [](auto& a) { a.authenticationType = AccountInformation::kDigestMd5; },
         "authentication: digest-md5"},
        {"password",
         false,
         {},
         {"--password-file", pw},
         [](auto& a) { a.password = "n3w-secret"; },
         "password:       set"},
        {"disable",
         false,
         {},
         {"--disable"},
         [](auto& a) { a.enable = false; },
         "enabled:        no"},
        {"enable", false, {}, {"--disable", "--enable"}, [](auto&) {}, "enabled:        yes"},
        {"delete after",
         false,
         {},
         {"--delete-after"},
         [](auto& a) { a.deleteAfter = -1; },
         "delete after:   each message once received (-1)"},
        {"keep",
         false,
         {"--delete-after"},
         {"--keep"},
         [](auto& a) { a.deleteAfter = 0; },
         "delete after:   never (0)"},
        {"bcc me", false, {}, {"--bcc-me"}, [](auto& a) { a.bccMe = true; }, "bcc me:         yes"},
        {"no bcc me",
         false,
         {"--bcc-me"},
         {"--no-bcc-me"},
         [](auto& a) { a.bccMe = false; },
         "bcc me:         no"},
        {"signature of several lines",
         false,
         {},
         {"--signature", "-- \r\nBob\tBrown"},
         [](auto& a) { a.signature = "-- \r\nBob\tBrown"; },
         "signature:      " + quilm::quoted("-- \r\nBob\tBrown")},
        {"longest signature",
         false,
         {},
         {"--signature", longest},
         [&](auto& a) { a.signature = longest; },
         ""},
        {"path prefix",
         true,
         {},
         {"--path-prefix", "INBOX."},
         [](auto& a) { a.imapPathPrefix = "INBOX."; },
         "path prefix:    \"INBOX.\""},
        {"path prefix emptied",
         true,
         {"--path-prefix", "INBOX."},
         {"--path-prefix", ""},
         [](auto& a) { a.imapPathPrefix = ""; },
         "path prefix:    \"\""},
        {"drafts",
         true,
         {},
         {"--drafts", "Entw\xC3\xBCrfe"},
         [](auto& a) { a.imapDrafts = "Entw\xC3\xBCrfe"; },
         "drafts folder:  " + quilm::quoted("Entw\xC3\xBCrfe")},
        {"sent on the device, as given",
         true,
         {},
         {"--sent", "LocalSent Items"},
         [](auto& a) { a.imapSentMessage = "LocalSent Items"; },
         "sent folder:    \"LocalSent Items\""},
        {"trash",
         true,
         {},
         {"--trash", "Deleted Items"},
         [](auto& a) { a.imapDeletedMessage = "Deleted Items"; },
         "trash folder:   \"Deleted Items\""},
        {"keep on IMAP", true, {}, {"--keep"}, [](auto&) {}, "delete after:   never (0)"},
        {"several at once, the last of a repeated one",
         false,
         {},
         {"--host", "h1.example.net", "--port", "2110", "--user", "u2", "--host", "h2.example.net"},
         [](auto& a) {
             // --host given twice: the later value wins, and the other options given between the
             // two are still applied.
             a.hostName = "h2.example.net";
             a.port = 2110;
             a.userName = "u2";
         },
         "host:           \"h2.example.net\""},
    };
    // Each case gets a new account, so a case's change cannot leak into the record the next one
    // starts from.
    for (const auto& c : cases) {
        const int id = c.imap ? addImapAccount(c.addExtra) : addAccount(c.addExtra);
        ASSERT_GT(id, 0) << c.name;
        const std::string n = std::to_string(id);
        // The expected record is the stored one with only the case's change applied; comparing
        // every field through settingsOf catches any other field that moved.
        AccountInformation expected = loadAccount(id);
        c.change(expected);

        std::vector<std::string> args{"set", n};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto set = account(args);
        ASSERT_EQ(set.status, kExitOk) << c.name << ": " << set.err;
        // A successful set prints nothing on either stream.
        EXPECT_EQ(set.out + set.err, "") << c.name;
        EXPECT_EQ(settingsOf(loadAccount(id)), settingsOf(expected)) << c.name;
        // Rewriting the record must keep its owner-only permissions.
        EXPECT_EQ(mode(file("account" + n + ".plist")), 0600u) << c.name;

        // The show line for the port case ends in a line end, so a port such as 1100 would not
        // match 110.
        if (!c.shown.empty()) {
            const auto shown = account({"show", n});
            EXPECT_NE(shown.out.find(c.shown), std::string::npos) << c.name << "\n" << shown.out;
        }
    }
}

TEST_F(AccountCommandTest, SetRefusesAndWritesNothing) {
    const int pop3 = addAccount();
    const int imap = addImapAccount();
    // A file holding only a line end gives an empty password once the line end is cut off.
    const std::string emptyPw = passwordFile("\n");
    const std::string tabPw = home.path() + "/tab-pw";
    test::writeFile(tabPw, "new\tsecret\n");
    struct Case {
        const char* name;
        int id;                        // the account whose file must stay as it was
        std::vector<std::string> args; // "set N" and the options
        int status;
        std::string message;
    };
    const std::string p = std::to_string(pop3);
    const std::string i = std::to_string(imap);
    // Some cases pair a valid change with a refused one, in either order; the name change must not
    // be written because the whole command is refused before anything is saved.
    const Case cases[] = {
        {"no option",
         pop3,
         {"set", p},
         kExitUsage,
         "account set needs at least one option to change"},
        {"no id", pop3, {"set"}, kExitUsage, "account set needs an account id"},
        {"id not a number",
         pop3,
         {"set", "--name", "x"},
         kExitUsage,
         "account set needs an account id, not \"--name\""},
        {"unknown id", pop3, {"set", "99", "--name", "x"}, kExitFailure, "there is no account 99"},
        {"unknown option",
         pop3,
         {"set", p, "--frobnicate"},
         kExitUsage,
         "account set: unknown option --frobnicate"},
        {"missing value", pop3, {"set", p, "--host"}, kExitUsage, "--host needs a value"},
        {"empty host", pop3, {"set", p, "--host", ""}, kExitUsage, "--host must not be empty"},
        {"empty address",
         pop3,
         {"set", p, "--address", ""},
         kExitUsage,
         "--address must not be empty"},
        {"empty user", imap, {"set", i, "--user", ""}, kExitUsage, "--user must not be empty"},
        {"port 0",
         pop3,
         {"set", p, "--port", "0"},
         kExitUsage,
         "--port needs a whole number from 1 to 65535"},
        {"port 70000",
         pop3,
         {"set", p, "--port", "70000"},
         kExitUsage,
         "--port needs a whole number from 1 to 65535"},
        {"port with a sign",
         pop3,
         {"set", p, "--port", "+995"},
         kExitUsage,
         "--port needs a whole number from 1 to 65535"},
        {"tab in the name",
         pop3,
         {"set", p, "--name", "Bob\tBrown"},
         kExitUsage,
         "--name must not hold control characters"},
        {"line break in the host",
         pop3,
         {"set", p, "--host", "h\r\nQUIT"},
         kExitUsage,
         "--host must not hold control characters"},
        {"DEL in the trash name",
         imap,
         {"set", i, "--trash", "Trash\x7F"},
         kExitUsage,
         "--trash must not hold control characters"},
        {"signature too long",
         pop3,
         {"set", p, "--signature", std::string(SettingsCheck::kMaxTextBytes + 1, 's')},
         kExitUsage,
         "--signature must not be longer than 65536 bytes"},
        {"unknown authentication",
         pop3,
         {"set", p, "--auth", "login"},
         kExitUsage,
         "--auth takes cram-md5, digest-md5 or plain"},
        {"delete after on IMAP",
         imap,
         {"set", i, "--delete-after"},
         kExitUsage,
         "--delete-after is for POP3 accounts"},
        {"drafts on POP3",
         pop3,
         {"set", p, "--drafts", "Drafts"},
         kExitUsage,
         "--drafts is for IMAP accounts"},
        {"path prefix on POP3",
         pop3,
         {"set", p, "--path-prefix", ""},
         kExitUsage,
         "--path-prefix is for IMAP accounts"},
        {"a good change before a refused one",
         pop3,
         {"set", p, "--name", "Robert", "--port", "0"},
         kExitUsage,
         "--port needs"},
        {"a good change before one for the other protocol",
         pop3,
         {"set", p, "--name", "Robert", "--sent", "Sent"},
         kExitUsage,
         "--sent is for IMAP accounts"},
        {"empty password file",
         pop3,
         {"set", p, "--name", "Robert", "--password-file", emptyPw},
         kExitUsage,
         "--password-file gives an empty password"},
        {"tab in the password",
         pop3,
         {"set", p, "--password-file", tabPw},
         kExitUsage,
         "--password-file gives a password with control characters"},
        {"unreadable password file",
         pop3,
         {"set", p, "--name", "Robert", "--password-file", home.path() + "/missing"},
         kExitFailure,
         "cannot read the password file"},
    };
    // Each case reads the file's bytes first and compares them afterwards, so any write at all,
    // even the same settings written again, would be seen.
    for (const auto& c : cases) {
        const std::string path = file("account" + std::to_string(c.id) + ".plist");
        const std::string before = test::readFile(path);
        // readFile gives an empty string for a file it cannot open, so this makes sure the record
        // exists before it is compared.
        ASSERT_FALSE(before.empty()) << c.name;
        const auto refused = account(c.args);
        EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.name << ": " << refused.err;
        EXPECT_EQ(refused.out, "") << c.name;
        EXPECT_EQ(test::readFile(path), before) << c.name;
    }
}

TEST_F(AccountCommandTest, SetNamesTheOptionThatRepairsAStoredFault) {
    const int id = addAccount();
    const std::string n = std::to_string(id);
    {
        // A record written before these rules held, with a control character in its label.
        AccountInformation stored = loadAccount(id);
        // Saved straight through the record, without the command's checks, to put a stored value
        // the command would refuse onto disk.
        stored.accountName = "Work\tHome";
        ASSERT_TRUE(stored.save());
    }
    const std::string before = test::readFile(file("account" + n + ".plist"));
    // The stored label is checked along with the change, so even a change to the port is refused
    // and the message names the option that repairs the stored value.
    const auto refused = account({"set", n, "--port", "110"});
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_NE(refused.err.find("the stored label holds control characters; change it with "
                               "--label"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(test::readFile(file("account" + n + ".plist")), before);

    // Naming --label in the same command replaces the faulty value, and then the port change is
    // stored too.
    const auto repaired = account({"set", n, "--port", "110", "--label", "Work"});
    ASSERT_EQ(repaired.status, kExitOk) << repaired.err;
    EXPECT_EQ(loadAccount(id).accountName, "Work");
    EXPECT_EQ(loadAccount(id).port, 110);
}

TEST_F(AccountCommandTest, SetThatCannotBeSavedLeavesTheFileAsItWas) {
    const int id = addAccount();
    const std::string n = std::to_string(id);
    // The signature below is built with an explicit length of 3 so that its NUL survives; built
    // from the plain literal, the string would stop at the NUL.
    const std::string before = test::readFile(file("account" + n + ".plist"));
    // A NUL is the one thing a signature may not hold that only the save itself finds.
    const auto failed =
        account({"set", n, "--name", "Robert", "--signature", std::string("a\0b", 3)});
    // The name change given before the signature is not kept either: the file bytes and the loaded
    // name stay as they were.
    EXPECT_EQ(failed.status, kExitFailure);
    EXPECT_NE(failed.err.find("the account's settings could not be saved"), std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(test::readFile(file("account" + n + ".plist")), before);
    EXPECT_EQ(loadAccount(id).name, "Bob Brown");
}

TEST_F(AccountCommandTest, NewPasswordsAreNeverPrinted) {
    const std::string secret = "S3cret-never-printed";
    const std::string pw = passwordFile(secret + "\n");
    const int id = addAccount({"--smtp-user", "bob-out"});
    const std::string n = std::to_string(id);
    // The server to change is the account's primary, read back from the record.
    const std::string s = std::to_string(loadAccount(id).primarySmtpId);
    const std::string h = home.path();
    // Besides the changes, the list runs every command that prints settings and every one that is
    // refused after the password file was already read.
    const std::vector<std::vector<std::string>> commands{
        {"account", "set", n, "--password-file", pw},
        {"smtp", "set", s, "--password-file", pw},
        {"account", "show", n},
        {"account", "list"},
        {"smtp", "list"},
        {"store"},
        // Refused after the password was read.
        {"account", "set", n, "--password-file", pw, "--drafts", "Drafts"},
        {"smtp", "set", s, "--password-file", pw, "--user", ""},
        {"smtp", "set", "99", "--password-file", pw},
    };
    for (const auto& args : commands) {
        std::vector<std::string> full{"--home", h};
        full.insert(full.end(), args.begin(), args.end());
        const auto result = runQuilmmail(full);
        // The prefix alone is searched for as well, so an output that prints part of the password
        // is still caught.
        EXPECT_EQ(result.out.find(secret), std::string::npos) << args[0] << " " << args[1];
        EXPECT_EQ(result.out.find("S3cret"), std::string::npos) << args[0] << " " << args[1];
    }
    // The password was stored by the two set commands, so an output without it is not just a sign
    // that nothing was saved.
    EXPECT_EQ(loadAccount(id).password, secret);
    EXPECT_EQ(loadSmtp(loadAccount(id).primarySmtpId).password, secret);
}

TEST_F(AccountCommandTest, UsageErrorsExitTwoAndWriteNothing) {
    const std::string h = home.path();
    // The cases include a bad top-level command, missing subcommands or values, conflicting
    // protocol options, options for the wrong protocol, a bad port and authentication name,
    // control characters in values, and a --lock-wait that is not a number.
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
        {"account", "set", "1"},
        {"account", "set", "1", "--port", "0"},
        {"account", "set", "1", "--name", "a\x1b[2Jb"},
        {"smtp", "set", "1"},
        {"smtp", "set", "1", "--host", ""},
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
        // The arguments joined by spaces only label a failing case.
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(result.status, kExitUsage) << joined << "\n" << result.out;
        // Each refusal names the program at the start of its message so it can be told apart from
        // other output.
        EXPECT_NE(result.out.find("quilmmail: "), std::string::npos) << joined;
    }
    // Run against a fresh home: no account record and no state file may exist after all the cases.
    EXPECT_FALSE(fs::exists(file("account1.plist")));
    EXPECT_FALSE(fs::exists(file("state.dat"))) << "a refused command does not start the store";
}

TEST_F(AccountCommandTest, ASecondWriterIsRefusedWhileTheHomeIsInUse) {
    ASSERT_EQ(addAccount(), 1);
    // The test process takes the writer lock itself, with a one-second wait, so every command
    // below runs against a home that is in use.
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
        // --lock-wait 0 makes each writer give up at once rather than wait for the lock.
        std::vector<std::string> full{"--home", home.path(), "--lock-wait", "0"};
        full.insert(full.end(), args.begin(), args.end());
        const auto result = runQuilmmail(full);
        // Each writer ends with the home-in-use status and names who holds the home.
        EXPECT_EQ(result.status, kExitHomeInUse) << args[0] << " " << args[1] << result.out;
        EXPECT_NE(result.out.find("is in use by"), std::string::npos) << result.out;
    }
    // Reading the preferences takes no lock.
    const auto read = runQuilmmail({"--home", home.path(), "prefs", "get", "Max Message"});
    // 200 is the first value the preferences are given for Max Message.
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out, "200\n");
    // The lock is released before loading the state, which also checks that the refused writers
    // left only the one account added before the lock was taken.
    StoreLock::release();
    forget();
    EXPECT_EQ(StateInformation::loadAll()->accountArray.size(), 1u) << "nothing was written";
    EXPECT_TRUE(fs::exists(file("account1.plist")));
}

} // namespace
} // namespace quilm
