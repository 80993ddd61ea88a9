// The connection thread's POP3 receive and SMTP send against the real servers: filing by
// rules, trimming to "Max Message", deleting on the server, sending through a fallback server,
// and the errors a user sees.
#include "KillRuns.h"
#include "TestServers.h"
#include "core/MailSteps.h"
#include "net/SocketConnection.h"
#include "ops/MailStoreFixture.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/Localization.h"
#include "store/RuleInformation.h"
#include "store/SMTPInformation.h"
#include "store/StoreLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace quilm {
namespace {

using test::TestServers;
using Payload = ConnectionThread::Payload;

std::string mail(int n, const std::string& subject, const std::string& from = "s@example.org") {
    return "From: Sender <" + from + ">\r\nTo: alice@localhost\r\nSubject: " + subject +
           "\r\nDate: Tue, 2 Jan 2024 10:" + (n < 10 ? "0" : "") + std::to_string(n) +
           ":00 +0000\r\nMessage-ID: <steps" + std::to_string(n) + "@example.org>\r\n\r\nText " +
           std::to_string(n) + "\r\n";
}

// Returns -1000 when the key is absent or its value is not an integer, so a missing key can never
// compare equal to a real type, index or count.
std::int64_t integer(const Payload& p, const char* key) {
    const auto it = p.find(key);
    return it == p.end() ? -1000 : it->second.integerValue().value_or(-1000);
}

// An absent key and a value that is not a string both give the empty string.
std::string text(const Payload& p, const char* key) {
    const auto it = p.find(key);
    const std::string* s = it == p.end() ? nullptr : it->second.get<std::string>();
    return s ? *s : "";
}

// Each test starts from empty mailboxes for all three users and a cleared relay record, with the
// test CA trusted for TLS and the defaults reset. The account points at the plain POP3 port with
// alice's login and keeps mail on the server.
class MailStepsTest : public test::MailStoreTest {
protected:
    void SetUp() override {
        test::MailStoreTest::SetUp();
        // Purging first keeps mail from earlier tests out of the server-side messageCount checks.
        ASSERT_TRUE(servers().purge({"alice", "bob", "carol"}));
        servers().clearRelayed();
        SocketConnection::setExtraCAFile(servers().caFile);
        UserDefaultsInitialize::initialize(); // "Max Message" as a new user has it
        makeAccount(false);
        pop(servers().pop3Port, false, alice().password);
    }
    void TearDown() override {
        // Cleared so that tests run later in the same process do not inherit the test CA.
        SocketConnection::setExtraCAFile("");
        test::MailStoreTest::TearDown();
    }
    const TestServers& servers() const { return TestServers::get(); }
    const test::TestUser& alice() const { return servers().user("alice"); }

    // Rewrites only the incoming settings shown here on the stored account and saves them; every
    // other field stays as makeAccount left it. The tests pass deleteAfter as 0 or -1.
    void pop(int port, bool ssl, const std::string& password, int deleteAfter = 0) {
        auto a = cache.getAccount(kAccount);
        ASSERT_TRUE(a);
        a->hostName = servers().tlsName;
        a->port = port;
        a->useSSL = ssl;
        a->userName = alice().name;
        a->password = password;
        a->authenticationType = 2;
        a->deleteAfter = deleteAfter;
        a->address = alice().address;
        a->name = "Alice";
        ASSERT_TRUE(a->save());
    }

    // Saves a new outgoing server record under `id` with alice's login. It uses EXPECT rather than
    // ASSERT because the function returns a value.
    std::shared_ptr<SMTPInformation> smtp(int id, int port, bool ssl, const std::string& password) {
        auto s = std::make_shared<SMTPInformation>();
        s->smtpId = id;
        s->hostName = servers().tlsName;
        s->port = port;
        s->useSSL = ssl;
        s->userName = alice().name;
        s->password = password;
        s->authenticationType = 0;
        EXPECT_TRUE(s->save());
        return s;
    }

