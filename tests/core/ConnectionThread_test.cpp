/*
 * Drives the ConnectionThread work loop with scripted flows and checks two things: the exact list
 * of flow calls it makes and the event payloads it posts. ScriptedSteps logs each call under its
 * mutex and can run a test-supplied action inside a named call, such as a cancel or a retarget. It
 * also turns the idle sleep into a virtual clock that only tick() advances. The fixture writes
 * accounts to disk, then configures and starts the thread, collecting every posted payload from
 * the thread's side. finish() joins the thread, and eventSummary() reduces the payloads to
 * "type:account" strings for comparison.
 */
#include "TestHome.h"
#include "core/ConnectionThread.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quilm {
namespace {

using CT = ConnectionThread;
using namespace std::chrono_literals;

// Flows that record what the loop asked of them and do what the test scripts. The idle sleep
// is a virtual clock: it returns only when the test lets a tick pass, so idle sequences are
// exact and never wait on real time.
class ScriptedSteps : public CT::Steps {
public:
    // Guards calls, the during lookup, ticksAllowed and sleeping; `changed` is notified on every
    // recorded call, every entry into sleep and every released tick.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::map<int, bool> receiveResult;                      // by account; true when absent
    std::map<std::string, std::function<void(CT&)>> during; // runs inside the named call
    // The default lets every idle log replay succeed, so idling continues until a cancel, a
    // retarget or a change of type.
    std::function<bool(CT&)> checkImapLogResult = [](CT&) { return true; };
    // Idle intervals released by tick() and not yet consumed by sleep(); it goes up in tick() and
    // down only when sleep() returns true.
    int ticksAllowed = 0;
    // Number of threads currently parked in sleep(); tick() treats "sleeping > 0 with no tick
    // left" as proof that the loop used the released interval and parked again.
    int sleeping = 0;

    // The call is logged and its action copied under the lock, but the action runs after the lock
    // is released. Actions call back into the thread (cancel, setNextAccountId), and the test
    // thread's snapshot() and tick() take the same mutex meanwhile.
    void record(CT& thread, const std::string& call) {
        std::function<void(CT&)> action;
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            if (auto it = during.find(call); it != during.end()) {
                action = it->second;
            }
            changed.notify_all();
        }
        if (action) {
            action(thread);
        }
    }

    bool receiveMessagesFromPop(CT& thread, const AccountInformation& account) override {
        // Posted before the call is logged, once per receive; the expected summaries show these as
        // "0:id", in the same order as the "pop id" entries.
        thread.postStartReceiving(account.accountId);
        record(thread, "pop " + std::to_string(account.accountId));
        return result(account.accountId);
    }
    // The suffix records the poped argument. Expectations show it set after a POP receive ("send 1
    // poped") and clear after an IMAP one ("send 1").
    void sendMessages(CT& thread, const AccountInformation& account, bool poped) override {
        record(thread, "send " + std::to_string(account.accountId) + (poped ? " poped" : ""));
    }
    bool receiveMessagesFromImap(CT& thread, const AccountInformation& account) override {
        thread.postStartReceiving(account.accountId);
        // The thread's type is part of the entry, so cases can check which task type the loop
        // holds at the moment it calls the IMAP flow.
        record(thread, "imap " + std::to_string(account.accountId) + " type " +
                           std::to_string(thread.type()));
        const bool ok = result(account.accountId);
        // Only a successful receive marks the connection open. In the failing IMAP cases the
        // expected log then has neither a send nor any idle check.
        if (ok) {
            thread.setImapConnectionEstablished(true);
        }
        return ok;
    }
    bool checkImapLog(CT& thread, const AccountInformation& account) override {
        record(thread, "check " + std::to_string(account.accountId));
        return checkImapLogResult(thread);
    }
    void closeImapSession(CT& thread) override { record(thread, "close"); }
    // Each call stands for one idle interval, and the loop must always ask for kIdleInterval. It
    // returns true after consuming one released tick. It returns false on cancel, or when the
    // roughly 10 s guard in waitUntil runs out.
    bool sleep(CT& thread, double seconds) override {
        EXPECT_EQ(seconds, CT::kIdleInterval);
        std::unique_lock lock(mutex);
        ++sleeping;
        changed.notify_all();
        const bool woke = waitUntil(lock, [&] { return ticksAllowed > 0 || thread.isCancelled(); });
        --sleeping;
        // A cancel is checked again even when a tick woke the sleep. A tick released together with
        // a cancel then ends the idle instead of counting as a passed interval.
        if (!woke || thread.isCancelled()) {
            return false;
        }
        --ticksAllowed;
        return true;
    }

