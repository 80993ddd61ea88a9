/*
 * Holds preferences in two dictionaries: stored_, read from a property-list file and changed by
 * the setters, and registered_, the fallback defaults, which start with the language list derived
 * from LANG. Every getter goes through lookup(), which tries stored_ and then registered_ and
 * converts the value to the requested type. A value that cannot convert therefore falls through to
 * the registered one. Setters only mark the object dirty, and synchronize() writes stored_ back to
 * the file. standardUserDefaults() shares one instance per home directory and replaces it when the
 * home path changes.
 */
#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/Text.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace quilm {

namespace {

using Value = PropertyList::Value;

std::mutex& standardMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<UserDefaults>& standardInstance() {
    static std::shared_ptr<UserDefaults> instance;
    return instance;
}

std::string_view skipSpace(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    return text;
}

std::optional<std::int64_t> toInteger(const Value& value) {
    if (const auto* s = value.get<std::string>()) {
        // Only leading space is skipped, and the number may be followed by anything. "42px" gives
        // 42, while "px" gives nothing, so lookup moves on to the next domain.
        const std::string text(skipSpace(*s));
        char* end = nullptr;
        const long long n = std::strtoll(text.c_str(), &end, 10);
        return end != text.c_str() ? std::optional<std::int64_t>(n) : std::nullopt;
    }
    return value.integerValue();
}

std::optional<double> toDouble(const Value& value) {
    if (const auto* s = value.get<std::string>()) {
        const std::string text(skipSpace(*s));
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        return end != text.c_str() ? std::optional<double>(d) : std::nullopt;
    }
    return value.numberValue();
}

std::optional<bool> toBool(const Value& value) {
    if (const auto* s = value.get<std::string>()) {
        // "YES", "true", "1", "+02"… are true; every other text is false.
        std::string_view text = skipSpace(*s);
        // After one sign and every leading zero are dropped, "+02" becomes "2" and is true, while
        // "0", "-0" and "" become empty and are false.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            text.remove_prefix(1);
        }
        while (!text.empty() && text.front() == '0') {
            text.remove_prefix(1);
        }
        // A string always yields a value here, so a stored string never falls through to the
        // registered default.
        return !text.empty() &&
               std::string_view("YyTt123456789").find(text.front()) != std::string_view::npos;
    }
    if (const auto n = value.numberValue()) {
        return *n != 0;
    }
    return std::nullopt;
}

std::optional<std::string> toText(const Value& value) {
    if (const auto* s = value.get<std::string>()) {
        return *s;
    }
    if (const auto* i = value.get<std::int64_t>()) {
        return std::to_string(*i);
    }
    if (const auto* b = value.get<bool>()) {
        return std::string(*b ? "1" : "0");
    }
    if (const auto* d = value.get<double>()) {
        char buffer[32];
        // std::to_chars without a precision writes the shortest text that reads back as the same
        // double; for example, 0.5 becomes "0.5".
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
        return std::string(buffer, result.ptr);
    }
    return std::nullopt;
}

} // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    // An empty path keeps everything in memory only. A file that does not load, or whose root is
    // not a dictionary, leaves stored_ empty.
    if (!path_.empty()) {
        if (auto loaded = PropertyList::readFromFile(path_)) {
            if (auto* dictionary = loaded->get<PropertyList::Dictionary>()) {
                stored_ = std::move(*dictionary);
            }
        }
    }
    const char* lang = std::getenv("LANG");
    PropertyList::Array languages;
    for (auto& language : preferredLanguagesForLocale(lang ? lang : "")) {
        languages.emplace_back(std::move(language));
    }
    // AppleLanguages is registered, not stored, so synchronize() never writes it to the file, and
    // a stored list under the same key takes precedence.
    registered_["AppleLanguages"] = std::move(languages);
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    // The home path is read before the lock is taken. When it differs from the cached instance's
    // path, a fresh instance loads that home's file, and callers still holding the old pointer
    // keep the old instance.
    const std::string path = filePathForHome(ApplicationHome::path());
    std::lock_guard lock(standardMutex());
    auto& instance = standardInstance();
    if (!instance || instance->path() != path) {
        instance = std::make_shared<UserDefaults>(path);
    }
    return instance;
}

void UserDefaults::resetStandardUserDefaults() {
    std::lock_guard lock(standardMutex());
    standardInstance().reset();
}

std::string UserDefaults::filePathForHome(const std::string& home) {
    return home.empty() ? std::string() : home + "/preferences.plist";
}

