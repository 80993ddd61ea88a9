/*
 * Checks how SMTP server settings are stored as a property list. save writes each field under a
 * readable key to a file that only its owner may read or write, and load reads the fields back. A
 * key that is missing or has the wrong type loads as zero or false, not as the constructor's
 * default. A file that does not parse leaves the object untouched. Passwords loaded from either
 * kind of settings are masked in diagnostics logged afterwards.
 */
#include "store/SMTPInformation.h"

#include "TestHome.h"
#include "platform/foundation/Diagnostics.h"
#include "store/AccountInformation.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace quilm {
namespace {

using Value = PropertyList::Value;
using Dictionary = PropertyList::Dictionary;

class SMTPInformationTest : public test::HomeTest {};

TEST_F(SMTPInformationTest, EveryFieldRoundTripsUnderItsKey) {
    SMTPInformation s;
    s.smtpId = 3;
    s.enable = false;
    s.hostName = "smtp.example.com";
    s.userName = "taro";
    s.password = "p&ss<word>";
    s.useSSL = true;
    s.authenticationType = 0;
    s.port = 465;
    ASSERT_TRUE(s.save());
    // There is one file per server id, named from the id, in the documents directory.
    EXPECT_EQ(SMTPInformation::getPath(3), home.documents() + "/smtp3.plist");

    const Value expected = Dictionary{
        {"Smtp Id", 3},
        {"Enable", false},
        {"Host Name", "smtp.example.com"},
        {"User Name", "taro"},
        {"Password", "p&ss<word>"},
        {"Use SSL", true},
        {"Authentication Type", 0},
        {"Port", 465},
    };
    EXPECT_EQ(PropertyList::readFromFile(SMTPInformation::getPath(3)), expected);
    struct stat st {};
    ASSERT_EQ(::stat(SMTPInformation::getPath(3).c_str(), &st), 0);
    // Only the permission bits are compared; 0600 means read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SMTPInformation loaded;
    loaded.smtpId = 3;
    ASSERT_TRUE(loaded.load());
    EXPECT_EQ(loaded.smtpId, 3);
    EXPECT_FALSE(loaded.enable);
    EXPECT_EQ(loaded.hostName, "smtp.example.com");
    EXPECT_EQ(loaded.userName, "taro");
    EXPECT_EQ(loaded.password, "p&ss<word>");
    EXPECT_TRUE(loaded.useSSL);
    EXPECT_EQ(loaded.authenticationType, 0);
    EXPECT_EQ(loaded.port, 465);
}

TEST_F(SMTPInformationTest, DefaultsForNewServerAndNothingForMissingKeys) {
    const SMTPInformation fresh;
    EXPECT_EQ(fresh.smtpId, 1);
    EXPECT_TRUE(fresh.enable);
    EXPECT_FALSE(fresh.useSSL);
    EXPECT_EQ(fresh.authenticationType, 2);
    EXPECT_EQ(fresh.port, 25);

    // Written by hand with only two keys, and Port holds a string where load expects an integer.
    test::writeFile(SMTPInformation::getPath(5),
                    "<plist version=\"1.0\"><dict><key>Host Name</key><string>relay</string>"
                    "<key>Port</key><string>587</string></dict></plist>");
    SMTPInformation s;
    s.smtpId = 5;
    ASSERT_TRUE(s.load());
    EXPECT_EQ(s.hostName, "relay");
    // smtpId was 5 before load yet reads back 0, because a key absent from the file overwrites the
    // field with zero instead of keeping the value it had.
    EXPECT_EQ(s.smtpId, 0);
    EXPECT_FALSE(s.enable);
    EXPECT_EQ(s.authenticationType, 0);
    EXPECT_EQ(s.port, 0); // a string is not a number

    test::writeFile(SMTPInformation::getPath(6), "<plist><dict><key>Port</key>");
    SMTPInformation damaged;
    damaged.smtpId = 6;
    // The file breaks off inside the dictionary, so load fails and every field keeps its earlier
    // value.
    EXPECT_FALSE(damaged.load());
    EXPECT_EQ(damaged.smtpId, 6);
    EXPECT_EQ(damaged.port, 25);
}

// Whatever is logged after a password was loaded (a server's reply that echoes it, say) never
// shows it, for both kinds of settings.
TEST_F(SMTPInformationTest, LoadedPasswordsNeverReachTheDiagnosticsLog) {
    Diagnostics::resetForTesting();
    AccountInformation account;
    account.accountId = 2;
    account.password = "account-pw-8271";
    ASSERT_TRUE(account.save());
    SMTPInformation smtp;
    smtp.smtpId = 4;
    smtp.password = "smtp-pw-1193";
    ASSERT_TRUE(smtp.save());

    AccountInformation loadedAccount;
    loadedAccount.accountId = 2;
    ASSERT_TRUE(loadedAccount.load());
    SMTPInformation loadedSmtp;
    loadedSmtp.smtpId = 4;
    ASSERT_TRUE(loadedSmtp.load());
    // Only entries logged after this mark are checked, so anything save and load logged is left
    // out.
    const auto mark = Diagnostics::mark();
    Diagnostics::warning(Diagnostics::Area::Net, "refused: PASS account-pw-8271 / smtp-pw-1193");
    const auto entries = Diagnostics::entriesSince(mark);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "refused: PASS **** / ****");
    Diagnostics::resetForTesting();
}

} // namespace
} // namespace quilm
