/*
 * Drives the smtp command's set subcommand against outgoing-server records stored in the test
 * home. Each success case adds a fresh server through `smtp add` and loads its stored record as
 * the expected value. It then applies the case's change, runs `set`, and compares both the
 * reloaded record and the server's `smtp list` line. Each refusal case first snapshots the
 * server's settings file and then requires that file to be unchanged afterwards, along with the
 * exit code and the message. So every check must finish before anything is written.
 */
#include "CommandFixture.h"
#include "app/SmtpCommand.h"
#include "store/SMTPInformation.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quilm {
namespace {

// The id has to be set before load, which reads the record of that id. This uses EXPECT rather
// than ASSERT because gtest's ASSERT macros only work in functions returning void. A failed load
// still returns the default-filled record, and the later comparison shows the difference.
SMTPInformation loadSmtp(int id) {
    SMTPInformation smtp;
    smtp.smtpId = id;
    EXPECT_TRUE(smtp.load());
    return smtp;
}

// Every stored field, one per line: comparing two of these shows which fields differ.
std::string settingsOf(const SMTPInformation& s) {
    std::ostringstream out;
    // Bools print as 0 or 1, so a disabled server shows as "enable 0" against "enable 1".
    out << "smtpId " << s.smtpId << "\nenable " << s.enable << "\nhostName " << s.hostName
        << "\nuserName " << s.userName << "\npassword " << s.password << "\nuseSSL " << s.useSSL
        << "\nauthenticationType " << s.authenticationType << "\nport " << s.port << "\n";
    return out.str();
}

class SmtpCommandTest : public test::CommandTest {
protected:
    // Runs the command in-process through the fixture, which hands back the exit status and the
    // out and err text that the checks read.
    test::CommandRun smtp(const std::vector<std::string>& args) {
        return run([&](CommandIo& io) { return SmtpCommand::run(args, global(), io); });
    }

    // The command reads the password from this file, and the cases expect the trailing newline to
    // be dropped: "n3w-secret\n" is stored as "n3w-secret".
    std::string passwordFile(const std::string& name, const std::string& content) {
        const std::string path = home.path() + "/" + name;
        test::writeFile(path, content);
        return path;
    }

    // A server on port 587; with `logIn` it has user "bob" and password "old-secret".
    int addServer(bool logIn, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"add", "--host", "smtp.example.org", "--port", "587"};
        if (logIn) {
            args.insert(args.end(), {"--user", "bob", "--password-file",
                                     passwordFile("old-pw", "old-secret\n")});
        }
        // `extra` comes last, for example {"--ssl"} or {"--disabled"}, so a case can start from a
        // server that differs from the plain one.
        args.insert(args.end(), extra.begin(), extra.end());
        const auto added = smtp(args);
        EXPECT_EQ(added.status, kExitOk) << added.err;
        // atoi reads the leading digits of the add output as the new id. Output that does not
        // start with a number gives 0, which the callers' ASSERT_GT(id, 0) catches.
        return std::atoi(added.out.c_str());
    }

    std::string listLine(int id) {
        const auto listed = smtp({"list"});
        std::istringstream lines(listed.out);
        // The tab after the id keeps id 1 from matching the line of id 12.
        const std::string prefix = std::to_string(id) + "\t";
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        // A marker instead of an empty string makes a failed find print that the server was
        // missing.
        return "(not listed)";
    }
};

