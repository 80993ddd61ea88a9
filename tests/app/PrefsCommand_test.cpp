/*
 * Tests the prefs command through PrefsCommandTest, which runs PrefsCommand::run in-process
 * against the fixture's home and captures status, out and err. The cases cover type checking of
 * set values and reading them back with get, and refusal of unknown keys with every known name
 * listed. They also cover the rule that reading shows what the application's next start will see.
 * Until the first account exists, each start resets the values, so a set value does not last and
 * get keeps showing the first value. Results are also checked through UserDefaults, the store the
 * application itself reads.
 */
#include "CommandFixture.h"
#include "app/PrefsCommand.h"
#include "platform/foundation/UserDefaults.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quilm {
namespace {

namespace fs = std::filesystem;

class PrefsCommandTest : public test::CommandTest {
protected:
    // Runs PrefsCommand::run with the fixture's global options and captured io.
    test::CommandRun prefs(const std::vector<std::string>& args) {
        return run([&](CommandIo& io) { return PrefsCommand::run(args, global(), io); });
    }
    // Returns the printed value with its trailing newline. A non-ok status fails the test, but the
    // output is still returned.
    std::string get(const std::string& key) {
        const auto result = prefs({"get", key});
        EXPECT_EQ(result.status, kExitOk) << key << result.err;
        return result.out;
    }
};

TEST_F(PrefsCommandTest, SetValuesAreTypeCheckedAndReadBack) {
    ASSERT_EQ(addAccount(), 1); // before the first account, every start resets the values
    struct Case {
        const char* key;
        const char* value;
        int status;
        const char* readBack; // nothing checked when refused
    };
    // Integers must be positive whole numbers in range, so a letter O, a sign, zero, a fraction,
    // an empty text and an oversized value are all refused. Booleans take yes or no in any case,
    // true or false, and 0 or 1, but not 2. Strings read back quoted and escaped. The two id
    // counters cannot be set at all.
    const Case cases[] = {
        {"Max Message", "50", kExitOk, "50\n"},
        {"Max Message", "5O", kExitUsage, ""},
        {"Max Message", "-3", kExitUsage, ""},
        {"Max Message", "0", kExitUsage, ""},
        {"Max Message", "1.5", kExitUsage, ""},
        {"Max Message", "", kExitUsage, ""},
        {"Max Message", "99999999999", kExitUsage, ""},
        {"Preview Line", "3", kExitOk, "3\n"},
        {"To Icon", "no", kExitOk, "false\n"},
        {"To Icon", "YES", kExitOk, "true\n"},
        {"To Icon", "0", kExitOk, "false\n"},
        {"To Icon", "1", kExitOk, "true\n"},
        {"Delete Confirmation", "false", kExitOk, "false\n"},
        {"Delete Confirmation", "maybe", kExitUsage, ""},
        {"Delete Confirmation", "2", kExitUsage, ""},
        {"New Message Template", "Hi\n%S", kExitOk, "\"Hi\\n%S\"\n"},
        {"Max Account Id", "0", kExitUsage, ""},
        {"Max Smtp Id", "7", kExitUsage, ""},
    };
    for (const auto& c : cases) {
        // Read first, because a refused set must leave this earlier value in place.
        const std::string before = get(c.key);
        const auto set = prefs({"set", c.key, c.value});
        EXPECT_EQ(set.status, c.status) << c.key << " = " << c.value << ": " << set.err;
        EXPECT_EQ(get(c.key), c.status == kExitOk ? std::string(c.readBack) : before)
            << c.key << " = " << c.value;
    }
    // The counters stay what issuing made them.
    EXPECT_EQ(get("Max Account Id"), "1\n");
    // The value is in the preference file the application reads.
    UserDefaults::resetStandardUserDefaults();
    // 50 is the last Max Message value accepted above, and Delete Confirmation was last set to
    // false.
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("Max Message"), 50);
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->boolForKey("Delete Confirmation"));
}

TEST_F(PrefsCommandTest, UnknownKeysAreRefusedWithTheKnownOnes) {
    for (const char* action : {"get", "set"}) {
        // This differs from the real key Max Message only in case, so the lookup is
        // case-sensitive.
        std::vector<std::string> args{action, "max message"};
        if (std::string(action) == "set") {
            args.push_back("5");
        }
        const auto result = prefs(args);
        EXPECT_EQ(result.status, kExitUsage) << action;
        EXPECT_NE(result.err.find("unknown preference \"max message\""), std::string::npos);
        // The refusal lists every known key, each one in quotes.
        for (const auto& key : PrefsCommand::keys()) {
            EXPECT_NE(result.err.find(std::string("\"") + key.name + "\""), std::string::npos)
                << key.name;
        }
    }
}

TEST_F(PrefsCommandTest, ReadingShowsWhatTheNextStartSeesAndWritesNothing) {
    // A home that does not exist yet is not created by reading.
    GlobalOptions elsewhere = global();
    // A home below the fixture's that does not exist yet.
    elsewhere.home = home.path() + "/not-yet";
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    CommandIo io{in, out, err};
    // Run without the fixture wrapper so that this other home can be passed.
    ASSERT_EQ(PrefsCommand::run({"list"}, elsewhere, io), kExitOk) << err.str();
    EXPECT_FALSE(fs::exists(elsewhere.home));

    // Every value listed is the first value the application's start stores.
    UserDefaultsInitialize::initialize();
    const auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_NE(out.str().find("Max Message = 200\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("To Icon = true\n"), std::string::npos);
    EXPECT_NE(out.str().find("New Message Template = \"\\r\\n\\r\\n\\r\\n%S\"\n"),
              std::string::npos);
    // Every integer key must be listed with the value that setup stored.
    for (const auto& key : PrefsCommand::keys()) {
        if (key.type == PrefsCommand::Type::Integer) {
            EXPECT_NE(out.str().find(std::string(key.name) + " = " +
                                     std::to_string(defaults->integerForKey(key.name)) + "\n"),
                      std::string::npos)
                << key.name;
        }
    }

    // Until the first account exists a set value does not survive the next start, and
    // reading says so by showing the first value.
    const auto set = prefs({"set", "Max Message", "10"});
    // The set is accepted, with a notice on err.
    EXPECT_EQ(set.status, kExitOk);
    EXPECT_NE(set.err.find("until the first account exists"), std::string::npos);
    // Still 200, because get shows what the next start sees, and with no account that start resets
    // the value.
    EXPECT_EQ(get("Max Message"), "200\n");
    ASSERT_EQ(addAccount(), 1);
    ASSERT_EQ(prefs({"set", "Max Message", "10"}).status, kExitOk);
    // Once an account exists, the set value lasts.
    EXPECT_EQ(get("Max Message"), "10\n");
}

} // namespace
} // namespace quilm