    // Runs one pass of the connection thread for the test account and returns every payload it
    // emitted, in order. The callback may run on the thread, so pushes are guarded by the mutex.
    // join() waits for the last event, and the final lock orders the read after the last push.
    std::vector<Payload> run(std::int32_t type) {
        std::mutex mutex;
        std::vector<Payload> events;
        ConnectionThread thread(
            [&](Payload p) {
                std::lock_guard lock(mutex);
                events.push_back(std::move(p));
            },
            std::make_shared<MailSteps>());
        // Current and next account are the same and isAll is false, so only this account is
        // processed.
        thread.setCurrentAccountId(kAccount);
        thread.setNextAccountId(kAccount);
        thread.setIsAll(false);
        thread.setType(type);
        EXPECT_TRUE(thread.start());
        thread.join();
        std::lock_guard lock(mutex);
        return events;
    }

    // Keeps the events whose type key equals `type`. An event with no type reads as -1000 and
    // never matches.
    static std::vector<Payload> ofType(const std::vector<Payload>& events, std::int32_t type) {
        std::vector<Payload> out;
        for (const auto& e : events) {
            if (integer(e, ConnectionThread::kTypeKey) == type) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Subjects in the stored list order of the folder. A failed load gives an empty list.
    std::vector<std::string> subjectsIn(std::int32_t folderId) {
        std::vector<std::string> out;
        for (const auto& e : MLI::loadAll(kAccount, folderId).value_or(MessageList{})) {
            out.push_back(e->subject);
        }
        return out;
    }
};

TEST_F(MailStepsTest, ReceiveFilesByRulesTrimsAndReportsEveryMessage) {
    auto r = std::make_shared<RuleInformation>();
    r->ruleId = 1;
    r->folderId = kUser;
    Condition c;
    c.field = Condition::From;
    c.value = "lists.example";
    r->conditionArray = {c};
    ASSERT_TRUE(RuleInformation::saveAll({r}, kAccount));
    // With "Max Message" at 3 and six messages on the server, only the server's newest three (4, 5
    // and 6) are fetched. The rule files 6 under kUser, so the Inbox holds 4 and 5.
    UserDefaults::standardUserDefaults()->setInteger(3, "Max Message");
    for (int n = 1; n <= 5; ++n) {
        ASSERT_TRUE(servers().deliver("alice", mail(n, "Inbox " + std::to_string(n))));
    }
    ASSERT_TRUE(servers().deliver("alice", mail(6, "From a list", "news@lists.example")));
    // Drops the cached records so the run reads the rule and the default just saved.
    cache.reset();

    const auto events = run(ConnectionThread::kReceiveOnly);
    EXPECT_TRUE(ofType(events, ConnectionThread::kErrorOccured).empty());
    // "Max Message" also limits a receive to the newest three on the server.
    const auto added = ofType(events, ConnectionThread::kMessageAdded);
    ASSERT_EQ(added.size(), 3u);
    // The last added event carries index 3 of count 3. Indexes count from 1, and the count is the
    // number fetched in this run, not the mailbox size.
    EXPECT_EQ(integer(added[2], ConnectionThread::kMessageIndexKey), 3);
    EXPECT_EQ(integer(added[2], ConnectionThread::kMessageCountKey), 3);
    EXPECT_EQ(subjectsIn(FolderInformation::Inbox),
              (std::vector<std::string>{"Inbox 4", "Inbox 5"}));
    EXPECT_EQ(subjectsIn(kUser), (std::vector<std::string>{"From a list"}));
    EXPECT_EQ(ofType(events, ConnectionThread::kEndReceiving).size(), 1u);

    // Three more arrive: the inbox is trimmed to its newest three, oldest first out.
    for (int n = 7; n <= 9; ++n) {
        ASSERT_TRUE(servers().deliver("alice", mail(n, "Inbox " + std::to_string(n))));
    }
    // This run fetches only 7, 8 and 9, because 1 to 6 are already known. The Inbox would then
    // hold five (4, 5, 7, 8, 9), so 4 and 5 are removed, which gives exactly one kMessagesDeleted
    // event.
    const auto second = run(ConnectionThread::kReceiveOnly);
    EXPECT_EQ(ofType(second, ConnectionThread::kMessageAdded).size(), 3u);
    EXPECT_EQ(subjectsIn(FolderInformation::Inbox),
              (std::vector<std::string>{"Inbox 7", "Inbox 8", "Inbox 9"}));
    ASSERT_EQ(ofType(second, ConnectionThread::kMessagesDeleted).size(), 1u);
    // Counters agree with the lists.
    cache.reset();
    // The folder counters drop the trimmed messages along with the list entries.
    EXPECT_EQ(folder(FolderInformation::Inbox)->messageCount, 3);
    EXPECT_EQ(folder(FolderInformation::Inbox)->unreadCount, 3);
    // deleteAfter is 0 from SetUp, so trimming only removes local copies and all nine stay on the
    // server.
    EXPECT_EQ(servers().messageCount("alice"), 9) << "nothing deleted on the server";
}

// Old-dated bulk delivered after this week's mail: lowering "Max Message" keeps the newest
// mail by its own date, and the list is in that order whatever order the server delivered in.
TEST_F(MailStepsTest, TrimmingKeepsTheNewestByTheMessagesOwnDate) {
    // Builds a message whose Date is given explicitly, with `id` making the Message-ID unique.
    const auto dated = [](const std::string& subject, const std::string& date, int id) {
        return "From: s@example.org\r\nTo: alice@localhost\r\nSubject: " + subject +
               "\r\nDate: " + date + "\r\nMessage-ID: <dated" + std::to_string(id) +
               "@example.org>\r\n\r\nText\r\n";
    };
    // Four recent messages, all kept under the limit of 2500 and all stored on the first receive.
    for (int day = 10; day <= 13; ++day) {
        ASSERT_TRUE(servers().deliver(
            "alice", dated("Recent " + std::to_string(day),
                           std::to_string(day) + " Dec 2026 09:00:00 +0000", day)));
    }
    UserDefaults::standardUserDefaults()->setInteger(2500, "Max Message");
    EXPECT_EQ(ofType(run(ConnectionThread::kReceiveOnly), ConnectionThread::kMessageAdded).size(),
              4u);
    // Six old-dated messages are delivered after the recent ones, so they take server numbers 5 to
    // 10.
    for (int year = 2015; year <= 2020; ++year) {
        ASSERT_TRUE(servers().deliver(
            "alice", dated("Bulk " + std::to_string(year),
                           "1 Mar " + std::to_string(year) + " 09:00:00 +0000", year)));
    }
    // With a limit of 5, the server's five newest by number are Bulk 2016 to 2020 (numbers 6 to
    // 10). That makes nine in the Inbox, trimmed by Date to the newest five: Recent 10 to 13 plus
    // Bulk 2020, listed oldest first, so Bulk 2020 leads.
    UserDefaults::standardUserDefaults()->setInteger(5, "Max Message");
    const auto events = run(ConnectionThread::kReceiveOnly);
    EXPECT_EQ(ofType(events, ConnectionThread::kMessageAdded).size(), 5u)
        << "the newest five on the server by number";
    EXPECT_EQ(subjectsIn(FolderInformation::Inbox),
              (std::vector<std::string>{"Bulk 2020", "Recent 10", "Recent 11", "Recent 12",
                                        "Recent 13"}));
}

TEST_F(MailStepsTest, DeleteAfterRemovesFromTheServerOnlyWhatIsStored) {
    // Implicit TLS with deleteAfter -1: each message is removed from the server once it is stored,
    // which leaves the mailbox at 0.
    pop(servers().pop3sPort, true, alice().password, -1);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(servers().deliver("alice", mail(n, "M" + std::to_string(n))));
    }
    cache.reset();
    const auto events = run(ConnectionThread::kReceiveOnly);
    EXPECT_TRUE(ofType(events, ConnectionThread::kErrorOccured).empty());
    EXPECT_EQ(subjectsIn(FolderInformation::Inbox), (std::vector<std::string>{"M1", "M2", "M3"}));
    EXPECT_EQ(servers().messageCount("alice"), 0);
}

TEST_F(MailStepsTest, ConnectAndLoginFailuresAreReportedOnceAndTouchNothing) {
    // Each case breaks a different step (the login, the certificate name, the TLS handshake).
    // `title` is the localization key the error event must carry.
    const struct {
        const char* name;
        int port;
        bool ssl;
        std::string password;
        const char* title;
    } cases[] = {
        {"wrong password", servers().pop3Port, false, "wrong",
         "ConnectionThread_LoginConnectIncomingServer"},
        {"TLS name mismatch", servers().pop3sWrongNamePort, true, alice().password,
         "ConnectionThread_FailedToConnectIncomingServer"},
        {"TLS to a plain port", servers().pop3Port, true, alice().password,
         "ConnectionThread_FailedToConnectIncomingServer"},
    };
    // This single message shows that no failed attempt fetched or deleted anything.
    ASSERT_TRUE(servers().deliver("alice", mail(1, "untouched")));
    for (const auto& c : cases) {
        pop(c.port, c.ssl, c.password);
        // Drops the cached account so the run uses the settings pop() just saved.
        cache.reset();
        const auto events = run(ConnectionThread::kReceiveOnly);
        const auto errors = ofType(events, ConnectionThread::kErrorOccured);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(text(errors[0], ConnectionThread::kErrorMessageKey), L(c.title)) << c.name;
        // The server detail in the error event must name the host that failed.
        EXPECT_NE(text(errors[0], ConnectionThread::kServerMessageKey).find(servers().tlsName),
                  std::string::npos)
            << c.name << ": the detail names the server";
        EXPECT_TRUE(subjectsIn(FolderInformation::Inbox).empty()) << c.name;
        // A failure ends the run without the end-of-receiving event.
        EXPECT_TRUE(ofType(events, ConnectionThread::kEndReceiving).empty()) << c.name;
    }
    EXPECT_EQ(servers().messageCount("alice"), 1);
}

TEST_F(MailStepsTest, SendGoesThroughTheFallbackWhenThePrimaryRefusesAndFilesInSent) {
    // The primary uses plain submission with a wrong password, and the fallback in cycleSmtp uses
    // the TLS port with the right one, so every message has to go through server 2.
    smtp(1, servers().submissionPort, false, "wrong");
    smtp(2, servers().submissionsPort, true, alice().password);
    auto a = cache.getAccount(kAccount);
    a->primarySmtpId = 1;
    a->cycleSmtp = {2};
    ASSERT_TRUE(a->save());
    cache.reset();
    for (const char* subject : {"First", "Second"}) {
        auto m = std::make_shared<MessageInformation>();
        m->from = "Alice <" + alice().address + ">";
        m->subject = subject;
        // The body holds a line that is only ".", which the send has to dot-stuff so the DATA
        // phase does not end early.
        m->body = std::string("Hello from ") + subject + "\n.\nthe end";
        m->toArray = {servers().user("bob").address};
        m->bccArray = {servers().user("carol").address};
        // Each message is queued in the Outbox. A positive return means it was created.
        ASSERT_GT(MessageUtil::createMessageToSend(kAccount, FolderInformation::Outbox, m), 0);
    }
    const auto events = run(ConnectionThread::kSendOnly);
    EXPECT_EQ(ofType(events, ConnectionThread::kMessageSent).size(), 2u);
    // The primary's refusal is still reported, with the server's line.
    const auto errors = ofType(events, ConnectionThread::kErrorOccured);
    // Two messages went through the fallback, but the refusal is reported only once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(text(errors[0], ConnectionThread::kErrorMessageKey),
              L("ConnectionThread_FailedToSend"));
    EXPECT_EQ(subjectsIn(FolderInformation::Outbox), std::vector<std::string>{});
    EXPECT_EQ(subjectsIn(FolderInformation::Sent), (std::vector<std::string>{"First", "Second"}));
    // Every message filed as sent has its unsent flag cleared.
    for (const auto& e : MLI::loadAll(kAccount, FolderInformation::Sent).value_or(MessageList{})) {
        EXPECT_FALSE(MessageUtil::isFlagSet(*e, MLI::FlagUnsent));
    }
    EXPECT_EQ(servers().messageCount("bob"), 2);
    EXPECT_EQ(servers().messageCount("carol"), 2) << "Bcc recipients get it too";
    // A second send finds nothing to send.
    EXPECT_TRUE(ofType(run(ConnectionThread::kSendOnly), ConnectionThread::kMessageSent).empty());
    // The second run sent nothing, so bob's count is unchanged.
    EXPECT_EQ(servers().messageCount("bob"), 2);
}

// Kills a receive or send at random moments and starts it again, as a user whose machine dies
// mid-run would: nothing stored twice, nothing lost, nothing deleted on the server that is not
// stored, no message sent again once it is filed as sent.
class MailStepsCrashTest : public MailStepsTest {
protected:
    // One run in a child process, as the next start of the program does it: take the writer
    // lock (which repairs after a kill), load afresh, run, let go. 0 when it ended without an
    // error event.
    static int childRun(std::int32_t type) {
        // Fails with 90 when the writer lock is not taken in time. That code differs from 0 and
        // from 1, so the exit status tells a lock failure apart from a run with error events.
        if (StoreLock::acquire(std::chrono::seconds(10)) != StoreLock::Result::Acquired) {
            return 90;
        }
        // The forked child shares the parent's cached state, so it resets the cache to load
        // everything from the store as a fresh start would.
        CachedInformation::cachedInformation().reset();
        int errors = 0;
        {
            // Counts the events of one type as errors. The thread lives in this block, so it is
            // destroyed before the lock is released.
            ConnectionThread thread(
                [&](Payload p) { errors += integer(p, ConnectionThread::kTypeKey) == 24; },
                std::make_shared<MailSteps>());
            thread.setCurrentAccountId(kAccount);
            thread.setNextAccountId(kAccount);
            thread.setType(type);
            // 91 when the thread cannot start, which is again a code distinct from the others.
            if (!thread.start()) {
                return 91;
            }
            thread.join();
        }
        StoreLock::release();
        // 0 only when no counted error event was seen.
        return errors == 0 ? 0 : 1;
    }

