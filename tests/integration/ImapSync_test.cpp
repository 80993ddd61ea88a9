// IMAP accounts end to end through the command line against the real Dovecot: the first
// receive mirrors the server's folders and mail, later receives follow what another client
// changed there, and what the user does with the command line (as on the screens) reaches the
// server at the next receive: every kind of queued operation, also those that name a folder or
// a message the server has not seen yet. The server is read and changed with plain IMAP.
#include "ImapHomeTest.h"
#include "app/RunBinary.h"
#include "codec/MimeString.h"
#include "core/ConnectionThread.h"
#include "core/MailSteps.h"
#include "net/ImapCommand.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/StoreLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace quilm {
namespace {

using test::RawClient;
using test::TestServers;
using MLI = MessageListInformation;

// Builds a raw message with CRLF line ends in which the subject also becomes the Message-ID's
// local part and the body text, so distinct subjects give distinct Message-IDs. The day only
// changes the day of the month: day 5 gives "Tue, 5 Jan 2024 10:00:00 +0000", and the weekday
// stays "Tue" whatever the day.
std::string message(const std::string& subject, int day = 2) {
    return "From: Sender <s@example.org>\r\nTo: alice@localhost\r\nSubject: " + subject +
           "\r\nDate: Tue, " + std::to_string(day) + " Jan 2024 10:00:00 +0000\r\nMessage-ID: <" +
           subject + "@example.org>\r\n\r\nBody of " + subject + "\r\n";
}

// Every helper below reads the server through a new logged-in raw session, or reads the home after
// reload(), so each check sees what another client, or the next start of the program, would see.
class ImapSyncTest : public test::ImapHomeTest {
protected:
    // Extra arguments such as "--folder" and an id go after the fixed ones; ok() fails the test on
    // a non-zero exit status.
    void receive(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"receive", "--account", "1", "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        ok(args);
    }

