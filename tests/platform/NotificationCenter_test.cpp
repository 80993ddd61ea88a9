/*
 * Checks NotificationCenter, which delivers named notifications from a sender, with a
 * property-list payload, to observers registered under an owner. post queues the delivery on the
 * RunLoop the center was built with, whichever thread posts, while postNow delivers at once. An
 * empty name or sender in a registration matches any value. The tests expect a registration to end
 * when its owner is destroyed, or on removal by owner, by owner and name, or by the token
 * addObserver returns.
 */
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quilm {
namespace {

using Notification = NotificationCenter::Notification;

class NotificationCenterTest : public ::testing::Test {
protected:
    // The loop runs on a virtual clock and delivers only when the test drives it.
    RunLoop loop{RunLoop::Clock::Virtual};
    NotificationCenter center{loop};

    static Notification event(std::string name, std::string sender, std::int64_t type = 0) {
        return Notification{std::move(name), std::move(sender), {{"Type", type}}};
    }
};

TEST_F(NotificationCenterTest, PostFromAnotherThreadIsDeliveredOnlyWhenTheLoopRuns) {
    auto owner = std::make_shared<int>(0);
    std::vector<std::thread::id> calledOn;
    center.addObserver(owner, "Event", "", [&](const Notification& n) {
        EXPECT_EQ(n.integerForKey("Type"), 5);
        calledOn.push_back(std::this_thread::get_id());
    });
    std::thread poster([&] { center.post(event("Event", "Sender", 5)); });
    poster.join();
    // The post only queued the delivery. runUntilIdle then calls the observer on the test's own
    // thread, not the poster's.
    EXPECT_TRUE(calledOn.empty());
    loop.runUntilIdle();
    ASSERT_EQ(calledOn.size(), 1u);
    EXPECT_EQ(calledOn[0], std::this_thread::get_id());
}

TEST_F(NotificationCenterTest, ObserversReceiveWhatMatchesTheirNameAndSender) {
    struct Case {
        std::string name;
        std::string sender;
        bool receives;
    };
    // An empty field in a registration matches anything, so only registrations naming another
    // event or another sender miss Event from Sender.
    const std::vector<Case> cases = {
        {"Event", "Sender", true}, {"Event", "", true},        {"", "Sender", true}, {"", "", true},
        {"Event", "Other", false}, {"Other", "Sender", false}, {"Other", "", false},
    };
    auto owner = std::make_shared<int>(0);
    std::vector<int> received(cases.size(), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        center.addObserver(owner, cases[i].name, cases[i].sender,
                           [&received, i](const Notification&) { ++received[i]; });
    }
    center.postNow(event("Event", "Sender"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(received[i], cases[i].receives ? 1 : 0)
            << "observer of '" << cases[i].name << "' from '" << cases[i].sender << "'";
    }
}

TEST_F(NotificationCenterTest, DestroyedObserverIsNeverCalled) {
    auto gone = std::make_shared<int>(0);
    auto stays = std::make_shared<int>(0);
    int goneCalls = 0;
    int staysCalls = 0;
    center.addObserver(gone, "Event", "", [&](const Notification&) { ++goneCalls; });
    center.addObserver(stays, "Event", "", [&](const Notification&) { ++staysCalls; });
    center.post(event("Event", "S"));
    // The owner is destroyed while the delivery is queued. Its observer is skipped and its
    // registration dropped, leaving one.
    gone.reset(); // after the post, before the delivery
    loop.runUntilIdle();
    EXPECT_EQ(goneCalls, 0);
    EXPECT_EQ(staysCalls, 1);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST_F(NotificationCenterTest, ObserverRemovedDuringADeliveryIsNotCalledByIt) {
    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    int secondCalls = 0;
    center.addObserver(first, "Event", "",
                       [&](const Notification&) { center.removeObserver(second.get()); });
    center.addObserver(second, "Event", "", [&](const Notification&) { ++secondCalls; });
    center.postNow(event("Event", "S"));
    EXPECT_EQ(secondCalls, 0);
}

TEST_F(NotificationCenterTest, RemovalByOwnerAndNameLeavesOtherRegistrations) {
    auto owner = std::make_shared<int>(0);
    std::vector<std::string> seen;
    center.addObserver(owner, "A", "", [&](const Notification& n) { seen.push_back(n.name); });
    const auto b =
        center.addObserver(owner, "B", "", [&](const Notification& n) { seen.push_back(n.name); });
    center.addObserver(owner, "C", "", [&](const Notification& n) { seen.push_back(n.name); });
    // Removing by owner and name drops only A, and removing by token drops only B, so only C is
    // seen. Removing by owner alone then clears the rest.
    center.removeObserver(owner.get(), "A");
    center.removeObserver(b);
    for (const char* name : {"A", "B", "C"}) {
        center.postNow(event(name, "S"));
    }
    EXPECT_EQ(seen, std::vector<std::string>{"C"});
    center.removeObserver(owner.get());
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST_F(NotificationCenterTest, PayloadAccessorsTellMissingAndMistypedValues) {
    const Notification n{
        "E", "S", {{"Number", 42}, {"Text", "host"}, {"List", PropertyList::Array{}}}};
    EXPECT_EQ(n.integerForKey("Number"), 42);
    EXPECT_EQ(n.integerForKey("Missing"), std::nullopt);
    EXPECT_EQ(n.integerForKey("Text"), std::nullopt);
    EXPECT_EQ(n.stringForKey("Text"), "host");
    // A number asked for as a string gives an empty string, not its digits.
    EXPECT_EQ(n.stringForKey("Number"), "");
}

} // namespace
} // namespace quilm
