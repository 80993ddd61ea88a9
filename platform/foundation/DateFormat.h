#pragma once

#include <optional>
#include <string>

namespace quilm {

// Date texts through ICU. Times are seconds since 1970 UTC; a time zone is an ICU zone id
// ("UTC", "Asia/Tokyo"), empty for the process's default zone. Safe to use from any thread.
class DateFormat {
public:
    // The locale's short date style without a time, e.g. "1/2/24" for en_US.
    static std::string shortDate(double seconds, const std::string& localeId,
                                 const std::string& timeZone = {});
    // An ICU date pattern such as "EEE, dd MMM yyyy HH:mm:ss ZZZ"; empty when the pattern is
    // refused.
    static std::string format(double seconds, const std::string& pattern,
                              const std::string& localeId, const std::string& timeZone = {});

    // The time a date text gives under an ICU pattern; nothing when the text does not start
    // with a date of that pattern. Text after the date (a "(JST)" comment) is ignored. Zone
    // fields in the text win over `timeZone`.
    static std::optional<double> parse(const std::string& text, const std::string& pattern,
                                       const std::string& localeId,
                                       const std::string& timeZone = {});

    // The locale for the first of the user's preferred languages ("AppleLanguages").
    static std::string userLocaleId();
    // "ja" → "ja_JP", "en" → "en_US", "pt-BR" → "pt_BR". Anything ICU has no date formats for
    // gives "en_US".
    static std::string localeIdForLanguage(const std::string& language);
};

} // namespace quilm
