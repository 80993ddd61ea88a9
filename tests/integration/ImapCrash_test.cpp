// IMAP receives killed at random moments and started again, as a user whose machine dies mid-run
// would: during a first synchronisation and during the replay of operations made offline. At
// the end the home and the server agree: nothing lost on either side, nothing twice, no queued
// operation with a visible effect applied twice, every record readable.
#include "ImapHomeTest.h"
#include "KillRuns.h"
#include "app/RunBinary.h"
#include "net/ImapCommand.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>

namespace quilm {
namespace {

using test::RawClient;
using MLI = MessageListInformation;

// Builds one message for alice; the minute is 00 for an odd-length subject and 30 for an even one,
// so "Mail 10" (7 characters) is dated 10:00:00 and "Mail 4" (6 characters) 10:30:00.
std::string message(const std::string& subject, int day) {
    return "From: s@example.org\r\nTo: alice@localhost\r\nSubject: " + subject + "\r\nDate: Tue, " +
           std::to_string(day) + " Jan 2024 10:" + (subject.size() % 2 ? "00" : "30") +
           ":00 +0000\r\n\r\nBody of " + subject + "\r\n";
}

class ImapCrashTest : public test::ImapHomeTest {
protected:
    // Adds the account as the base fixture does, then sets the "Max Message" preference to 100000.
    void addAccount() {
        ImapHomeTest::addAccount();
        ok({"prefs", "set", "Max Message", "100000"});
    }

    // Receives again and again, killing `kills` runs at a random moment drawn from the length
    // of a whole run (which shrinks as less is left to do), then once to the end. The kills
    // that landed.
    int killAndResume(int kills, int windowMs, unsigned seed) {
        // killRuns is handed a function that starts one child run and returns its pid, the number
        // of runs to kill, the window in milliseconds and the seed of the random moments.
        const int landed = test::killRuns(
            [&] {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    // In the child, standard output and error go to /dev/null so killed runs print
                    // nothing into the test's output.
                    const int devnull = ::open("/dev/null", O_WRONLY);
                    ::dup2(devnull, 1);
                    ::dup2(devnull, 2);
                    ::execl(QUILM_BINARY, "quilmmail", "--home", home.path().c_str(), "receive",
                            "--account", "1", "--quiet", nullptr);
                    // Reached only if execl fails; std::_Exit ends the child at once with status
                    // 127, without the exit handlers or stdio buffers copied from the test
                    // process.
                    std::_Exit(127);
                }
                return pid;
            },
            kills, windowMs, seed);
        // A last run left to finish, so the checks see the end state after every interrupted one.
        ok({"receive", "--account", "1", "--quiet"});
        return landed;
    }