    // ---- the server, over plain IMAP ----
    void onServer(const std::vector<std::string>& commands) {
        // Each call opens its own session, so a command that needs a selected mailbox (STORE,
        // EXPUNGE) must come after a SELECT in the same list. A failing command stops the rest,
        // because ASSERT returns from this method.
        auto c = raw();
        for (const auto& command : commands) {
            const auto r = c->imapCommand("s", command);
            ASSERT_TRUE(r && r->tagged.starts_with("s OK"))
                << command << ": " << (r ? r->tagged : "no reply");
        }
    }
    // The subjects in a server folder, with whether each is \Seen.
    std::map<std::string, bool> serverSubjects(const std::string& mailbox) {
        auto c = raw();
        std::map<std::string, bool> out;
        const auto selected = c->imapCommand("s", "SELECT " + ImapCommand::quoted(mailbox));
        EXPECT_TRUE(selected && selected->tagged.starts_with("s OK")) << mailbox;
        // BODY.PEEK keeps the fetch from setting \Seen, so reading the read state never changes
        // it.
        const auto r = c->imapCommand("f", "UID FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS "
                                           "(SUBJECT)])");
        if (!r) {
            return out;
        }
        // Each untagged FETCH line carries both FLAGS and the Subject header; lines without
        // "Subject: " are skipped.
        for (const auto& line : r->untagged) {
            const auto at = line.find("Subject: ");
            if (at == std::string::npos) {
                continue;
            }
            const auto end = line.find_first_of("\r\n", at);
            // The 9 skips "Subject: " itself. If no CR or LF follows, end is npos and the rest of
            // the line is taken.
            const std::string subject = line.substr(at + 9, end - at - 9);
            // An encoded subject is decoded, and the raw text is kept if decoding fails. Messages
            // that share a subject share one key, and the last one fetched decides its \Seen
            // value.
            out[MimeString::stringByDecodingRFC2047MessageHeader(subject).value_or(subject)] =
                line.find("\\Seen") != std::string::npos;
        }
        return out;
    }
    // The items of the server message with this subject.
    std::string serverFetch(const std::string& mailbox, const std::string& subject,
                            const std::string& items) {
        auto c = raw();
        c->imapCommand("s", "SELECT " + ImapCommand::quoted(mailbox));
        const auto found =
            c->imapCommand("f", "UID SEARCH SUBJECT " + ImapCommand::quoted(subject));
        // An empty string means the folder could not be searched or no message has that subject.
        if (!found || found->untagged.empty()) {
            return {};
        }
        // Takes the last token of the SEARCH reply: "* SEARCH 3" gives "3", and "* SEARCH 3 8"
        // gives "8", the last match.
        const std::string uId = found->untagged[0].substr(found->untagged[0].rfind(' ') + 1);
        const auto r = c->imapCommand("g", "UID FETCH " + uId + " (" + items + ")");
        return r && !r->untagged.empty() ? r->untagged[0] : std::string();
    }
    std::set<std::string> serverFolders() {
        auto c = raw();
        const auto r = c->imapCommand("l", "LIST \"\" \"*\"");
        std::set<std::string> out;
        for (const auto& line : r->untagged) {
            // The folder name is the last space-separated token of each LIST line, with its quotes
            // removed: `* LIST (\HasNoChildren) "." "Work.Sub"` gives Work.Sub.
            const auto quote = line.rfind(' ');
            std::string name = line.substr(quote + 1);
            if (name.size() >= 2 && name.front() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            out.insert(name);
        }
        return out;
    }

    // ---- the home, as the next start of the program reads it ----
    std::map<std::string, std::int32_t> localFolders() {
        reload();
        std::map<std::string, std::int32_t> out;
        // Keyed by the path on the server and mapped to the local folder id, so a rename on the
        // server shows up as a new key with the same id.
        for (const auto& f : FolderInformation::loadAll(1)) {
            out[f->folderPathOnServer] = f->folderId;
        }
        return out;
    }
    // Subject -> (message id, unseen) of a local folder.
    std::map<std::string, std::pair<std::int32_t, bool>> localSubjects(std::int32_t folderId) {
        reload();
        std::map<std::string, std::pair<std::int32_t, bool>> out;
        // A folder with no stored list counts as empty. The second value is true while the message
        // is unread.
        for (const auto& e : MLI::loadAll(1, folderId).value_or(MessageList{})) {
            out[e->subject] = {e->messageId, (e->flag & MLI::FlagUnseen) != 0};
        }
        return out;
    }
    std::size_t queued() {
        reload();
        // The number of recorded operations that are still waiting to be replayed on the server
        // for account 1.
        return ImapLogInformation::loadAll(1).value_or(ImapLogList{}).size();
    }
};

TEST_F(ImapSyncTest, FirstReceiveMirrorsTheServerAndLaterOnesFollowItsChanges) {
    // Work.Sub uses "." as the hierarchy separator, so it is a child of Work; the check on
    // parentFolderId below depends on that.
    onServer({"CREATE Work", "CREATE Work.Sub"});
    for (const char* subject : {"one", "two", "three"}) {
        ASSERT_TRUE(servers().deliver("alice", message(subject)));
    }
    // Delivered straight into the subfolder, to show that the first receive fetches mail from
    // folders other than INBOX as well.
    ASSERT_TRUE(servers().deliver("alice", message("filed"), "Work.Sub"));
    addAccount();
    receive();

    auto folders = localFolders();
    ASSERT_TRUE(folders.count("Work") && folders.count("Work.Sub"))
        << testing::PrintToString(folders);
    // Reloaded before reading one folder record directly, as the other readers of the home do.
    reload();
    EXPECT_EQ(FolderInformation::loadOneChunk(1, folders["Work.Sub"])->parentFolderId,
              folders["Work"]);
    auto inbox = localSubjects(FolderInformation::Inbox);
    EXPECT_EQ(inbox.size(), 3u);
    // The second value is the unread flag, so true means the message is still unread.
    EXPECT_TRUE(inbox["one"].second) << "new mail arrives unread";
    EXPECT_EQ(localSubjects(folders["Work.Sub"]).count("filed"), 1u);
    // Seen is false for all three, so fetching the mail did not set \Seen on the server.
    EXPECT_EQ(serverSubjects("INBOX"),
              (std::map<std::string, bool>{{"one", false}, {"three", false}, {"two", false}}))
        << "receiving marks nothing read on the server";

    // Mail that exists only here: a message waiting in the outbox.
    const std::string body = home.path() + "/body.txt";
    // The body file sits in the home directory, which is removed with the home.
    std::ofstream(body) << "Not sent yet.\n";
    ok({"compose", "--account", "1", "--to", "bob@localhost", "--subject", "Waiting", "--body-file",
        body});

    // Another client changes the server.
    onServer({"SELECT INBOX", "STORE 1 +FLAGS (\\Seen)", "STORE 2 +FLAGS (\\Deleted)", "EXPUNGE",
              "RENAME Work Job", "CREATE Later"});
    // After "two" is expunged and "four" arrives, the inbox holds one, three and four, so the
    // expected size stays at 3.
    ASSERT_TRUE(servers().deliver("alice", message("four", 5)));
    receive();
    folders = localFolders();
    EXPECT_TRUE(folders.count("Job") && folders.count("Job.Sub") && folders.count("Later"))
        << testing::PrintToString(folders);
    EXPECT_FALSE(folders.count("Work"));
    inbox = localSubjects(FolderInformation::Inbox);
    EXPECT_EQ(inbox.size(), 3u) << testing::PrintToString(inbox);
    EXPECT_FALSE(inbox.count("two"));
    EXPECT_TRUE(inbox.count("four"));
    EXPECT_FALSE(inbox["one"].second) << "read elsewhere";
    EXPECT_TRUE(inbox["three"].second);
    EXPECT_EQ(localSubjects(FolderInformation::Outbox).count("Waiting"), 1u);

    // A folder deleted and made again elsewhere is a new folder (a new UIDVALIDITY).
    const std::int32_t later = folders["Later"];
    // Deleting and creating the folder again gives it a new UIDVALIDITY, so the receive must drop
    // the old local folder and create a new local id.
    onServer({"DELETE Later", "CREATE Later"});
    receive();
    folders = localFolders();
    ASSERT_TRUE(folders.count("Later"));
    EXPECT_NE(folders["Later"], later);
    EXPECT_EQ(localSubjects(FolderInformation::Outbox).count("Waiting"), 1u)
        << "local-only mail stays";

    // One folder only.
    ASSERT_TRUE(servers().deliver("alice", message("five", 6)));
    ASSERT_TRUE(servers().deliver("alice", message("filed later", 6), "Job.Sub"));
    // Only Job.Sub is received, so "five", which waits in INBOX, must not appear locally yet.
    receive({"--folder", std::to_string(folders["Job.Sub"])});
    EXPECT_EQ(localSubjects(folders["Job.Sub"]).count("filed later"), 1u);
    EXPECT_FALSE(localSubjects(FolderInformation::Inbox).count("five"));
}

// Thousands of tiny parts through Dovecot: the message keeps its text and its first parts, and
// costs a few hundred files, not a file a part.
TEST_F(ImapSyncTest, AMessageOfThousandsOfTinyPartsCostsAFewHundredFiles) {
    std::string raw = "From: s@example.org\r\nTo: alice@localhost\r\nSubject: many parts\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"p\"\r\n"
                      "\r\n--p\r\nContent-Type: text/plain\r\n\r\nThe text of many parts.\r\n";
    // One text part plus the 2999 binary parts that the loop adds (i runs from 1 to 2999).
    constexpr int kParts = 3000;
    for (int i = 1; i < kParts; ++i) {
        raw += "--p\r\nContent-Type: application/octet-stream; name=\"p" + std::to_string(i) +
               ".bin\"\r\n\r\nx\r\n";
    }
    raw += "--p--\r\n";
    ASSERT_TRUE(servers().deliver("alice", raw));
    addAccount();
    receive();
    const auto inbox = localSubjects(FolderInformation::Inbox);
    ASSERT_TRUE(inbox.count("many parts"));
    const std::int32_t id = inbox.at("many parts").first;
    std::size_t files = 0;
    // The dash keeps a message id such as 12 from matching the files of message 123, whose names
    // start with "123-".
    const std::string prefix = std::to_string(id) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(
             home.documents() + "/1/" + std::to_string(FolderInformation::Inbox))) {
        files += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
    }
    EXPECT_GT(files, 0u);
    // No more than two files beyond the most parts a message stores, however many parts arrive.
    EXPECT_LE(files, static_cast<std::size_t>(MessageInformation::kMostSavedParts) + 2);
    const auto stored = MessageInformation::loadAll(1, FolderInformation::Inbox, id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->body.find("The text of many parts."), std::string::npos) << stored->body;
}

TEST_F(ImapSyncTest, WhatIsDoneOfflineReachesTheServerAtTheNextReceive) {
    onServer({"CREATE Old", "CREATE Parent", "CREATE Moving"});
    for (const char* subject :
         {"keep", "read me", "to folder", "to trash", "gone for good", "answered"}) {
        ASSERT_TRUE(servers().deliver("alice", message(subject)));
    }
    addAccount();
    receive();
    auto folders = localFolders();
    auto inbox = localSubjects(FolderInformation::Inbox);
    ASSERT_EQ(inbox.size(), 6u);
    // Looks up ids in the inbox map loaded once, before any change; an unknown subject would
    // insert an entry with id 0.
    const auto id = [&](const char* subject) { return std::to_string(inbox[subject].first); };

    // A new folder, and a message moved into it before the server knows the folder.
    const std::string projects = ok({"folder", "add", "--account", "1", "--name", "Projects"});
    // The target is the folder id just printed by "folder add", so the move is recorded before the
    // server has that folder.
    ok({"move", "--account", "1", "--folder", "-1", "--to", projects, id("to folder")});
    ok({"flag", "--account", "1", "--folder", "-1", "--read", id("read me")});
    // The first delete sends both messages to the local Trash. The trash copy of "gone for good"
    // is then deleted again from the folder given as -5, using the id read from Trash.
    ok({"delete", "--account", "1", "--folder", "-1", id("to trash"), id("gone for good")});
    const auto trash = localSubjects(FolderInformation::Trash);
    ok({"delete", "--account", "1", "--folder", "-5",
        std::to_string(trash.at("gone for good").first)});
    ok({"folder", "rename", "--account", "1", "--folder", std::to_string(folders["Old"]), "--name",
        "Older"});
    // Scratch is added and deleted before any receive, so the server must never show it; the
    // folder-name check after the receive confirms this.
    const std::string scratch = ok({"folder", "add", "--account", "1", "--name", "Scratch"});
    ok({"folder", "delete", "--account", "1", "--folder", scratch});
    ok({"folder", "move", "--account", "1", "--folder", std::to_string(folders["Moving"]), "--to",
        std::to_string(folders["Parent"])});
    // Replied to, as the composer marks it (on this, the main thread).
    reload();
    // Marks the message as replied on this thread, which takes the store lock. That lock must be
    // released before the child commands can take the home's writer lock.
    ASSERT_TRUE(MessageUtil::setReplied(1, FolderInformation::Inbox, inbox["answered"].first));
    StoreLock::release(); // the commands below take the home's writer lock
    // Only a lower bound: at least nine of the operations above are recorded, and the exact count
    // depends on how each one is recorded.
    EXPECT_GE(queued(), 9u);

    receive();
    // Zero means every queued record, including those naming the new folder and the new local
    // message, was replayed.
    EXPECT_EQ(queued(), 0u) << "every record reached the server";
    EXPECT_EQ(
        serverSubjects("INBOX"),
        (std::map<std::string, bool>{{"answered", false}, {"keep", false}, {"read me", true}}));
    // The replied mark from setReplied arrives on the server as the \Answered flag.
    EXPECT_NE(serverFetch("INBOX", "answered", "FLAGS").find("\\Answered"), std::string::npos);
    EXPECT_EQ(serverSubjects("Projects"), (std::map<std::string, bool>{{"to folder", false}}));
    EXPECT_EQ(serverSubjects("Trash"), (std::map<std::string, bool>{{"to trash", false}}));
    const auto names = serverFolders();
    EXPECT_TRUE(names.count("Older") && !names.count("Old") && !names.count("Scratch") &&
                names.count("Parent.Moving") && !names.count("Moving"))
        << testing::PrintToString(names);

    // The local side agrees, and the moved message carries the UID the server gave it.
    folders = localFolders();
    ASSERT_TRUE(folders.count("Projects")) << testing::PrintToString(folders);
    // Creating the folder on the server must not give it a new local id.
    EXPECT_EQ(folders["Projects"], std::stoi(projects)) << "the folder kept its id";
    const auto inProjects = localSubjects(folders["Projects"]);
    ASSERT_EQ(inProjects.count("to folder"), 1u);
    reload();
    const auto entry = MLI::loadOneChunk(1, folders["Projects"], inProjects.at("to folder").first);
    ASSERT_TRUE(entry);
    // A uId starting with "l" is the local one given before the server knew the message; after the
    // replay the entry must carry the server's UID.
    EXPECT_FALSE(entry->uId.starts_with("l"));
    EXPECT_EQ(localSubjects(FolderInformation::Inbox).size(), 3u);

    // A second receive changes nothing and deletes nothing.
    receive();
    EXPECT_EQ(localSubjects(FolderInformation::Inbox).size(), 3u);
    EXPECT_EQ(localSubjects(folders["Projects"]).size(), 1u);
    EXPECT_EQ(serverSubjects("Projects").size(), 1u);
}

TEST_F(ImapSyncTest, ASentMessageIsFiledInTheServersSentFolder) {
    addAccount();
    receive();
    const std::string body = home.path() + "/body.txt";
    std::ofstream(body) << "See you at ten.\n";
    ok({"compose", "--account", "1", "--to", servers().user("bob").address, "--subject", "Meeting",
        "--body-file", body, "--send", "--quiet"});
    // Sending goes straight through the submission server, and the outbox is emptied at once.
    EXPECT_EQ(servers().messageCount("bob"), 1);
    EXPECT_TRUE(localSubjects(FolderInformation::Outbox).empty());
    // The copy for the server's Sent folder stays queued until the next receive replays it.
    EXPECT_TRUE(serverSubjects("Sent").empty()) << "not before the next receive";

    receive();
    // The copy is stored on the server already marked \Seen.
    EXPECT_EQ(serverSubjects("Sent"), (std::map<std::string, bool>{{"Meeting", true}}));
    EXPECT_EQ(queued(), 0u);
    const auto sent = localSubjects(FolderInformation::Sent);
    ASSERT_EQ(sent.count("Meeting"), 1u);
    reload();
    const auto entry = MLI::loadOneChunk(1, FolderInformation::Sent, sent.at("Meeting").first);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->uId.starts_with("l")) << "the copy carries the server's UID";
    receive();
    // The stored copy already carries the server's UID, so receiving again does not fetch it a
    // second time.
    EXPECT_EQ(localSubjects(FolderInformation::Sent).size(), 1u) << "not fetched back again";
}

