// IMAP command arguments (quoting, literals, what is never sent), UID sets, search results and
// the tags of pipelined commands.
#include "net/ImapClient.h"
#include "net/ImapCommand.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace quilm {
namespace {

// Runs canned server bytes through the response reader and sorts them the way a client sees a
// finished command. A tagged response goes to `tagged`; if several come, the last one wins. Every
// other response is appended to `untagged` in order. The ImapClient helpers below are static, so
// this is all they need to work without a socket.
ImapClient::Reply reply(const std::string& bytes) {
    ImapResponse::Reader reader;
    reader.append(bytes);
    ImapClient::Reply out;
    // next() yields one whole response at a time and returns empty once nothing complete is left.
    // Draining in a loop therefore collects everything the single append produced.
    while (auto r = reader.next()) {
        if (r->kind == ImapResponse::Kind::Tagged) {
            out.tagged = std::move(*r);
        } else {
            out.untagged.push_back(std::move(*r));
        }
    }
    return out;
}

TEST(ImapCommandTest, ArgumentsAreQuotedOrSentAsLiteralsAndLineBreaksNeverGo) {
    struct Case {
        std::string value;
        std::vector<std::string> pieces; // empty: the command is invalid
    };
    const Case cases[] = {
        {"INBOX", {R"(SELECT "INBOX")"}},
        {R"(My "Box" \ 1)", {R"(SELECT "My \"Box\" \\ 1")"}},
        {"", {R"(SELECT "")"}},
        {"Work.&ZeVnLIqe-", {R"(SELECT "Work.&ZeVnLIqe-")"}},
        // 8-bit text goes as a literal; the rest of the line follows it.
        {"日本", {"SELECT {6}", "日本"}},
        {"a\r\nb", {}},
        {"a\nb", {}},
        {std::string("a\0b", 3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The constructor takes the command's leading text, and astring() appends one argument
        // after it.
        ImapCommand command("SELECT ");
        command.astring(c.value);
        // Validity must match the table exactly: a case with no expected pieces must be refused,
        // and every other case must be accepted.
        EXPECT_EQ(command.isValid(), !c.pieces.empty());
        if (command.isValid()) {
            EXPECT_EQ(command.pieces(), c.pieces);
        }
    }
    ImapCommand login("LOGIN ");
    // text() appends raw text between arguments, and the calls chain. "pässword" is 9 bytes
    // because "ä" takes two bytes in UTF-8, so it must go as a literal even though "user" is
    // quoted.
    login.astring("user").text(" ").astring("pässword");
    EXPECT_EQ(login.pieces(), (std::vector<std::string>{R"(LOGIN "user" {9})", "pässword"}));
    // description() puts a byte count where the literal's bytes would be, so a logged LOGIN shows
    // "{9}[9 bytes]" instead of the password.
    EXPECT_EQ(login.description(), R"(LOGIN "user" {9}[9 bytes])") << "no secret in logs";
}

TEST(ImapCommandTest, UIdSetsAreCheckedSplitAndExpanded) {
    for (const std::string good : {"4", "4,8", "3:7", "1:*", "10,12:14,20"}) {
        EXPECT_TRUE(ImapCommand::isUIdSet(good)) << good;
    }
    // Refused forms include empty sets, stray or doubled commas, a dangling colon, a negative
    // number and a doubled colon. Spaces and parentheses are refused too, since they would end the
    // argument and let the rest read as more of the command. uIdSet() must also mark the whole
    // command invalid for each of these.
    for (const std::string bad : {"", ",4", "4,", "4,,8", "4:", "4 8", "4) (X", "-1", "1::2"}) {
        EXPECT_FALSE(ImapCommand::isUIdSet(bad)) << bad;
        EXPECT_FALSE(ImapCommand("UID STORE ").uIdSet(bad).isValid()) << bad;
    }

    std::string set;
    // Builds 400 four-digit UIDs (1000 to 1399) joined by commas, which is 400 × 5 − 1 = 1999
    // characters. The test then expects splitUIdSet to need more than one piece for it.
    for (int uId = 1000; uId < 1400; ++uId) {
        set += (set.empty() ? "" : ",") + std::to_string(uId);
    }
    const auto pieces = ImapClient::splitUIdSet(set);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    // Each piece must respect the length cap and be a valid set on its own. Joining the pieces
    // with commas must give back the input exactly, which proves the split only happens at commas
    // and never drops, repeats or reorders a UID.
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.size(), ImapClient::kMaxUIdSetLength);
        EXPECT_TRUE(ImapCommand::isUIdSet(piece)) << piece;
        joined += (joined.empty() ? "" : ",") + piece;
    }
    EXPECT_EQ(joined, set) << "every UID once, in order, none cut";

    // Ranges are expanded and written either way round: 12:11 gives 11 and 12. The result comes
    // back in ascending order.
    EXPECT_EQ(ImapClient::expandUIdSet("3:5,9,12:11"),
              (std::vector<std::uint32_t>{3, 4, 5, 9, 11, 12}));
    // The result is optional. A range that would expand to billions of UIDs, the UID 0 and a
    // non-numeric bound each give no result at all rather than a partial list.
    EXPECT_FALSE(ImapClient::expandUIdSet("1:4294967295")) << "past the limit";
    EXPECT_FALSE(ImapClient::expandUIdSet("0"));
    EXPECT_FALSE(ImapClient::expandUIdSet("4:x"));
}

// Both a plain SEARCH line and an ESEARCH ALL set are accepted; ESEARCH ranges are expanded, so
// 4:6,9 gives 4, 5, 6, 9. An empty result line gives an empty list. That is different from no
// result, which the function reports by returning nothing.
TEST(ImapCommandTest, SearchResultsComeFromSearchOrEsearchAndARefusalIsNoResult) {
    EXPECT_EQ(ImapClient::getUIDArrayFromLine(reply("* SEARCH 2 84 882\r\nA OK done\r\n")),
              (std::vector<std::string>{"2", "84", "882"}));
    EXPECT_EQ(ImapClient::getUIDArrayFromLine(reply("* SEARCH\r\nA OK done\r\n")),
              std::vector<std::string>{});
    EXPECT_EQ(ImapClient::getUIDArrayFromLine(
                  reply("* ESEARCH (TAG \"A\") UID ALL 4:6,9\r\nA OK done\r\n")),
              (std::vector<std::string>{"4", "5", "6", "9"}));
    EXPECT_EQ(ImapClient::getUIDArrayFromLine(reply("* ESEARCH (TAG \"A\") UID\r\nA OK done\r\n")),
              std::vector<std::string>{});
    // No result line, or a refusal: not an empty folder.
    EXPECT_FALSE(ImapClient::getUIDArrayFromLine(reply("A OK done\r\n")));
    // The tagged status decides the outcome: a SEARCH line followed by NO is still no result.
    EXPECT_FALSE(ImapClient::getUIDArrayFromLine(reply("* SEARCH 1\r\nA NO no\r\n")));
    EXPECT_FALSE(ImapClient::getUIDArrayFromLine(
        reply("* ESEARCH (TAG \"A\") UID ALL 1:99999999\r\nA OK done\r\n")))
        << "more than a folder can hold";
}

// Tags have the form "TN", at least five digits, then a trailing space. stoul stops at that space,
// so the test can read the counter and expect it to grow by exactly one per call.
TEST(ImapCommandTest, TransactionNumbersCountUpInTheirFixedForm) {
    const std::string first = ImapClient::issueTransactionNumber();
    const std::string second = ImapClient::issueTransactionNumber();
    EXPECT_TRUE(std::regex_match(first, std::regex("TN[0-9]{5,} ")));
    EXPECT_EQ(std::stoul(second.substr(2)), std::stoul(first.substr(2)) + 1);
}

// The UID is found by item name wherever it sits in the FETCH list, whether first or after FLAGS.
// FETCH responses without a UID and non-FETCH responses such as EXPUNGE add nothing.
TEST(ImapCommandTest, FetchedUIdsAreReadFromTheUIdItem) {
    EXPECT_EQ(ImapClient::getExistUIds(reply("* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n"
                                             "* 3 FETCH (FLAGS () UID 9)\r\n"
                                             "* 4 FETCH (FLAGS ())\r\n"
                                             "* 2 EXPUNGE\r\nA OK done\r\n")),
              (std::vector<std::string>{"5", "9"}));
}

} // namespace
} // namespace quilm
