/*
 * Checks DateFormat, which renders seconds since the Unix epoch through ICU patterns in a given
 * locale and time zone, parses them back, and maps language codes to locales. The cases pin down
 * short dates per locale and the range of instants ICU calendars hold; outside that range every
 * function gives empty text or nothing. They also cover the user's locale, read from the standard
 * user defaults, and formatting from two threads at once.
 */
#include "TestHome.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace quilm {
namespace {

// 2024-01-02 13:04:05 UTC, a Tuesday.
constexpr double kTuesday = 1704200645;

TEST(DateFormatTest, ShortDateFollowsLocaleAndZoneWithoutTime) {
    struct Case {
        const char* locale;
        const char* zone;
        double seconds;
        const char* text;
    };
    // Traced: kTuesday plus 11 hours is 00:04:05 UTC on 3 January, which is 09:04 in Tokyo, so the
    // date is 2024/01/03. Minus 13 hours is 00:04:05 UTC on 2 January, which is 19:04 on 1 January
    // in New York at UTC-5.
    const Case cases[] = {
        {"en_US", "UTC", kTuesday, "1/2/24"},
        {"ja_JP", "UTC", kTuesday, "2024/01/02"},
        {"de_DE", "UTC", kTuesday, "02.01.24"},
        // 22:04 in Tokyo, but 23:59 UTC is already the next day there.
        {"ja_JP", "Asia/Tokyo", kTuesday + 11 * 3600, "2024/01/03"},
        {"en_US", "America/New_York", kTuesday - 13 * 3600, "1/1/24"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateFormat::shortDate(c.seconds, c.locale, c.zone), c.text)
            << c.locale << " " << c.zone;
    }
}

TEST(DateFormatTest, PatternsUseIcuSyntax) {
    const char* mailDate = "EEE, dd MMM yyyy HH:mm:ss ZZZ";
    EXPECT_EQ(DateFormat::format(kTuesday, mailDate, "en_US", "UTC"),
              "Tue, 02 Jan 2024 13:04:05 +0000");
    EXPECT_EQ(DateFormat::format(kTuesday, mailDate, "en_US", "Asia/Tokyo"),
              "Tue, 02 Jan 2024 22:04:05 +0900");
    // Quoted text passes through literally, and EEE takes the Japanese weekday abbreviation. An
    // empty pattern gives an empty string.
    EXPECT_EQ(DateFormat::format(kTuesday, "EEE 'at' H", "ja_JP", "UTC"), "火 at 13");
    EXPECT_EQ(DateFormat::format(kTuesday, "", "en_US", "UTC"), "");
}

TEST(DateFormatTest, InvalidTimesAreNeverFormatted) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The first and last instants ICU's calendars hold.
    constexpr double kFirst = -184303902528000.0;
    constexpr double kLast = 183882168921600.0;
    const char* mailDate = "EEE, dd MMM yyyy HH:mm:ss ZZZ";
    struct Case {
        const char* name;
        double seconds;
        bool valid;
        const char* shortText;
        const char* mailText;
    };
    // nextafter steps one representable double past each bound, so the range is checked at its
    // exact edges. kLast itself still formats, and its year 5828963 shows as 63 in the short date.
    // -86400.5 is half a second before 31 December 1969 began, so it shows as 23:59:59 on the
    // 30th.
    const Case cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false, "", ""},
        {"+inf", kInf, false, "", ""},
        {"-inf", -kInf, false, "", ""},
        {"1e300", 1e300, false, "", ""},
        {"-1e300", -1e300, false, "", ""},
        {"past the last day", std::nextafter(kLast, kInf), false, "", ""},
        {"before the first day", std::nextafter(kFirst, -kInf), false, "", ""},
        {"a Tuesday", kTuesday, true, "1/2/24", "Tue, 02 Jan 2024 13:04:05 +0000"},
        {"the epoch", 0, true, "1/1/70", "Thu, 01 Jan 1970 00:00:00 +0000"},
        {"before 1970", -86400.5, true, "12/30/69", "Tue, 30 Dec 1969 23:59:59 +0000"},
        {"the last day", kLast, true, "12/20/63", "Tue, 20 Dec 5828963 00:00:00 +0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateFormat::isValidTime(c.seconds), c.valid) << c.name;
        EXPECT_EQ(DateFormat::shortDate(c.seconds, "en_US", "UTC"), c.shortText) << c.name;
        EXPECT_EQ(DateFormat::format(c.seconds, mailDate, "en_US", "UTC"), c.mailText) << c.name;
    }
    EXPECT_TRUE(DateFormat::isValidTime(kFirst));
}

