/*
 * Tests the settings validator: parsing of typed port text, port bounds, control-character
 * detection, per-field text checks, and the whole-account, SMTP and template checks. Each check
 * returns at most one fault. The tests turn a returned optional Fault into short text such as
 * "Host empty" or "none" through describe. An expected fault and an actual one then compare as
 * plain strings, and a failure prints both. The account cases start from one valid IMAP account
 * and spoil one or two fields, so the expected fault shows which field checkAccount reaches first.
 */
#include "ops/SettingsCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quilm {
namespace {

using Field = SettingsCheck::Field;
using Problem = SettingsCheck::Problem;
using Fault = SettingsCheck::Fault;

// The length cases sit on both sides of this byte limit: a text of exactly kMax bytes passes, and
// kMax + 1 bytes fails.
constexpr std::size_t kMax = SettingsCheck::kMaxTextBytes;

const char* fieldName(Field field) {
    // The table is indexed by the Field's integer value, so its order has to match the order of
    // Field's enumerators, or messages name the wrong field.
    static const char* const names[] = {"Name",       "Address",  "Label", "Host",
                                        "User",       "Password", "Port",  "Signature",
                                        "PathPrefix", "Drafts",   "Sent",  "Trash"};
    return names[static_cast<int>(field)];
}

// "Host empty", "none": a failing case then says what came back.
std::string describe(const std::optional<Fault>& fault) {
    if (!fault) {
        return "none";
    }
    // Indexed by the Problem's integer value, like the field names above, so the order has to
    // follow Problem's enumerators.
    static const char* const problems[] = {"empty", "port range", "control character", "too long"};
    return std::string(fieldName(fault->field)) + " " + problems[static_cast<int>(fault->problem)];
}

// Expected faults go through the same describe as actual ones, so the wording of a fault is
// defined once and cannot drift between the two sides.
std::string expect(Field field, Problem problem) {
    return describe(Fault{field, problem});
}

TEST(SettingsCheckTest, ParsePortTakesPlainDigitsInRange) {
    struct Case {
        std::string text;
        std::optional<int> port;
    };
    // Only ASCII digits with nothing before or after are accepted. Signs, spaces, a trailing
    // newline, hex, exponents, other scripts' digits and an embedded NUL all fail. Any digit
    // string whose value is zero fails too, because 0 is out of range. The 2^64 + 80 case passes
    // only if parsing notices the overflow rather than keeping the wrapped remainder.
    const Case cases[] = {
        {"1", 1},
        {"80", 80},
        {"0080", 80},
        {"000000000000000000000000000443", 443}, // leading zeros are not an overflow
        {"65535", 65535},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"00000", std::nullopt},
        {"65536", std::nullopt},
        {"70000", std::nullopt},
        {"99999999999999999999", std::nullopt}, // beyond 64 bits
        {"18446744073709551696", std::nullopt}, // 2^64 + 80: wraps to 80 if it overflowed
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {"8o", std::nullopt},
        {"0x50", std::nullopt},
        {"1e3", std::nullopt},
        {"٨٠", std::nullopt}, // digits of another script
        {std::string("80\0", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is printed in quotes so an empty or whitespace-only case is visible in a
        // failure.
        EXPECT_EQ(SettingsCheck::parsePort(c.text), c.port) << '"' << c.text << '"';
    }
}

TEST(SettingsCheckTest, IsValidPortBounds) {
    // Valid ports are 1 through 65535 inclusive. The last case is 2^32 + 1, which becomes 1, a
    // valid port, if narrowed to 32 bits, so it checks that the whole long long value is compared.
    const std::pair<long long, bool> cases[] = {
        {0, false}, {1, true}, {65535, true}, {65536, false}, {-1, false}, {4294967297LL, false},
    };
    for (const auto& [port, valid] : cases) {
        EXPECT_EQ(SettingsCheck::isValidPort(port), valid) << port;
    }
}

TEST(SettingsCheckTest, ControlCharactersAreC0AndDel) {
    // Only bytes 0x00 through 0x1F and 0x7F count. Every byte of 0x80 or above passes, whether or
    // not it forms valid UTF-8, so names in other scripts are never refused here.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"plain text ~ with spaces", false},
        {"caf\xC3\xA9", false}, // UTF-8 bytes above 0x7F are text
        {"\x80\x9F", false},    // lone bytes of the C1 range are not C0 controls
        {"a\tb", true},
        {"a\nb", true},
        {"a\rb", true},
        {std::string("a\0b", 3), true},
        {"\x1B[31m", true},
        {"\x1F", true},
        {"end\x7F", true},
    };
    for (const auto& [text, control] : cases) {
        // PrintToString escapes invisible bytes, so a failing case shows which control byte it
        // held.
        EXPECT_EQ(SettingsCheck::hasControlCharacter(text), control)
            << testing::PrintToString(text);
    }
}

TEST(SettingsCheckTest, CheckTextByField) {
    // One string at the limit and one a single byte over serve every length case below.
    const std::string longest(kMax, 'a');
    const std::string tooLong(kMax + 1, 'a');
    struct Case {
        Field field;
        std::string text;
        std::string fault;
    };
    // For the Port field, empty or signed text is reported as PortRange and not Empty, because the
    // text goes through port parsing. The case of kMax + 1 line breaks shows that a signature's
    // line breaks count toward its byte length.
    const Case cases[] = {
        // Required one-line fields.
        {Field::Address, "", expect(Field::Address, Problem::Empty)},
        {Field::Host, "", expect(Field::Host, Problem::Empty)},
        {Field::User, "", expect(Field::User, Problem::Empty)},
        {Field::Password, "", expect(Field::Password, Problem::Empty)},
        {Field::Address, "bob@example.org", "none"},
        // Optional one-line fields may be empty.
        {Field::Name, "", "none"},
        {Field::Label, "", "none"},
        {Field::PathPrefix, "", "none"},
        {Field::Drafts, "", "none"},
        {Field::Sent, "", "none"},
        {Field::Trash, "", "none"},
        // Every one-line field refuses control characters; a lone line break is not "empty".
        {Field::Name, "Bob\tBrown", expect(Field::Name, Problem::ControlCharacter)},
        {Field::Address, "\n", expect(Field::Address, Problem::ControlCharacter)},
        {Field::Label, "Work\x7F", expect(Field::Label, Problem::ControlCharacter)},
        {Field::Host, "h\r\nQUIT", expect(Field::Host, Problem::ControlCharacter)},
        {Field::User, std::string("u\0x", 3), expect(Field::User, Problem::ControlCharacter)},
        {Field::Password, "pa\x1Bss", expect(Field::Password, Problem::ControlCharacter)},
        {Field::PathPrefix, "INBOX\n", expect(Field::PathPrefix, Problem::ControlCharacter)},
        {Field::Drafts, "Drafts\x01", expect(Field::Drafts, Problem::ControlCharacter)},
        {Field::Sent, "\tSent", expect(Field::Sent, Problem::ControlCharacter)},
        {Field::Trash, "Tr\x1Fsh", expect(Field::Trash, Problem::ControlCharacter)},
        {Field::Name, "Zo\xC3\xAB Dubois", "none"},
        // Length, at the limit and one byte over.
        {Field::Name, longest, "none"},
        {Field::Name, tooLong, expect(Field::Name, Problem::TooLong)},
        {Field::Host, tooLong, expect(Field::Host, Problem::TooLong)},
        {Field::Trash, tooLong, expect(Field::Trash, Problem::TooLong)},
        // The signature is several lines: only its length counts.
        {Field::Signature, "-- \r\nBob\tBrown\n\x7F", "none"},
        {Field::Signature, "", "none"},
        {Field::Signature, longest, "none"},
        {Field::Signature, tooLong, expect(Field::Signature, Problem::TooLong)},
        {Field::Signature, std::string(kMax, '\n') + "\n",
         expect(Field::Signature, Problem::TooLong)},
        // The port as typed.
        {Field::Port, "993", "none"},
        {Field::Port, "0", expect(Field::Port, Problem::PortRange)},
        {Field::Port, "", expect(Field::Port, Problem::PortRange)},
        {Field::Port, "+25", expect(Field::Port, Problem::PortRange)},
    };
    for (const auto& c : cases) {
        // Texts over 40 bytes are reported by size, so a failing limit case does not print
        // thousands of repeated characters.
        const std::string shown = c.text.size() > 40 ? std::to_string(c.text.size()) + " bytes"
                                                     : testing::PrintToString(c.text);
        EXPECT_EQ(describe(SettingsCheck::checkText(c.field, c.text)), c.fault)
            << fieldName(c.field) << " holding " << shown;
    }
}

// Every field passes the checks, so the faults in the cases below come only from each case's own
// change.
AccountInformation validImapAccount() {
    AccountInformation a;
    a.protocolType = AccountInformation::kImap4;
    a.name = "Bob Brown";
    a.address = "bob@example.org";
    a.accountName = "Work";
    a.hostName = "imap.example.org";
    a.userName = "bob";
    a.password = "secret";
    a.port = 993;
    a.imapPathPrefix = "INBOX.";
    a.imapDrafts = "Drafts";
    a.imapSentMessage = "LocalSent"; // the on-device folder
    a.imapDeletedMessage = "Trash";
    a.signature = "-- \nBob";
    return a;
}

TEST(SettingsCheckTest, CheckAccountFindsTheFirstFaultInScreenOrder) {
    // The base account is asserted clean as IMAP and as POP3 before any case runs; otherwise every
    // case would report the base's own fault.
    ASSERT_EQ(describe(SettingsCheck::checkAccount(validImapAccount())), "none");
    AccountInformation pop3 = validImapAccount();
    pop3.protocolType = AccountInformation::kPop3;
    ASSERT_EQ(describe(SettingsCheck::checkAccount(pop3)), "none");

    using Change = std::function<void(AccountInformation&)>;
    struct Case {
        const char* name;
        Change change;
        std::string fault;
    };
    // The port is checked as the stored int, so negative and oversized values are range faults,
    // and 1 and 65535 pass as the inclusive ends. Empty name, label, drafts and sent folder are
    // allowed.
    const Case cases[] = {
        {"empty name and label", [](auto& a) { a.name = a.accountName = ""; }, "none"},
        {"tab in the name", [](auto& a) { a.name = "Bob\tBrown"; },
         expect(Field::Name, Problem::ControlCharacter)},
        {"empty address", [](auto& a) { a.address.clear(); },
         expect(Field::Address, Problem::Empty)},
        {"line break in the label", [](auto& a) { a.accountName = "Work\n"; },
         expect(Field::Label, Problem::ControlCharacter)},
        {"empty host", [](auto& a) { a.hostName.clear(); }, expect(Field::Host, Problem::Empty)},
        {"empty user", [](auto& a) { a.userName.clear(); }, expect(Field::User, Problem::Empty)},
        {"empty password", [](auto& a) { a.password.clear(); },
         expect(Field::Password, Problem::Empty)},
        {"port 0", [](auto& a) { a.port = 0; }, expect(Field::Port, Problem::PortRange)},
        {"port 65536", [](auto& a) { a.port = 65536; }, expect(Field::Port, Problem::PortRange)},
        {"port -993", [](auto& a) { a.port = -993; }, expect(Field::Port, Problem::PortRange)},
        {"port 1", [](auto& a) { a.port = 1; }, "none"},
        {"port 65535", [](auto& a) { a.port = 65535; }, "none"},
        {"path prefix with a line break", [](auto& a) { a.imapPathPrefix = "INBOX\r\n"; },
         expect(Field::PathPrefix, Problem::ControlCharacter)},
        {"drafts with DEL", [](auto& a) { a.imapDrafts = "Drafts\x7F"; },
         expect(Field::Drafts, Problem::ControlCharacter)},
        {"on-device sent folder with a tab", [](auto& a) { a.imapSentMessage = "Local\tSent"; },
         expect(Field::Sent, Problem::ControlCharacter)},
        {"trash too long", [](auto& a) { a.imapDeletedMessage.assign(kMax + 1, 't'); },
         expect(Field::Trash, Problem::TooLong)},
        {"empty mailbox names", [](auto& a) { a.imapDrafts = a.imapSentMessage = ""; }, "none"},
        {"signature too long", [](auto& a) { a.signature.assign(kMax + 1, 's'); },
         expect(Field::Signature, Problem::TooLong)},
        // Several faults: the one the screen shows first.
        {"name and address",
         [](auto& a) {
             // The name and the address are both bad, and Name is reported, so Name is checked
             // before Address.
             a.name = "\x01";
             a.address.clear();
         },
         expect(Field::Name, Problem::ControlCharacter)},
        {"password and host",
         [](auto& a) {
             // The password is empty and the host holds a line break, yet Host is reported: Host
             // is checked before Password.
             a.password.clear();
             a.hostName = "h\n";
         },
         expect(Field::Host, Problem::ControlCharacter)},
        {"port and user",
         [](auto& a) {
             // User is reported over the out-of-range port, so User comes before Port.
             a.port = 0;
             a.userName = "\t";
         },
         expect(Field::User, Problem::ControlCharacter)},
        {"trash and port",
         [](auto& a) {
             // Port is reported over the bad trash folder, so the IMAP mailbox fields come after
             // the port.
             a.imapDeletedMessage = "\n";
             a.port = 0;
         },
         expect(Field::Port, Problem::PortRange)},
        {"signature and sent",
         [](auto& a) {
             // Sent is reported over the over-long signature, so Signature is checked after the
             // mailbox names.
             a.signature.assign(kMax + 1, 's');
             a.imapSentMessage = "\n";
         },
         expect(Field::Sent, Problem::ControlCharacter)},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so one case's change never leaks into the next.
        AccountInformation a = validImapAccount();
        c.change(a);
        EXPECT_EQ(describe(SettingsCheck::checkAccount(a)), c.fault) << c.name;
    }
}

// For a POP3 account the four IMAP folder fields are skipped entirely, even when they hold control
// characters or exceed the length limit.
TEST(SettingsCheckTest, Pop3AccountsIgnoreTheImapFields) {
    AccountInformation a = validImapAccount();
    a.protocolType = AccountInformation::kPop3;
    a.imapPathPrefix = "\n";
    a.imapDrafts = "\t";
    a.imapSentMessage.assign(kMax + 1, 's');
    a.imapDeletedMessage = "\x7F";
    EXPECT_EQ(describe(SettingsCheck::checkAccount(a)), "none");
    // Everything else still counts.
    a.signature.assign(kMax + 1, 's');
    // Only the IMAP fields are exempt; the signature limit still applies to POP3.
    EXPECT_EQ(describe(SettingsCheck::checkAccount(a)), expect(Field::Signature, Problem::TooLong));
}

TEST(SettingsCheckTest, CheckSmtp) {
    using Change = std::function<void(SMTPInformation&)>;
    struct Case {
        const char* name;
        Change change;
        std::string fault;
    };
    // An SMTP host is required, but user and password may both be empty, and a user may have no
    // password. The last two cases fix the order: Host before Port, and Password before Port.
    const Case cases[] = {
        {"with log-in", [](auto&) {}, "none"},
        {"without log-in", [](auto& s) { s.userName = s.password = ""; }, "none"},
        {"user without password", [](auto& s) { s.password.clear(); }, "none"},
        {"empty host", [](auto& s) { s.hostName.clear(); }, expect(Field::Host, Problem::Empty)},
        {"host with a line break", [](auto& s) { s.hostName = "smtp\r\nQUIT"; },
         expect(Field::Host, Problem::ControlCharacter)},
        {"user with a tab", [](auto& s) { s.userName = "b\tob"; },
         expect(Field::User, Problem::ControlCharacter)},
        {"password with DEL", [](auto& s) { s.password = "p\x7F"; },
         expect(Field::Password, Problem::ControlCharacter)},
        {"user too long", [](auto& s) { s.userName.assign(kMax + 1, 'u'); },
         expect(Field::User, Problem::TooLong)},
        {"port 0", [](auto& s) { s.port = 0; }, expect(Field::Port, Problem::PortRange)},
        {"port 70000", [](auto& s) { s.port = 70000; }, expect(Field::Port, Problem::PortRange)},
        {"host before port",
         [](auto& s) {
             s.hostName.clear();
             s.port = 0;
         },
         expect(Field::Host, Problem::Empty)},
        {"password before port",
         [](auto& s) {
             s.password = "\n";
             s.port = 0;
         },
         expect(Field::Password, Problem::ControlCharacter)},
    };
    for (const auto& c : cases) {
        // Each case begins from the same valid server on port 587, so only its change can fail.
        SMTPInformation s;
        s.hostName = "smtp.example.org";
        s.userName = "bob";
        s.password = "secret";
        s.port = 587;
        c.change(s);
        EXPECT_EQ(describe(SettingsCheck::checkSmtp(s)), c.fault) << c.name;
    }
}

// A template may hold line breaks, tabs, DEL and format text; only its byte length is limited,
// with the same bound as the other fields.
TEST(SettingsCheckTest, TemplatesOnlyHaveALengthLimit) {
    EXPECT_TRUE(SettingsCheck::isValidTemplate(""));
    EXPECT_TRUE(SettingsCheck::isValidTemplate("\r\n\r\n\r\n%S\t\x7F"));
    EXPECT_TRUE(SettingsCheck::isValidTemplate(std::string(kMax, 'x')));
    EXPECT_FALSE(SettingsCheck::isValidTemplate(std::string(kMax + 1, 'x')));
}

} // namespace
} // namespace quilm
