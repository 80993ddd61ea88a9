/*
 * Tests QuilmMailAppDelegate: trimming the saved screen stack to fit the current selection,
 * restoring screens, and launching with and without accounts. It also covers turning thread events
 * into sounds and alerts, retargeting an idling connection thread rather than starting a second
 * one, termination, account deletion, per-account update times and the emoji preference. The
 * fixture clears the shared cache, recorded sounds, queued main-loop work and user defaults around
 * each test. makeAccounts writes accounts with unread counts and IMAP marks, and
 * drainUntilFinished runs the main-loop work the thread posted. IdlingImap flows keep one IMAP
 * account connected, idling in 1 ms sleeps until cancelled.
 */
#include "TestHome.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/AccountUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemSounds.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace quilm {
namespace {

using CT = ConnectionThread;
using Delegate = QuilmMailAppDelegate;
using namespace std::chrono_literals;

class AppDelegateTest : public test::HomeTest {
protected:
    // A reference to the process-wide cache; reset() drops what it holds, so later reads go back
    // to disk.
    CachedInformation& cache = CachedInformation::cachedInformation();

    void SetUp() override {
        cache.reset();
        SystemSounds::resetForTesting();
        // Drops main-loop work queued by an earlier test, so it cannot run during this one.
        RunLoop::main().discardAll();
    }
    void TearDown() override {
        RunLoop::main().discardAll();
        cache.reset();
        UserDefaults::resetStandardUserDefaults();
        SystemSounds::resetForTesting();
    }

    void makeAccounts(const std::vector<int>& ids, const std::vector<int>& unread = {},
                      const std::vector<int>& imap = {}) {
        StateInformation state;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            AccountInformation a;
            a.accountId = ids[i];
            a.protocolType = std::find(imap.begin(), imap.end(), ids[i]) != imap.end() ? 1 : 0;
            ASSERT_TRUE(a.save());
            // Unread counts pair with ids by position, and missing entries are 0: ids {1, 2, 3}
            // with unread {4, 0, 5}.
            state.accountArray.push_back({ids[i], i < unread.size() ? unread[i] : 0});
        }
        ASSERT_TRUE(state.saveAll());
        // Reset so that the delegate and the test read the accounts just written.
        cache.reset();
    }

    std::vector<std::int32_t> stack() {
        std::vector<std::int32_t> ids;
        // View ids in stack order, from the cached state.
        for (const auto& view : cache.stateInfo()->pushedViewArray) {
            ids.push_back(view.viewId);
        }
        return ids;
    }
    void setStack(const std::vector<std::int32_t>& ids) {
        auto& views = cache.stateInfo()->pushedViewArray;
        views.clear();
        for (std::int32_t id : ids) {
            PushedView view;
            view.viewId = id;
            views.push_back(view);
        }
    }

