#pragma once

#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// The user's preferences: a dictionary kept in preferences.plist in the application home, over
// a second dictionary of registered defaults that is never stored. Safe to use from any thread.
//
// A lookup takes the stored value, else the registered one, else nothing. The typed getters
// convert as a plist reader would (numbers, booleans and numeric strings interchange); a value
// that does not convert counts as missing, so the next source is asked and the last resort is
// 0, false or empty.
class UserDefaults {
public:
    // Loads the stored dictionary from `path`; a missing or damaged file starts empty.
    explicit UserDefaults(std::string path);

    // The process-wide preferences of the current application home. A different home (a test's
    // own, say) gets a fresh object loaded from its own file.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Forgets the process-wide object; the next call loads the file again.
    static void resetStandardUserDefaults();
    static std::string filePathForHome(const std::string& home);

    // "ja_JP.UTF-8" gives {"ja", "en"}; English, "C", "POSIX" or nothing give {"en"}.
    static std::vector<std::string> preferredLanguagesForLocale(std::string_view locale);

    const std::string& path() const { return path_; }

    // Merges into the registered defaults; later registrations win.
    void registerDefaults(const PropertyList::Dictionary& defaults);

    std::optional<PropertyList::Value> objectForKey(const std::string& key) const;
    std::int64_t integerForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    std::string stringForKey(const std::string& key) const;
    PropertyList::Array arrayForKey(const std::string& key) const;
    // The strings of an array value; other members are skipped.
    std::vector<std::string> stringArrayForKey(const std::string& key) const;
    PropertyList::Dictionary dictionaryForKey(const std::string& key) const;

    void setObject(PropertyList::Value value, const std::string& key);
    void setInteger(std::int64_t value, const std::string& key);
    void setBool(bool value, const std::string& key);
    void setDouble(double value, const std::string& key);
    void setString(std::string value, const std::string& key);
    void removeObjectForKey(const std::string& key);

    // Writes the stored dictionary to the file (atomically, mode 0600) when it has changed
    // since it was loaded or last written. False when the write failed; the changes stay
    // pending for the next call.
    bool synchronize();

private:
    // Stored value first, then the registered one, each only when `convert` accepts it.
    template <class T, class Convert>
    std::optional<T> lookup(const std::string& key, Convert convert) const;

    const std::string path_;
    mutable std::mutex mutex_;
    PropertyList::Dictionary stored_;
    PropertyList::Dictionary registered_;
    bool dirty_ = false;
};

} // namespace quilm
