// IMAP accounts against servers that refuse, drop, are changed by another client, reuse
// UIDVALIDITY or lack extensions: what the scripted server cannot be talked out of, the quilmmail
// binary must survive without touching the wrong message. After every scenario the server's
// mailboxes and the home's folders are read back and compared with what the user did.
#include "TestHome.h"
#include "app/RunBinary.h"
#include "core/ConnectionThread.h"
#include "core/ImapFlows.h"
#include "net/ScriptedImapServer.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageListInformation.h"
#include "store/StorePath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace quilm {
namespace {

using test::ScriptedImapServer;
using MLI = MessageListInformation;

// The Message-ID is made from the subject, so messages with different subjects have different ids.
std::string mail(const std::string& subject,
                 const std::string& date = "Tue, 2 Jan 2024 10:00:00 +0000") {
    return "From: Sender <s@example.org>\r\nTo: user@example.org\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nBody of " +
           subject + "\r\n";
}

// Each scenario gets a fresh home and a fresh scripted server through fresh().
class ImapFaultsTest : public ::testing::Test {
protected:
    std::unique_ptr<test::ScopedHome> home_;
    std::unique_ptr<ScriptedImapServer> server_;

    test::ScopedHome& home() { return *home_; }
    ScriptedImapServer& server() { return *server_; }

    void SetUp() override { fresh(); }
    // The cache is reset so no records of this home are held when the next test starts.
    void TearDown() override { CachedInformation::cachedInformation().reset(); }
    // A new home and a new server, with the special folders a server usually has.
    void fresh(bool specialFolders = true) {
        // The cache and the old server are dropped before the new home and server are made.
        CachedInformation::cachedInformation().reset();
        server_.reset();
        home_ = std::make_unique<test::ScopedHome>();
        server_ = std::make_unique<ScriptedImapServer>();
        if (specialFolders) {
            // The special folders are marked with their special-use flags.
            server().addMailbox("Trash", 0, "\\Trash");
            server().addMailbox("Sent", 0, "\\Sent");
            server().addMailbox("Drafts", 0, "\\Drafts");
        }
    }

