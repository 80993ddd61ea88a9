#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm {

// Date texts through ICU. Times are seconds since 1970 UTC; a time zone is an ICU zone id
// ("UTC", "Asia/Tokyo"), empty for the process's default zone. Safe to use from any thread.
class DateFormat {
public:
    // Whether a time (read from a file or a message, so possibly NaN, infinite or 1e300) is one
    // the calendars can hold: finite and within about 5.8 million years of 1970. Anything else
    // is an invalid date, shown as such and never converted to a calendar or integer time.
    static bool isValidTime(double seconds);

    // The locale's short date style without a time, e.g. "1/2/24" for en_US; empty for an
    // invalid time.
    static std::string shortDate(double seconds, const std::string& localeId,
                                 const std::string& timeZone = {});
    // The locale's own date and time styles: short "1/2/24, 3:04 PM", long "January 2, 2024 at
    // 3:04 PM" (the time is short in both); empty for an invalid time.
    enum class DateStyle { Short, Long };
    static std::string dateAndShortTime(double seconds, DateStyle dateStyle,
                                        const std::string& localeId);
    // An ICU date pattern such as "EEE, dd MMM yyyy HH:mm:ss ZZZ"; empty when the pattern is
    // refused or the time is invalid.
    static std::string format(double seconds, const std::string& pattern,
                              const std::string& localeId, const std::string& timeZone = {});

    // The time a date text gives under an ICU pattern; nothing when the text does not start
    // with a date of that pattern or gives an invalid time. Text after the date (a "(JST)" comment)
    // is ignored. Zone fields in the text win over `timeZone`.
    static std::optional<double> parse(const std::string& text, const std::string& pattern,
                                       const std::string& localeId,
                                       const std::string& timeZone = {});

    // The time of a mail Date field in any form RFC 5322 reads, its obsolete syntax included
    // (two- and three-digit years, zone names, military zones, comments, folding), and the
    // broken forms mailers send: no zone, asctime, ISO 8601, dashes between the parts, AM/PM,
    // long zone names, a missing weekday or seconds. A missing or unknown zone is read as UTC.
    // Nothing when no day, month and year are found or they name no date.
    static std::optional<double> parseMailDate(std::string_view text);

    // The locale for the first of the user's preferred languages ("AppleLanguages").
    static std::string userLocaleId();
    // "ja" → "ja_JP", "en" → "en_US", "pt-BR" → "pt_BR". Anything ICU has no date formats for
    // gives "en_US".
    static std::string localeIdForLanguage(const std::string& language);
};

} // namespace quilm
