/*
 * Tests UserDefaults. Lookups take a stored value first and fall back to registered defaults, then
 * to zero or empty. Typed getters convert between plist kinds. synchronize() writes only stored
 * values to a 0600 plist file, and a damaged file is treated as empty. standardUserDefaults()
 * gives one shared instance per application home, and AppleLanguages is registered from LANG. The
 * fixture discards the shared instance after each test, and file() is the preferences path inside
 * the temporary home.
 */
#include "platform/foundation/UserDefaults.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quilm {
namespace {

using Value = PropertyList::Value;
using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

class UserDefaultsTest : public test::HomeTest {
protected:
    void TearDown() override { UserDefaults::resetStandardUserDefaults(); }
    std::string file() const { return home.path() + "/preferences.plist"; }
};

// Sets an environment variable for one scope and restores the old value afterwards.
class ScopedEnv {
public:
    // The old value is copied because the pointer from getenv may be overwritten by the setenv
    // below.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        // A null value unsets the variable instead of setting it.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // This restores the saved value, or unsets the variable if there was none. name_ is kept only
    // as a pointer, so the caller's string must outlive this object.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(UserDefaultsTest, StoredValuesHideRegisteredDefaultsUntilRemoved) {
    UserDefaults defaults(file());
    defaults.registerDefaults({{"Count", 200},
                               {"Flag", true},
                               {"Ratio", 2.5},
                               {"Text", "registered"},
                               {"List", Array{"a", 1, "b"}}});
    EXPECT_EQ(defaults.integerForKey("Count"), 200);
    EXPECT_TRUE(defaults.boolForKey("Flag"));
    EXPECT_EQ(defaults.doubleForKey("Ratio"), 2.5);
    EXPECT_EQ(defaults.stringForKey("Text"), "registered");
    EXPECT_EQ(defaults.arrayForKey("List"), (Array{"a", 1, "b"}));
    // Non-string elements are skipped: {"a", 1, "b"} gives {"a", "b"}.
    EXPECT_EQ(defaults.stringArrayForKey("List"), (std::vector<std::string>{"a", "b"}));

    defaults.setInteger(5, "Count");
    defaults.setBool(false, "Flag");
    defaults.setDouble(-1.25, "Ratio");
    defaults.setString("stored", "Text");
    // A stored empty array still hides the registered one.
    defaults.setObject(Array{}, "List");
    EXPECT_EQ(defaults.integerForKey("Count"), 5);
    EXPECT_FALSE(defaults.boolForKey("Flag"));
    EXPECT_EQ(defaults.doubleForKey("Ratio"), -1.25);
    EXPECT_EQ(defaults.stringForKey("Text"), "stored");
    EXPECT_TRUE(defaults.arrayForKey("List").empty());

    for (const char* key : {"Count", "Flag", "Ratio", "Text", "List"}) {
        // Removing the stored values brings the registered ones back.
        defaults.removeObjectForKey(key);
    }
    EXPECT_EQ(defaults.integerForKey("Count"), 200);
    EXPECT_TRUE(defaults.boolForKey("Flag"));
    EXPECT_EQ(defaults.stringForKey("Text"), "registered");