    // Lets one idle interval pass and waits until the thread sleeps again or has finished.
    void tick(CT& thread) {
        // When this returns, every call the loop made during the released interval is already in
        // the log, because the loop has either parked again or ended.
        std::unique_lock lock(mutex);
        ++ticksAllowed;
        changed.notify_all();
        // Neither a cancel nor the end of the run notifies the condition: it is looked at again
        // every few milliseconds.
        ASSERT_TRUE(waitUntil(
            lock, [&] { return (ticksAllowed == 0 && sleeping > 0) || thread.isFinished(); }));
    }
    void waitUntilSleeping() {
        // Blocks until the loop first parks, that is after the receive and send pass that precedes
        // idling.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(waitUntil(lock, [&] { return sleeping > 0; }));
    }
    std::vector<std::string> snapshot() {
        // Returns a copy, so assertions see a fixed list while the loop may still append to the
        // original.
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    // Waits at most 10 s, looking again at least every 5 ms.
    template <class Predicate> bool waitUntil(std::unique_lock<std::mutex>& lock, Predicate done) {
        // wait_for with a predicate tests done before waiting, so a condition that already holds
        // returns at once. The 2000 rounds of 5 ms give the 10 s bound.
        for (int i = 0; i < 2000; ++i) {
            if (changed.wait_for(lock, 5ms, done)) {
                return true;
            }
        }
        return false;
    }

    bool result(int accountId) {
        std::lock_guard lock(mutex);
        auto it = receiveResult.find(accountId);
        // An account with no scripted result succeeds.
        return it == receiveResult.end() || it->second;
    }
};

class ConnectionThreadTest : public test::HomeTest {
protected:
    // The thread holds this pointer. Looping tests replace it before each start(), so every run
    // gets a fresh log and a fresh script.
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();
    std::mutex eventsMutex;
    // Filled from the connection thread through the callback in start(), hence eventsMutex.
    std::vector<CT::Payload> events;
    std::unique_ptr<CT> thread;

    void TearDown() override {
        // The thread is destroyed first, before the shared cache and defaults that its loop reads
        // are cleared.
        thread.reset();
        CachedInformation::cachedInformation().reset();
        UserDefaults::resetStandardUserDefaults();
    }

    // Accounts in list order; `imap` names the IMAP ones.
    void makeAccounts(const std::vector<int>& ids, const std::vector<int>& imap = {}) {
        // Drops cached accounts left by an earlier case, so looping tests see only the accounts
        // written here.
        CachedInformation::cachedInformation().reset();
        StateInformation state;
        for (int id : ids) {
            AccountInformation a;
            a.accountId = id;
            // 1 marks an account the loop hands to the IMAP flow and 0 one it hands to the POP
            // flow, as the "imap"/"pop" entries in the expectations show.
            a.protocolType = std::find(imap.begin(), imap.end(), id) != imap.end() ? 1 : 0;
            ASSERT_TRUE(a.save());
            // This order is the walk order when isAll is set: {3, 1, 2} gives pop 3, pop 1, pop 2.
            state.accountArray.push_back({id, 0});
        }
        ASSERT_TRUE(state.saveAll());
    }

    void start(int accountId, int type, bool all) {
        // All settings are made before start(), so the loop reads them without racing the test
        // thread. Current and next account are equal, so the loop does not treat the first account
        // as a retarget.
        thread = std::make_unique<CT>(
            [this](CT::Payload payload) {
                std::lock_guard lock(eventsMutex);
                events.push_back(std::move(payload));
            },
            steps);
        thread->setCurrentAccountId(accountId);
        thread->setNextAccountId(accountId);
        thread->setIsAll(all);
        thread->setType(type);
        thread->setImapTask(CT::kImapSynchronizeAll);
        thread->start();
    }

    void finish() {
        // Joins before checking isFinished, so a missing finish flag fails here instead of racing.
        thread->join();
        ASSERT_TRUE(thread->isFinished());
    }

