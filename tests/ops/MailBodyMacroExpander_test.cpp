/*
 * Tests MailBodyMacroExpander, which fills % macros in a mail template from the sending account,
 * an optional source message and an optional list entry. decorateString does the expansion itself.
 * decorate picks the template from user defaults by message type and looks the account up through
 * the cache. The cases show each macro with and without a source message, which replaced values
 * later steps still expand, the helpers for quoted body, body, To list and date, and the default
 * templates.
 */
#include "TestHome.h"
#include "ops/AccountUtil.h"
#include "ops/MailBodyMacroExpander.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quilm {
namespace {

// The signature keeps CRLF line ends, so the expected texts show that %S inserts it unchanged.
AccountInformation sender() {
    AccountInformation account;
    account.name = "Kai Moro";
    account.address = "kai@example.org";
    account.signature = "-- \r\nKai";
    return account;
}

// The From field has a display name and one To address has one too, so %n, %a and %t show how such
// fields are split or kept.
MessageInformation original() {
    MessageInformation message;
    message.from = "Ann Lee <ann@example.net>";
    message.toArray = {"a@x.org", "Bo <b@x.org>", "c@x.org"};
    message.subject = "Plans";
    message.body = "a\r\nb";
    return message;
}

TEST(MailBodyMacroExpanderTest, ExpandsEachMacroWithAndWithoutASourceMessage) {
    const AccountInformation account = sender();
    const MessageInformation message = original();
    struct Case {
        const char* name;
        std::string templateText;
        bool withMessage;
        std::string expected;
    };
    const Case cases[] = {
        {"account name and address, no source", "%N <%A>", false, "Kai Moro <kai@example.org>"},
        {"account name and address, with source", "%N <%A>", true, "Kai Moro <kai@example.org>"},
        {"doubled percent", "100%% sure", false, "100% sure"},
        {"doubled percent before s is expanded as %s", "%%s", true, "Plans"},
        {"doubled percent before s, no source", "[%%s]", false, "[]"},
        {"three To addresses, commas without spaces", "%t", true, "a@x.org,Bo <b@x.org>,c@x.org"},
        {"%t without source", "[%t]", false, "[]"},
        {"%f is the From text", "%f", true, "Ann Lee <ann@example.net>"},
        {"%f without source is the account address", "%f", false, "kai@example.org"},
        {"%n and %a split the sender (the name keeps its trailing space)", "%n|%a", true,
         "Ann Lee |ann@example.net"},
        {"%n and %a without source are the account's", "%n|%a", false, "Kai Moro|kai@example.org"},
        {"%m normalises line ends", "%m", true, "a\nb"},
        {"%M quotes every line", "\r\n\r\n%M", true, "\r\n\r\n> a\n> b"},
        {"%m and %M without source", "[%m%M]", false, "[]"},
        {"%d without a list entry", "[%d]", true, "[]"},
        {"signature", "\r\n\r\n\r\n%S", false, "\r\n\r\n\r\n-- \r\nKai"},
        {"every occurrence", "%s %s", true, "Plans Plans"},
        {"case-sensitive: %F is not a macro", "%F%x", true, "%F%x"},
        {"a lone percent at the end stays", "50%", false, "50%"},
    };
    // A null list entry is passed everywhere here, which is why %d expands to nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(MailBodyMacroExpander::decorateString(nullptr, c.withMessage ? &message : nullptr,
                                                        account, c.templateText),
                  c.expected)
            << c.name;
    }
}

TEST(MailBodyMacroExpanderTest, AReplacedValueIsExpandedOnlyByLaterSteps) {
    const AccountInformation account = sender();
    MessageInformation message = original();
    // %s comes before %N and after %f: the subject's %N is filled, its %f is left alone.
    message.subject = "%N %f";
    // The existing comment gives the expansion order: the subject's %N is filled from the account,
    // and its %f stays as text.
    EXPECT_EQ(MailBodyMacroExpander::decorateString(nullptr, &message, account, "%s"),
              "Kai Moro %f");
    // A signature holding a macro is not expanded: %S is the last step.
    AccountInformation withMacro = account;
    withMacro.signature = "%N";
    EXPECT_EQ(MailBodyMacroExpander::decorateString(nullptr, nullptr, withMacro, "%S"), "%N");
}