    // Runs `type` again and again, killing `kills` runs at a random moment, then once to the
    // end. The moment is drawn from the length of a whole run, which shrinks as less is left
    // to do. The kills that landed.
    int killAndResume(std::int32_t type, int kills, int windowMs, unsigned seed) {
        // Each attempt forks a child that runs once. std::_Exit leaves without running atexit
        // handlers or static destructors, so the child ends as a bare process would and does not
        // run the parent's test teardown.
        const int landed = test::killRuns(
            [&] {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    std::_Exit(childRun(type));
                }
                return pid;
            },
            kills, windowMs, seed);
        // The final run is never killed and must exit with status 0.
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::_Exit(childRun(type));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the last run ended with " << status;
        // The parent looks at the home as the next start would.
        EXPECT_EQ(StoreLock::acquire(std::chrono::seconds(10)), StoreLock::Result::Acquired);
        // Drops the parent's cache so the checks that follow read what the children wrote.
        cache.reset();
        return landed;
    }

    // Subject -> how many times it is in the folder; every record is readable.
    std::map<std::string, int> storedSubjects(std::int32_t folderId) {
        std::map<std::string, int> out;
        const auto list = MLI::loadAll(kAccount, folderId);
        EXPECT_TRUE(list);
        for (const auto& e : list.value_or(MessageList{})) {
            ++out[e->subject];
            EXPECT_TRUE(MessageInformation::loadAll(kAccount, folderId, e->messageId))
                << "a list entry without its record: " << e->subject;
        }
        EXPECT_EQ(folder(folderId)->messageCount,
                  static_cast<int>(list.value_or(MessageList{}).size()));
        return out;
    }
};