    test::BinaryRun quilmmail(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home().path()});
        return test::runQuilmmail(args);
    }
    // Returns the run's output, for commands that print a new id; a non-zero status is reported
    // with the arguments.
    std::string ok(const std::vector<std::string>& args) {
        const auto run = quilmmail(args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(args) << "\n" << run.out;
        return run.out;
    }
    void addAccount() {
        const std::string password = home().path() + "/password";
        std::ofstream(password) << ScriptedImapServer::kPassword << "\n";
        ok({"account", "add", "--imap", "--host", "127.0.0.1", "--port",
            std::to_string(server().port()), "--user", ScriptedImapServer::kUser, "--address",
            "user@example.org", "--auth", "plain", "--password-file", password});
    }
    // A receive; whether it succeeded is the scenario's to check.
    test::BinaryRun receive() { return quilmmail({"receive", "--account", "1", "--quiet"}); }

    // ---- the home, as the next start reads it ----
    void reload() {
        // The home is opened as the next start would open it, and the cache reset forces fresh
        // reads; a failure returns from this helper only.
        ASSERT_TRUE(ApplicationHome::useExisting(home().path()));
        CachedInformation::cachedInformation().reset();
    }
    std::map<std::string, std::int32_t> localFolders() {
        reload();
        std::map<std::string, std::int32_t> out;
        for (const auto& f : FolderInformation::loadAll(1)) {
            out[f->folderPathOnServer] = f->folderId;
        }
        return out;
    }
    // Subject -> list entry of a local folder.
    std::map<std::string, std::shared_ptr<MLI>> local(std::int32_t folderId) {
        reload();
        std::map<std::string, std::shared_ptr<MLI>> out;
        for (const auto& e : MLI::loadAll(1, folderId).value_or(MessageList{})) {
            // A subject held twice in one folder fails the test; the later entry replaces the
            // earlier in the map.
            EXPECT_FALSE(out.count(e->subject)) << "twice: " << e->subject;
            out[e->subject] = e;
        }
        return out;
    }
    std::set<std::string> localSubjects(std::int32_t folderId) {
        std::set<std::string> out;
        for (const auto& [subject, entry] : local(folderId)) {
            out.insert(subject);
        }
        return out;
    }
    std::int32_t localId(std::int32_t folderId, const std::string& subject) {
        const auto all = local(folderId);
        const auto found = all.find(subject);
        // -1 when the subject is not in the folder, which the callers' ASSERT_GT checks catch.
        return found == all.end() ? -1 : found->second->messageId;
    }
    std::size_t queued() {
        reload();
        // The number of queued offline operations still waiting for the server.
        return ImapLogInformation::loadAll(1).value_or(ImapLogList{}).size();
    }

    // ---- the server ----
    // Subject -> message of a server mailbox (\Deleted ones too).
    std::map<std::string, ScriptedImapServer::Message> onServer(const std::string& mailbox) {
        std::map<std::string, ScriptedImapServer::Message> out;
        // A missing mailbox gives an empty map.
        const auto box = server().mailbox(mailbox);
        if (!box) {
            return out;
        }
        for (const auto& m : box->messages) {
            // Every message built in this file has a Subject line, so the search is expected to
            // find it.
            const auto at = m.rfc822.find("Subject: ");
            const auto end = m.rfc822.find("\r\n", at);
            out[m.rfc822.substr(at + 9, end - at - 9)] = m;
        }
        return out;
    }
    std::set<std::string> serverSubjects(const std::string& mailbox) {
        std::set<std::string> out;
        for (const auto& [subject, m] : onServer(mailbox)) {
            // Messages marked \Deleted get " [deleted]" after the subject, so set comparisons tell
            // a removed message from a marked one.
            out.insert(subject + (m.flags.count("\\Deleted") ? " [deleted]" : ""));
        }
        return out;
    }
    // True if any command the server logged starts with prefix.
    bool commandSent(const std::string& prefix) {
        for (const auto& line : server().commandLog()) {
            if (line.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }
};

// A message nested `depth` multiparts deep around one text part.
std::string nestedMail(const std::string& subject, int depth) {
    // Wraps the text from the innermost level outward, with boundary "b<level>": for depth 2 the
    // b1 multipart holds the b2 multipart, which holds the text.
    std::string inner = "Content-Type: text/plain; charset=us-ascii\r\n\r\nthe deepest text\r\n";
    for (int level = depth; level >= 1; --level) {
        const std::string boundary = "b" + std::to_string(level);
        inner = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" +
                boundary + "\r\n" + inner + "\r\n--" + boundary + "--\r\n";
    }
    return "From: Sender <s@example.org>\r\nTo: user@example.org\r\nSubject: " + subject +
           "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@example.org>\r\nMIME-Version: 1.0\r\n" + inner;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ImapFaultsTest, AMessageNestedPastTheResponseCapIsFetchedWholeAndTheRestFollows) {
    // The server accepts nesting far deeper than the 99 levels of the message below.
    server().setMaxPartDepth(200);
    server().deliver("INBOX", mail("before"));
    server().deliver("INBOX", nestedMail("deep", 99));
    server().deliver("INBOX", mail("after"));
    addAccount();
    const auto run = receive();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(localSubjects(FolderInformation::Inbox),
              (std::set<std::string>{"before", "deep", "after"}));
    // The deep message is the second delivered, UID 2, and is fetched whole; the third is not.
    EXPECT_TRUE(commandSent("UID FETCH 2 (UID BODY.PEEK[])")) << "the deep one, whole";
    EXPECT_FALSE(commandSent("UID FETCH 3 (UID BODY.PEEK[])")) << "the others as usual";
    // Its text is kept with it, not left to a part fetch that cannot be named.
    const auto dump = ok({"store"});
    EXPECT_NE(dump.find("the deepest text"), std::string::npos) << dump;
}

TEST_F(ImapFaultsTest, AMessageThatCannotBeHadIsSkippedOnceAndReported) {
    server().setMaxPartDepth(200);
    server().deliver("INBOX", nestedMail("deep", 99));
    server().deliver("INBOX", mail("after"));
    // Every whole-message fetch is refused; the brackets are escaped because the pattern is a
    // regular expression.
    server().refuse("BODY\\.PEEK\\[\\]", "[UNAVAILABLE] Cannot read this message");
    addAccount();
    const auto first = receive();
    // Status 5 marks a run that got only part of the mail.
    EXPECT_EQ(first.status, 5) << "partial, not a success\n" << first.out;
    // UID 1 is the deep message, delivered first here.
    EXPECT_NE(first.out.find("UID 1 in INBOX was skipped"), std::string::npos) << first.out;
    EXPECT_EQ(localSubjects(FolderInformation::Inbox), std::set<std::string>{"after"});
    EXPECT_EQ(serverSubjects("INBOX"), (std::set<std::string>{"deep", "after"}))
        << "left on the server";

    // Not fetched again, run after run: new mail is what lies above the newest kept.
    server().clearCommandLog();
    for (int run = 0; run < 2; ++run) {
        const auto again = receive();
        EXPECT_EQ(again.status, 0) << again.out;
    }
    for (const auto& line : server().commandLog()) {
        // The trailing space keeps "UID FETCH 1 " from matching a fetch of UID 10 or of a range
        // starting with 1.
        EXPECT_FALSE(line.starts_with("UID FETCH 1 ")) << line;
    }
}

// The terminal shows names with their controls and quotes escaped.
std::string withoutBackslashes(std::string text) {
    // Removes every backslash, so an escaped CR LF shown as \r\n compares as "rn" and an escaped
    // NUL as "0".
    std::erase(text, '\\');
    return text;
}

TEST_F(ImapFaultsTest, AFolderThatCannotBeNamedOrReadIsSkippedAndTheRestIsSynced) {
    const struct {
        const char* name;
        std::string folder;
        std::function<void(ScriptedImapServer&)> fault;
        const char* shown; // as the error names it, without the escapes' backslashes
    } cases[] = {
        {"CR LF in the name", "Bad\r\nName", nullptr, "BadrnName"},
        {"NUL in the name", std::string("Bad\0Name", 8), nullptr, "Bad0Name"},
        {"bytes that are no UTF-8",
         "Bad\xff"
         "Name",
         nullptr, "Bad"},
        {"SELECT refused", "Secret",
         [](ScriptedImapServer& s) { s.refuse("^SELECT \"?Secret\"?$", "[NOPERM] Not for you"); },
         "Secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh home and server.
        fresh();
        server().addMailbox("Work");
        server().addMailbox(c.folder);
        server().deliver("INBOX", mail("in1"));
        server().deliver("Work", mail("w1"));
        server().deliver(c.folder, mail("hidden"));
        if (c.fault) {
            c.fault(server());
        }
        addAccount();
        // Two runs: the bad folder is skipped on each, and reported exactly once per run, while
        // INBOX and Work are synced.
        for (int run = 0; run < 2; ++run) {
            const auto result = receive();
            EXPECT_EQ(result.status, 5) << "partial\n" << result.out;
            EXPECT_EQ(occurrences(result.out, "was skipped"), 1u) << result.out;
            EXPECT_NE(withoutBackslashes(result.out).find(c.shown), std::string::npos)
                << result.out;
            EXPECT_EQ(localSubjects(FolderInformation::Inbox), std::set<std::string>{"in1"});
            const auto folders = localFolders();
            ASSERT_TRUE(folders.count("Work"));
            EXPECT_EQ(localSubjects(folders.at("Work")), std::set<std::string>{"w1"});
        }
    }
}

TEST_F(ImapFaultsTest, AFolderReadBeforeAndRefusedNowKeepsItsMail) {
    server().addMailbox("Secret");
    server().deliver("Secret", mail("s1"));
    server().deliver("INBOX", mail("in1"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    const std::int32_t secret = localFolders().at("Secret");
    ASSERT_EQ(localSubjects(secret), std::set<std::string>{"s1"});

    // Secret was synced once before the refusal starts.
    server().refuse("^SELECT \"?Secret\"?$", "[NOPERM] Not for you");
    server().deliver("INBOX", mail("in2"));
    const auto refused = receive();
    EXPECT_EQ(refused.status, 5) << refused.out;
    // One skip, naming the folder, after its escape backslashes are removed.
    EXPECT_EQ(occurrences(withoutBackslashes(refused.out), "\"Secret\" was skipped"), 1u)
        << refused.out;
    // The same id shows the folder was neither removed nor made again.
    EXPECT_EQ(localFolders().at("Secret"), secret);
    EXPECT_EQ(localSubjects(secret), std::set<std::string>{"s1"}) << "nothing removed";
    EXPECT_EQ(localSubjects(FolderInformation::Inbox), (std::set<std::string>{"in1", "in2"}));

    // With the refusal lifted, the next run adds s2 to the same local folder.
    server().clearFaults();
    server().deliver("Secret", mail("s2"));
    ASSERT_EQ(receive().status, 0);
    EXPECT_EQ(localSubjects(secret), (std::set<std::string>{"s1", "s2"}));
}

TEST_F(ImapFaultsTest, ANulHierarchyDelimiterIsAFlatNameSpace) {
    // A single NUL byte as the listed hierarchy delimiter.
    server().setListedSeparator(std::string(1, '\0'));
    server().addMailbox("Work");
    server().deliver("INBOX", mail("in1"));
    server().deliver("Work", mail("w1"));
    addAccount();
    for (int run = 0; run < 2; ++run) {
        const auto result = receive();
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(localSubjects(FolderInformation::Inbox), std::set<std::string>{"in1"});
        const auto folders = localFolders();
        ASSERT_TRUE(folders.count("Work"));
        EXPECT_EQ(localSubjects(folders.at("Work")), std::set<std::string>{"w1"});
    }
    reload();
    AccountInformation account;
    account.accountId = 1;
    ASSERT_TRUE(account.load());
    // The separator stored for the account is empty.
    EXPECT_EQ(account.imapSeparator, std::string());
}

TEST_F(ImapFaultsTest, ARefusedMoveBringsTheMessageBackAndNeverBorrowsAnotherFoldersUId) {
    const struct {
        const char* name;
        std::function<void(ScriptedImapServer&)> fault;
        const char* workNow; // the folder's path on the server afterwards
    } cases[] = {
        {"over quota",
         [](ScriptedImapServer& s) { s.refuse("^UID (MOVE|COPY)", "[OVERQUOTA] Quota exceeded"); },
         "Work"},
        {"the target renamed by another client",
         [](ScriptedImapServer& s) { s.renameMailbox("Work", "Job"); }, "Job"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        server().addMailbox("Work");
        server().deliver("INBOX", mail("in1"));
        server().deliver("Work", mail("w1"));
        addAccount();
        ASSERT_EQ(receive().status, 0);
        auto folders = localFolders();
        // operator[] puts 0 in for a missing path, which the ASSERT_GT below catches.
        const std::int32_t work = folders["Work"];
        const std::int32_t in1 = localId(FolderInformation::Inbox, "in1");
        ASSERT_GT(work, 0);
        ASSERT_GT(in1, 0);
        // Queued offline; the fault is set after, so it hits the replay.
        ok({"move", "--account", "1", "--folder", "-1", "--to", std::to_string(work),
            std::to_string(in1)});
        c.fault(server());
        // Two receives whose results go unchecked; only the end state matters.
        receive();
        receive();
        server().clearFaults();

        // Back where the server keeps it, with its own UID there.
        const auto inbox = local(FolderInformation::Inbox);
        ASSERT_TRUE(inbox.count("in1")) << testing::PrintToString(localSubjects(work));
        // The local UID must be the one INBOX gives the message, never a UID taken from Work.
        EXPECT_EQ(inbox.at("in1")->uId, std::to_string(onServer("INBOX").at("in1").uid));
        folders = localFolders();
        ASSERT_TRUE(folders.count(c.workNow));
        EXPECT_EQ(localSubjects(folders[c.workNow]), std::set<std::string>{"w1"});
        EXPECT_EQ(queued(), 0u) << "a refusal is final";

        // Deleting it now touches it and nothing else.
        ok({"delete", "--account", "1", "--folder", "-1",
            std::to_string(localId(FolderInformation::Inbox, "in1"))});
        ASSERT_EQ(receive().status, 0);
        // Empty even of marked messages, because serverSubjects lists those with " [deleted]".
        EXPECT_EQ(serverSubjects("INBOX"), std::set<std::string>{});
        EXPECT_EQ(serverSubjects("Trash"), std::set<std::string>{"in1"});
        EXPECT_EQ(serverSubjects(c.workNow), std::set<std::string>{"w1"});
    }
}

TEST_F(ImapFaultsTest, ANewUIdValidityOnASpecialFolderNeverLetsAnOldUIdTouchAnotherMessage) {
    const struct {
        const char* mailbox;
        std::int32_t folderId;
        const char* action; // what the user does to "A" offline
    } cases[] = {
        {"INBOX", FolderInformation::Inbox, "read"},
        {"INBOX", FolderInformation::Inbox, "delete"},
        {"Sent", FolderInformation::Sent, "delete"},
        {"Drafts", FolderInformation::Drafts, "delete"},
        {"Trash", FolderInformation::Trash, "delete"}, // for good
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mailbox) + " " + c.action);
        fresh();
        server().deliver(c.mailbox, mail("A"));
        server().deliver(c.mailbox, mail("B"));
        addAccount();
        ASSERT_EQ(receive().status, 0);
        const std::int32_t a = localId(c.folderId, "A");
        ASSERT_GT(a, 0);
        if (std::string(c.action) == "read") {
            ok({"flag", "--account", "1", "--folder", std::to_string(c.folderId), "--read",
                std::to_string(a)});
        } else {
            ok({"delete", "--account", "1", "--folder", std::to_string(c.folderId),
                std::to_string(a)});
        }
        // Recreated by another client: the same two, numbered the other way round.
        server().recreateMailbox(c.mailbox, 900, {mail("B"), mail("A")});
        receive();
        receive();

        const auto after = onServer(c.mailbox);
        ASSERT_TRUE(after.count("B"));
        // B carries no flag, so neither the read nor the delete reached it.
        EXPECT_TRUE(after.at("B").flags.empty()) << "B was never the user's target";
        EXPECT_TRUE(after.count("A")) << "what the old UID named is gone; nothing else went";
        // Outside Trash, B must not have been moved there by a delete aimed at A.
        if (c.folderId != FolderInformation::Trash) {
            EXPECT_EQ(serverSubjects("Trash").count("B"), 0u);
        }
        // The home follows the server's folder again, each message by its new UID.
        const auto here = local(c.folderId);
        for (const auto& [subject, entry] : here) {
            // Entries whose uId starts with "l" are not compared; every other entry must carry the
            // server's new UID.
            if (!entry->uId.starts_with("l")) {
                ASSERT_TRUE(after.count(subject)) << subject;
                EXPECT_EQ(entry->uId, std::to_string(after.at(subject).uid)) << subject;
            }
        }
    }
}

TEST_F(ImapFaultsTest, TwoFoldersWithOneUIdValidityStayTwoFolders) {
    // Both mailboxes get the same value, 77.
    server().addMailbox("Work", 77);
    server().addMailbox("Play", 77);
    server().deliver("Work", mail("w1"));
    server().deliver("Play", mail("p1"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    auto folders = localFolders();
    ASSERT_TRUE(folders.count("Work") && folders.count("Play")) << testing::PrintToString(folders);
    EXPECT_EQ(localSubjects(folders["Work"]), std::set<std::string>{"w1"});
    EXPECT_EQ(localSubjects(folders["Play"]), std::set<std::string>{"p1"});

    // Only w1 is deleted, from Work; Play must keep p1.
    ok({"delete", "--account", "1", "--folder", std::to_string(folders["Work"]),
        std::to_string(localId(folders["Work"], "w1"))});
    ASSERT_EQ(receive().status, 0);
    EXPECT_EQ(serverSubjects("Work"), std::set<std::string>{});
    EXPECT_EQ(serverSubjects("Play"), std::set<std::string>{"p1"});
    EXPECT_EQ(serverSubjects("Trash"), std::set<std::string>{"w1"});
    // A real rename is still one: the old path gone, the identity under a new one.
    server().renameMailbox("Play", "Games");
    ASSERT_EQ(receive().status, 0);
    const auto renamed = localFolders();
    EXPECT_EQ(renamed.count("Games"), 1u);
    // Games must map to the local folder id Play had.
    EXPECT_EQ(renamed.at("Games"), folders["Play"]) << "the same local folder";
}

TEST_F(ImapFaultsTest, AConnectionLostDuringTheReplayKeepsTheQueueForTheNextRun) {
    server().deliver("INBOX", mail("m1"));
    server().deliver("INBOX", mail("m2"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    for (const char* subject : {"m1", "m2"}) {
        ok({"flag", "--account", "1", "--folder", "-1", "--read",
            std::to_string(localId(FolderInformation::Inbox, subject))});
    }
    ASSERT_EQ(queued(), 2u);
    // The connection is dropped on the UID STORE command.
    server().dropOn("^UID STORE", 1);
    EXPECT_NE(receive().status, 0) << "the run says it failed";
    // Both records stay queued and neither message is \Seen on the server.
    EXPECT_EQ(queued(), 2u) << "nothing the server did not answer leaves the queue";
    for (const auto& [subject, m] : onServer("INBOX")) {
        EXPECT_FALSE(m.flags.count("\\Seen")) << subject;
    }

    ASSERT_EQ(receive().status, 0);
    EXPECT_EQ(queued(), 0u);
    for (const auto& [subject, m] : onServer("INBOX")) {
        EXPECT_TRUE(m.flags.count("\\Seen")) << subject;
    }
    for (const auto& [subject, entry] : local(FolderInformation::Inbox)) {
        // After both runs the local entries are still read, not reset from the failed run.
        EXPECT_FALSE(entry->flag & MLI::FlagUnseen) << subject << " flipped back";
    }
}

TEST_F(ImapFaultsTest, AnIdleSessionTheServerDroppedIsOpenedAgainForTheReplay) {
    server().deliver("INBOX", mail("m1"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    reload();
    auto account = std::make_shared<AccountInformation>();
    account->accountId = 1;
    ASSERT_TRUE(account->load());
    // The flows run inside the test process with a callback that does nothing, so the replay can
    // follow a login the server has dropped.
    ConnectionThread thread{[](ConnectionThread::Payload) {}, nullptr};
    ImapFlows flows(thread, *account);
    ASSERT_TRUE(flows.imapConnectAndLogin());
    // Connections counted before the drop, so the replay's reconnect shows as exactly one more.
    const int before = server().connections();
    // The server's autologout: the session dies while nothing is sent.
    server().dropAfterIdleSeconds(0.2);
    // Waits 600 ms, three times the idle limit, so the server drops the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    server().dropAfterIdleSeconds(0);
    // Marking m1 read locally queues one record, checked next.
    ASSERT_TRUE(MessageUtil::updateUnseenFlag(1, FolderInformation::Inbox,
                                              {localId(FolderInformation::Inbox, "m1")}, false));
    ASSERT_EQ(ImapLogInformation::loadAll(1).value_or(ImapLogList{}).size(), 1u);

    EXPECT_TRUE(flows.checkImapLog());
    EXPECT_EQ(server().connections(), before + 1);
    EXPECT_TRUE(onServer("INBOX").at("m1").flags.count("\\Seen"));
    EXPECT_TRUE(ImapLogInformation::loadAll(1).value_or(ImapLogList{}).empty());
    // Closes the shared client's connection before the server and home go away.
    ImapClient::instance().close();
}

TEST_F(ImapFaultsTest, MovesUseWhatTheServerOffersAndExpungeOnlyTheirOwnMessages) {
    const struct {
        const char* name;
        std::set<std::string> capabilities;
        bool move;
    } cases[] = {
        {"MOVE", {"IMAP4rev1", "UIDPLUS", "MOVE", "SPECIAL-USE"}, true},
        {"UIDPLUS", {"IMAP4rev1", "UIDPLUS", "SPECIAL-USE"}, false},
        {"neither", {"IMAP4rev1", "SPECIAL-USE"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        server().setCapabilities(c.capabilities);
        server().addMailbox("Work");
        server().deliver("INBOX", mail("mine"));
        // deliver returns the message's UID, used to mark it \Deleted below.
        const auto theirs = server().deliver("INBOX", mail("theirs"));
        addAccount();
        ASSERT_EQ(receive().status, 0);
        // Another client marks a message deleted and leaves it for its own expunge.
        server().setFlags("INBOX", theirs, {"\\Deleted"});
        const auto folders = localFolders();
        ok({"move", "--account", "1", "--folder", "-1", "--to", std::to_string(folders.at("Work")),
            std::to_string(localId(FolderInformation::Inbox, "mine"))});
        server().clearCommandLog();
        ASSERT_EQ(receive().status, 0);

        // UID MOVE is sent only when the server offers MOVE.
        EXPECT_EQ(commandSent("UID MOVE"), c.move);
        EXPECT_EQ(serverSubjects("Work"), std::set<std::string>{"mine"});
        EXPECT_EQ(serverSubjects("INBOX").count("theirs [deleted]"), 1u)
            << "another client's mark is its own business";
        // mine may remain in INBOX only if it is marked \Deleted.
        EXPECT_EQ(onServer("INBOX").count("mine") &&
                      !onServer("INBOX").at("mine").flags.count("\\Deleted"),
                  false);
        // A second receive must not fetch mine into Work again as a new message.
        ASSERT_EQ(receive().status, 0);
        const auto work = local(folders.at("Work"));
        ASSERT_EQ(work.size(), 1u) << "moved once, never fetched again as new";
        EXPECT_EQ(work.at("mine")->uId, std::to_string(onServer("Work").at("mine").uid));
    }
}

TEST_F(ImapFaultsTest, NewMailIsFoundByUIdWhateverItsDate) {
    // Dated in the far future, so a receive that chose new mail by date would mishandle it.
    server().deliver("INBOX", mail("future", "Fri, 1 Jan 2100 10:00:00 +0000"));
    server().deliver("INBOX", mail("now", "Tue, 2 Jan 2024 10:00:00 +0000"));
    addAccount();
    // Four runs, each leaving both messages once.
    for (int run = 0; run < 4; ++run) {
        ASSERT_EQ(receive().status, 0);
        EXPECT_EQ(localSubjects(FolderInformation::Inbox), (std::set<std::string>{"future", "now"}))
            << "run " << run;
    }

    // A new account over an inbox of two years: the 20 newest by arrival.
    fresh();
    std::set<std::string> newest;
    for (int n = 0; n < 60; ++n) {
        char date[64];
        // Dates do not follow arrival: n = 38 is dated 11 Sep 2024 and n = 39, delivered after it,
        // 12 Mar 2024; the expected set is the last 20 delivered (n from 40 to 59).
        std::snprintf(date, sizeof date, "Mon, %d %s %d 10:00:00 +0000", 1 + n % 28,
                      n % 2 ? "Mar" : "Sep", 2023 + n / 30);
        const std::string subject = "m" + std::to_string(n);
        server().deliver("INBOX", mail(subject, date));
        if (n >= 40) {
            newest.insert(subject);
        }
    }
    addAccount();
    ASSERT_EQ(receive().status, 0);
    EXPECT_EQ(localSubjects(FolderInformation::Inbox), newest);
}

TEST_F(ImapFaultsTest, SpecialFoldersAreKnownByTheirMarksOrExactNames) {
    // A server in another language, and folders whose names only contain a special word.
    fresh(false);
    // Names in another language, known only by their marks.
    server().addMailbox("Gesendet", 0, "\\Sent");
    server().addMailbox("Papierkorb", 0, "\\Trash");
    server().addMailbox("Resend");
    server().addMailbox("Sending");
    server().deliver("Resend", mail("again"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    const auto folders = localFolders();
    EXPECT_EQ(folders.at("Gesendet"), FolderInformation::Sent);
    EXPECT_EQ(folders.at("Papierkorb"), FolderInformation::Trash);
    ASSERT_TRUE(folders.count("Resend") && folders.count("Sending"));
    // Resend is a folder of its own with a positive id, not the outbox.
    EXPECT_GT(folders.at("Resend"), 0) << "an ordinary folder, not the outbox";
    EXPECT_GT(folders.at("Sending"), 0);
    EXPECT_EQ(localSubjects(folders.at("Resend")), std::set<std::string>{"again"});
    EXPECT_TRUE(localSubjects(FolderInformation::Outbox).empty());
}

TEST_F(ImapFaultsTest, AFolderGoneFromTheServerLeavesNothingBehind) {
    server().addMailbox("Work");
    server().deliver("Work", mail("w1"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    const std::int32_t work = localFolders().at("Work");
    // The folder's directory exists after the first sync, so its removal below is meaningful.
    const std::string directory = StorePath::folderDirectory(1, work);
    ASSERT_TRUE(std::filesystem::exists(directory));

    server().removeMailbox("Work");
    ASSERT_EQ(receive().status, 0);
    EXPECT_EQ(localFolders().count("Work"), 0u);
    EXPECT_FALSE(std::filesystem::exists(directory)) << "its message files went with it";
    reload();
    AccountInformation account;
    account.accountId = 1;
    ASSERT_TRUE(account.load());
    const auto& roots = account.imapFoldersInRoot;
    // Work is no longer among the account's root folders.
    EXPECT_EQ(std::count(roots.begin(), roots.end(), "Work"), 0) << testing::PrintToString(roots);
}

TEST_F(ImapFaultsTest, AMessageDeletedIntoATrashKeptOnTheDeviceNeverComesBack) {
    // Without a server Trash, deleted mail goes to the local Trash only.
    fresh(false); // only the inbox
    server().deliver("INBOX", mail("m1"));
    server().deliver("INBOX", mail("m2"));
    addAccount();
    ASSERT_EQ(receive().status, 0);
    ok({"delete", "--account", "1", "--folder", "-1",
        std::to_string(localId(FolderInformation::Inbox, "m1"))});
    // Two runs: m1 is gone from the server, not brought back into INBOX, kept in the local Trash,
    // and nothing stays queued.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(receive().status, 0);
        EXPECT_EQ(serverSubjects("INBOX"), std::set<std::string>{"m2"}) << run;
        EXPECT_EQ(localSubjects(FolderInformation::Inbox), std::set<std::string>{"m2"}) << run;
        EXPECT_EQ(localSubjects(FolderInformation::Trash), std::set<std::string>{"m1"}) << run;
        EXPECT_EQ(queued(), 0u);
    }
}

} // namespace
} // namespace quilm