TEST(MailBodyMacroExpanderTest, Helpers) {
    EXPECT_EQ(MailBodyMacroExpander::getQuotedBody(""), "");
    EXPECT_EQ(MailBodyMacroExpander::getQuotedBody("a\r\nb\rc\n"), "> a\n> b\n> c\n> ");
    EXPECT_EQ(MailBodyMacroExpander::getBody("a\r\n\r\rb"), "a\n\n\nb");
    MessageInformation none;
    EXPECT_EQ(MailBodyMacroExpander::getToString(none), "");
    MessageInformation one;
    one.toArray = {"only@x.org"};
    EXPECT_EQ(MailBodyMacroExpander::getToString(one), "only@x.org");
}

TEST(MailBodyMacroExpanderTest, DateComesFromTheListEntry) {
    const AccountInformation account = sender();
    const MessageInformation message = original();
    MessageListInformation entry;
    entry.sentDate = 1700000000; // 2023-11-14
    const std::string date = MailBodyMacroExpander::decorateString(&entry, &message, account, "%d");
    // Only "23" is checked, so the test holds whatever date format and time zone are in use.
    EXPECT_NE(date.find("23"), std::string::npos) << date;
    EXPECT_EQ(date, MailBodyMacroExpander::getDateField(entry));
    // A date the calendars cannot hold gives no text rather than a wrong one.
    entry.sentDate = 1e300;
    // A sentDate of 1e300 cannot be turned into a calendar date, so the field comes out empty.
    EXPECT_EQ(MailBodyMacroExpander::getDateField(entry), "");
}

// Resets the cached account information and user defaults around each test, and SetUp fills in the
// default settings so the template keys exist.
class MailBodyMacroExpanderDecorateTest : public test::HomeTest {
protected:
    void SetUp() override {
        CachedInformation::cachedInformation().reset();
        UserDefaults::resetStandardUserDefaults();
        UserDefaultsInitialize::initialize();
    }
    void TearDown() override {
        CachedInformation::cachedInformation().reset();
        UserDefaults::resetStandardUserDefaults();
    }
};

TEST_F(MailBodyMacroExpanderDecorateTest, TypeChoosesTheTemplateAndTheAccountComesFromTheCache) {
    AccountInformation account = sender();
    ASSERT_TRUE(AccountUtil::addAccount(account));
    auto defaults = UserDefaults::standardUserDefaults();
    // Each template key is overwritten with a short text, so the results show which template each
    // type picked.
    defaults->setString("new %N", UserDefaultsInitialize::kNewMessageTemplate);
    defaults->setString("reply %M", UserDefaultsInitialize::kReplyTemplate);
    defaults->setString("forward %s", UserDefaultsInitialize::kForwardTemplate);
    const MessageInformation message = original();
    const int id = account.accountId;
    // Type 0, type 1 and the unknown type 7 all fall back to the new message template, while 2
    // picks the reply template and 3 the forward template.
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, nullptr, id, 0), "new Kai Moro");
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, nullptr, id, 1), "new Kai Moro");
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, &message, id, 2), "reply > a\n> b");
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, &message, id, 3), "forward Plans");
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, nullptr, id, 7), "new Kai Moro");
    // An account that does not exist expands with empty account fields.
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, nullptr, id + 40, 1), "new ");
}

TEST_F(MailBodyMacroExpanderDecorateTest, DefaultTemplates) {
    AccountInformation account = sender();
    ASSERT_TRUE(AccountUtil::addAccount(account));
    const MessageInformation message = original();
    // The default new message template gives three CRLF line ends followed by the signature.
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, nullptr, account.accountId, 1),
              "\r\n\r\n\r\n-- \r\nKai");
    // The default reply template gives three CRLF line ends, the quoted body, one CRLF and then
    // the signature.
    EXPECT_EQ(MailBodyMacroExpander::decorate(nullptr, &message, account.accountId, 2),
              "\r\n\r\n\r\n> a\n> b\r\n-- \r\nKai");
}

} // namespace
} // namespace quilm