    // "type:account" for each event, or "type" when it carries no account.
    std::vector<std::string> eventSummary() {
        std::lock_guard lock(eventsMutex);
        std::vector<std::string> out;
        for (const auto& payload : events) {
            // at() throws if a payload lacks the type key; the account key is optional, because
            // error payloads carry none.
            std::string line = std::to_string(*payload.at(CT::kTypeKey).get<std::int64_t>());
            if (auto it = payload.find(CT::kAccountIdKey); it != payload.end()) {
                line += ":" + std::to_string(*it->second.get<std::int64_t>());
            }
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(ConnectionThreadTest, AllAccountsAreWorkedThroughInListOrderThenTheRunEnds) {
    makeAccounts({3, 1, 2});
    // Trace: pop 3 succeeds and sends, pop 1 fails and sends nothing, pop 2 succeeds and sends.
    // Then "23" closes the event list.
    steps->receiveResult[1] = false; // a failed POP receive skips that account's send
    start(3, CT::kReceiveAndSend, true);
    finish();
    EXPECT_EQ(steps->snapshot(), (std::vector<std::string>{"pop 3", "send 3 poped", "pop 1",
                                                           "pop 2", "send 2 poped"}));
    EXPECT_EQ(eventSummary(), (std::vector<std::string>{"0:3", "0:1", "0:2", "23"}));
    // Once the run has ended, the thread reports no current account.
    EXPECT_EQ(thread->currentAccountId(), -1);
}

TEST_F(ConnectionThreadTest, TaskTypesDecideWhichFlowsRun) {
    struct Case {
        int type;
        bool imap;
        bool receiveOk;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {CT::kReceiveAndSend, false, true, {"pop 1", "send 1 poped"}},
        {CT::kSendOnly, false, true, {"send 1"}},
        {CT::kReceiveOnly, false, true, {"pop 1"}},
        {CT::kSendOnly, true, true, {"send 1"}},
        {CT::kReceiveAndSend, true, false, {"imap 1 type 1"}},
        {CT::kReceiveOnly, true, false, {"imap 1 type 3"}},
    };
    // Every case gets fresh flows and events and a single account with id 1. The table shows that
    // send-only never calls a receive flow, even for IMAP, and that a failed IMAP receive ends the
    // pass before the send.
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.imap ? " imap" : " pop"));
        steps = std::make_shared<ScriptedSteps>();
        events.clear();
        makeAccounts({1}, c.imap ? std::vector<int>{1} : std::vector<int>{});
        steps->receiveResult[1] = c.receiveOk;
        start(1, c.type, false);
        finish();
        EXPECT_EQ(steps->snapshot(), c.calls);
        // Whatever flows ran, the run's last event is "23".
        EXPECT_EQ(eventSummary().back(), "23");
    }
}

TEST_F(ConnectionThreadTest, RetargetDuringAReceiveSwitchesAccountsWithoutAnError) {
    makeAccounts({1, 2});
    // The retarget lands on the loop's own thread while account 1 is still receiving, the way a
    // call from the main thread would land mid-receive.
    steps->during["pop 1"] = [](CT& t) { t.setNextAccountId(2); };
    start(1, CT::kReceiveAndSend, false);
    finish();
    // Account 1's send is skipped at the checkpoint; account 2 gets a full pass.
    EXPECT_EQ(steps->snapshot(), (std::vector<std::string>{"pop 1", "pop 2", "send 2 poped"}));
    EXPECT_EQ(eventSummary(), (std::vector<std::string>{"0:1", "0:2", "23"}));
}

TEST_F(ConnectionThreadTest, ARetargetDuringTheWalkOverAllAccountsWins) {
    makeAccounts({1, 2, 3});
    // The main thread asks for account 3 alone while account 1 sends.
    steps->during["send 1 poped"] = [](CT& t) {
        t.setIsAll(false);
        t.setNextAccountId(3);
    };
    // With isAll still set, the walk would take account 2 next. Clearing it and naming 3 sends the
    // loop straight to 3, and the run ends after it.
    start(1, CT::kReceiveAndSend, true);
    finish();
    EXPECT_EQ(steps->snapshot(),
              (std::vector<std::string>{"pop 1", "send 1 poped", "pop 3", "send 3 poped"}));
}

TEST_F(ConnectionThreadTest, ASingleImapAccountIdlesUntilItsTypeChangesThenRunsAnotherPass) {
    makeAccounts({1}, {1});
    // A single IMAP account without isAll: after its pass the loop keeps the connection and idles.
    start(1, CT::kReceiveAndSend, false);
    steps->waitUntilSleeping();
    // Once idling, the loop has switched itself to kIdling with no IMAP task pending.
    EXPECT_EQ(thread->type(), CT::kIdling);
    EXPECT_EQ(thread->imapTask(), CT::kImapNothing);
    // Each released interval produces one checkImapLog call, so two ticks log two "check 1"
    // entries after the initial receive and send.
    steps->tick(*thread);
    steps->tick(*thread);
    EXPECT_EQ(steps->snapshot(),
              (std::vector<std::string>{"imap 1 type 1", "send 1", "check 1", "check 1"}));

    // The main thread asks for a full pass on the same connection.
    thread->setType(CT::kReceiveAndSend);
    thread->setImapTask(CT::kImapSynchronizeAll);
    // The next interval sees the new type and runs a fresh IMAP receive on the open connection;
    // entry 4 is that receive, with no close before it.
    steps->tick(*thread);
    EXPECT_EQ(steps->snapshot().size(), 6u);
    EXPECT_EQ(steps->snapshot()[4], "imap 1 type 1");

    // The cancel wakes the parked sleep, which then returns false.
    thread->cancel();
    finish();
    // Cancelled while idling: the session is closed (event 7) before the run ends.
    EXPECT_EQ(steps->snapshot().back(), "close");
    // The session-closed event "7:1" is second to last, and "23" is last.
    const auto summary = eventSummary();
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[summary.size() - 2], "7:1");
    EXPECT_EQ(summary.back(), "23");
}