TEST_F(MailStepsCrashTest, KilledReceivesKeepEveryMessageOnceAndDeleteOnlyWhatIsStored) {
    // The limit is far above 300, so trimming never removes a message and every stored one can be
    // counted.
    UserDefaults::standardUserDefaults()->setInteger(100000, "Max Message");
    int total = 0;
    int kills = 0;
    // The first pass keeps mail on the server and the second deletes what it stores.
    for (const int deleteAfter : {0, -1}) {
        pop(servers().pop3Port, false, alice().password, deleteAfter);
        std::vector<std::string> raws;
        // `total` keeps counting across passes, so subjects run Crash 0 to Crash 299 and are all
        // distinct. Message-IDs repeat every 60 (total % 60), so the store must not merge messages
        // by Message-ID.
        for (int n = 0; n < 150; ++n, ++total) {
            raws.push_back(mail(total % 60, "Crash " + std::to_string(total)));
        }
        ASSERT_TRUE(servers().deliverMany("alice", raws));
        // The parent gives up the writer lock so each child can take it. killAndResume takes it
        // back at the end.
        StoreLock::release();
        // Seeds 7 and 8, one per pass, so the two passes kill at different moments.
        kills += killAndResume(ConnectionThread::kReceiveOnly, 25, 400,
                               7u + static_cast<unsigned>(-deleteAfter));
        const auto stored = storedSubjects(FolderInformation::Inbox);
        // The size of the map counts distinct subjects. It is cumulative: 150 after the first pass
        // and 300 after the second.
        EXPECT_EQ(static_cast<int>(stored.size()), total) << "every message arrived";
        for (int n = 0; n < total; ++n) {
            EXPECT_EQ(stored.count("Crash " + std::to_string(n)), 1u) << "message " << n << " lost";
        }
        for (const auto& [subject, times] : stored) {
            EXPECT_EQ(times, 1) << subject << " stored more than once";
        }
    }
    // Up to 25 kills are aimed at in each of the two passes, so at least 40 of the 50 must land.
    EXPECT_GE(kills, 40) << "too few kills landed during a run";
    // Deletions of a killed session are never applied (the server applies them at QUIT), so
    // some of the second 150 stay on the server; every one of them is stored, as checked.
    const int left = servers().messageCount("alice");
    // The first 150 are never deleted, so at least 150 remain. The uninterrupted last run of the
    // second pass reaches QUIT, so fewer than 300 remain.
    EXPECT_GE(left, 150);
    EXPECT_LT(left, 300) << "the second pass deleted what it stored";
}

