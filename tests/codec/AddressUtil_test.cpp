/*
 * Checks AddressUtil's parsing of a single mail address and of address lists against fixed
 * expected strings. A table of AddressCase rows drives one parameterized test that runs all four
 * extractors on each input, so each row fixes the name, address, first-name and last-name results
 * together. The split test walks a list of header values and compares the pieces from
 * splitAddressList, copied into strings, with expected vectors. The rows record exact results,
 * trailing spaces and kept quotes included, so any change to trimming shows up here.
 */
#include "codec/AddressUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilm {
namespace {

// One row: `what` is both the generated test name and the printed parameter, and the remaining
// fields are the expected outputs for `input`. Where neither angle brackets nor parentheses set
// off an address or name, the rows expect the whole input as the name and empty first and last
// names.
struct AddressCase {
    const char* what;
    std::string input;
    std::string name;
    std::string address;
    std::string firstName;
    std::string lastName;
};

// Keeps the parameter out of the listed test names.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.what;
}

class AddressUtilTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressUtilTest, ExtractsPieces) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(AddressUtil::nameFromAddress(c.input), c.name);
    EXPECT_EQ(AddressUtil::addressFromAddress(c.input), c.address);
    EXPECT_EQ(AddressUtil::getFirstName(c.input), c.firstName);
    EXPECT_EQ(AddressUtil::getLastName(c.input), c.lastName);
}

const AddressCase kCases[] = {
    {"QuotedNameKeepsQuotesAndSpace", "\"Taro Yamada\" <taro@example.com>", "\"Taro Yamada\" ",
     "taro@example.com", "\"Taro", "Yamada\" "},
    {"NameInParentheses", "taro@example.com (Taro Yamada)", "Taro Yamada", "taro@example.com ",
     "Taro", "Yamada"},
    {"BareAddress", "taro@example.com", "taro@example.com", "taro@example.com", "", ""},
    {"IdeographicSpace", "山田\u3000太郎 <yamada@example.jp>", "山田\u3000太郎 ",
     "yamada@example.jp", "山田", "太郎 "},
    {"RunOfSpaces", "Taro   Yamada <t@example.com>", "Taro   Yamada ", "t@example.com", "Taro",
     "Yamada "},
    {"MixedRunOfSeparators", "t@example.com (Taro \u3000 Yamada Jr)", "Taro \u3000 Yamada Jr",
     "t@example.com ", "Taro", "Yamada Jr"},
    {"NoSeparatorGivesWholeFirstName", "t@example.com (Taro)", "Taro", "t@example.com ", "Taro",
     ""},
    {"BracketedAddressAlone", "<taro@example.com>", "<taro@example.com>", "taro@example.com", "",
     ""},
    {"BracketedAddressThenParenthesizedName", "<taro@example.com> (Taro)", "Taro",
     "taro@example.com", "Taro", ""},
    {"LineBreaksBeforePieces", "\r\nTaro Yamada <\r\ntaro@example.com>", "Taro Yamada ",
     "taro@example.com", "Taro", "Yamada "},
    {"LineBreakBeforeParenthesizedName", "taro@example.com (\nTaro)", "Taro", "taro@example.com ",
     "Taro", ""},
    {"UnclosedBracketRunsToEnd", "Taro <taro@example.com", "Taro ", "taro@example.com", "Taro", ""},
    {"EmptyBracketsAreNoAddress", "Taro <>", "Taro <>", "Taro <>", "", ""},
};

// The name generator returns `what` unchanged, so each label must be unique and made only of
// letters, digits and underscores, as gtest requires of test names.
INSTANTIATE_TEST_SUITE_P(AddressUtil, AddressUtilTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                             return std::string(info.param.what);
                         });

// The cases show that commas inside quotes (escaped quotes included), inside comments (nested ones
// too) and inside angle brackets do not split. A group label before ":" is dropped along with its
// closing ";", empty pieces are skipped, and ";" also separates.
TEST(AddressUtilSplit, SplitsOnlyOutsideQuotesCommentsAndBrackets) {
    const struct {
        const char* value;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a@x, b@y", {"a@x", "b@y"}},
        {"\"Wynne, Conor\" <conor@example.com>", {"\"Wynne, Conor\" <conor@example.com>"}},
        {"\"A \\\"q, x\\\"\" <a@x>, b@y", {"\"A \\\"q, x\\\"\" <a@x>", "b@y"}},
        {"a@x (Doe, John), b@y", {"a@x (Doe, John)", "b@y"}},
        {"a@x (outer (inner, more) done), b@y", {"a@x (outer (inner, more) done)", "b@y"}},
        {"<@relay,@hop:a@x>, b@y", {"<@relay,@hop:a@x>", "b@y"}},
        {"Team: a@x, b@y;, c@z", {"a@x", "b@y", "c@z"}},
        {"undisclosed-recipients:;", {}},
        {" , ,a@x,, ", {"a@x"}},
        {"a@x; b@y", {"a@x", "b@y"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // All cases run inside one test, so the trace tags each failure with the input that caused
        // it.
        SCOPED_TRACE(c.value);
        std::vector<std::string> pieces;
        // Each piece is copied into a std::string before the comparison, so the check holds
        // whatever element type the splitter yields, as long as a string can be built from it.
        for (const auto piece : AddressUtil::splitAddressList(c.value)) {
            pieces.emplace_back(piece);
        }
        EXPECT_EQ(pieces, c.pieces);
    }
}

} // namespace
} // namespace quilm
