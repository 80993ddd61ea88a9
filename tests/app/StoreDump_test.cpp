/*
 * Runs the built binary's `store` command over a home filled by the fixture and checks both the
 * text and the JSON dump. It checks what each stored record turns into and that passwords never
 * appear. It also checks that control bytes are escaped, that damaged files are skipped and
 * reported, that links leading out of the home are refused, that nothing on disk changes, and that
 * memory stays bounded by one message. Every run goes through a shell with standard error merged,
 * so one string holds all the output.
 */
#include "RunBinary.h"
#include "TestHome.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/AttachmentInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/RuleInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>

namespace quilm {
namespace {

using MLI = MessageListInformation;

struct CommandResult {
    int status = -1;
    std::string out;
};

// The command line goes through the shell, so `args` is split on spaces, and `2>&1` merges
// standard error into `out`. The status is the exit code, or -1 when popen fails or the child did
// not exit normally.
CommandResult runBinary(const std::string& args) {
    CommandResult run;
    FILE* pipe = ::popen((std::string(QUILM_BINARY) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) {
        return run;
    }
    char buf[4096];
    std::size_t n;
    // fread returns 0 at end of stream or on error, which ends the loop.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        run.out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class StoreDumpTest : public test::HomeTest {
protected:
    // Messages 3 and 4 go to account 1's inbox (-1), and 4 is removed again, leaving 2 records of
    // which 1 is valid. Message 3 also goes to account 2, folder 5, whose id the JSON test reads
    // back.
    void SetUp() override {
        MLI a;
        a.messageId = 3;
        a.receiveDate = 1700000000;
        a.flag = MLI::FlagUnseen | MLI::FlagToMe;
        a.uId = "U3";
        a.from = "Alice <alice@example.org>";
        // The subject carries an escape byte, so the text test can check that it is printed as
        // \x1b and never raw.
        a.subject = "Hello\x1b[2Jthere";
        a.body = "first line\n";
        MLI b = a;
        b.messageId = 4;
        b.uId = "U4";
        b.flag = 0;
        ASSERT_GE(MLI::saveInAscendingOrder(a, 1, -1), 0);
        ASSERT_GE(MLI::saveInAscendingOrder(b, 1, -1), 0);
        ASSERT_TRUE(MLI::removeMessage(1, -1, "U4"));
        ASSERT_GE(MLI::saveInAscendingOrder(a, 2, 5), 0);
        StateInformation state;
        // Account 1 has an unread count of 1, which the dump shows as
        // state.accounts[0].unreadCount.
        state.accountArray = {{1, 1}, {2, 0}};
        state.pushedViewArray = {{PushedView::FolderList, {0, 40}, ""}};
        state.selectedAccountId = 1;
        ASSERT_TRUE(state.saveAll());
        PopUIdInformation uids;
        uids.popUIdArray = {PopUId("UIDL-1", 1700000000)};
        ASSERT_TRUE(uids.saveAll(1));
        AccountInformation account;
        account.accountId = 1;
        account.address = "me@example.org";
        // Both passwords contain "secret", and every dump test searches the output for that word.
        account.password = "hunter2-secret";
        // protocolType 1 is what the dump must show as "IMAP4".
        account.protocolType = 1;
        ASSERT_TRUE(account.save());
        SMTPInformation smtp;
        smtp.smtpId = 3;
        smtp.hostName = "smtp.example.org";
        smtp.password = "smtp-secret";
        ASSERT_TRUE(smtp.save());
        auto inbox = std::make_shared<FolderInformation>();
        inbox->folderId = -1;
        inbox->parentFolderId = 0;
        inbox->folderNameOnLocal = "Inbox";
        auto child = std::make_shared<FolderInformation>();
        child->folderId = 4;
        child->parentFolderId = -1;
        child->folderNameOnLocal = "Lists";
        // The child is saved before its parent, yet the dump's folder tree must list the inbox
        // first and Lists at depth 1 under it.
        ASSERT_TRUE(FolderInformation::saveAll({child, inbox}, 1));

        MessageInformation message;
        message.from = a.from;
        message.subject = "Hello";
        message.toArray = {"me@example.org"};
        message.body = "the text";
        auto part = std::make_shared<AttachmentInformation>();
        part->mimeType = "text/plain";
        part->fileName = "notes.txt";
        part->encodeType = "7bit";
        const std::string content = "twelve bytes";
        // Twelve bytes of content: the dump must name the decoded file 3-1bin.txt with size 12.
        part->body.assign(content.begin(), content.end());
        message.attachmentInfoArray = {part};
        ASSERT_TRUE(message.saveAll(1, -1, 3));
        // savedAttachmentCount reports the part count of the saveAll just made, so it is read
        // before any other save. Message 3's list entry is saved again to carry the count, and the
        // dump still expects two records in the inbox.
        a.attachmentCount = MessageInformation::savedAttachmentCount();
        ASSERT_GE(MLI::saveInAscendingOrder(a, 1, -1), 0);

        auto rule = std::make_shared<RuleInformation>();
        rule->ruleId = 2;
        rule->folderId = 4;
        rule->conditionArray = {Condition(Condition::Subject, "report")};
        ASSERT_TRUE(RuleInformation::saveAll({rule}, 1));
        // A SetSeen task must be shown as "set seen".
        ASSERT_TRUE(
            ImapLogInformation(ImapLogInformation::SetSeen, "7,8", "INBOX", "1").addTask(1));
    }
};

TEST_F(StoreDumpTest, JsonListsAccountsFoldersAndValidMessages) {
    const CommandResult run = runBinary("store --json --home " + home.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto dump = nlohmann::json::parse(run.out);
    ASSERT_EQ(dump["accounts"].size(), 2u);
    const auto& inbox = dump["accounts"][0]["folders"][0];
    EXPECT_EQ(inbox["id"], -1);
    EXPECT_EQ(inbox["special"], "inbox");
    EXPECT_EQ(inbox["records"], 2);
    ASSERT_EQ(inbox["messages"].size(), 1u);
    const auto& m = inbox["messages"][0];
    EXPECT_EQ(m["id"], 3);
    EXPECT_EQ(m["flags"], (nlohmann::json{"unseen", "to-me"}));
    EXPECT_EQ(m["received"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(m["from"], "Alice <alice@example.org>");
    EXPECT_EQ(dump["accounts"][1]["folders"][0]["id"], 5);
    EXPECT_EQ(dump["accounts"][0]["uidset"][0]["uid"], "UIDL-1");
    EXPECT_TRUE(dump["accounts"][1]["uidset"].empty());
    EXPECT_EQ(dump["state"]["accounts"][0]["unreadCount"], 1);
    EXPECT_EQ(dump["state"]["pushedViews"][0]["view"], "folder list");
    EXPECT_EQ(dump["state"]["selectedAccountId"], 1);
    const auto& settings = dump["accounts"][0]["settings"];
    EXPECT_EQ(settings["address"], "me@example.org");
    EXPECT_EQ(settings["protocol"], "IMAP4");
    EXPECT_EQ(settings["hasPassword"], true);
    EXPECT_EQ(dump["smtpServers"][0]["hostName"], "smtp.example.org");
    const auto& tree = dump["accounts"][0]["folderTree"];
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[1]["name"], "Lists");
    EXPECT_EQ(tree[1]["depth"], 1);
    EXPECT_EQ(run.out.find("secret"), std::string::npos) << "a password was printed";
    const auto& record = m["message"];
    EXPECT_EQ(record["body"], "the text");
    EXPECT_EQ(record["to"][0], "me@example.org");
    ASSERT_EQ(record["parts"].size(), 1u);
    EXPECT_EQ(record["parts"][0]["fileName"], "notes.txt");
    EXPECT_EQ(record["parts"][0]["decodedFile"], "3-1bin.txt");
    EXPECT_EQ(record["parts"][0]["decodedSize"], 12);
    EXPECT_EQ(dump["accounts"][0]["rules"][0]["conditions"][0]["field"], "subject");
    EXPECT_EQ(dump["accounts"][0]["imapLog"][0]["task"], "set seen");
}

TEST_F(StoreDumpTest, TextEscapesControlCharactersAndChangesNothing) {
    // The list file is read before and after, because a text dump must leave it byte-for-byte the
    // same.
    const std::string before = test::readFile(MLI::getPath(1, -1));
    const CommandResult run = runBinary("store --home " + home.path());
    ASSERT_EQ(run.status, 0) << run.out;
    // "2 records, 1 valid": message 4's removed record still counts as a record.
    EXPECT_NE(run.out.find("folder -1 (inbox): 2 records, 1 valid"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("subject \"Hello\\x1b[2Jthere\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("preview \"first line\\n\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_EQ(run.out.find("secret"), std::string::npos) << "a password was printed";
    // Six spaces of indent place Lists one level under the inbox.
    EXPECT_NE(run.out.find("      \"Lists\" (id 4"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("part 1 \"text/plain\" name \"notes.txt\" encoding \"7bit\" file "
                           "3-1bin.txt (12 bytes)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(test::readFile(MLI::getPath(1, -1)), before);
}

// A damaged home still dumps what is intact, and the dump ends with what the readers skipped:
// each damaged file once, in both forms; an intact home reports nothing.
TEST_F(StoreDumpTest, EndsWithTheDamageTheReadersSkipped) {
    // First the intact home in both forms: the text ends with "diagnostics: none" and the JSON has
    // an empty array.
    for (const char* mode : {"", " --json"}) {
        const CommandResult run = runBinary("store --home " + home.path() + mode);
        ASSERT_EQ(run.status, 0) << run.out;
        if (*mode) {
            EXPECT_EQ(nlohmann::json::parse(run.out)["diagnostics"], nlohmann::json::array());
        } else {
            EXPECT_NE(run.out.find("\ndiagnostics: none\n"), std::string::npos) << run.out;
        }
    }
    // Twenty 0xEE bytes after the last folder record form a damaged record. list.dat gets
    // "torn\x1b[", six bytes that the dump must report as a torn last record.
    test::writeFile(FolderInformation::getPath(1),
                    test::readFile(FolderInformation::getPath(1)) + std::string(20, '\xEE'));
    test::writeFile(MLI::getPath(1, -1), test::readFile(MLI::getPath(1, -1)) + "torn\x1b[");

    const CommandResult text = runBinary("store --home " + home.path());
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("\"Lists\" (id 4"), std::string::npos) << "intact folders still dumped";
    // rfind takes the last such heading, so an earlier occurrence of the word in the dump is not
    // mistaken for the section.
    const std::size_t section = text.out.rfind("\ndiagnostics\n");
    ASSERT_NE(section, std::string::npos) << text.out;
    const std::string tail = text.out.substr(section);
    const std::string folderLine = "  warning store \"1/folder.dat: 2 records read; a damaged "
                                   "record and all behind it (20 bytes from byte ";
    const std::string listLine =
        "  warning store \"1/-1/list.dat: a torn last record (6 bytes) skipped\"\n";
    EXPECT_NE(tail.find(folderLine), std::string::npos) << tail;
    // The first and last match sit at the same position only when the folder line appears once.
    EXPECT_EQ(tail.find(folderLine), tail.rfind(folderLine)) << "one line per damaged file";
    EXPECT_NE(tail.find(listLine), std::string::npos) << tail;
    EXPECT_EQ(text.out.find("secret"), std::string::npos) << "a password was printed";

    const CommandResult json = runBinary("store --json --home " + home.path());
    ASSERT_EQ(json.status, 0) << json.out;
    const auto diagnostics = nlohmann::json::parse(json.out)["diagnostics"];
    // Exactly two entries, folder.dat first, with none for the intact files.
    ASSERT_EQ(diagnostics.size(), 2u) << diagnostics.dump();
    for (const auto& entry : diagnostics) {
        EXPECT_EQ(entry["area"], "store");
        EXPECT_EQ(entry["severity"], "warning");
    }
    EXPECT_TRUE(diagnostics[0]["text"].get<std::string>().starts_with("1/folder.dat: "))
        << diagnostics.dump();
    // The reported offset is where the appended bytes begin: the damaged file's size minus the 20
    // bytes added.
    EXPECT_EQ(diagnostics[0]["offset"], test::readFile(FolderInformation::getPath(1)).size() - 20);
    EXPECT_EQ(diagnostics[1]["text"], "1/-1/list.dat: a torn last record (6 bytes) skipped");
}

TEST_F(StoreDumpTest, ADamagedPartCountEndsAtTheLastPartRecord) {
    // The list entry of message 3 claims 2^31 - 1 parts; one part record exists.
    std::string list = test::readFile(MLI::getPath(1, -1));
    // Records have a fixed size, so the file is walked one record at a time. Each record whose
    // first byte is 3 gets INT32_MAX in the four bytes at offset 28.
    const std::size_t size = MLI::getMessageSize();
    for (std::size_t at = 0; at + size <= list.size(); at += size) {
        if (list[at] == 3) {
            const std::int32_t huge = INT32_MAX;
            std::memcpy(list.data() + at + 28, &huge, 4);
        }
    }
    test::writeFile(MLI::getPath(1, -1), list);
    const CommandResult run = runBinary("store --json --home " + home.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const auto parts = nlohmann::json::parse(
        run.out)["accounts"][0]["folders"][0]["messages"][0]["message"]["parts"];
    // The one real part comes back, plus one error entry naming the claimed 2147483647: the reader
    // stops at the last part record.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["fileName"], "notes.txt");
    EXPECT_NE(parts[1]["error"].get<std::string>().find("2147483647"), std::string::npos);
}

// Every entry under `root` (symlinks not followed) with its type, size and modification time.
std::map<std::string, std::tuple<int, std::uintmax_t, long long>> listing(const std::string& root) {
    std::map<std::string, std::tuple<int, std::uintmax_t, long long>> entries;
    std::error_code ec;
    // The error_code forms keep a failing directory from throwing, and the walk just ends. The
    // iterator does not descend through directory symlinks by default, and lstat describes the
    // link itself, so each link is recorded with its own size and time.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) {
            // The modification time is kept in nanoseconds, so a write within the same second
            // still changes the entry.
            entries[it->path().string()] = {
                static_cast<int>(st.st_mode & S_IFMT), static_cast<std::uintmax_t>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        }
    }
    return entries;
}

MessageInformation messageWithPdf(const std::string& name) {
    MessageInformation message;
    message.from = "Bob <bob@example.org>";
    message.subject = "report";
    message.body = "see the file";
    auto part = std::make_shared<AttachmentInformation>();
    part->mimeType = "application/pdf";
    part->fileName = name;
    part->encodeType = "base64";
    // Twelve bytes of base64 text, stored in the record undecoded.
    const std::string content = "JVBERi0xLjQK";
    part->body.assign(content.begin(), content.end());
    message.attachmentInfoArray = {part};
    return message;
}

// A message whose part is still base64 in its record, so loading it would write the decoded
// file.
void addMessageWithPdf(int accountId, int folderId, int messageId) {
    MessageInformation message = messageWithPdf("report.pdf");
    // The part stays encoded in the record. The fixture expects the decoded file, such as
    // 8-1bin.pdf, to be absent until the message is loaded.
    ASSERT_TRUE(message.saveAll(accountId, folderId, messageId));
    MLI entry;
    entry.messageId = messageId;
    entry.receiveDate = 1700000000;
    entry.uId = "P" + std::to_string(messageId);
    // Read straight after saveAll, as the count belongs to that save.
    entry.attachmentCount = MessageInformation::savedAttachmentCount();
    ASSERT_GE(MLI::saveInAscendingOrder(entry, accountId, folderId), 0);
}

TEST_F(StoreDumpTest, WritesNothingAndFollowsNoSymlinkOutOfTheHome) {
    const std::string documents = home.documents();
    // `outside` is a sibling of the home, so anything under it can only be reached by leaving the
    // home.
    const std::string outside = std::filesystem::path(home.path()).parent_path() / "outside";
    addMessageWithPdf(1, -1, 8);
    // Account 7 and folder 1/9 are moved out of the home and linked back in.
    addMessageWithPdf(7, -1, 1);
    addMessageWithPdf(1, 9, 2);
    std::filesystem::create_directories(outside);
    // Account 7's directory is renamed out and replaced by a symlink; folder 1/9 gets the same
    // with a directory symlink.
    std::filesystem::rename(documents + "/7", outside + "/7");
    std::filesystem::create_symlink(outside + "/7", documents + "/7");
    std::filesystem::rename(documents + "/1/9", outside + "/9");
    std::filesystem::create_directory_symlink(outside + "/9", documents + "/1/9");
    // Settings whose file is a link to one outside.
    SMTPInformation linked;
    linked.smtpId = 4;
    linked.hostName = "outside.example.org";
    ASSERT_TRUE(linked.save());
    std::filesystem::rename(documents + "/smtp4.plist", outside + "/smtp4.plist");
    std::filesystem::create_symlink(outside + "/smtp4.plist", documents + "/smtp4.plist");
    // An account that has only its settings file.
    AccountInformation settingsOnly;
    settingsOnly.accountId = 5;
    settingsOnly.address = "only@example.org";
    ASSERT_TRUE(settingsOnly.save());
    // Account 5 has no directory at all, yet the dump must list it with no folders.
    ASSERT_FALSE(std::filesystem::exists(documents + "/5"));
    ASSERT_FALSE(std::filesystem::exists(documents + "/1/-1/8-1bin.pdf"));
    // Preconditions: the pdf is not decoded yet, and the moved account's message record really
    // sits outside.
    ASSERT_TRUE(std::filesystem::exists(outside + "/7/-1/1-1.txt"));

    const auto homeBefore = listing(home.path());
    const auto outsideBefore = listing(outside);
    // More than three entries outside confirms that the moved directories and the settings file
    // are part of the compared listing.
    ASSERT_GT(outsideBefore.size(), 3u);
    for (const bool asJson : {false, true}) {
        const CommandResult run =
            runBinary(std::string("store ") + (asJson ? "--json " : "") + "--home " + home.path());
        ASSERT_EQ(run.status, 0) << run.out;
        // Equal listings mean no entry was created, removed, resized or touched, including the
        // undecoded pdf.
        EXPECT_EQ(listing(home.path()), homeBefore) << "the dump changed the home";
        EXPECT_EQ(listing(outside), outsideBefore) << "the dump wrote outside the home";
        // JVBER begins the base64 part text; its absence shows that no message outside the home
        // was read.
        EXPECT_EQ(run.out.find("JVBER"), std::string::npos) << "a file outside was read";
        EXPECT_EQ(run.out.find("outside.example.org"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("smtp4.plist leads outside the home; not read"), std::string::npos)
            << run.out;
        if (!asJson) {
            EXPECT_NE(run.out.find("account 7\n  directory 7 leads outside the home; not read\n"),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("folder 9: 0 records, 0 valid, the folder directory leads "
                                   "outside the home"),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("file 8-1bin.pdf (not decoded yet, 12 bytes encoded"),
                      std::string::npos)
                << run.out;
            // Text mode ends here; the JSON checks follow.
            continue;
        }
        const auto dump = nlohmann::json::parse(run.out);
        // Keying accounts by id keeps the checks independent of the order in which the dump lists
        // them.
        std::map<int, nlohmann::json> accounts;
        for (const auto& account : dump["accounts"]) {
            accounts[account["id"].get<int>()] = account;
        }
        ASSERT_EQ(accounts.count(5), 1u);
        EXPECT_EQ(accounts[5]["settings"]["address"], "only@example.org");
        EXPECT_TRUE(accounts[5]["folders"].empty());
        ASSERT_EQ(accounts.count(7), 1u);
        EXPECT_TRUE(accounts[7]["folders"].empty());
        EXPECT_EQ(accounts[7]["refused"][0], "directory 7 leads outside the home; not read");
        const auto& folders = accounts[1]["folders"];
        ASSERT_EQ(folders.size(), 2u);
        nlohmann::json parts;
        // Message 8's part is described from its record alone: the decoded file name, no decoded
        // size and 12 encoded bytes.
        for (const auto& m : folders[0]["messages"]) {
            if (m["id"] == 8) {
                parts = m["message"]["parts"];
            }
        }
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0]["decodedFile"], "8-1bin.pdf");
        EXPECT_TRUE(parts[0]["decodedSize"].is_null());
        EXPECT_EQ(parts[0]["encodedSize"], 12);
        EXPECT_EQ(folders[1]["id"], 9);
        EXPECT_TRUE(folders[1]["messages"].empty());
    }
}

TEST_F(StoreDumpTest, TerminalControlsFromFilesAreEscapedInTextAndJson) {
    // Control bytes go into a preference key, a preference value, an array element, a subject in
    // both the list entry and the message record, and a part's file name.
    const std::string title = "\x1b]0;owned\x07";
    const std::string c1AndBidi = "csi\xc2\x9b"
                                  "2J rlo\xe2\x80\xae lri\xe2\x81\xa6 lrm\xe2\x80\x8e";
    PropertyList::Dictionary preferences{{"Max Message" + title, PropertyList::Value(5)},
                                         {"Signature", PropertyList::Value(c1AndBidi)},
                                         {"List", PropertyList::Array{c1AndBidi}}};
    const auto data = PropertyList::binaryData(PropertyList::Value(preferences));
    ASSERT_TRUE(data);
    // The dictionary is written as a binary property list at the path where this home's
    // preferences are read.
    test::writeFile(UserDefaults::filePathForHome(home.path()),
                    std::string(data->begin(), data->end()));
    MessageInformation message = messageWithPdf("x.pdf");
    // A lone \xff is not valid UTF-8. The JSON dump must give it back as the bytes \xef\xbf\xbd.
    message.subject = c1AndBidi + " bad\xff byte";
    message.attachmentInfoArray[0]->binaryFile = "6-1bin" + title + ".pdf";
    ASSERT_TRUE(message.saveAll(1, -1, 6));
    MLI entry;
    entry.messageId = 6;
    entry.receiveDate = 1700000001;
    entry.uId = "C6";
    entry.subject = c1AndBidi;
    entry.attachmentCount = MessageInformation::savedAttachmentCount();
    ASSERT_GE(MLI::saveInAscendingOrder(entry, 1, -1), 0);

    // None of these raw sequences may reach either output.
    const char* raw[] = {"\x1b",         "\x07",         "\xc2\x9b", "\xe2\x80\xae",
                         "\xe2\x81\xa6", "\xe2\x80\x8e", "\xff"};
    const CommandResult text = runBinary("store --home " + home.path());
    ASSERT_EQ(text.status, 0) << text.out;
    for (const char* r : raw) {
        EXPECT_EQ(text.out.find(r), std::string::npos) << "raw control in " << text.out;
    }
    for (const char* escaped : {"\"Max Message\\x1b]0;owned\\x07\" 5",
                                "Signature \"csi\\u009b2J rlo\\u202e lri\\u2066 lrm\\u200e\"",
                                "List [\"csi\\u009b2J", "file \"6-1bin\\x1b]0;owned\\x07.pdf\"",
                                "subject \"csi\\u009b2J rlo\\u202e lri\\u2066 lrm\\u200e\""}) {
        EXPECT_NE(text.out.find(escaped), std::string::npos) << escaped << "\n" << text.out;
    }

    const CommandResult json = runBinary("store --json --home " + home.path());
    ASSERT_EQ(json.status, 0) << json.out;
    for (const char* r : raw) {
        EXPECT_EQ(json.out.find(r), std::string::npos) << "raw control in " << json.out;
    }
    const auto dump = nlohmann::json::parse(json.out);
    // Parsing the JSON gives back the original values, so the escaping lives only in the encoding.
    EXPECT_EQ(dump["preferences"]["Signature"], c1AndBidi) << "escaping changed the value";
    EXPECT_EQ(dump["preferences"]["Max Message" + title], 5);
    const auto& messages = dump["accounts"][0]["folders"][0]["messages"];
    // Message 3 from SetUp comes before message 6, so the new one is at index 1.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["subject"], c1AndBidi);
    EXPECT_EQ(messages[1]["message"]["subject"], c1AndBidi + " bad\xef\xbf\xbd byte");
    EXPECT_EQ(messages[1]["message"]["parts"][0]["decodedFile"], "6-1bin" + title + ".pdf");
}

// 100 records share one 512 KiB message (hard links). Holding the whole dump took more than
// the output (about 50 MiB); one message at a time takes a few times one message more than the
// dump of the small home.
TEST_F(StoreDumpTest, MemoryIsBoundedByOneMessageNotTheHome) {
    // Output goes to /dev/null so that neither process holds it, and the peak belongs to the child
    // alone.
    const auto dump = [&](const std::string& mode) {
        std::vector<std::string> args{"store", "--home", home.path()};
        if (!mode.empty()) {
            args.push_back(mode);
        }
        return test::runQuilmmail(args, "/dev/null");
    };
    // Each mode gets its own baseline from the small home, taken before the big messages exist.
    std::map<std::string, long> baseline;
    for (const char* mode : {"", "--json"}) {
        const auto run = dump(mode);
        ASSERT_EQ(run.status, 0) << mode;
        baseline[mode] = run.peakResidentKiB;
    }
    constexpr std::size_t kBodySize = 512 * 1024;
    MessageInformation big;
    big.from = "Big <big@example.org>";
    big.body.assign(kBodySize, 'x');
    ASSERT_TRUE(big.saveAll(2, 5, 100));
    const std::string first = MessageInformation::getPath(2, 5, 100);
    for (int id = 100; id < 200; ++id) {
        if (id > 100) {
            // Ids 101 to 199 are hard links to the first file. That is one copy on disk, but the
            // dump meets 100 records of 512 KiB, about 50 MiB.
            ASSERT_EQ(::link(first.c_str(), MessageInformation::getPath(2, 5, id).c_str()), 0);
        }
        MLI entry;
        entry.messageId = id;
        // Each list entry gets its own date and uid.
        entry.receiveDate = 1700000000 + id;
        entry.uId = "B" + std::to_string(id);
        ASSERT_GE(MLI::saveInAscendingOrder(entry, 2, 5), 0);
    }
    for (const char* mode : {"", "--json"}) {
        const auto run = dump(mode);
        ASSERT_EQ(run.status, 0) << mode;
        // A positive peak shows that wait4 reported on the child.
        EXPECT_GT(run.peakResidentKiB, 0);
        // 16 * 1024 KiB is 16 MiB over the small home's peak. That leaves room for a few messages
        // at once, far below the 50 MiB of holding all hundred.
        EXPECT_LT(run.peakResidentKiB, baseline[mode] + 16 * 1024)
            << "store " << mode << ", small home: " << baseline[mode] << " KiB";
    }
}

// Needs no home fixture: each case either needs no home or names a missing one. Exit 0 means
// information, 1 a missing home and 2 a usage error.
TEST(StoreDumpCommand, ErrorsAndInformation) {
    struct Case {
        std::string args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"--version", 0, "quilmmail "},
        {"--help", 0, "usage: quilmmail"},
        {"store --home /nonexistent/quilm-home", 1, "no home directory"},
        {"frobnicate", 2, "unknown command frobnicate"},
        {"store --home", 2, "--home needs a directory"},
        {"store --bogus", 2, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        const CommandResult run = runBinary(c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_NE(run.out.find(c.text), std::string::npos) << c.args << ": " << run.out;
    }
}

} // namespace
} // namespace quilm
