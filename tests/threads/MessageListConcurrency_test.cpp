/*
 * Stress-tests inserting into one message list while it is read back. A writer thread inserts 300
 * entries into account 1, folder -1. Meanwhile the main thread keeps reloading the whole list,
 * checks that dates never go down and each subject matches its id, and flags the first entry
 * replied. At the end the list holds each id once, and getMessageCount agrees.
 */
#include "TestHome.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quilm {
namespace {

using MLI = MessageListInformation;

// One thread inserts (as a receive does) while another scans and flags (as the screens do).
TEST(MessageListConcurrency, InsertsAndScansLeaveAConsistentList) {
    test::ScopedHome home;
    constexpr int kInserts = 300;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= kInserts; ++i) {
            MLI e;
            e.messageId = i;
            // Out-of-order dates make every insert shift records.
            e.receiveDate = (i * 7919) % 1000 + i / 1000.0;
            e.uId = "uid" + std::to_string(i);
            e.subject = "subject " + std::to_string(i);
            EXPECT_GE(MLI::saveInAscendingOrder(e, 1, -1), 0);
        }
        done = true;
    });
    int scans = 0;
    // At least one scan runs, even if the writer finishes before the loop starts.
    while (!done || scans == 0) {
        auto list = MLI::loadAll(1, -1);
        if (list) {
            double last = -1;
            for (const auto& e : *list) {
                ASSERT_GE(e->receiveDate, last) << "scan saw an unsorted list";
                ASSERT_EQ(e->subject, "subject " + std::to_string(e->messageId)) << "torn record";
                last = e->receiveDate;
            }
            if (!list->empty()) {
                // This rewrites a record while the writer may be shifting records; the next scan's
                // torn-record check covers it.
                EXPECT_TRUE(MLI::updateFlag(1, -1, list->front()->messageId, MLI::FlagReplied, -1));
            }
        }
        ++scans;
    }
    writer.join();
    auto list = MLI::loadAll(1, -1);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), static_cast<std::size_t>(kInserts));
    // Indexed by messageId, 1 to kInserts, so slot 0 stays unused.
    std::vector<bool> seen(kInserts + 1);
    for (const auto& e : *list) {
        ASSERT_FALSE(seen[e->messageId]) << "duplicate " << e->messageId;
        seen[e->messageId] = true;
    }
    EXPECT_EQ(MLI::getMessageCount(1, -1), kInserts);
}

} // namespace
} // namespace quilm