    // ---- the server ----
    // Subject -> how often the server folder holds it, and whether the last is \Seen.
    std::map<std::string, std::pair<int, bool>> onServer(const std::string& mailbox) {
        auto c = raw();
        std::map<std::string, std::pair<int, bool>> out;
        // A mailbox that cannot be selected yields an empty map, which the comparisons then
        // report.
        const auto selected = c->imapCommand("s", "SELECT " + ImapCommand::quoted(mailbox));
        if (!selected || !selected->tagged.starts_with("s OK")) {
            return out;
        }
        // BODY.PEEK, so reading the subjects does not itself set \Seen and the flag checks stay
        // meaningful.
        const auto r = c->imapCommand("f", "FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
        for (const auto& line : r ? r->untagged : std::vector<std::string>{}) {
            const auto at = line.find("Subject: ");
            if (at != std::string::npos) {
                // The subject runs from after "Subject: " (9 characters) to the line end:
                // "Subject: Mail 4\r\n" gives "Mail 4".
                auto& entry = out[line.substr(at + 9, line.find_first_of("\r\n", at) - at - 9)];
                ++entry.first;
                // With duplicates, the flag of the last copy fetched is the one kept.
                entry.second = line.find("\\Seen") != std::string::npos;
            }
        }
        return out;
    }

    // ---- the home, as the next start reads it ----
    std::map<std::string, std::int32_t> folderIds() {
        reload();
        std::map<std::string, std::int32_t> out;
        for (const auto& f : FolderInformation::loadAll(1)) {
            // Two local folders with the same server path fail the test; the later one wins in the
            // map.
            EXPECT_FALSE(out.count(f->folderPathOnServer))
                << "two folders for " << f->folderPathOnServer;
            out[f->folderPathOnServer] = f->folderId;
        }
        return out;
    }
    // Subject -> how often the local folder holds it; every entry has its record.
    std::map<std::string, int> stored(std::int32_t folderId) {
        reload();
        std::map<std::string, int> out;
        const auto list = MLI::loadAll(1, folderId);
        EXPECT_TRUE(list);
        for (const auto& e : list.value_or(MessageList{})) {
            ++out[e->subject];
            // Every list entry must have its record readable, whatever moment the kills hit.
            EXPECT_TRUE(MessageInformation::loadAll(1, folderId, e->messageId))
                << "an entry without its record: " << e->subject;
        }
        const auto folder = FolderInformation::loadOneChunk(1, folderId);
        EXPECT_TRUE(folder);
        if (folder) {
            // The folder's stored count must match the entries actually listed.
            EXPECT_EQ(folder->messageCount, static_cast<int>(list.value_or(MessageList{}).size()));
        }
        return out;
    }
};

TEST_F(ImapCrashTest, KilledFirstSynchronisationsEndWithTheNewestOfEachFolderOnce) {
    std::vector<std::string> raws;
    for (int n = 1; n <= 60; ++n) {
        // Sixty inbox messages dated day 1 + n / 3, so up to three share a day.
        raws.push_back(message("Inbox " + std::to_string(n), 1 + n / 3));
    }
    ASSERT_TRUE(servers().deliverMany("alice", raws));
    for (int n = 1; n <= 25; ++n) {
        ASSERT_TRUE(servers().deliver("alice", message("Work " + std::to_string(n), 1), "Work"));
    }
    addAccount();
    // 35 kills in a 1500 ms window, seeded with 5 so a failure repeats the same moments.
    const int kills = killAndResume(35, 1500, 5u);
    EXPECT_GE(kills, 30) << "too few kills landed during a run";

    // An empty folder's first round takes its 20 newest; later rounds take only newer ones.
    const auto folders = folderIds();
    ASSERT_TRUE(folders.count("Work")) << testing::PrintToString(folders);
    for (const auto& [path, prefix, total] :
         {std::tuple<std::string, std::string, int>{"INBOX", "Inbox ", 60},
          {"Work", "Work ", 25}}) {
        const auto subjects = stored(folders.at(path));
        EXPECT_EQ(subjects.size(), 20u) << path << ": " << testing::PrintToString(subjects);
        // From total - 19 to total: Inbox 41 to 60 and Work 6 to 25, each exactly once.
        for (int n = total - 19; n <= total; ++n) {
            EXPECT_EQ(subjects.count(prefix + std::to_string(n)), 1u)
                << path << ": message " << n << " missing";
        }
        for (const auto& [subject, times] : subjects) {
            EXPECT_EQ(times, 1) << subject << " stored more than once";
        }
    }
    const auto server = onServer("INBOX");
    EXPECT_EQ(server.size(), 60u);
    for (const auto& [subject, entry] : server) {
        // Receiving must never mark a server message read.
        EXPECT_FALSE(entry.second) << subject << " marked read by a receive";
    }
}

TEST_F(ImapCrashTest, KilledReplaysApplyEveryQueuedOperationOnce) {
    std::vector<std::string> raws;
    for (int n = 1; n <= 10; ++n) {
        raws.push_back(message("Mail " + std::to_string(n), 1 + n));
    }
    ASSERT_TRUE(servers().deliverMany("alice", raws));
    ASSERT_TRUE(servers().deliver("alice", message("Filed", 1), "Work"));
    addAccount();
    // One complete receive first, so the offline changes below act on messages known to the home.
    ok({"receive", "--account", "1", "--quiet"});
    auto folders = folderIds();
    std::map<std::string, std::int32_t> id;
    reload();
    for (const auto& e : MLI::loadAll(1, FolderInformation::Inbox).value_or(MessageList{})) {
        id[e->subject] = e->messageId;
    }
    ASSERT_EQ(id.size(), 10u);
    // Maps message numbers to the local message ids of "Mail n", as strings for the command line.
    const auto ids = [&](std::initializer_list<int> numbers) {
        std::vector<std::string> out;
        for (const int n : numbers) {
            out.push_back(std::to_string(id["Mail " + std::to_string(n)]));
        }
        return out;
    };
    // Returns args with the given ids appended, for commands that take messages as trailing
    // arguments.
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    // Offline: a new folder and mail moved into it, flags, deletions, folder changes.
    const std::string projects = ok({"folder", "add", "--account", "1", "--name", "Projects"});
    ok(with({"move", "--account", "1", "--folder", "-1", "--to", projects}, ids({1, 2, 3})));
    ok(with({"flag", "--account", "1", "--folder", "-1", "--read"}, ids({4, 5})));
    ok(with({"delete", "--account", "1", "--folder", "-1"}, ids({6, 7})));
    const std::string temp = ok({"folder", "add", "--account", "1", "--name", "Temp"});
    // Temp is created and deleted offline, so after the replay the server must hold no Temp
    // (checked below).
    ok({"folder", "delete", "--account", "1", "--folder", temp});
    ok({"folder", "rename", "--account", "1", "--folder", std::to_string(folders.at("Work")),
        "--name", "Job"});

    // 25 kills in an 800 ms window, seeded with 11.
    const int kills = killAndResume(25, 800, 11u);
    EXPECT_GE(kills, 20) << "too few kills landed during a run";

    reload();
    EXPECT_TRUE(ImapLogInformation::loadAll(1).value_or(ImapLogList{}).empty())
        << "every record reached the server";
    const auto inbox = onServer("INBOX");
    // Mail 4 and 5 read, 6 and 7 gone to Trash, 1 to 3 moved to Projects; 8 to 10 untouched, each
    // once.
    const std::map<std::string, std::pair<int, bool>> expectedInbox = {{"Mail 4", {1, true}},
                                                                       {"Mail 5", {1, true}},
                                                                       {"Mail 8", {1, false}},
                                                                       {"Mail 9", {1, false}},
                                                                       {"Mail 10", {1, false}}};
    EXPECT_EQ(inbox, expectedInbox);
    const std::map<std::string, std::pair<int, bool>> expectedProjects = {
        {"Mail 1", {1, false}}, {"Mail 2", {1, false}}, {"Mail 3", {1, false}}};
    EXPECT_EQ(onServer("Projects"), expectedProjects) << "moved exactly once";
    const std::map<std::string, std::pair<int, bool>> expectedTrash = {{"Mail 6", {1, false}},
                                                                       {"Mail 7", {1, false}}};
    EXPECT_EQ(onServer("Trash"), expectedTrash);
    // Work renamed to Job keeps its single message "Filed".
    EXPECT_EQ(onServer("Job").size(), 1u);
    EXPECT_TRUE(onServer("Temp").empty());

    folders = folderIds();
    EXPECT_TRUE(folders.count("Job") && folders.count("Projects") && !folders.count("Work") &&
                !folders.count("Temp"))
        << testing::PrintToString(folders);
    // The home mirrors the server: each subject once in the folder it ended up in.
    EXPECT_EQ(stored(FolderInformation::Inbox),
              (std::map<std::string, int>{
                  {"Mail 4", 1}, {"Mail 5", 1}, {"Mail 8", 1}, {"Mail 9", 1}, {"Mail 10", 1}}));
    EXPECT_EQ(stored(folders.at("Projects")),
              (std::map<std::string, int>{{"Mail 1", 1}, {"Mail 2", 1}, {"Mail 3", 1}}));
    EXPECT_EQ(stored(FolderInformation::Trash),
              (std::map<std::string, int>{{"Mail 6", 1}, {"Mail 7", 1}}));
}

} // namespace
} // namespace quilm