// Every case adds its own server, so one case's change never carries into the next.
TEST_F(SmtpCommandTest, SetChangesOnlyTheNamedSettings) {
    const std::string pw = passwordFile("new-pw", "n3w-secret\n");
    using Change = std::function<void(SMTPInformation&)>;
    struct Case {
        const char* name;
        bool logIn;                        // how the server is added: with a user, and
        std::vector<std::string> addExtra; // these options
        std::vector<std::string> args;     // after "set S"
        Change change;                     // what that does to the stored record
        std::string listed;                // its line in `smtp list`
    };
    // The expected list fragments fix the mapping: cram-md5 is authenticationType 0 and digest-md5
    // is 1. "0465" is stored and listed as 465. A user without a password lists with "(no
    // password)".
    const Case cases[] = {
        {"host",
         true,
         {},
         {"--host", "relay.example.net"},
         [](auto& s) { s.hostName = "relay.example.net"; },
         "\t\"relay.example.net\":587\t\"bob\" plain"},
        {"port with a leading zero",
         true,
         {},
         {"--port", "0465"},
         [](auto& s) { s.port = 465; },
         "\t\"smtp.example.org\":465\t"},
        {"ssl on", true, {}, {"--ssl"}, [](auto& s) { s.useSSL = true; }, ":587 ssl\t"},
        {"ssl off", true, {"--ssl"}, {"--no-ssl"}, [](auto& s) { s.useSSL = false; }, ":587\t"},
        {"user, password kept",
         true,
         {},
         {"--user", "robert"},
         [](auto& s) { s.userName = "robert"; },
         "\t\"robert\" plain"},
        {"authentication",
         true,
         {},
         {"--auth", "cram-md5"},
         [](auto& s) { s.authenticationType = 0; },
         "\t\"bob\" cram-md5"},
        {"password",
         true,
         {},
         {"--password-file", pw},
         [](auto& s) { s.password = "n3w-secret"; },
         "\t\"bob\" plain"},
        {"no log-in",
         true,
         {},
         {"--user", ""},
         [](auto& s) {
             // An empty user clears the password too; giving a password alongside an empty user is
             // refused in the next test.
             s.userName.clear();
             s.password.clear();
         },
         "\tno log-in"},
        {"log-in where there was none",
         false,
         {},
         {"--user", "carol", "--password-file", pw},
         [](auto& s) {
             s.userName = "carol";
             s.password = "n3w-secret";
         },
         "\t\"carol\" plain"},
        {"user alone where there was none",
         false,
         {},
         {"--user", "carol"},
         [](auto& s) { s.userName = "carol"; },
         "\t\"carol\" plain (no password)"},
        {"disable", true, {}, {"--disable"}, [](auto& s) { s.enable = false; }, "\tdisabled"},
        {"enable",
         true,
         {"--disabled"},
         {"--enable"},
         [](auto& s) { s.enable = true; },
         "\t\"bob\" plain"},
        {"several at once",
         true,
         {},
         {"--host", "relay.example.net", "--port", "25", "--no-ssl", "--auth", "digest-md5"},
         [](auto& s) {
             s.hostName = "relay.example.net";
             s.port = 25;
             s.authenticationType = 1;
         },
         "\t\"relay.example.net\":25\t\"bob\" digest-md5"},
    };
    for (const auto& c : cases) {
        const int id = addServer(c.logIn, c.addExtra);
        ASSERT_GT(id, 0) << c.name;
        // The expected record starts from what add stored, so every field the case does not name
        // must come back unchanged.
        SMTPInformation expected = loadSmtp(id);
        c.change(expected);

        std::vector<std::string> args{"set", std::to_string(id)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto set = smtp(args);
        ASSERT_EQ(set.status, kExitOk) << c.name << ": " << set.err;
        // A successful set prints nothing on either stream.
        EXPECT_EQ(set.out + set.err, "") << c.name;
        // Comparing one-field-per-line strings makes a failure show just the fields that differ.
        EXPECT_EQ(settingsOf(loadSmtp(id)), settingsOf(expected)) << c.name;
        const std::string line = listLine(id);
        EXPECT_NE(line.find(c.listed), std::string::npos) << c.name << ": " << line;
        // "disabled" must appear on the line exactly when the record is disabled.
        EXPECT_EQ(line.find("disabled") != std::string::npos, !expected.enable) << c.name;
    }
}

TEST_F(SmtpCommandTest, SetRefusesAndWritesNothing) {
    const int withLogIn = addServer(true);
    const int without = addServer(false);
    const std::string pw = passwordFile("new-pw", "n3w-secret\n");
    const std::string emptyPw = passwordFile("empty-pw", "");
    const std::string w = std::to_string(withLogIn);
    const std::string o = std::to_string(without);
    struct Case {
        const char* name;
        int id; // the server whose file must stay as it was
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // "unknown id" fails with kExitFailure rather than kExitUsage, because the arguments are well
    // formed but name no server. The last two cases put a valid --host before the bad part, to
    // show that nothing is written part-way.
    const Case cases[] = {
        {"no option",
         withLogIn,
         {"set", w},
         kExitUsage,
         "smtp set needs at least one option to change"},
        {"no id", withLogIn, {"set"}, kExitUsage, "smtp set needs a server id"},
        {"id not a number",
         withLogIn,
         {"set", "one", "--port", "25"},
         kExitUsage,
         "smtp set needs a server id, not \"one\""},
        {"unknown id",
         withLogIn,
         {"set", "99", "--port", "25"},
         kExitFailure,
         "there is no outgoing server 99"},
        {"unknown option",
         withLogIn,
         {"set", w, "--disabled"},
         kExitUsage,
         "smtp set: unknown option --disabled"},
        {"empty host", withLogIn, {"set", w, "--host", ""}, kExitUsage, "--host must not be empty"},
        {"port 0",
         withLogIn,
         {"set", w, "--port", "0"},
         kExitUsage,
         "--port needs a whole number from 1 to 65535"},
        {"port 70000",
         withLogIn,
         {"set", w, "--port", "70000"},
         kExitUsage,
         "--port needs a whole number from 1 to 65535"},
        {"port with a space",
         withLogIn,
         {"set", w, "--port", " 25"},
         kExitUsage,
         "--port needs a whole number from 1 to 65535"},
        {"line break in the user",
         withLogIn,
         {"set", w, "--user", "bob\r\nRSET"},
         kExitUsage,
         "--user must not hold control characters"},
        {"tab in the host",
         withLogIn,
         {"set", w, "--host", "smtp\t.example.org"},
         kExitUsage,
         "--host must not hold control characters"},
        {"unknown authentication",
         withLogIn,
         {"set", w, "--auth", "login"},
         kExitUsage,
         "--auth takes cram-md5, digest-md5 or plain"},
        {"password while dropping the log-in",
         withLogIn,
         {"set", w, "--user", "", "--password-file", pw},
         kExitUsage,
         "--password-file needs a user name"},
        {"password for a server without log-in",
         without,
         {"set", o, "--password-file", pw},
         kExitUsage,
         "--password-file needs a user name"},
        {"empty password file",
         withLogIn,
         {"set", w, "--password-file", emptyPw},
         kExitUsage,
         "--password-file gives an empty password"},
        {"a good change before a refused one",
         withLogIn,
         {"set", w, "--host", "relay.example.net", "--port", "70000"},
         kExitUsage,
         "--port needs"},
        {"a good change before an unreadable password file",
         withLogIn,
         {"set", w, "--host", "relay.example.net", "--password-file", home.path() + "/missing"},
         kExitFailure,
         "cannot read the password file"},
    };
    for (const auto& c : cases) {
        const std::string path = file("smtp" + std::to_string(c.id) + ".plist");
        const std::string before = test::readFile(path);
        // An empty snapshot would mean the settings file is missing, and the unchanged-file check
        // would then prove nothing.
        ASSERT_FALSE(before.empty()) << c.name;
        const auto refused = smtp(c.args);
        EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.name << ": " << refused.err;
        // Refusals write only to err.
        EXPECT_EQ(refused.out, "") << c.name;
        // The file must hold exactly the bytes it held before the refused set.
        EXPECT_EQ(test::readFile(path), before) << c.name;
    }
}

} // namespace
} // namespace quilm
