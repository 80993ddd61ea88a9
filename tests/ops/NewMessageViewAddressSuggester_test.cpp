/*
 * Tests the address suggester that turns typed text into address book matches. A search reads the
 * book and keeps addresses that start with the text, case sensitive. Text that only grows narrows
 * the last results to addresses containing it, without reading the book again. Shorter or
 * different text, or any text after clear, starts a new search, while repeating the same text
 * changes nothing. Each result carries a display name, a label and the address, and can be fetched
 * by row.
 */
#include "ops/NewMessageViewAddressSuggester.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilm {
namespace {

using Person = AddressBook::Person;

class NewMessageViewAddressSuggesterTest : public test::HomeTest {
protected:
    // Only the addresses, in suggestion order.
    static std::vector<std::string> addressesOf(const NewMessageViewAddressSuggester& s) {
        std::vector<std::string> result;
        for (const auto& data : s.addresses()) {
            result.push_back(data.address);
        }
        return result;
    }

    const std::vector<Person> book = {
        {"Takeshi", "Sato", "", {{"home", "takeshi@a.example"}, {"work", "taro.w@b.example"}}},
        {"", "", "", {{"other", "tbtak@c.example"}}},
        {"", "", "", {{"home", "Tak@d.example"}}},
    };
    NewMessageViewAddressSuggester suggester;
};

TEST_F(NewMessageViewAddressSuggesterTest, ExtendingNarrowsDeletingSearchesAgain) {
    ASSERT_TRUE(AddressBook::saveAll(book));

    // "ta" keeps the two addresses that start with it; "tbtak" and "Tak" do not.
    suggester.setSource("ta");
    EXPECT_EQ(addressesOf(suggester),
              (std::vector<std::string>{"takeshi@a.example", "taro.w@b.example"}));
    EXPECT_TRUE(suggester.isSearched());

    // A contact added now is only seen by a new search.
    ASSERT_TRUE(AddressBook::addPerson({"Takako", "", "", {{"home", "takako@e.example"}}}));

    suggester.setSource("tak");
    EXPECT_EQ(suggester.source(), "tak");
    // Narrowed from the "ta" results: taro.w does not contain "tak", and the new contact is never
    // read.
    EXPECT_EQ(addressesOf(suggester), (std::vector<std::string>{"takeshi@a.example"}));

    // Shorter text searches the book again, so the new contact comes last, and "Tak" is left out
    // by case.
    suggester.setSource("t");
    EXPECT_EQ(addressesOf(suggester),
              (std::vector<std::string>{"takeshi@a.example", "taro.w@b.example", "tbtak@c.example",
                                        "takako@e.example"}));

    // Narrowing keeps addresses that contain the text anywhere, unlike a search.
    suggester.setSource("tak");
    EXPECT_EQ(
        addressesOf(suggester),
        (std::vector<std::string>{"takeshi@a.example", "tbtak@c.example", "takako@e.example"}));
    // No earlier result contains "takX", so nothing is left.
    suggester.setSource("takX");
    EXPECT_EQ(suggester.dataCount(), 0u);
}

TEST_F(NewMessageViewAddressSuggesterTest, SameTextAgainDoesNothing) {
    ASSERT_TRUE(AddressBook::saveAll(book));
    suggester.setSource("ta");
    // The book is emptied, but the same text does not search again, so the two results stay.
    ASSERT_TRUE(AddressBook::saveAll({}));

    suggester.setSource("ta");
    EXPECT_EQ(suggester.dataCount(), 2u);
}

TEST_F(NewMessageViewAddressSuggesterTest, ClearForcesNewSearchOnExtension) {
    ASSERT_TRUE(AddressBook::saveAll(book));
    suggester.setSource("ta");
    ASSERT_TRUE(AddressBook::addPerson({"", "", "", {{"home", "takako@e.example"}}}));

    // clear empties the results and the searched state but keeps the text.
    suggester.clear();
    EXPECT_EQ(suggester.dataCount(), 0u);
    EXPECT_FALSE(suggester.isSearched());
    EXPECT_EQ(suggester.source(), "ta");

    // After clear the longer text searches anew: the new contact now matches, while tbtak, which
    // only contains "tak", drops out.
    suggester.setSource("tak");
    EXPECT_EQ(addressesOf(suggester),
              (std::vector<std::string>{"takeshi@a.example", "takako@e.example"}));
}

TEST_F(NewMessageViewAddressSuggesterTest, SearchIsCaseSensitivePrefix) {
    ASSERT_TRUE(AddressBook::saveAll(book));
    const struct {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"T", {"Tak@d.example"}},
        {"tak", {"takeshi@a.example"}},
        {"Tak", {"Tak@d.example"}},
        {"TAK", {}},
        {"tbtak@c.example", {"tbtak@c.example"}},
        {"a.example", {}},
    };
    // A fresh suggester per case, so every text is a new search; "a.example" matches nothing,
    // being inside addresses but at the start of none.
    for (const auto& c : cases) {
        NewMessageViewAddressSuggester fresh;
        fresh.setSource(c.text);
        EXPECT_EQ(addressesOf(fresh), c.expected) << c.text;
    }
}

TEST_F(NewMessageViewAddressSuggesterTest, SuggestionsCarryNameAndLabel) {
    ASSERT_TRUE(AddressBook::saveAll({
        {"Taro", "Yamada", "", {{"home", "t1@example.com"}, {"WORK", "t2@example.com"}}},
        {"", "", "Example Inc.", {{"Club", "t3@example.com"}}},
        {"", "", "", {{"", "t4@example.com"}}},
    }));

    suggester.setSource("t");
    // The name is first and last joined by a space, otherwise the third Person field; "WORK" comes
    // back as "work" while "Club" keeps its case, and an empty name and label stay empty.
    const std::vector<NewMessageViewAddressSuggesterData> expected = {
        {"Taro Yamada", "home", "t1@example.com"},
        {"Taro Yamada", "work", "t2@example.com"},
        {"Example Inc.", "Club", "t3@example.com"},
        {"", "", "t4@example.com"},
    };
    EXPECT_EQ(suggester.addresses(), expected);

    EXPECT_EQ(suggester.dataForRow(1), expected[1]);
    EXPECT_EQ(suggester.dataForRow(3), expected[3]);
    // Rows run from 0 to dataCount - 1; any row outside that gives nullopt.
    EXPECT_EQ(suggester.dataForRow(4), std::nullopt);
    EXPECT_EQ(suggester.dataForRow(-1), std::nullopt);
}

TEST(NewMessageViewAddressSuggesterProviderTest, ReadsBookOncePerSearch) {
    int reads = 0;
    // The provider replaces the book as the source of people and counts its calls.
    NewMessageViewAddressSuggester suggester([&reads] {
        ++reads;
        return std::vector<Person>{{"", "", "", {{"home", "tak@example.com"}}}};
    });

    suggester.setSource("t");
    suggester.setSource("ta");
    suggester.setSource("tak");
    // "ta" and "tak" extend "t", so only the first setSource read the book.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(suggester.dataCount(), 1u);

    // "x" does not extend "tak", so it searches again and finds nothing.
    suggester.setSource("x");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(suggester.dataCount(), 0u);
}

} // namespace
} // namespace quilm