    // Runs what the thread handed to the main thread until the run has ended and been relayed.
    void drainUntilFinished(Delegate& delegate) {
        for (int i = 0; i < 1000 && delegate.connection() && !delegate.connection()->isFinished();
             ++i) {
            RunLoop::main().runPending();
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(!delegate.connection() || delegate.connection()->isFinished());
        // One more pass runs what the thread posted just before it finished, such as its last
        // event.
        RunLoop::main().runPending();
    }
};

TEST_F(AppDelegateTest, TheSavedScreenStackIsKeptOnlyWhileItFitsTheSelection) {
    constexpr int none = StateInformation::kNothingSelected;
    struct Case {
        int account, folder, message;
        std::vector<std::int32_t> saved, kept;
    };
    const std::vector<Case> cases = {
        // No account selected: the account list, at most followed by the composer.
        {none, none, none, {0, 8, 1}, {0, 8}},
        {none, none, none, {0, 1}, {0}},
        {none, none, none, {1, 2}, {}},
        // An account, no folder: account list, folder list, then composer or rule screens.
        {1, none, none, {0, 1, 2}, {0, 1}},
        {1, none, none, {0, 1, 8, 5}, {0, 1, 8}},
        {1, none, none, {0, 1, 6, 5}, {0, 1, 6, 5}},
        {1, none, none, {0, 1, 6, 3}, {0, 1, 6}},
        {1, none, none, {0, 2}, {0}},
        {1, none, none, {3, 0}, {}},
        // An account and a folder, no message.
        {1, -1, none, {0, 1, 2, 6, 5}, {0, 1, 2, 6, 5}},
        {1, -1, none, {0, 1, 2, 6}, {0, 1, 2, 6}},
        {1, -1, none, {0, 1, 2, 7, 5}, {0, 1, 2, 7, 5}},
        {1, -1, none, {0, 1, 2, 7, 3}, {0, 1, 2, 7}},
        {1, -1, none, {0, 1, 2, 8, 5}, {0, 1, 2, 8}},
        {1, -1, none, {0, 1, 2, 3}, {0, 1, 2}},
        {1, -1, none, {0, 1, 3}, {0, 1}},
        {1, -1, none, {0, 1, 2, 6, 5, 1}, {0, 1, 2, 6, 5}},
        // A message selected: left as it is.
        {1, -1, 7, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        {1, -1, 7, {}, {}},
    };
    makeAccounts({1});
    Delegate delegate;
    // One delegate serves every case; each case sets the selection and the stack, then trims.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.saved) + " selection " + std::to_string(c.account) +
                     "/" + std::to_string(c.folder) + "/" + std::to_string(c.message));
        cache.setSelectedAccount(c.account);
        cache.setSelectedFolder(c.folder);
        cache.setSelectedMessage(c.message);
        setStack(c.saved);
        // The stack is cut at the first view that does not fit, and everything after it goes: {0,
        // 1, 2, 6, 5, 1} keeps {0, 1, 2, 6, 5}, and {3, 0} keeps nothing because its first view
        // already fails.
        delegate.adjustPushedViewInfo();
        EXPECT_EQ(stack(), c.kept);
    }
}

TEST_F(AppDelegateTest, AScreenWithoutAClassCutsTheRestoredStackThere) {
    makeAccounts({1});
    Delegate delegate;
    // View 9 has no screen, so restoring cuts the stack there, and view 3 after it is lost too.
    setStack({0, 1, 2, 9, 3});
    delegate.restoreViewState();
    EXPECT_EQ(stack(), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_STREQ(Delegate::screenForViewId(2)->interfaceFile, "MailListViewController");
    EXPECT_TRUE(Delegate::screenForViewId(8)->modal);
    EXPECT_EQ(Delegate::screenForViewId(9), nullptr);
}

TEST_F(AppDelegateTest, WithNoAccountsLaunchEmptiesTheStackAndNothingConnects) {
    makeAccounts({});
    setStack({0, 1, 2});
    // Saved, and the cache reset, so launch reads the stack from disk.
    ASSERT_TRUE(cache.stateInfo()->saveAll());
    cache.reset();
    auto delegate = std::make_shared<Delegate>();
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(delegate->connection(), nullptr);
    // Even an explicit start makes no thread without accounts, so there is no account id (-1) and
    // no idling.
    delegate->startConnection();
    EXPECT_EQ(delegate->connection(), nullptr);
    EXPECT_EQ(delegate->getAccountIdForCurrentConnection(), -1);
    EXPECT_FALSE(delegate->isCurrentConnectionIdling());
}

// Launching on a restored message list receives for the selected account; in this build the
// flows are not there, which reaches the user as one error alert, relayed through the main
// thread, and the run ends.
TEST_F(AppDelegateTest, LaunchOnAMailScreenConnectsAndErrorsBecomeAlerts) {
    makeAccounts({4});
    cache.setSelectedAccount(4);
    cache.setSelectedFolder(-1);
    setStack({0, 1, 2});
    auto delegate = std::make_shared<Delegate>();
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->connection(), nullptr);
    drainUntilFinished(*delegate);
    ASSERT_EQ(delegate->pendingAlerts.size(), 1u);
    EXPECT_EQ(delegate->pendingAlerts[0].title,
              L("ConnectionThread_FailedToConnectIncomingServer"));
    EXPECT_EQ(delegate->pendingAlerts[0].cancelButtonTitle, L("Button_OK"));
    // The alert's message carries some detail text; its content is not checked.
    EXPECT_NE(delegate->pendingAlerts[0].message, "");
    EXPECT_EQ(delegate->getAccountIdForCurrentConnection(), -1);
    EXPECT_EQ(delegate->connection(), nullptr) << "a finished thread is reaped by the query";
}