// A single IMAP account stays connected after its receive and replays what the user queues
// meanwhile, as the application's idle state does.
TEST_F(ImapSyncTest, AnIdleSessionReplaysWhatIsQueuedWhileItWaits) {
    ASSERT_TRUE(servers().deliver("alice", message("waiting")));
    addAccount();
    receive();
    reload();
    const auto inbox = localSubjects(FolderInformation::Inbox);
    ASSERT_EQ(inbox.count("waiting"), 1u);
    reload();
    // The payload callback does nothing; only the thread's type and the server's state are
    // watched.
    ConnectionThread thread([](ConnectionThread::Payload) {}, std::make_shared<MailSteps>());
    thread.setCurrentAccountId(1);
    thread.setNextAccountId(1);
    thread.setType(ConnectionThread::kReceiveOnly);
    ASSERT_TRUE(thread.start());
    // Waits up to 400 × 50 ms = 20 s for the receive to finish and the thread to settle into
    // idling.
    for (int i = 0; i < 400 && thread.type() != ConnectionThread::kIdling; ++i) {
        ::usleep(50000);
    }
    ASSERT_EQ(thread.type(), ConnectionThread::kIdling);
    // On this (the main) thread, as the message list does it.
    ASSERT_TRUE(MessageUtil::updateUnseenFlag(1, FolderInformation::Inbox,
                                              {inbox.at("waiting").first}, false));
    bool seen = false;
    // Polls the server for up to 100 × 100 ms = 10 s, using a new session each time. A subject
    // that is missing reads as false through the map's operator[].
    for (int i = 0; i < 100 && !seen; ++i) {
        ::usleep(100000);
        seen = serverSubjects("INBOX")["waiting"];
    }
    // The thread is cancelled before the join, because an idling session would otherwise keep
    // waiting.
    thread.cancel();
    thread.join();
    EXPECT_TRUE(seen) << "the queued change reached the server while idling";
}

} // namespace
} // namespace quilm