    EXPECT_EQ(defaults.integerForKey("Unknown"), 0);
    EXPECT_FALSE(defaults.boolForKey("Unknown"));
    EXPECT_EQ(defaults.doubleForKey("Unknown"), 0.0);
    EXPECT_EQ(defaults.stringForKey("Unknown"), "");
    EXPECT_TRUE(defaults.arrayForKey("Unknown").empty());
    EXPECT_FALSE(defaults.objectForKey("Unknown"));
}

TEST_F(UserDefaultsTest, TypedGettersConvertLikeAPlistReader) {
    UserDefaults defaults(file());
    defaults.registerDefaults({{"Fallback", 200}});
    struct Case {
        const char* name;
        Value stored;
        std::int64_t integer;
        bool flag;
        std::string text;
    };
    // Worked conversions: "  -7 apples" skips leading blanks and ignores trailing text to give -7.
    // "YES" reads as integer 0 but bool true. 3.9 truncates to 3 yet prints as "3.9". true becomes
    // 1 and "1".
    const Case cases[] = {
        {"numeric string", "42", 42, true, "42"},
        {"string with leading blanks", "  -7 apples", -7, true, "  -7 apples"},
        {"YES", "YES", 0, true, "YES"},
        {"no", "no", 0, false, "no"},
        {"real", 3.9, 3, true, "3.9"},
        {"true", true, 1, true, "1"},
        {"zero", 0, 0, false, "0"},
    };
    for (const auto& c : cases) {
        defaults.setObject(c.stored, "Key");
        EXPECT_EQ(defaults.integerForKey("Key"), c.integer) << c.name;
        EXPECT_EQ(defaults.boolForKey("Key"), c.flag) << c.name;
        EXPECT_EQ(defaults.stringForKey("Key"), c.text) << c.name;
    }

    // A stored value that is no number at all does not hide the registered one.
    defaults.setObject(Dictionary{{"x", 1}}, "Fallback");
    EXPECT_EQ(defaults.integerForKey("Fallback"), 200);
    defaults.setString("not a number", "Fallback");
    EXPECT_EQ(defaults.integerForKey("Fallback"), 200);
}

TEST_F(UserDefaultsTest, SynchronizedValuesSurviveAReloadButRegisteredOnesAreNotStored) {
    {
        UserDefaults defaults(file());
        defaults.registerDefaults({{"Registered", 1}});
        defaults.setInteger(17, "Max Message");
        defaults.setString("\r\n\r\n%S", "Template");
        defaults.setObject(Array{"x", "y"}, "Folders");
        ASSERT_TRUE(defaults.synchronize());
        // This is set after the last synchronize, and the reload shows destruction does not write
        // it.
        defaults.setInteger(99, "Not Synchronized");
    }
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto onDisk = PropertyList::readFromFile(file());
    ASSERT_TRUE(onDisk);
    // Only stored keys are on disk; the registered one is absent.
    EXPECT_EQ(*onDisk,
              Value(Dictionary{
                  {"Max Message", 17}, {"Template", "\r\n\r\n%S"}, {"Folders", Array{"x", "y"}}}));

    UserDefaults reloaded(file());
    EXPECT_EQ(reloaded.integerForKey("Max Message"), 17);
    EXPECT_EQ(reloaded.stringForKey("Template"), "\r\n\r\n%S");
    EXPECT_EQ(reloaded.integerForKey("Not Synchronized"), 0);

    // A change that cannot be written stays pending and the file keeps the last good state.
    reloaded.setString(std::string("a\0b", 3), "Broken");
    EXPECT_FALSE(reloaded.synchronize());
    EXPECT_EQ(PropertyList::readFromFile(file()), onDisk);
    reloaded.removeObjectForKey("Broken");
    EXPECT_TRUE(reloaded.synchronize());
}

TEST_F(UserDefaultsTest, DamagedFileStartsEmptyAndIsReplacedOnWrite) {
    // These are not a plist, a plist whose root is an array, and a truncated dictionary; each
    // loads as empty.
    for (const char* content : {"garbage", "<plist><array><string>x</string></array></plist>",
                                "<plist><dict><key>Max Message</key><integer>5"}) {
        test::writeFile(file(), content);
        UserDefaults defaults(file());
        EXPECT_EQ(defaults.integerForKey("Max Message"), 0) << content;
        defaults.setInteger(3, "Max Message");
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_EQ(UserDefaults(file()).integerForKey("Max Message"), 3) << content;
    }
}

TEST_F(UserDefaultsTest, StandardDefaultsFollowTheApplicationHome) {
    auto first = UserDefaults::standardUserDefaults();
    EXPECT_EQ(first->path(), file());
    // The same shared pointer comes back until the shared instance is reset.
    EXPECT_EQ(UserDefaults::standardUserDefaults(), first);
    first->setInteger(8, "Max Message");
    ASSERT_TRUE(first->synchronize());
    first->setInteger(9, "Max Message"); // never written

    UserDefaults::resetStandardUserDefaults();
    // The reset drops the unsynchronized 9, so the reloaded instance reads the 8 on disk.
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("Max Message"), 8);

    // The new home gives a fresh instance at another path with nothing stored.
    test::ScopedHome other;
    auto second = UserDefaults::standardUserDefaults();
    EXPECT_EQ(second->path(), other.path() + "/preferences.plist");
    EXPECT_EQ(second->integerForKey("Max Message"), 0);
}

TEST(UserDefaultsLanguages, PreferredLanguagesComeFromTheLocaleName) {
    struct Case {
        const char* locale;
        std::vector<std::string> languages;
    };
    // The language is taken before any _, . or @ and lowercased, with en appended once. C, POSIX,
    // empty and path-like values give en alone.
    const Case cases[] = {
        {"ja_JP.UTF-8", {"ja", "en"}},
        {"ja", {"ja", "en"}},
        {"fr_FR@euro", {"fr", "en"}},
        {"DE_de", {"de", "en"}},
        {"en_US.UTF-8", {"en"}},
        {"en", {"en"}},
        {"C", {"en"}},
        {"C.UTF-8", {"en"}},
        {"POSIX", {"en"}},
        {"", {"en"}},
        {"/etc/locale", {"en"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserDefaults::preferredLanguagesForLocale(c.locale), c.languages) << c.locale;
    }
}

TEST_F(UserDefaultsTest, AppleLanguagesIsRegisteredFromLang) {
    {
        ScopedEnv lang("LANG", "ja_JP.UTF-8");
        UserDefaults defaults(file());
        EXPECT_EQ(defaults.stringArrayForKey("AppleLanguages"),
                  (std::vector<std::string>{"ja", "en"}));
        // Registered, so a stored choice wins and nothing is written for it.
        defaults.setObject(Array{"en"}, "AppleLanguages");
        EXPECT_EQ(defaults.stringArrayForKey("AppleLanguages"), std::vector<std::string>{"en"});
    }
    ScopedEnv lang("LANG", nullptr);
    // Nothing was synchronized, so with LANG unset the fresh instance shows the registered
    // default, en alone.
    EXPECT_EQ(UserDefaults(file()).stringArrayForKey("AppleLanguages"),
              std::vector<std::string>{"en"});
}

} // namespace
} // namespace quilm
