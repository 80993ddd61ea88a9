#include "TestHome.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <limits>
#include <memory>

namespace quilm {
namespace {

// English and UTC, so the date texts are known.
class RuleUtilDateTest : public test::HomeTest {
protected:
    std::unique_ptr<icu::TimeZone> savedZone{icu::TimeZone::createDefault()};

    void SetUp() override {
        CachedInformation::cachedInformation().reset();
        icu::TimeZone::setDefault(*icu::TimeZone::getGMT());
        UserDefaults::standardUserDefaults()->setObject(PropertyList::Array{std::string("en")},
                                                        "AppleLanguages");
    }
    void TearDown() override {
        CachedInformation::cachedInformation().reset();
        UserDefaults::resetStandardUserDefaults();
        icu::TimeZone::setDefault(*savedZone);
    }

    static bool matchesDate(const char* text, double sentDate, bool fromMessage) {
        RuleInformation rule;
        rule.ruleId = 1;
        rule.folderId = 9;
        rule.conditionArray = {{Condition::Date, text}};
        auto message = std::make_shared<MessageInformation>();
        message->date = sentDate;
        auto entry = std::make_shared<MessageListInformation>();
        entry->sentDate = sentDate;
        return RuleUtil::isRuleMatch(rule, message, fromMessage ? nullptr : entry);
    }
};

// A date read from a list entry or a message may be no time at all; it has no date text, so no
// date condition matches it (ICU would show 1e300 as its last day, "12/20/63").
TEST_F(RuleUtilDateTest, DatesThatAreNoTimeMatchNoDateCondition) {
    const double invalid[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1e300, -1e300};
    for (const bool fromMessage : {false, true}) {
        for (const double seconds : invalid) {
            for (const char* text : {"/", "12/20/63", "9/20/70", "3/3/21", "1"}) {
                EXPECT_FALSE(matchesDate(text, seconds, fromMessage))
                    << seconds << " " << text << (fromMessage ? " (message)" : " (entry)");
            }
        }
        // 2024-01-02 12:00 UTC still matches as before.
        EXPECT_TRUE(matchesDate("1/2/24", 1704196800, fromMessage));
    }
}

} // namespace
} // namespace quilm