TEST_F(ConnectionThreadTest, IdleEndsWhenTheLogReplayFailsOrTheAccountChanges) {
    makeAccounts({1, 2}, {1});
    // A failed log replay ends the idle: the loop closes the session, and with no other account
    // requested the run ends.
    steps->checkImapLogResult = [](CT&) { return false; };
    start(1, CT::kReceiveAndSend, false);
    steps->waitUntilSleeping();
    steps->tick(*thread);
    // Only one tick is released; the close and the end of the run follow from that single
    // interval.
    finish();
    EXPECT_EQ(steps->snapshot(),
              (std::vector<std::string>{"imap 1 type 1", "send 1", "check 1", "close"}));

    steps = std::make_shared<ScriptedSteps>();
    // The accounts written at the start are still on disk, so the second run sees the same two
    // accounts.
    events.clear();
    start(1, CT::kReceiveAndSend, false);
    steps->waitUntilSleeping();
    // Asking for POP account 2 while account 1 idles makes the next interval close account 1's
    // session and then run a full pass for account 2.
    thread->setNextAccountId(2);
    steps->tick(*thread);
    finish();
    EXPECT_EQ(steps->snapshot(), (std::vector<std::string>{"imap 1 type 1", "send 1", "close",
                                                           "pop 2", "send 2 poped"}));
    // The close event for account 1 comes before account 2's receive event.
    EXPECT_EQ(eventSummary(), (std::vector<std::string>{"0:1", "7:1", "0:2", "23"}));
}

TEST_F(ConnectionThreadTest, ACancelAtAnyStepEndsTheRunWithNoEventAfterTheLastAndNoError) {
    makeAccounts({1, 2, 3}, {2});
    // The whole run: moving on from the IMAP account closes its session.
    const std::vector<std::string> checkpoints = {
        "pop 1", "send 1 poped", "imap 2 type 1", "send 2", "close", "pop 3", "send 3 poped"};
    for (std::size_t k = 0; k < checkpoints.size(); ++k) {
        SCOPED_TRACE(checkpoints[k]);
        steps = std::make_shared<ScriptedSteps>();
        events.clear();
        // Each case cancels from inside a different step of the same all-accounts run.
        steps->during[checkpoints[k]] = [](CT& t) { t.cancel(); };
        start(1, CT::kReceiveAndSend, true);
        finish();
        const auto calls = steps->snapshot();
        // Nothing after the cancelled step but closing a session that is still open.
        std::vector<std::string> expected(checkpoints.begin(),
                                          checkpoints.begin() + static_cast<long>(k) + 1);
        // Cancelled during the successful IMAP receive (k == 2) or its send (k == 3), the session
        // is still open, so one close follows. At k == 4 the close itself is the cancelled step.
        if (k == 2 || k == 3) {
            expected.push_back("close");
        }
        EXPECT_EQ(calls, expected);
        const auto summary = eventSummary();
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(summary.back(), "23");
        // Type 24 is what postErrorOccured posts (see the payload test below); the prefix check
        // catches both "24" and "24:id".
        for (const auto& e : summary) {
            EXPECT_NE(e.substr(0, 2), "24");
        }
        EXPECT_EQ(thread->currentAccountId(), -1);
    }
}