TEST_F(AppDelegateTest, OneSoundPerRunAndKindOnlyWhenMailArrivedOrLeft) {
    makeAccounts({1});
    auto delegate = std::make_shared<Delegate>();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->isReceivedNotificationSoundRegistered);
    ASSERT_TRUE(delegate->isSentNotificationSoundRegistered);
    // Each posted payload carries only a type key.
    const auto post = [&](int type) {
        delegate->receiveConnectionThreadNotification({{CT::kTypeKey, std::int64_t{type}}});
    };
    // mark starts at the current sound sequence. Each call returns only the requests made since
    // the previous call and then moves mark, so every check sees new sounds only.
    auto played = [&, mark = SystemSounds::lastSequence()]() mutable {
        std::vector<std::string> out;
        for (const auto& request : SystemSounds::requestsSince(mark)) {
            out.push_back(request.soundId == SystemSounds::kVibrate      ? "vibrate"
                          : request.soundId == delegate->receivedSoundID ? "received"
                          : request.soundId == delegate->sentSoundID     ? "sent"
                                                                         : "other");
        }
        mark = SystemSounds::lastSequence();
        return out;
    };
    // An end of receiving with no message added plays nothing.
    post(CT::kEndReceiving);
    EXPECT_TRUE(played().empty());
    post(CT::kMessageAdded);
    post(CT::kMessageAdded);
    // Two added messages then an end give one received sound plus one vibration, not one per
    // message.
    post(CT::kEndReceiving);
    EXPECT_EQ(played(), (std::vector<std::string>{"received", "vibrate"}));
    // The count restarts after each end, so a second end with nothing new stays silent.
    post(CT::kEndReceiving);
    EXPECT_TRUE(played().empty());
    post(CT::kMessageSent);
    post(CT::kEndSending);
    EXPECT_EQ(played(), (std::vector<std::string>{"sent"}));
    // An error in the send phase takes the sent sound back.
    post(CT::kMessageSent);
    post(CT::kErrorOccured);
    post(CT::kEndSending);
    EXPECT_TRUE(played().empty());
    // Stops the delegate's work before the test's fixture teardown.
    delegate->applicationWillTerminate();
}