std::vector<std::string> UserDefaults::preferredLanguagesForLocale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
    bool letters = language.size() >= 2 && language.size() <= 3;
    for (char c : language) {
        letters = letters && std::isalpha(static_cast<unsigned char>(c));
    }
    const std::string code = Text::asciiLower(language);
    // The language part needs two or three letters, so "C", "POSIX" and an empty LANG fall back to
    // English alone. English is never listed twice.
    if (!letters || code == "en") {
        return {"en"};
    }
    return {code, "en"};
}

void UserDefaults::registerDefaults(const PropertyList::Dictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : defaults) {
        registered_.insert_or_assign(key, value);
    }
}

template <class T, class Convert>
std::optional<T> UserDefaults::lookup(const std::string& key, Convert convert) const {
    std::lock_guard lock(mutex_);
    // stored_ wins over registered_ only when its value converts. For example, a stored string
    // read with arrayForKey is skipped, and a registered array for that key is returned instead.
    for (const auto* domain : {&stored_, &registered_}) {
        const auto it = domain->find(key);
        if (it == domain->end()) {
            continue;
        }
        if (std::optional<T> converted = convert(it->second)) {
            return converted;
        }
    }
    return std::nullopt;
}

std::optional<PropertyList::Value> UserDefaults::objectForKey(const std::string& key) const {
    // The converter always succeeds, so the first domain that has the key decides the result.
    return lookup<Value>(key, [](const Value& v) { return std::optional<Value>(v); });
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    return lookup<std::int64_t>(key, toInteger).value_or(0);
}

bool UserDefaults::boolForKey(const std::string& key) const {
    return lookup<bool>(key, toBool).value_or(false);
}

double UserDefaults::doubleForKey(const std::string& key) const {
    return lookup<double>(key, toDouble).value_or(0.0);
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    return lookup<std::string>(key, toText).value_or(std::string());
}

PropertyList::Array UserDefaults::arrayForKey(const std::string& key) const {
    return lookup<PropertyList::Array>(key,
                                       [](const Value& v) {
                                           const auto* array = v.get<PropertyList::Array>();
                                           return array ? std::optional<PropertyList::Array>(*array)
                                                        : std::nullopt;
                                       })
        .value_or(PropertyList::Array());
}

std::vector<std::string> UserDefaults::stringArrayForKey(const std::string& key) const {
    std::vector<std::string> strings;
    for (const auto& item : arrayForKey(key)) {
        if (const auto* s = item.get<std::string>()) {
            strings.push_back(*s);
        }
    }
    return strings;
}

PropertyList::Dictionary UserDefaults::dictionaryForKey(const std::string& key) const {
    return lookup<PropertyList::Dictionary>(
               key,
               [](const Value& v) {
                   const auto* dictionary = v.get<PropertyList::Dictionary>();
                   return dictionary ? std::optional<PropertyList::Dictionary>(*dictionary)
                                     : std::nullopt;
               })
        .value_or(PropertyList::Dictionary());
}

void UserDefaults::setObject(PropertyList::Value value, const std::string& key) {
    std::lock_guard lock(mutex_);
    stored_.insert_or_assign(key, std::move(value));
    // The object is marked dirty even when the value is unchanged, so the next synchronize()
    // writes the file.
    dirty_ = true;
}

void UserDefaults::setInteger(std::int64_t value, const std::string& key) {
    setObject(Value(value), key);
}

void UserDefaults::setBool(bool value, const std::string& key) {
    setObject(Value(value), key);
}

void UserDefaults::setDouble(double value, const std::string& key) {
    setObject(Value(value), key);
}

void UserDefaults::setString(std::string value, const std::string& key) {
    setObject(Value(std::move(value)), key);
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Only the stored value goes, so a registered default for the key shows through afterwards.
    // Removing an absent key leaves dirty_ as it was.
    if (stored_.erase(key) > 0) {
        dirty_ = true;
    }
}

bool UserDefaults::synchronize() {
    // Writing under the lock keeps two writers from putting an older dictionary on disk last.
    std::lock_guard lock(mutex_);
    if (!dirty_) {
        return true;
    }
    // With no path nothing can be saved, so false is returned while changes are pending. A failed
    // write keeps dirty_ set, so a later call tries again.
    if (path_.empty() || !PropertyList::writeToFile(Value(stored_), path_, 0600)) {
        return false;
    }
    dirty_ = false;
    return true;
}

} // namespace quilm