TEST_F(MailStepsCrashTest, KilledSendsDeliverEveryMessageAndNeverSendFiledOnesAgain) {
    // A single server with no fallback, so every delivery goes through it.
    smtp(1, servers().submissionsPort, true, alice().password);
    auto a = cache.getAccount(kAccount);
    a->primarySmtpId = 1;
    ASSERT_TRUE(a->save());
    cache.reset();
    constexpr int kMessages = 40;
    for (int n = 0; n < kMessages; ++n) {
        auto m = std::make_shared<MessageInformation>();
        m->from = "Alice <" + alice().address + ">";
        m->subject = "Queued " + std::to_string(n);
        m->body = "Note " + std::to_string(n);
        m->toArray = {servers().user("bob").address};
        ASSERT_GT(MessageUtil::createMessageToSend(kAccount, FolderInformation::Outbox, m), 0);
    }
    // Released so that the forked children can take the writer lock.
    StoreLock::release();
    const int kills = killAndResume(ConnectionThread::kSendOnly, 25, 600, 21u);
    EXPECT_GE(kills, 20);
    const auto sent = storedSubjects(FolderInformation::Sent);
    EXPECT_EQ(static_cast<int>(sent.size()), kMessages);
    EXPECT_TRUE(storedSubjects(FolderInformation::Outbox).empty());
    const int delivered = servers().messageCount("bob");
    // A kill after delivery but before filing may cause a resend, so only "at least once" holds
    // here.
    EXPECT_GE(delivered, kMessages) << "every message reached the mailbox at least once";
    // Everything is filed as sent: another run sends nothing.
    StoreLock::release();
    // With zero kills, killRuns makes no attempts and only the final run happens. That run finds
    // nothing queued, so bob's count must not move.
    killAndResume(ConnectionThread::kSendOnly, 0, 0, 1u);
    EXPECT_EQ(servers().messageCount("bob"), delivered);
}

} // namespace
} // namespace quilm
