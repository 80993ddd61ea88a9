/*
 * Tests the JSON address book kept in the test home directory. It covers save-and-load round
 * trips, the file's mode and atomic replacement, invalid UTF-8, and missing, damaged and FIFO
 * files. It also checks lenient loading that keeps the usable parts of partly valid entries,
 * addPerson keeping raw entries it cannot read, and the display helpers compositeName and
 * copyLocalizedLabel.
 */
#include "platform/foundation/AddressBook.h"

#include "FifoRelease.h"
#include "TestHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quilm {
namespace {

using Person = AddressBook::Person;

class AddressBookTest : public test::HomeTest {};

TEST_F(AddressBookTest, SaveAndLoadRoundTrip) {
    // Each Person is first name, last name, organization, then (label, value) emails. An all-empty
    // person and an empty label both survive a round trip.
    const std::vector<Person> people = {
        {"Taro", "Yamada", "Example Inc.", {{"home", "taro@example.com"}, {"work", "t@work.jp"}}},
        {"", "", "", {}},
        {"花子", "山田", "", {{"", "hanako@example.jp"}}},
    };
    ASSERT_TRUE(AddressBook::saveAll(people));
    EXPECT_EQ(AddressBook::copyArrayOfAllPeople(), people);

    struct stat st {};
    // The saved book must be readable and writable by its owner only.
    ASSERT_EQ(::stat(AddressBook::filePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary file was renamed, not left beside the book.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "addressbook.json"), 1);
    for (const auto& name : names) {
        EXPECT_EQ(name.find("addressbook.json."), std::string::npos) << name;
    }

    // Saving an empty list succeeds and leaves an empty book rather than the previous people.
    ASSERT_TRUE(AddressBook::saveAll({}));
    EXPECT_TRUE(AddressBook::copyArrayOfAllPeople().empty());
}

TEST_F(AddressBookTest, InvalidUtf8StillSaves) {
    // A lone 0xFF is not valid UTF-8. The save still succeeds and the byte loads back as U+FFFD,
    // while the other fields come back intact.
    ASSERT_TRUE(AddressBook::saveAll({{"Ta\xffro", "", "", {{"home", "t@example.com"}}}}));
    const auto people = AddressBook::copyArrayOfAllPeople();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].firstName, "Ta\uFFFDro");
    EXPECT_EQ(people[0].emails[0].value, "t@example.com");
}

TEST_F(AddressBookTest, MissingFileIsEmptyBook) {
    EXPECT_TRUE(AddressBook::copyArrayOfAllPeople().empty());

    ASSERT_TRUE(AddressBook::addPerson({"Taro", "", "", {{"home", "taro@example.com"}}}));
    const auto people = AddressBook::copyArrayOfAllPeople();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].firstName, "Taro");
}

TEST_F(AddressBookTest, DamagedFileIsEmptyAndNotOverwritten) {
    const std::string damaged = R"([{"firstName": "Taro", "emails": [{"value": "t@exa)";
    test::writeFile(AddressBook::filePath(), damaged);

    EXPECT_TRUE(AddressBook::copyArrayOfAllPeople().empty());
    // addPerson refuses to write rather than replace an unreadable book with a single person, so
    // the damaged text stays byte for byte.
    EXPECT_FALSE(AddressBook::addPerson({"Hanako", "", "", {}}));
    EXPECT_EQ(test::readFile(AddressBook::filePath()), damaged);
}

TEST_F(AddressBookTest, AFifoIsNeitherWaitedOnNorReplaced) {
    const std::string fifo = AddressBook::filePath();
    ASSERT_TRUE(test::makeFifo(fifo));
    // A FIFO in the book's place loads as an empty book, and addPerson fails on it; the stat check
    // below then shows the path is still a FIFO, not a new regular file.
    EXPECT_TRUE(test::readWithoutWaitingOnFifo(fifo, [] {
                    return AddressBook::copyArrayOfAllPeople();
                }).empty());
    EXPECT_FALSE(test::readWithoutWaitingOnFifo(fifo, [] {
        return AddressBook::addPerson({"Hanako", "", "", {}});
    }));
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

struct LoadCase {
    const char* what;
    std::string file;
    std::vector<Person> expected;
};

// Lets gtest print a parameter by its label instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.what;
}

