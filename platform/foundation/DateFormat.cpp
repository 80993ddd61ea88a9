#include "platform/foundation/DateFormat.h"

#include "platform/foundation/UserDefaults.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace quilm {

namespace {

constexpr const char* kFallbackLocale = "en_US";
// The span of ICU's calendars (its Calendar::MIN_MILLIS and MAX_MILLIS, in seconds). ICU pins
// a time beyond it to the end and turns NaN into garbage fields; a 64-bit time_t and gmtime
// hold all of it.
constexpr double kEarliestSeconds = -184303902528000.0;
constexpr double kLatestSeconds = 183882168921600.0;
// Formatters are costly to build and not safe to share, so each thread keeps its own few.
constexpr std::size_t kMaxCachedFormatters = 16;

std::unique_ptr<icu::TimeZone> zoneFor(const std::string& timeZone) {
    if (timeZone.empty()) {
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    }
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
}

// pattern empty: the short date style.
icu::DateFormat* formatterFor(const std::string& pattern, const std::string& localeId,
                              const std::string& timeZone) {
    thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>> formatters;
    auto zone = zoneFor(timeZone);
    if (!zone) {
        return nullptr;
    }
    // Keyed by the resolved zone, so a changed default zone is not served from a stale entry.
    std::string zoneId;
    icu::UnicodeString id;
    zone->getID(id).toUTF8String(zoneId);
    std::string key = (pattern.empty() ? "S" : "P" + pattern);
    key += '\0' + localeId + '\0' + zoneId;
    if (auto it = formatters.find(key); it != formatters.end()) {
        return it->second.get();
    }

    const icu::Locale locale(localeId.c_str());
    std::unique_ptr<icu::DateFormat> formatter;
    if (pattern.empty()) {
        formatter.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
    } else {
        UErrorCode status = U_ZERO_ERROR;
        formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                            locale, status);
        if (U_FAILURE(status)) {
            formatter.reset();
        }
    }
    if (!formatter) {
        return nullptr;
    }
    formatter->adoptTimeZone(zone.release());
    if (formatters.size() >= kMaxCachedFormatters) {
        formatters.clear();
    }
    return formatters.emplace(std::move(key), std::move(formatter)).first->second.get();
}

std::string formatWith(double seconds, const std::string& pattern, const std::string& localeId,
                       const std::string& timeZone) {
    if (!DateFormat::isValidTime(seconds)) {
        return {};
    }
    icu::DateFormat* formatter = formatterFor(pattern, localeId, timeZone);
    if (!formatter) {
        return {};
    }
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(seconds * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool hasDateFormats(const char* language) {
    static const std::set<std::string> languages = [] {
        std::set<std::string> found;
        std::int32_t count = 0;
        const icu::Locale* locales = icu::DateFormat::getAvailableLocales(count);
        for (std::int32_t i = 0; i < count; ++i) {
            found.insert(locales[i].getLanguage());
        }
        return found;
    }();
    return languages.contains(language);
}

} // namespace

bool DateFormat::isValidTime(double seconds) {
    // False for NaN too, which fails every comparison.
    return seconds >= kEarliestSeconds && seconds <= kLatestSeconds;
}

std::string DateFormat::shortDate(double seconds, const std::string& localeId,
                                  const std::string& timeZone) {
    return formatWith(seconds, {}, localeId, timeZone);
}

std::string DateFormat::format(double seconds, const std::string& pattern,
                               const std::string& localeId, const std::string& timeZone) {
    if (pattern.empty()) {
        return {};
    }
    return formatWith(seconds, pattern, localeId, timeZone);
}

std::optional<double> DateFormat::parse(const std::string& text, const std::string& pattern,
                                        const std::string& localeId, const std::string& timeZone) {
    if (pattern.empty() || text.empty()) {
        return std::nullopt;
    }
    icu::DateFormat* formatter = formatterFor(pattern, localeId, timeZone);
    if (!formatter) {
        return std::nullopt;
    }
    icu::ParsePosition position(0);
    const UDate date = formatter->parse(icu::UnicodeString::fromUTF8(text), position);
    if (position.getIndex() == 0 || position.getErrorIndex() >= 0) {
        return std::nullopt;
    }
    const double seconds = date / 1000.0;
    if (!isValidTime(seconds)) {
        return std::nullopt;
    }
    return seconds;
}

std::string DateFormat::userLocaleId() {
    const auto languages =
        UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages");
    if (languages.empty()) {
        return kFallbackLocale;
    }
    // Rule matching asks for every message; the answer changes only with the preference.
    thread_local std::pair<std::string, std::string> last;
    if (last.first != languages.front() || last.second.empty()) {
        last = {languages.front(), localeIdForLanguage(languages.front())};
    }
    return last.second;
}

std::string DateFormat::localeIdForLanguage(const std::string& language) {
    std::string tag = language;
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale given = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || given.isBogus() || *given.getLanguage() == '\0' ||
        !hasDateFormats(given.getLanguage())) {
        return kFallbackLocale;
    }
    icu::Locale full = given;
    full.addLikelySubtags(status);
    if (U_FAILURE(status)) {
        full = given;
    }
    std::string id = full.getLanguage();
    // A script only when asked for: "zh-Hant" must stay traditional, "ja" needs none.
    if (*given.getScript() != '\0') {
        id += std::string("_") + full.getScript();
    }
    if (*full.getCountry() != '\0') {
        id += std::string("_") + full.getCountry();
    }
    return id;
}

} // namespace quilm
