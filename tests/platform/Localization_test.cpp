/*
 * Checks Localization. parseStrings reads a strings table, keeps every entry it can read, and
 * reports the offset and message of an error. localizedString and L look keys up through the
 * preferred languages, their base languages, English and finally the key itself. The lookup tests
 * build their own resources directory and point Bundle at it. The last test reads the shipped
 * English and Japanese tables and requires the same keys and placeholders in both.
 */
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace quilm {
namespace {

using Table = Localization::Table;

TEST(LocalizationParse, ReadsEntriesEscapesAndComments) {
    // Traced: \101\102 are octal 65 and 66, giving AB. \UD83D\UDE00 is a surrogate pair joined
    // into one code point. An unquoted word is read up to the semicolon, and an entry with only a
    // key maps the key to itself.
    const std::string data = "/* A comment\n spanning lines */\n"
                             "\"plain\" = \"Plain text\";\n"
                             "// a line comment\n"
                             "\"quote\"=\"She said \\\"hi\\\"\"; \"slash\" = \"a\\\\b\";\n"
                             "\"lines\" = \"one\\ntwo\\tthree\";\n"
                             "\"unicode\" = \"caf\\U00e9 \\UD83D\\UDE00\";\n"
                             "\"octal\" = \"\\101\\102\";\n"
                             "\"japanese\" = \"受信箱\"; /* after */\n"
                             "unquoted = word.with-punct;\n"
                             "\"self\";\n"
                             "\"with = and ; inside\" = \"/* not a comment */\";\n";
    const auto result = Localization::parseStrings(data);
    EXPECT_FALSE(result.errorOffset) << result.error;
    const Table expected = {
        {"plain", "Plain text"},
        {"quote", "She said \"hi\""},
        {"slash", "a\\b"},
        {"lines", "one\ntwo\tthree"},
        {"unicode", "caf\u00e9 \U0001F600"},
        {"octal", "AB"},
        {"japanese", "受信箱"},
        {"unquoted", "word.with-punct"},
        {"self", "self"},
        {"with = and ; inside", "/* not a comment */"},
    };
    EXPECT_EQ(result.strings, expected);
}

TEST(LocalizationParse, ABrokenEntryIsSkippedAndTheRestIsRead) {
    struct Case {
        const char* what;
        std::string data;
        Table expected;
    };
    // A broken entry costs only that entry, except an unclosed comment, which swallows the rest of
    // the data. Each case still sets errorOffset and a message.
    const std::vector<Case> cases = {
        {"missing semicolon", "\"a\" = \"1\"\n\"b\" = \"2\";\n", {{"b", "2"}}},
        {"unterminated string", "\"a\" = \"1;\n\"b\" = \"2\";\n", {{"b", "2"}}},
        {"missing value", "\"a\" = ;\n\"b\" = \"2\";\n", {{"b", "2"}}},
        {"stray character", "\"a\" = \"1\";\n@\n\"b\" = \"2\";\n", {{"a", "1"}, {"b", "2"}}},
        {"comment without end", "\"a\" = \"1\";\n/* never closed \"b\" = \"2\";", {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        const auto result = Localization::parseStrings(c.data);
        EXPECT_TRUE(result.errorOffset) << c.what;
        EXPECT_FALSE(result.error.empty()) << c.what;
        EXPECT_EQ(result.strings, c.expected) << c.what;
    }
}

TEST(LocalizationParse, AcceptsByteOrderMarksAndRepairsBadBytes) {
    const std::string withBom = "\xEF\xBB\xBF\"k\" = \"v\";";
    EXPECT_EQ(Localization::parseStrings(withBom).strings, (Table{{"k", "v"}}));

    // The mark FF FE announces little-endian UTF-16, so each unit is pushed low byte first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : std::u16string(u"\"k\" = \"\u53D7\";")) {
        utf16.push_back(static_cast<char>(unit & 0xFF));
        utf16.push_back(static_cast<char>(unit >> 8));
    }
    EXPECT_EQ(Localization::parseStrings(utf16).strings, (Table{{"k", "\u53D7"}}));

    // A byte that is not valid UTF-8 becomes U+FFFD instead of failing the entry.
    const auto repaired = Localization::parseStrings("\"k\" = \"a\xFF"
                                                     "b\";");
    EXPECT_EQ(repaired.strings, (Table{{"k", "a\uFFFDb"}}));
}

// A resources directory of the test's own, made current for the test.
class LocalizationLookupTest : public test::HomeTest {
protected:
    void SetUp() override {
        root = home.path() + "/resources";
        write("en", "\"Hello\" = \"Hello\";\n\"OnlyEnglish\" = \"English only\";\n");
        write("ja", "\"Hello\" = \"こんにちは\";\n");
        Bundle::setResourcePath(root);
        // Reloading after the path changes makes the tables come from this root. TearDown undoes
        // both steps in the same order.
        Localization::reload();
    }
    void TearDown() override {
        Bundle::setResourcePath("");
        Localization::reload();
        UserDefaults::resetStandardUserDefaults();
    }
    void write(const std::string& language, const std::string& text) {
        std::filesystem::create_directories(root + "/" + language + ".lproj");
        test::writeFile(root + "/" + language + ".lproj/Localizable.strings", text);
    }
    std::string root;
};

TEST_F(LocalizationLookupTest, PreferredLanguageThenEnglishThenTheKey) {
    struct Case {
        std::vector<std::string> languages;
        std::string key;
        std::string expected;
    };
    // fr has no table, so the lookup moves on to ja. A key that only English has comes from
    // English, and a key no table has is returned as it is. A language of ../en yields only what
    // the English fallback gives.
    const std::vector<Case> cases = {
        {{"ja"}, "Hello", "こんにちは"},
        {{"ja-JP"}, "Hello", "こんにちは"},
        {{"fr", "ja"}, "Hello", "こんにちは"},
        {{"ja"}, "OnlyEnglish", "English only"},
        {{"fr"}, "Hello", "Hello"},
        {{}, "Hello", "Hello"},
        {{"ja"}, "Missing_Key", "Missing_Key"},
        {{"../en"}, "OnlyEnglish", "English only"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Localization::localizedString(c.key, c.languages), c.expected)
            << c.key << " in " << (c.languages.empty() ? "" : c.languages[0]);
    }
}

TEST_F(LocalizationLookupTest, LFollowsTheUserPreferredLanguages) {
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setObject(PropertyList::Array{"ja", "en"}, "AppleLanguages");
    // L reads the preferred languages from the standard user defaults at each call, so a change
    // shows at once.
    EXPECT_EQ(L("Hello"), "こんにちは");
    defaults->setObject(PropertyList::Array{"en"}, "AppleLanguages");
    EXPECT_EQ(L("Hello"), "Hello");
}

// The placeholders of a text, in order: a translation must take the same arguments.
std::vector<std::string> placeholders(const std::string& text) {
    // Matches %%, %@, %d or %i with optional digits, and the listed one-letter forms. For "%d of
    // %@" it returns {"%d", "%@"}, so the order of arguments matters in the comparison.
    static const std::regex pattern("%(%|@|[0-9]*[di]|[NASfmMnastd])");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        found.push_back(it->str());
    }
    return found;
}

TEST(ShippedStringTables, ReadCleanlyAndAgreeOnKeysAndPlaceholders) {
    const auto root = Bundle::resourcePath();
    ASSERT_TRUE(root);
    Table tables[2];
    const char* languages[2] = {"en", "ja"};
    for (int i = 0; i < 2; ++i) {
        const auto result = Localization::parseStrings(
            test::readFile(*root + "/" + languages[i] + ".lproj/Localizable.strings"));
        EXPECT_FALSE(result.errorOffset) << languages[i] << ": " << result.error;
        tables[i] = result.strings;
    }
    EXPECT_GT(tables[0].size(), 200u);
    for (const auto& [key, english] : tables[0]) {
        auto japanese = tables[1].find(key);
        ASSERT_NE(japanese, tables[1].end()) << key << " has no Japanese text";
        EXPECT_FALSE(english.empty()) << key;
        EXPECT_EQ(placeholders(english), placeholders(japanese->second)) << key;
    }
    // Every English key was found in the Japanese table, so equal sizes mean both tables hold the
    // same keys.
    EXPECT_EQ(tables[0].size(), tables[1].size());
}

} // namespace
} // namespace quilm
