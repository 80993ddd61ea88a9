/*
 * Exercises AccountInformation, the per-account settings record, by saving it as a property list
 * under the home's documents directory and loading it back. The tests check the key name and value
 * type written for each field, the defaults of a fresh object, and how load treats keys that are
 * absent or of the wrong type. They also cover damaged files and the file's permission bits, and
 * show that a field with an embedded NUL makes save fail without throwing. Two static helpers
 * build the fully populated record and the hand-written plist files that the other tests start
 * from.
 */
#include "store/AccountInformation.h"

#include "TestHome.h"
#include "platform/foundation/Diagnostics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quilm {
namespace {

using Value = PropertyList::Value;
using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

// Runs each test against the fixture's home, whose documents() directory is where getPath places
// the account files.
class AccountInformationTest : public test::HomeTest {};

// Gives every field a value other than its default, so a field that is dropped or swapped during a
// round trip shows up as a mismatch.
AccountInformation everyFieldSet() {
    AccountInformation a;
    a.accountId = 7;
    a.enable = false;
    a.name = "Taro Yamada";
    a.address = "taro@example.com";
    a.accountName = "Work";
    a.hostName = "imap.example.com";
    a.userName = "taro";
    // Quote, ampersand and angle brackets must come back unchanged through the XML property list.
    a.password = "s3cret \"&<>";
    a.smtpId = 4;
    a.imapDrafts = "INBOX.Drafts";
    a.imapSentMessage = "INBOX.Sent";
    a.imapDeletedMessage = "INBOX.Trash";
    a.imapLocalFlag = 3;
    a.deleteAfter = -1;
    a.useSSL = true;
    a.authenticationType = 1;
    a.imapPathPrefix = "INBOX.";
    a.port = 993;
    a.bccMe = true;
    a.signature = "--\r\n\xE5\xB1\xB1\xE7\x94\xB0"; // two kanji
    a.primarySmtpId = 2;
    // Kept in memory as ints but written to disk as the single string "3 1 4", as the expected
    // dictionary below shows.
    a.cycleSmtp = {3, 1, 4};
    a.viewOrder = 5;
    a.maxFolderId = 11;
    a.maxRuleId = 12;
    a.maxMessageId = 13000;
    a.oldestMessageDate = 1234567890.5;
    a.protocolType = 1;
    a.imapFoldersInRoot = {"INBOX", "[Gmail]", "Archive"};
    a.imapSeparator = ".";
    return a;
}

void expectSameFields(const AccountInformation& a, const AccountInformation& b) {
// Streaming the stringized field name after each EXPECT_EQ names the failing field in the output.
#define QUILM_SAME(field) EXPECT_EQ(a.field, b.field) << #field
    QUILM_SAME(accountId);
    QUILM_SAME(enable);
    QUILM_SAME(name);
    QUILM_SAME(address);
    QUILM_SAME(accountName);
    QUILM_SAME(hostName);
    QUILM_SAME(userName);
    QUILM_SAME(password);
    QUILM_SAME(smtpId);
    QUILM_SAME(imapDrafts);
    QUILM_SAME(imapSentMessage);
    QUILM_SAME(imapDeletedMessage);
    QUILM_SAME(imapLocalFlag);
    QUILM_SAME(deleteAfter);
    QUILM_SAME(useSSL);
    QUILM_SAME(authenticationType);
    QUILM_SAME(imapPathPrefix);
    QUILM_SAME(port);
    QUILM_SAME(bccMe);
    QUILM_SAME(signature);
    QUILM_SAME(primarySmtpId);
    QUILM_SAME(cycleSmtp);
    QUILM_SAME(viewOrder);
    QUILM_SAME(maxFolderId);
    QUILM_SAME(maxRuleId);
    QUILM_SAME(maxMessageId);
    QUILM_SAME(oldestMessageDate);
    QUILM_SAME(protocolType);
    QUILM_SAME(imapFoldersInRoot);
    QUILM_SAME(imapSeparator);
#undef QUILM_SAME
}

// Uses EXPECT rather than ASSERT so the helper can still return the record after a failed load.
AccountInformation loadAccount(int accountId) {
    AccountInformation a;
    a.accountId = accountId;
    EXPECT_TRUE(a.load());
    return a;
}

// Wraps the given key/value XML in a plist header and root dict, which lets a test store types and
// values that save itself would never write.
void writeAccountPlist(int accountId, const std::string& dictBody) {
    test::writeFile(AccountInformation::getPath(accountId),
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                        dictBody + "</dict></plist>\n");
}

TEST_F(AccountInformationTest, EveryFieldRoundTripsUnderItsKey) {
    const AccountInformation original = everyFieldSet();
    // save is called on a copy because original is const and is still needed for the comparison.
    ASSERT_TRUE(AccountInformation(original).save());
    EXPECT_EQ(AccountInformation::getPath(7), home.documents() + "/account7.plist");
    expectSameFields(loadAccount(7), original);

    const Value expected = Dictionary{
        {"Account Id", 7},
        {"Enable", false},
        {"Name", "Taro Yamada"},
        {"Address", "taro@example.com"},
        {"Account Name", "Work"},
        {"Host Name", "imap.example.com"},
        {"User Name", "taro"},
        {"Password", "s3cret \"&<>"},
        {"Smtp Id", 4},
        {"IMAP Drafts", "INBOX.Drafts"},
        {"IMAP Sent Message", "INBOX.Sent"},
        {"IMAP Deleted Message", "INBOX.Trash"},
        {"IMAP Local Flag", 3},
        {"Delete After", -1},
        {"Use SSL", true},
        {"Authentication Type", 1},
        {"IMAP Path Prefix", "INBOX."},
        {"Port", 993},
        {"Bcc Me", true},
        {"Signature", "--\r\n\xE5\xB1\xB1\xE7\x94\xB0"},
        {"Primary Smtp Id", 2},
        {"Cycle Smtp", "3 1 4"},
        {"View Order", 5},
        {"Max Folder Id", 11},
        {"Max Rule Id", 12},
        {"Max Message Id", 13000},
        {"Oldest Message Date", 1234567890.5},
        {"Protocol Type", 1},
        {"Folders in Root", Array{"INBOX", "[Gmail]", "Archive"}},
        {"Separator", "."},
    };
    // Reading the raw file pins the key names with their spaces and the value types, for example
    // Cycle Smtp as a string and Folders in Root as an array.
    EXPECT_EQ(PropertyList::readFromFile(AccountInformation::getPath(7)), expected);

    struct stat st {};
    ASSERT_EQ(::stat(AccountInformation::getPath(7).c_str(), &st), 0);
    // Only the owner read and write bits may be set, so the permission bits must come out as
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountInformationTest, NewAccountStartsWithTheDefaults) {
    // The default oldestMessageDate comes from the clock, so it is bracketed by readings taken
    // just before and just after construction.
    const auto before = static_cast<double>(std::time(nullptr));
    const AccountInformation a;
    const auto after = static_cast<double>(std::time(nullptr));
    EXPECT_EQ(a.accountId, 1);
    EXPECT_TRUE(a.enable);
    EXPECT_EQ(a.smtpId, 1);
    EXPECT_EQ(a.authenticationType, 2);
    EXPECT_EQ(a.port, 110);
    EXPECT_EQ(a.primarySmtpId, 0);
    EXPECT_EQ(a.protocolType, 0);
    EXPECT_FALSE(a.useSSL);
    EXPECT_TRUE(a.cycleSmtp.empty());
    EXPECT_EQ(a.imapSeparator, std::optional<std::string>("quilmMailDefaultSeparator"));
    // Expects the default to lie 31536000 seconds before construction time, within the
    // before/after window.
    EXPECT_GE(a.oldestMessageDate, before - 31536000);
    EXPECT_LE(a.oldestMessageDate, after - 31536000);
}

TEST_F(AccountInformationTest, MissingAndWrongTypedKeysLoadAsNothing) {
    writeAccountPlist(3, R"(
        <key>Account Id</key><integer>3</integer>
        <key>Host Name</key><string>pop.example.com</string>
        <key>Port</key><real>995.0</real>
        <key>Use SSL</key><integer>1</integer>
        <key>Enable</key><string>YES</string>
        <key>Name</key><integer>12</integer>
        <key>Smtp Id</key><integer>9999999999</integer>
        <key>Oldest Message Date</key><integer>1000</integer>
        <key>Folders in Root</key><array><string>INBOX</string><integer>5</integer></array>
        <key>Signature</key><array><string>not a string</string></array>
        <key>Cycle Smtp</key><array><integer>1</integer></array>
        <key>Unknown Key</key><string>ignored</string>)");
    // Starting from a fully set record shows that load clears fields whose keys are absent instead
    // of keeping their earlier values.
    AccountInformation a = everyFieldSet();
    a.accountId = 3;
    ASSERT_TRUE(a.load());
    EXPECT_EQ(a.accountId, 3);
    EXPECT_EQ(a.hostName, "pop.example.com");
    // A real 995.0 is accepted for an int field.
    EXPECT_EQ(a.port, 995); // numbers stand in for one another
    EXPECT_TRUE(a.useSSL);  // a flag stored as a number
    EXPECT_FALSE(a.enable); // a string is not a flag
    EXPECT_EQ(a.name, "");  // a number is not a string
    // 9999999999 is larger than INT_MAX (2147483647), so the value is dropped and the field
    // becomes 0.
    EXPECT_EQ(a.smtpId, 0); // does not fit an int
    EXPECT_EQ(a.oldestMessageDate, 1000.0);
    // Only the string elements of the mixed array are kept, so the integer 5 is discarded.
    EXPECT_EQ(a.imapFoldersInRoot, std::vector<std::string>{"INBOX"});
    EXPECT_EQ(a.signature, "");
    // Cycle Smtp is read from a string, so an array under that key gives an empty list.
    EXPECT_TRUE(a.cycleSmtp.empty());
    // Keys that are absent are nothing, not the defaults of a new account.
    EXPECT_EQ(a.authenticationType, 0);
    EXPECT_EQ(a.deleteAfter, 0);
    EXPECT_EQ(a.password, "");
    EXPECT_EQ(a.maxMessageId, 0);
    EXPECT_EQ(a.imapSeparator, std::nullopt);

    // Saving keeps the separator missing rather than inventing one.
    ASSERT_TRUE(a.save());
    // After the save the Separator key is absent from the file altogether, rather than stored as
    // an empty string.
    EXPECT_EQ(PropertyList::readFromFile(AccountInformation::getPath(3))->find("Separator"),
              nullptr);
    EXPECT_EQ(loadAccount(3).imapSeparator, std::nullopt);
}

TEST_F(AccountInformationTest, CycleSmtpReadsBackAsIdsInOrder) {
    struct Case {
        const char* stored;
        std::vector<int> ids;
    };
    // The last two cases show that parsing skips runs of spaces and tokens that are not numbers
    // ("x"), and that negative ids are accepted.
    const Case cases[] = {
        {"3 1 4", {3, 1, 4}}, {"7", {7}}, {"", {}}, {"2  5 x 7 ", {2, 5, 7}}, {"-1 12", {-1, 12}},
    };
    for (const auto& c : cases) {
        writeAccountPlist(1, std::string("<key>Cycle Smtp</key><string>") + c.stored + "</string>");
        EXPECT_EQ(loadAccount(1).cycleSmtp, c.ids) << '"' << c.stored << '"';
    }
    // A default record has accountId 1, so these saves overwrite the same file that the loop above
    // wrote.
    AccountInformation a;
    for (const auto& ids : {std::vector<int>{}, std::vector<int>{6}, std::vector<int>{6, 2}}) {
        a.cycleSmtp = ids;
        ASSERT_TRUE(a.save());
        EXPECT_EQ(loadAccount(1).cycleSmtp, ids);
    }
    // The last saved list, {6, 2}, is written as its ids joined by single spaces.
    EXPECT_EQ(*PropertyList::readFromFile(AccountInformation::getPath(1))->find("Cycle Smtp"),
              Value("6 2"));
}

TEST_F(AccountInformationTest, DamagedFilesLeaveTheRecordAsItWas) {
    struct Case {
        const char* name;
        std::optional<std::string> content; // nothing: no file
    };
    // Every case, from a missing file to a plist whose root is not a dictionary, must make load
    // return false.
    const Case cases[] = {
        {"missing file", std::nullopt},
        {"empty file", ""},
        {"garbage", "\x01\x02garbage\xFF"},
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Port</key><inte"},
        {"array instead of dictionary",
         "<plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
        {"binary garbage", std::string("bplist00\xD1\x01\x02", 11) + std::string(40, '\xFF')},
    };
    for (const auto& c : cases) {
        // Removing the file first keeps the previous case's content from carrying over into the
        // missing-file case.
        std::filesystem::remove(AccountInformation::getPath(2));
        if (c.content) {
            test::writeFile(AccountInformation::getPath(2), *c.content);
        }
        AccountInformation a;
        a.accountId = 2;
        a.hostName = "kept.example.com";
        EXPECT_FALSE(a.load()) << c.name;
        EXPECT_EQ(a.accountId, 2) << c.name;
        EXPECT_EQ(a.hostName, "kept.example.com") << c.name;
        // A port of 110, the constructor default, shows that a failed load assigns no field.
        EXPECT_EQ(a.port, 110) << c.name;
    }
}

TEST_F(AccountInformationTest, UnserialisableFieldIsAFailedResultThatKeepsTheFile) {
    AccountInformation a = everyFieldSet();
    ASSERT_TRUE(a.save());
    const std::string before = test::readFile(AccountInformation::getPath(7));

    // Server-learnt names and secrets alike: the save says no, nothing is thrown.
    const struct {
        const char* name;
        void (*spoil)(AccountInformation&);
    } cases[] = {
        {"password", [](AccountInformation& r) { r.password = std::string("pass\0word", 9); }},
        {"folder in root",
         [](AccountInformation& r) {
             r.imapFoldersInRoot = {"INBOX", std::string("a\0b", 3)};
         }},
        {"separator", [](AccountInformation& r) { r.imapSeparator = std::string(1, '\0'); }},
    };
    for (const auto& c : cases) {
        // Each case spoils a copy of the record just saved, so the file on disk still holds the
        // good record.
        AccountInformation spoilt = a;
        c.spoil(spoilt);
        // mark() together with entriesSince() gathers only the diagnostics logged by this one
        // save.
        const auto mark = Diagnostics::mark();
        bool saved = true;
        EXPECT_NO_THROW(saved = spoilt.save()) << c.name;
        EXPECT_FALSE(saved) << c.name;
        std::string logged;
        for (const auto& entry : Diagnostics::entriesSince(mark)) {
            logged += entry.text + "\n";
        }
        EXPECT_NE(logged.find("NUL"), std::string::npos) << c.name << ": " << logged;
        // The logged message must name the NUL problem but must not contain any of the password
        // text.
        EXPECT_EQ(logged.find("pass"), std::string::npos) << "leaks the password";
        EXPECT_EQ(test::readFile(AccountInformation::getPath(7)), before) << c.name;
    }
}

TEST_F(AccountInformationTest, UnwritableFileIsAFailedResult) {
    // With the documents directory removed, save reports failure through its return value.
    std::filesystem::remove_all(home.documents());
    AccountInformation a;
    EXPECT_FALSE(a.save());
}

TEST(AccountInformationNames, DisplayedNameIsTheLabelElseTheAddress) {
    struct Case {
        const char* accountName;
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"Work", "taro@example.com", "Work"},
        {"", "taro@example.com", "taro@example.com"},
        {"", "", ""},
    };
    // displayedAccountName returns accountName when it is non-empty and otherwise address, which
    // may itself be empty.
    for (const auto& c : cases) {
        AccountInformation a;
        a.accountName = c.accountName;
        a.address = c.address;
        EXPECT_EQ(a.displayedAccountName(), c.shown) << c.accountName << "/" << c.address;
    }
}

TEST(AccountInformationNames, GmailIsRecognisedByAFolderInRoot) {
    struct Case {
        std::vector<std::string> folders;
        bool gmail;
    };
    const Case cases[] = {
        {{"INBOX", "[Gmail]"}, true},
        {{"[Google Mail]", "Gmail Archive"}, true},
        {{"INBOX", "gmail", "GMAIL"}, false},
        {{}, false},
    };
    // A bracketed root folder marks the account as Gmail, while the bare names "gmail" and "GMAIL"
    // do not, and an empty list is false.
    for (const auto& c : cases) {
        AccountInformation a;
        a.imapFoldersInRoot = c.folders;
        EXPECT_EQ(a.isGmailAccount(), c.gmail) << ::testing::PrintToString(c.folders);
    }
}

TEST(AccountInformationNames, CandidateSearchWalksFoldersFromLastToFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<std::string> candidates;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"the last matching folder wins",
         {"Drafts", "INBOX", "[Gmail]/Drafts", "Sent"},
         {"Drafts"},
         "[Gmail]/Drafts"},
        {"folder order beats candidate order",
         {"Sent Items", "Sent Messages"},
         {"Items", "Messages"},
         "Sent Messages"},
        {"any candidate of a later folder beats an earlier folder",
         {"Trash", "Deleted Items"},
         {"Trash", "Deleted"},
         "Deleted Items"},
        {"matching is case-sensitive", {"drafts"}, {"Drafts"}, std::nullopt},
        {"no match", {"INBOX"}, {"Sent", "Trash"}, std::nullopt},
        {"an empty candidate matches nothing", {"INBOX", "Junk"}, {""}, std::nullopt},
        {"no folders", {}, {"Drafts"}, std::nullopt},
        {"no candidates", {"Drafts"}, {}, std::nullopt},
    };
    // Folders are scanned from last to first, and each folder is tested against every candidate as
    // a substring ("Items" matches "Sent Items"), so the first hit in that order wins. Matching is
    // case-sensitive, and an empty candidate never matches.
    for (const auto& c : cases) {
        AccountInformation a;
        a.imapFoldersInRoot = c.folders;
        EXPECT_EQ(a.defaultStringWithCanddidatesFromFolderNamesInRoot(c.candidates), c.found)
            << c.name;
    }
}

} // namespace
} // namespace quilm