// Waits (at most about 2 s) until the thread holds its IMAP connection open and idles.
bool becomesIdle(Delegate& delegate) {
    for (int i = 0; i < 2000 && !delegate.isCurrentConnectionIdling(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return delegate.isCurrentConnectionIdling();
}

// Flows for one IMAP account that stays connected and idles until told otherwise.
class IdlingImap : public CT::Steps {
public:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;

    void note(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    // Waits up to 10 s for at least count logged calls.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return calls.size() >= count; });
    }
    bool receiveMessagesFromPop(CT&, const AccountInformation& a) override {
        note("pop " + std::to_string(a.accountId));
        return true;
    }
    void sendMessages(CT&, const AccountInformation& a, bool) override {
        note("send " + std::to_string(a.accountId));
    }
    bool receiveMessagesFromImap(CT& t, const AccountInformation& a) override {
        note("imap " + std::to_string(a.accountId) + " type " + std::to_string(t.type()));
        // An open connection makes the loop idle after the pass instead of ending the run.
        t.setImapConnectionEstablished(true);
        return true;
    }
    // The log replay always succeeds, so only a cancel or a request ends the idle.
    bool checkImapLog(CT&, const AccountInformation&) override { return true; }
    void closeImapSession(CT&) override { note("close"); }
    // Real 1 ms intervals; a cancel turns the next one into false.
    bool sleep(CT& t, double) override {
        std::this_thread::sleep_for(1ms);
        return !t.isCancelled();
    }
};

TEST_F(AppDelegateTest, AStartWhileTheThreadIdlesRetargetsItInsteadOfStartingAnother) {
    makeAccounts({1, 2}, {}, {1});
    auto steps = std::make_shared<IdlingImap>();
    // The factory hands every thread the same flows, so the test reads one log across starts.
    auto delegate = std::make_shared<Delegate>([steps] { return steps; });
    delegate->startConnection(1, CT::kReceiveAndSend);
    // The first two calls are account 1's IMAP receive and its send.
    ASSERT_TRUE(steps->waitFor(2));
    const ConnectionThread* thread = delegate->connection();
    ASSERT_TRUE(becomesIdle(*delegate));

    // While the thread idles, a send-only start for POP account 2 is taken over by that same
    // thread: it closes account 1's session and sends for 2.
    delegate->startConnection(2, CT::kSendOnly);
    ASSERT_TRUE(steps->waitFor(4));
    // The delegate still holds the same thread object, so no second thread was made.
    EXPECT_EQ(delegate->connection(), thread);
    delegate->stopCurrentConnection();
    EXPECT_TRUE(!delegate->connection() || delegate->connection()->isFinished());
    std::lock_guard lock(steps->mutex);
    EXPECT_EQ(steps->calls,
              (std::vector<std::string>{"imap 1 type 1", "send 1", "close", "send 2"}));
}

TEST_F(AppDelegateTest, ARequestThatReachesARunAboutToEndGetsAnotherPass) {
    makeAccounts({1});
    std::vector<CT::Payload> events;
    // The request lands while the last step of the run is under way.
    struct Retargeting : IdlingImap {
        // Makes only the first POP receive issue the request.
        bool done = false;
        bool receiveMessagesFromPop(CT& t, const AccountInformation& a) override {
            const bool ok = IdlingImap::receiveMessagesFromPop(t, a);
            if (!done) {
                done = true;
                // Retarget is accepted while the run is under way; after the receive-only pass the
                // loop runs one more pass as send-only, which logs "send 1".
                EXPECT_TRUE(t.retarget([](CT& c) { c.setType(CT::kSendOnly); }));
            }
            return ok;
        }
    };
    auto retargeting = std::make_shared<Retargeting>();
    CT run([&](CT::Payload p) { events.push_back(std::move(p)); }, retargeting);
    run.setCurrentAccountId(1);
    run.setNextAccountId(1);
    run.setType(CT::kReceiveOnly);
    ASSERT_TRUE(run.start());
    run.join();
    EXPECT_EQ(retargeting->calls, (std::vector<std::string>{"pop 1", "send 1"}));
    // After join, retarget returns false.
    EXPECT_FALSE(run.retarget([](CT& c) { c.setType(CT::kReceiveAndSend); }))
        << "a run that has ended takes no request";
}

TEST_F(AppDelegateTest, TerminationStopsTheThreadSavesTheStateAndSetsTheBadge) {
    makeAccounts({1, 2, 3}, {4, 0, 5}, {1});
    {
        AccountInformation disabled;
        disabled.accountId = 3;
        disabled.enable = false;
        ASSERT_TRUE(disabled.save());
        // Reset so the disabled flag is read from disk.
        cache.reset();
    }
    auto steps = std::make_shared<IdlingImap>();
    auto delegate = std::make_shared<Delegate>([steps] { return steps; });
    delegate->applicationDidFinishLaunching();
    delegate->startConnection(1, CT::kReceiveAndSend);
    ASSERT_TRUE(becomesIdle(*delegate));
    // A selection change that only termination can save.
    cache.setSelectedAccount(2);
    delegate->applicationWillTerminate();
    ASSERT_NE(delegate->connection(), nullptr);
    // Termination leaves the thread finished, and its last call closes the idle session.
    EXPECT_TRUE(delegate->connection()->isFinished());
    {
        std::lock_guard lock(steps->mutex);
        EXPECT_EQ(steps->calls.back(), "close") << "the idle session is closed on the way out";
    }
    // Unread counts 4, 0 and 5; account 3 is disabled, so the badge is 4.
    EXPECT_EQ(delegate->applicationIconBadgeNumber, 4) << "only available accounts count";
    cache.reset();
    EXPECT_EQ(cache.stateInfo()->selectedAccountId, 2) << "the state was saved";
}

TEST_F(AppDelegateTest, DeletingTheAccountTheThreadWorksOnStopsItFirst) {
    makeAccounts({1, 2}, {}, {1});
    // Each account's mail lives in a directory named by its id under the home's documents.
    const auto mailOf = [&](int id) { return home.documents() + "/" + std::to_string(id); };
    for (int id : {1, 2}) {
        std::filesystem::create_directories(mailOf(id) + "/-1");
        // An empty list file gives both accounts mail on disk, so the check below can show that
        // only account 1's is removed.
        test::writeFile(mailOf(id) + "/-1/list.dat", "");
    }
    auto steps = std::make_shared<IdlingImap>();
    auto delegate = std::make_shared<Delegate>([steps] { return steps; });
    delegate->applicationDidFinishLaunching();
    delegate->startConnection(1, CT::kReceiveAndSend);
    ASSERT_TRUE(becomesIdle(*delegate));

    // Deleting the account the idling thread works on stops that thread first, then removes the
    // account's mail directory and its stored information; account 2's are kept.
    ASSERT_TRUE(AccountUtil::deleteAccount(1));
    EXPECT_TRUE(!delegate->connection() || delegate->connection()->isFinished());
    EXPECT_FALSE(std::filesystem::exists(mailOf(1)));
    EXPECT_FALSE(std::filesystem::exists(AccountInformation::getPath(1)));
    EXPECT_TRUE(std::filesystem::exists(mailOf(2) + "/-1/list.dat"));
    EXPECT_TRUE(std::filesystem::exists(AccountInformation::getPath(2)));
    delegate->applicationWillTerminate();
}

TEST_F(AppDelegateTest, LastUpdateTimesAreKeptPerAccount) {
    Delegate delegate;
    EXPECT_EQ(delegate.lastUpdatedTime(3), 0);
    // One second of slack for clock rounding; the upper bound allows 60 s.
    const double before = static_cast<double>(std::time(nullptr)) - 1;
    delegate.updateLastUpdatedTime(3);
    EXPECT_GE(delegate.lastUpdatedTime(3), before);
    EXPECT_LE(delegate.lastUpdatedTime(3), before + 60);
    // An account never updated reads 0.
    EXPECT_EQ(delegate.lastUpdatedTime(4), 0);
}

TEST_F(AppDelegateTest, TheEmojiSettingIsWrittenInsideTheHomeAndPutBack) {
    const std::string path = Delegate::emojiPreferencesPath();
    // rfind with position 0 matches only at the start, so this checks that the path begins with
    // the home path.
    EXPECT_EQ(path.rfind(home.path(), 0), 0u);
    // nullopt when the file is missing, the key is missing or its value is not a bool.
    const auto setting = [&]() -> std::optional<bool> {
        const auto value = PropertyList::readFromFile(path);
        if (!value) {
            return std::nullopt;
        }
        const auto* entry = value->find("KeyboardEmojiEverywhere");
        return entry && entry->get<bool>() ? std::optional<bool>(*entry->get<bool>())
                                           : std::nullopt;
    };
    Delegate delegate;
    // With no file beforehand, the saved original is false, and enabling writes true.
    delegate.enableEmoji();
    EXPECT_FALSE(delegate.originalEmojiFlag);
    EXPECT_EQ(setting(), true);
    // Disabling puts back the saved original, false.
    delegate.disableEmoji();
    EXPECT_EQ(setting(), false);

    // A user file that already has the setting on, alongside another key.
    ASSERT_TRUE(PropertyList::writeToFile(
        PropertyList::Dictionary{{"KeyboardEmojiEverywhere", true}, {"Other", "kept"}}, path));
    Delegate user;
    user.enableEmoji();
    EXPECT_TRUE(user.originalEmojiFlag);
    user.disableEmoji();
    // The original was true, so disabling leaves the setting on.
    EXPECT_EQ(setting(), true) << "a setting the user had is left alone";
}

} // namespace
} // namespace quilm