TEST_F(ConnectionThreadTest, EventPayloadsCarryExactlyTheirKeys) {
    // Never started, so the posts below run on the test thread and events needs no lock.
    CT t([this](CT::Payload p) { events.push_back(std::move(p)); }, steps);
    t.postStartConnecting(4, "mail.example.org", 993);
    // The arguments after the account fill the folder, message id, order, count, index and
    // synchronizing-folder keys, in that order, as the expected payload shows.
    t.postMessageAdded(4, -1, 77, 3, 10, 2, -200);
    // The deleted ids arrive as one PropertyList array of int64 values.
    t.postMessagesDeleted(4, -5, {8, 9});
    t.postErrorOccured("Title", "Detail");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (CT::Payload{{CT::kTypeKey, std::int64_t{1}},
                                      {CT::kAccountIdKey, std::int64_t{4}},
                                      {CT::kTargetHostKey, "mail.example.org"},
                                      {CT::kTargetPortKey, std::int64_t{993}}}));
    EXPECT_EQ(events[1], (CT::Payload{{CT::kTypeKey, std::int64_t{16}},
                                      {CT::kAccountIdKey, std::int64_t{4}},
                                      {CT::kFolderIdKey, std::int64_t{-1}},
                                      {CT::kMessageIdKey, std::int64_t{77}},
                                      {CT::kMessageOrderKey, std::int64_t{3}},
                                      {CT::kMessageCountKey, std::int64_t{10}},
                                      {CT::kMessageIndexKey, std::int64_t{2}},
                                      {CT::kSynchronizingFolderIdKey, std::int64_t{-200}}}));
    EXPECT_EQ(events[2], (CT::Payload{{CT::kTypeKey, std::int64_t{19}},
                                      {CT::kAccountIdKey, std::int64_t{4}},
                                      {CT::kFolderIdKey, std::int64_t{-5}},
                                      {CT::kMessageIdsKey,
                                       PropertyList::Array{std::int64_t{8}, std::int64_t{9}}}}));
    // An error names no account.
    EXPECT_EQ(events[3], (CT::Payload{{CT::kTypeKey, std::int64_t{24}},
                                      {CT::kErrorMessageKey, "Title"},
                                      {CT::kServerMessageKey, "Detail"}}));
}

TEST_F(ConnectionThreadTest, TheFolderCheckpointTakesOverARequestedFolder) {
    CT t(nullptr, steps);
    t.setImapTask(CT::kImapSynchronizeFolder);
    t.setCurrentFolderId(5);
    t.setNextFolderId(5);
    // Next equals current, so the folder pass goes on.
    EXPECT_TRUE(t.shouldContinueFolder());
    t.setNextFolderId(7);
    // A different next folder makes the checkpoint refuse once. It adopts the requested folder as
    // current, so the following check passes again.
    EXPECT_FALSE(t.shouldContinueFolder());
    EXPECT_EQ(t.currentFolderId(), 7);
    EXPECT_TRUE(t.shouldContinueFolder());
}

TEST_F(ConnectionThreadTest, AnAccountDeletedBeforeItsPassIsSkipped) {
    makeAccounts({1, 2});
    start(5, CT::kReceiveAndSend, false); // 5 does not exist
    finish();
    // A missing account calls no flow and posts only the end event.
    EXPECT_TRUE(steps->snapshot().empty());
    EXPECT_EQ(eventSummary(), (std::vector<std::string>{"23"}));
}

} // namespace
} // namespace quilm
