/*
 * Checks how the stored preferences are set up on first start. Initializing writes eleven fixed
 * values to the preferences file. Until the first account id is issued, each later initialize puts
 * those values back. Account and SMTP ids count up from 1 and are written to the file as soon as
 * they are issued. The fixture points each test at a plist in the test home and resets the shared
 * standard defaults after each test, so no test inherits another's defaults.
 */
#include "store/UserDefaultsInitialize.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <string>

namespace quilm {
namespace {

using Value = PropertyList::Value;
using Dictionary = PropertyList::Dictionary;

class UserDefaultsInitializeTest : public test::HomeTest {
protected:
    // The standard defaults are shared by the whole process, so they are reset after each test;
    // otherwise the next test would see this test's values instead of a fresh initialize.
    void TearDown() override { UserDefaults::resetStandardUserDefaults(); }
    std::string file() const { return home.path() + "/preferences.plist"; }
};

TEST_F(UserDefaultsInitializeTest, FirstStartStoresAllElevenValues) {
    UserDefaults defaults(file());
    UserDefaultsInitialize::initialize(defaults);

    const Value expected = Dictionary{
        {"Max Message", 200},
        {"Preview Line", 1},
        {"Message Font Size", 2},
        {"To Icon", true},
        {"Delete Confirmation", true},
        {"New Message Template", "\r\n\r\n\r\n%S"},
        {"Reply Template", "\r\n\r\n\r\n%M\r\n%S"},
        {"Forward Template", "\r\n\r\n\r\n-------- Original Message --------\r\nSubject: "
                             "%s\r\nDate: %d\r\nFrom: %a\r\nTo: %t\r\n\r\n%m\r\n%S"},
        {"Max Account Id", 0},
        {"Max Smtp Id", 0},
        {"Message List Record Size", 0},
    };
    // Stored and written, not merely registered: the file holds exactly these.
    EXPECT_EQ(PropertyList::readFromFile(file()), expected);
    // The getters return the stored values, so reads agree with the file right after initializing.
    EXPECT_EQ(defaults.integerForKey("Max Message"), 200);
    EXPECT_EQ(defaults.stringForKey("Reply Template"), "\r\n\r\n\r\n%M\r\n%S");
}

// While "Max Account Id" is still 0, initialize writes the first values back over any user change.
// Once issueAccountId has returned 1, changes made after that outlive the next initialize.
TEST_F(UserDefaultsInitializeTest, ChangesSurviveOnlyOnceTheFirstAccountExists) {
    UserDefaultsInitialize::initialize();
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setInteger(50, "Max Message");
    defaults->setBool(false, "To Icon");
    ASSERT_TRUE(defaults->synchronize());

    // Next launch, still without an account: the first values come back.
    UserDefaults::resetStandardUserDefaults();
    UserDefaultsInitialize::initialize();
    defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->integerForKey("Max Message"), 200);
    EXPECT_TRUE(defaults->boolForKey("To Icon"));

    // The first account id issued is 1, and it is stored under "Max Account Id", as the last check
    // shows.
    EXPECT_EQ(UserDefaultsInitialize::issueAccountId(), 1);
    defaults->setInteger(50, "Max Message");
    ASSERT_TRUE(defaults->synchronize());

    UserDefaults::resetStandardUserDefaults();
    UserDefaultsInitialize::initialize();
    defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->integerForKey("Max Message"), 50);
    EXPECT_EQ(defaults->integerForKey("Max Account Id"), 1);
}

TEST_F(UserDefaultsInitializeTest, IssuedIdsCountUpAndAreWrittenAtOnce) {
    UserDefaults defaults(file());
    UserDefaultsInitialize::initialize(defaults);
    EXPECT_EQ(UserDefaultsInitialize::issueAccountId(defaults), 1);
    EXPECT_EQ(UserDefaultsInitialize::issueAccountId(defaults), 2);
    EXPECT_EQ(UserDefaultsInitialize::issueSmtpId(defaults), 1);

    UserDefaults reloaded(file());
    EXPECT_EQ(reloaded.integerForKey("Max Account Id"), 2);
    EXPECT_EQ(reloaded.integerForKey("Max Smtp Id"), 1);
    // The counter resumes from the file: 1 was saved, so the next SMTP id is 2.
    EXPECT_EQ(UserDefaultsInitialize::issueSmtpId(reloaded), 2);
}

// Issuing an SMTP id before any account exists does not stop initialize from restoring the
// preferences. The SMTP counter must still survive, so a second issue gives 2, not 1 again.
TEST_F(UserDefaultsInitializeTest, ServerIdsAreNotIssuedTwiceBeforeTheFirstAccount) {
    UserDefaults defaults(file());
    UserDefaultsInitialize::initialize(defaults);
    defaults.setInteger(7, "Max Message");
    EXPECT_EQ(UserDefaultsInitialize::issueSmtpId(defaults), 1);
    UserDefaultsInitialize::initialize(defaults);
    EXPECT_EQ(defaults.integerForKey("Max Message"), 200) << "preferences still start over";
    EXPECT_EQ(UserDefaultsInitialize::issueSmtpId(defaults), 2)
        << "smtp1.plist would be overwritten";
}

} // namespace
} // namespace quilm
