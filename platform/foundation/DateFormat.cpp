/*
 * Formats and parses dates with ICU, and parses the Date values written in mail headers. Pattern
 * formatting and parsing share a per-thread cache of ICU formatters, keyed by pattern, locale and
 * resolved zone id. dateAndShortTime builds a new formatter on each call. Mail dates go through a
 * hand-written tokenizer: mailDate strips comments and splits the text on blanks and commas.
 * readToken then files each token into MailDateParts as day, month, year, time, zone or AM/PM.
 * Leftover numbers are assigned afterwards, and the result becomes seconds since 1970 UTC. Times
 * outside ICU's range are refused before any formatter sees them.
 */
#include "platform/foundation/DateFormat.h"

#include "platform/foundation/UserDefaults.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace quilm {

namespace {

// Used when no language is set, or when ICU has no date formats for it.
constexpr const char* kFallbackLocale = "en_US";
// The span of ICU's calendars (its Calendar::MIN_MILLIS and MAX_MILLIS, in seconds). ICU pins
// a time beyond it to the end and turns NaN into garbage fields; a 64-bit time_t and gmtime
// hold all of it.
constexpr double kEarliestSeconds = -184303902528000.0;
constexpr double kLatestSeconds = 183882168921600.0;
// Formatters are costly to build and not safe to share, so each thread keeps its own few.
constexpr std::size_t kMaxCachedFormatters = 16;

// An empty id means the process's default zone.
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
    // thread_local gives each thread its own map, so no formatter is shared between threads and no
    // lock is needed.
    thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>> formatters;
    auto zone = zoneFor(timeZone);
    if (!zone) {
        return nullptr;
    }
    // Keyed by the resolved zone, so a changed default zone is not served from a stale entry.
    std::string zoneId;
    icu::UnicodeString id;
    zone->getID(id).toUTF8String(zoneId);
    // For example, pattern "yyyy", locale "ja_JP" and zone "Asia/Tokyo" give the key
    // "Pyyyy\0ja_JP\0Asia/Tokyo". The S or P prefix keeps the short style apart from every
    // pattern, and the NUL bytes keep the fields from running together.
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
        // An invalid pattern gives no formatter, so callers get empty text or nullopt.
        if (U_FAILURE(status)) {
            formatter.reset();
        }
    }
    if (!formatter) {
        return nullptr;
    }
    // adoptTimeZone takes ownership of the zone, hence the release from the unique_ptr.
    formatter->adoptTimeZone(zone.release());
    // When 16 formatters are cached, the whole map is emptied before adding, so it never holds
    // more than 16.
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
    // UDate counts milliseconds, while this file works in seconds.
    formatter->format(static_cast<UDate>(seconds * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool hasDateFormats(const char* language) {
    // Built once from ICU's available locales. Only the language part is kept, so "ja_JP" counts
    // as "ja".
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

// --- Mail dates ---------------------------------------------------------------------------

constexpr std::size_t kMaxMailDateLength = 256;

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool equalsLower(std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Only ASCII letters are lowered, so the second argument must already be lower case.
        const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] + 32) : word[i];
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// 1-12 for a month name or its abbreviation ("Aug", "August", "Sept"), 0 otherwise.
int monthOf(std::string_view word) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    // At least three letters, matched as a prefix; the first month that fits wins. "mar" gives 3,
    // "sept" gives 9, "jun" gives 6, and "ju" is too short.
    if (word.size() < 3) {
        return 0;
    }
    for (std::size_t m = 0; m < kMonths.size(); ++m) {
        if (word.size() <= kMonths[m].size() &&
            equalsLower(word, kMonths[m].substr(0, word.size()))) {
            return static_cast<int>(m) + 1;
        }
    }
    return 0;
}

bool isWeekday(std::string_view word) {
    static constexpr std::array<std::string_view, 7> kDays = {
        "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    // Two letters are enough: "Tu" matches Tuesday and "sa" Saturday, while "t" is refused.
    if (word.size() < 2) {
        return false;
    }
    for (const auto day : kDays) {
        if (word.size() <= day.size() && equalsLower(word, day.substr(0, word.size()))) {
            return true;
        }
    }
    return false;
}

// Minutes east of UTC for a zone name: RFC 5322's (UT, GMT, the North American ones, military
// letters, which it says to read as unknown), and the abbreviations mailers commonly write.
std::optional<int> zoneNamed(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, int>, 42> kZones = {{
        {"ut", 0},     {"utc", 0},    {"gmt", 0},    {"z", 0},      {"wet", 0},     {"bst", 60},
        {"west", 60},  {"cet", 60},   {"met", 60},   {"mez", 60},   {"cest", 120},  {"mest", 120},
        {"mesz", 120}, {"eet", 120},  {"sast", 120}, {"eest", 180}, {"msk", 180},   {"msd", 240},
        {"ict", 420},  {"wib", 420},  {"hkt", 480},  {"sgt", 480},  {"awst", 480},  {"jst", 540},
        {"kst", 540},  {"acst", 570}, {"aest", 600}, {"aedt", 660}, {"nzst", 720},  {"nzdt", 780},
        {"ast", -240}, {"adt", -180}, {"est", -300}, {"edt", -240}, {"cst", -360},  {"cdt", -300},
        {"mst", -420}, {"mdt", -360}, {"pst", -480}, {"pdt", -420}, {"akst", -540}, {"hst", -600},
    }};
    for (const auto& [name, minutes] : kZones) {
        if (equalsLower(word, name)) {
            return minutes;
        }
    }
    // A single letter not in the table, such as "A", gives 0, the same as "Z".
    if (word.size() == 1 && isAsciiAlpha(word[0])) {
        return 0;
    }
    return std::nullopt;
}

// Long Windows-style zone names ("Eastern Daylight Time"), joined lower case without spaces.
std::optional<int> longZoneNamed(const std::string& joined) {
    static constexpr std::array<std::pair<std::string_view, int>, 12> kZones = {{
        {"easternstandardtime", -300},
        {"easterndaylighttime", -240},
        {"centralstandardtime", -360},
        {"centraldaylighttime", -300},
        {"mountainstandardtime", -420},
        {"mountaindaylighttime", -360},
        {"pacificstandardtime", -480},
        {"pacificdaylighttime", -420},
        {"gmtstandardtime", 0},
        {"gmtdaylighttime", 60},
        {"coordinateduniversaltime", 0},
        {"tokyostandardtime", 540},
    }};
    for (const auto& [name, minutes] : kZones) {
        if (joined == name) {
            return minutes;
        }
    }
    return std::nullopt;
}

// "+0200", "-05:00", "+02", "+530": minutes east of UTC.
std::optional<int> numericZone(std::string_view token) {
    if (token.size() < 2 || (token[0] != '+' && token[0] != '-')) {
        return std::nullopt;
    }
    std::string digits;
    for (std::size_t i = 1; i < token.size(); ++i) {
        if (isAsciiDigit(token[i])) {
            digits += token[i];
        } else if (token[i] != ':' || i != 3) {
            return std::nullopt;
        }
    }
    int hours = 0;
    int minutes = 0;
    // "+0200" gives digits "0200", so 2 h 0 min = 120. "+530" gives 5 h 30 min = 330. "-5" gives
    // -300.
    if (digits.size() == 4) {
        hours = std::stoi(digits.substr(0, 2));
        minutes = std::stoi(digits.substr(2));
    } else if (digits.size() == 3) {
        hours = std::stoi(digits.substr(0, 1));
        minutes = std::stoi(digits.substr(1));
    } else if (digits.size() == 1 || digits.size() == 2) {
        hours = std::stoi(digits);
    } else {
        return std::nullopt;
    }
    // Out-of-range fields refuse the whole zone, for example "+9900".
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    const int total = hours * 60 + minutes;
    return token[0] == '-' ? -total : total;
}

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's days_from_civil).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year. For 1970-01-01 the
    // sum is 719468 before the subtraction, which gives 0. For 2000-03-01: era 5, yoe 0, doy 0, so
    // 5 * 146097 - 719468 = 11017.
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

int daysInMonth(long long year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Collects what readToken finds in one header value. A day or month of 0 and a year of -1 mean
// "not seen".
struct MailDateParts {
    int day = 0;
    int month = 0;
    long long year = -1;
    // The digit count of the year decides whether a century is added later.
    int yearDigits = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool haveTime = false;
    std::optional<int> zone;
    std::optional<int> pm; // 1 for PM, 0 for AM
    std::string zoneWords; // alphabetic words after the time, for long zone names
    // Bare numbers whose role, day or year, is decided only after every token has been read.
    std::vector<std::pair<long long, int>> numbers; // value, digit count
};

// "14:43:21", "14:43", "14.43.21" (only with two dots); may carry a zone or fraction after it.
bool readTime(std::string_view token, MailDateParts& parts) {
    int values[3] = {0, 0, 0};
    int count = 0;
    std::size_t i = 0;
    while (count < 3) {
        std::size_t start = i;
        // At most two digits per field, so "143:00" stops after "14" and then fails at the "3".
        while (i < token.size() && isAsciiDigit(token[i]) && i - start < 2) {
            ++i;
        }
        if (i == start) {
            return false;
        }
        values[count++] = std::stoi(std::string(token.substr(start, i - start)));
        if (i < token.size() && (token[i] == ':' || (token[i] == '.' && count < 3 &&
                                                     token.find(':') == std::string_view::npos))) {
            ++i;
            continue;
        }
        break;
    }
    // Hour and minute are required; the seconds default to 0.
    if (count < 2) {
        return false;
    }
    // A fraction of a second, then an attached zone ("21.123+0200", "21Z").
    if (i < token.size() && token[i] == '.') {
        ++i;
        while (i < token.size() && isAsciiDigit(token[i])) {
            ++i;
        }
    }
    const std::string_view rest = token.substr(i);
    // Whatever follows must be a zone. "14:43:21-0500" sets -300, "14:43:21GMT" sets 0, and
    // "14:43abc" refuses the whole time.
    if (!rest.empty()) {
        if (auto zone = numericZone(rest)) {
            parts.zone = zone;
        } else if (auto named = zoneNamed(rest)) {
            parts.zone = named;
        } else {
            return false;
        }
    }
    // Fields are stored only once the whole token is accepted, so a refused time leaves parts
    // unchanged.
    parts.hour = values[0];
    parts.minute = values[1];
    parts.second = values[2];
    parts.haveTime = true;
    return true;
}

// Declared ahead because readCompound and readToken call each other.
void readToken(std::string_view token, MailDateParts& parts);

// "2001-08-01", "01-Aug-2001", "2001-08-01T14:43:21Z", "08/01/2001".
bool readCompound(std::string_view token, MailDateParts& parts) {
    // A "T" between digits splits "2001-08-01T14:43:21Z" into a date and a time. Each half is read
    // on its own, and true is returned either way.
    if (const std::size_t t = token.find_first_of("Tt");
        t != std::string_view::npos && t > 0 && isAsciiDigit(token[t - 1]) &&
        t + 1 < token.size() && isAsciiDigit(token[t + 1])) {
        readCompound(token.substr(0, t), parts);
        readToken(token.substr(t + 1), parts);
        return true;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces are skipped, so "01--Aug-2001" still gives three pieces.
    for (std::size_t i = 0; i <= token.size(); ++i) {
        if (i == token.size() || token[i] == '-' || token[i] == '/') {
            if (i > start) {
                pieces.push_back(token.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    if (pieces.size() != 3) {
        return false;
    }
    const bool allDigits = std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) {
        return std::all_of(p.begin(), p.end(), isAsciiDigit);
    });
    // A year first: "2001-08-01" gives year 2001, month 8 and day 1, using at most two digits of
    // each of the last two pieces.
    if (allDigits && pieces[0].size() == 4) {
        parts.year = std::stoll(std::string(pieces[0]));
        parts.yearDigits = 4;
        parts.month = std::stoi(std::string(pieces[1].substr(0, 2)));
        parts.day = std::stoi(std::string(pieces[2].substr(0, 2)));
        return true;
    }
    // Otherwise each piece is read as a token: "01-Aug-2001" adds the numbers 1 and 2001 and sets
    // month 8.
    for (const auto piece : pieces) {
        readToken(piece, parts);
    }
    return true;
}

void readToken(std::string_view token, MailDateParts& parts) {
    // Trailing dots and semicolons are dropped: "Aug." reads as "Aug".
    while (!token.empty() && (token.back() == '.' || token.back() == ';')) {
        token.remove_suffix(1);
    }
    if (token.empty()) {
        return;
    }
    if ((token[0] == '+' || token[0] == '-') && token.size() > 1 && isAsciiDigit(token[1])) {
        // The first numeric zone wins, and later ones are ignored.
        if (auto zone = numericZone(token); zone && !parts.zone) {
            parts.zone = zone;
        }
        return;
    }
    // A date before a time ("2001-08-01T14:43:21Z") is a compound; a zone after one
    // ("14:43:21-0500") belongs to the time.
    const std::size_t dash = token.find_first_of("-/");
    const std::size_t colon = token.find(':');
    // A dash before any colon makes a date ("2001-08-01T…"). A colon first makes a time with an
    // attached zone ("14:43:21-0500").
    if (dash != std::string_view::npos && (colon == std::string_view::npos || dash < colon)) {
        if (readCompound(token, parts)) {
            return;
        }
    }
    if (isAsciiDigit(token[0]) && colon != std::string_view::npos) {
        readTime(token, parts);
        return;
    }
    if (std::all_of(token.begin(), token.end(), isAsciiDigit)) {
        // Runs of more than nine digits are ignored.
        if (token.size() <= 9) {
            parts.numbers.emplace_back(std::stoll(std::string(token)),
                                       static_cast<int>(token.size()));
        }
        return;
    }
    if (isAsciiDigit(token[0])) {
        // "1st", "14h": the leading number.
        std::size_t n = 0;
        while (n < token.size() && isAsciiDigit(token[n])) {
            ++n;
        }
        // "1st" gives 1 and "14h" gives 14. A leading run of three or more digits is ignored.
        if (n <= 2) {
            parts.numbers.emplace_back(std::stoll(std::string(token.substr(0, n))),
                                       static_cast<int>(n));
        }
        return;
    }
    // "GMT+0200", "UTC-5".
    const std::size_t sign = token.find_first_of("+-");
    if (sign != std::string_view::npos && sign > 0) {
        // "GMT+0200" gives 0 + 120 = 120, and "UTC-5" gives -300.
        if (auto zone = numericZone(token.substr(sign)); zone && zoneNamed(token.substr(0, sign))) {
            parts.zone = *zone + *zoneNamed(token.substr(0, sign));
            return;
        }
    }
    if (equalsLower(token, "am") || equalsLower(token, "pm")) {
        parts.pm = equalsLower(token, "pm") ? 1 : 0;
        return;
    }
    // Only the first month name counts. A later one falls through to the checks below.
    if (!parts.month) {
        if (const int month = monthOf(token)) {
            parts.month = month;
            return;
        }
    }
    // A weekday before the time is skipped. After the time, a word can still be read as a zone.
    if (isWeekday(token) && !parts.haveTime) {
        return;
    }
    // After the time, a known zone name sets the zone. Otherwise the word's letters are added to
    // zoneWords, so "Eastern Daylight Time" becomes "easterndaylighttime".
    if (parts.haveTime) {
        if (!parts.zone) {
            if (auto zone = zoneNamed(token)) {
                parts.zone = zone;
                return;
            }
        }
        for (const char c : token) {
            if (isAsciiAlpha(c)) {
                parts.zoneWords += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            }
        }
    }
}

std::optional<double> mailDate(std::string_view text) {
    // Only the first 256 bytes are read.
    text = text.substr(0, kMaxMailDateLength);
    // Comments go, nested ones too; a "(GMT)" after a numeric zone says nothing more.
    std::string plain;
    int depth = 0;
    // An unclosed "(" drops the rest of the text, while a ")" outside any comment is kept.
    for (const char c : text) {
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            plain += c;
        }
    }
    MailDateParts parts;
    std::size_t i = 0;
    while (i < plain.size()) {
        while (i < plain.size() && (plain[i] == ' ' || plain[i] == '\t' || plain[i] == ',' ||
                                    plain[i] == '\r' || plain[i] == '\n')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < plain.size() && plain[i] != ' ' && plain[i] != '\t' && plain[i] != ',' &&
               plain[i] != '\r' && plain[i] != '\n') {
            ++i;
        }
        if (i > start) {
            readToken(std::string_view(plain).substr(start, i - start), parts);
        }
    }
    // Numbers left: the day is the first of at most two digits that fits, the year the one
    // with more digits or the other.
    for (const auto& [value, digits] : parts.numbers) {
        // For "1 Aug 01" the numbers are (1, 1 digit) and (1, 2 digits). The first becomes the day
        // and the second the year, which is widened to 2001 below. For "2001 1", 2001 becomes the
        // year and 1 the day.
        if (parts.day == 0 && digits <= 2 && value >= 1 && value <= 31) {
            parts.day = static_cast<int>(value);
        } else if (parts.year < 0) {
            parts.year = value;
            parts.yearDigits = digits;
        }
    }
    // Two- and three-digit years are widened: 49 gives 2049, 50 gives 1950, and 101 gives 2001. A
    // one-digit year also gets 1900, so 5 gives 1905.
    if (parts.year >= 0 && parts.yearDigits <= 3 && parts.yearDigits > 0) {
        // RFC 5322 4.3: 00-49 are 2000-2049, 50-99 and three digits add 1900.
        parts.year += parts.yearDigits == 2 && parts.year < 50 ? 2000 : 1900;
    }
    // The day is checked against the length of its month, so 29 Feb 2001 is refused.
    if (parts.day == 0 || parts.month < 1 || parts.month > 12 || parts.year < 0 ||
        parts.year > 9999 || parts.day > daysInMonth(parts.year, parts.month)) {
        return std::nullopt;
    }
    // 12 AM gives 0, 12 PM gives 12, and 3 PM gives 15.
    if (parts.pm) {
        if (parts.hour == 12) {
            parts.hour = 0;
        }
        parts.hour += *parts.pm ? 12 : 0;
    }
    // Hour 24 and second 60 pass. Hour 24 rolls into the next day through the sum below.
    if (parts.hour > 24 || parts.minute > 59 || parts.second > 60) {
        return std::nullopt;
    }
    // A long zone name is tried only when no other zone was found. Unknown words leave the zone
    // empty, which counts as UTC.
    if (!parts.zone && !parts.zoneWords.empty()) {
        parts.zone = longZoneNamed(parts.zoneWords);
    }
    const long long days = daysFromCivil(parts.year, static_cast<unsigned>(parts.month),
                                         static_cast<unsigned>(parts.day));
    // Second 60 is counted as 59, and the zone is subtracted: 14:00 at +0200 gives 12:00 UTC.
    const long long seconds = days * 86400 + parts.hour * 3600 + parts.minute * 60 +
                              std::min(parts.second, 59) - parts.zone.value_or(0) * 60LL;
    return static_cast<double>(seconds);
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

std::string DateFormat::dateAndShortTime(double seconds, DateStyle dateStyle,
                                         const std::string& localeId) {
    if (!isValidTime(seconds)) {
        return {};
    }
    // A new formatter is built on each call, with no zone argument, so ICU's default zone applies.
    const std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        dateStyle == DateStyle::Long ? icu::DateFormat::kLong : icu::DateFormat::kShort,
        icu::DateFormat::kShort, icu::Locale(localeId.c_str())));
    if (!formatter) {
        return {};
    }
    icu::UnicodeString formatted;
    formatter->format(seconds * 1000.0, formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::string DateFormat::format(double seconds, const std::string& pattern,
                               const std::string& localeId, const std::string& timeZone) {
    // An empty pattern gives empty text here; the short style is reached only through shortDate.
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
    // Index 0 means nothing matched. Only the start of the text must match, and what follows the
    // parsed part is not checked.
    if (position.getIndex() == 0 || position.getErrorIndex() >= 0) {
        return std::nullopt;
    }
    const double seconds = date / 1000.0;
    if (!isValidTime(seconds)) {
        return std::nullopt;
    }
    return seconds;
}

std::optional<double> DateFormat::parseMailDate(std::string_view text) {
    return mailDate(text);
}

std::string DateFormat::userLocaleId() {
    const auto languages =
        UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages");
    if (languages.empty()) {
        return kFallbackLocale;
    }
    // Rule matching asks for every message; the answer changes only with the preference.
    thread_local std::pair<std::string, std::string> last;
    // The cache is per thread and is rebuilt when the first preferred language changes. The empty
    // check covers the first call on a thread, because localeIdForLanguage never returns an empty
    // id.
    if (last.first != languages.front() || last.second.empty()) {
        last = {languages.front(), localeIdForLanguage(languages.front())};
    }
    return last.second;
}

std::string DateFormat::localeIdForLanguage(const std::string& language) {
    std::string tag = language;
    // Underscores become hyphens, so "ja_JP" parses as the tag "ja-JP".
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale given = icu::Locale::forLanguageTag(tag, status);
    // A tag that does not parse, or whose language ICU has no date formats for, gives en_US.
    if (U_FAILURE(status) || given.isBogus() || *given.getLanguage() == '\0' ||
        !hasDateFormats(given.getLanguage())) {
        return kFallbackLocale;
    }
    icu::Locale full = given;
    // Likely subtags supply the country: "ja" becomes ja_Jpan_JP, of which "ja_JP" is kept.
    full.addLikelySubtags(status);
    if (U_FAILURE(status)) {
        // If likely subtags fail, the locale as given is used instead.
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