TEST(DateFormatTest, ParsedTimesPastTheCalendarsAreRefused) {
    const char* mailDate = "EEE, dd MMM yyyy HH:mm:ss ZZZ";
    // 253402300799 is 23:59:59 UTC on 31 December 9999, read back exactly.
    EXPECT_EQ(DateFormat::parse("Fri, 31 Dec 9999 23:59:59 +0000", mailDate, "en_US", "UTC"),
              253402300799.0);
    // ICU reads this year, but the time lies past the last day it can show.
    EXPECT_EQ(DateFormat::parse("Tue, 31 Dec 5828964 23:59:59 +0000", mailDate, "en_US", "UTC"),
              std::nullopt);
}

TEST(DateFormatTest, LanguagesBecomeLocalesWithACountry) {
    struct Case {
        const char* language;
        const char* locale;
    };
    // A hyphen becomes an underscore, and a bare language gains a country. A script subtag is kept
    // and also gains a country. Empty, C, malformed or unknown codes fall back to en_US.
    const Case cases[] = {
        {"ja", "ja_JP"}, {"en", "en_US"},           {"en-GB", "en_GB"}, {"pt_BR", "pt_BR"},
        {"de", "de_DE"}, {"zh-Hant", "zh_Hant_TW"}, {"", "en_US"},      {"C", "en_US"},
        {"!!", "en_US"}, {"qq", "en_US"}, // a well-formed code without date formats
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateFormat::localeIdForLanguage(c.language), c.locale) << c.language;
    }
}

class DateFormatUserTest : public test::HomeTest {
protected:
    // Each test writes the language preference into the standard user defaults, so resetting them
    // keeps the preference from reaching other tests.
    void TearDown() override { UserDefaults::resetStandardUserDefaults(); }

    static void setLanguages(const std::vector<std::string>& languages) {
        PropertyList::Array list(languages.begin(), languages.end());
        UserDefaults::standardUserDefaults()->setObject(list, "AppleLanguages");
    }
};

TEST_F(DateFormatUserTest, UserLocaleFollowsTheFirstPreferredLanguage) {
    setLanguages({"ja", "en"});
    EXPECT_EQ(DateFormat::userLocaleId(), "ja_JP");
    setLanguages({"en-GB", "ja"});
    EXPECT_EQ(DateFormat::userLocaleId(), "en_GB") << "a changed preference is seen at once";
    setLanguages({});
    EXPECT_EQ(DateFormat::userLocaleId(), "en_US");
}

TEST(DateFormatTest, ThreadsFormatIndependently) {
    const char* mailDate = "EEE, dd MMM yyyy HH:mm:ss ZZZ";
    // Each thread formats the same instant 300 times in its own zone. After the first mismatch, &&
    // skips further formatting and the flag stays false. Running the two threads at the same time
    // exposes any formatter or zone state they share.
    auto work = [&](const char* locale, const char* zone, const std::string& expected,
                    bool& allEqual) {
        allEqual = true;
        for (int i = 0; i < 300; ++i) {
            allEqual = allEqual && DateFormat::format(kTuesday, mailDate, locale, zone) == expected;
        }
    };
    bool tokyoOk = false;
    bool utcOk = false;
    std::thread tokyo(work, "en_US", "Asia/Tokyo", "Tue, 02 Jan 2024 22:04:05 +0900",
                      std::ref(tokyoOk));
    std::thread utc(work, "en_US", "UTC", "Tue, 02 Jan 2024 13:04:05 +0000", std::ref(utcOk));
    tokyo.join();
    utc.join();
    EXPECT_TRUE(tokyoOk);
    EXPECT_TRUE(utcOk);
}

} // namespace
} // namespace quilm