class AddressBookLoadTest : public test::HomeTest,
                            public ::testing::WithParamInterface<LoadCase> {};

TEST_P(AddressBookLoadTest, KeepsWhatIsValid) {
    test::writeFile(AddressBook::filePath(), GetParam().file);
    EXPECT_EQ(AddressBook::copyArrayOfAllPeople(), GetParam().expected);
}

// Anything other than a top-level array loads as empty. Inside the array, non-object entries are
// skipped, and a name of the wrong type loads as empty. An emails value that is not an array gives
// no emails. Each email needs a string value, while a label of the wrong type becomes an empty
// label.
const LoadCase kLoadCases[] = {
    {"TopLevelObject", R"({"firstName": "Taro"})", {}},
    {"TopLevelString", R"("people")", {}},
    {"EmptyFile", "", {}},
    {"NonObjectEntriesSkipped",
     R"([1, "x", null, [], {"firstName": "Taro"}])",
     {{"Taro", "", "", {}}}},
    {"WrongTypedNamesAbsent",
     R"([{"firstName": 5, "lastName": "Yamada", "organization": {"a": 1}}])",
     {{"", "Yamada", "", {}}}},
    {"EmailsNotArray",
     R"([{"firstName": "Taro", "emails": "t@example.com"}])",
     {{"Taro", "", "", {}}}},
    {"BadEmailsSkipped",
     R"([{"emails": [{"label": 3, "value": "a@example.com"}, {"label": "home"},
                     "b@example.com", {"label": "work", "value": 7},
                     {"label": "work", "value": "c@example.com"}]}])",
     {{"", "", "", {{"", "a@example.com"}, {"work", "c@example.com"}}}}},
};

INSTANTIATE_TEST_SUITE_P(AddressBook, AddressBookLoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             // Each case's label becomes part of the test name, so labels have to
                             // be unique and usable as identifiers.
                             return std::string(info.param.what);
                         });

TEST_F(AddressBookTest, AddPersonKeepsEntriesItCannotRead) {
    test::writeFile(AddressBook::filePath(),
                    R"([42, {"firstName": "Taro", "nickname": "Tarochan"}])");

    // The new person is appended after the existing entries. The raw file still holds the number
    // 42 and the unknown "nickname" key, even though a load shows only Taro.
    ASSERT_TRUE(AddressBook::addPerson({"Hanako", "", "", {{"work", "hanako@example.jp"}}}));

    const std::vector<Person> expected = {{"Taro", "", "", {}},
                                          {"Hanako", "", "", {{"work", "hanako@example.jp"}}}};
    EXPECT_EQ(AddressBook::copyArrayOfAllPeople(), expected);
    const auto raw = nlohmann::json::parse(test::readFile(AddressBook::filePath()));
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], 42);
    EXPECT_EQ(raw[1]["nickname"], "Tarochan");
}

// First and last names are joined by one space when both exist; otherwise whichever one is present
// is used. The organization appears only when both names are empty.
TEST(AddressBookPersonTest, CompositeName) {
    const struct {
        Person person;
        std::string expected;
    } cases[] = {
        {{"Taro", "Yamada", "Example Inc.", {}}, "Taro Yamada"},
        {{"Taro", "", "Example Inc.", {}}, "Taro"},
        {{"", "Yamada", "", {}}, "Yamada"},
        {{"", "", "Example Inc.", {}}, "Example Inc."},
        {{"", "", "", {}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.person.compositeName(), c.expected)
            << c.person.firstName << "|" << c.person.lastName << "|" << c.person.organization;
    }
}

// Here home, work, other and mobile are matched regardless of case and returned in lower case. Any
// other label, including an empty one, comes back unchanged.
TEST(AddressBookLabelTest, KnownLabelsGetDisplayTextOthersStayAsTheyAre) {
    const struct {
        std::string label;
        std::string expected;
    } cases[] = {
        {"home", "home"},     {"WORK", "work"}, {"Other", "other"},
        {"mobile", "mobile"}, {"Club", "Club"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddressBook::copyLocalizedLabel(c.label), c.expected) << c.label;
    }
}

} // namespace
} // namespace quilm
