/*
 * Saves list entries and uid-set entries whose dates are ordinary, zero, NaN, infinite or far out
 * of range. It then dumps the store as JSON through the binary and matches each entry's printed
 * dates against its case.
 */
#include "RunBinary.h"
#include "TestHome.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace quilm {
namespace {

using MLI = MessageListInformation;

// Dates in list.dat and uidset.dat are raw doubles: one that is no time is shown as "?", as a
// date gmtime refuses is, and never converted (a sanitizer build aborts on the conversion).
TEST(StoreDumpDates, DatesThatAreNoTimeAreShownAsInvalid) {
    test::ScopedHome home;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double received;
        double sent;
        const char* receivedText;
        const char* sentText;
    };
    // 1700000000 prints as 2023-11-14T22:13:20Z, a sent date of 0 prints "-", and 1700000000.5
    // prints the same second with the fraction dropped.
    const Case cases[] = {
        {1700000000, 0, "2023-11-14T22:13:20Z", "-"},
        {kNaN, kInf, "?", "?"},
        {1e300, -1e300, "?", "?"},
        {-kInf, 1700000000.5, "?", "2023-11-14T22:13:20Z"},
    };
    // Ids start at 1, so the dumped id minus one finds the case: id 2 is cases[1], with NaN
    // received and infinity sent.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        MLI entry;
        entry.messageId = static_cast<std::int32_t>(i) + 1;
        entry.uId = "U" + std::to_string(i);
        entry.receiveDate = cases[i].received;
        entry.sentDate = cases[i].sent;
        ASSERT_GE(MLI::saveInAscendingOrder(entry, 1, -1), 0);
    }
    PopUIdInformation uids;
    // The NaN entry is saved first, and the test expects the dump to keep that order: index 0 is
    // "?" and index 1 is the real date.
    uids.popUIdArray = {PopUId("bad", kNaN), PopUId("good", 1700000000)};
    ASSERT_TRUE(uids.saveAll(1));

    const auto run = test::runQuilmmail({"store", "--json", "--home", home.path()});
    ASSERT_EQ(run.status, 0) << run.out;
    const auto dump = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(dump.is_discarded()) << run.out;
    const auto& messages = dump["accounts"][0]["folders"][0]["messages"];
    ASSERT_EQ(messages.size(), std::size(cases));
    for (const auto& m : messages) {
        const auto& c = cases[m["id"].get<std::size_t>() - 1];
        EXPECT_EQ(m["received"], c.receivedText) << m.dump();
        EXPECT_EQ(m["sent"], c.sentText) << m.dump();
    }
    const auto& uidset = dump["accounts"][0]["uidset"];
    ASSERT_EQ(uidset.size(), 2u);
    EXPECT_EQ(uidset[0]["dated"], "?");
    EXPECT_EQ(uidset[1]["dated"], "2023-11-14T22:13:20Z");
}

} // namespace
} // namespace quilm
