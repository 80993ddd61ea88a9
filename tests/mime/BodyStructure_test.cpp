// BODYSTRUCTURE replies parsed into element trees and converted into part records.
#include "mime/ElementLeaf.h"
#include "mime/MimeElement.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quilm {
namespace {

// One line per tree: {mimeType;characterSet;fileName;encodeType;binaryFile[children]}.
std::string render(const AttachmentList& parts) {
    // Recurses into attachmentInfoArray, so nested parts appear in brackets inside their parent's
    // braces; a null entry is shown as {null} and does not stop the rest.
    std::string out;
    for (const auto& part : parts) {
        if (!part) {
            out += "{null}";
            continue;
        }
        out += "{" + part->mimeType + ";" + part->characterSet + ";" + part->fileName + ";" +
               part->encodeType + ";" + part->binaryFile;
        if (!part->attachmentInfoArray.empty()) {
            out += "[" + render(part->attachmentInfoArray) + "]";
        }
        out += "}";
    }
    return out;
}

// Parse failures yield the parser's reason, a missing part list yields "no list", and an empty
// list renders as the empty string.
std::string convert(const std::string& reply, const std::string& uId = "7") {
    std::string error;
    const auto root = MimeElement::constructElementTree2(reply, error);
    if (!root) {
        return "parse failed: " + error;
    }
    // The uid given here is what leads each binaryFile in the expected strings, e.g. 7:1.2 for the
    // second child of part 1.
    const auto parts = MimeElement::convertToAttacmentTree(*root, uId);
    return parts ? render(*parts) : "no list";
}

struct TreeCase {
    const char* name;
    std::string reply;
    std::string expected;
};

// Lets gtest show a failing case by its name instead of dumping the struct.
void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}

class BodyStructureTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(BodyStructureTree, ConvertsToPartRecordsWithImapPartNumbers) {
    EXPECT_EQ(convert(GetParam().reply), GetParam().expected) << GetParam().reply;
}

const std::string kPlain =
    R"(("TEXT" "PLAIN" ("CHARSET" "US-ASCII") NIL NIL "7BIT" 10 1 NIL NIL NIL))";
const std::string kHtml = R"(("TEXT" "HTML" ("CHARSET" "UTF-8") NIL NIL "QUOTED-PRINTABLE" 20 1))";
const std::string kEnvelope =
    R"(("Mon, 1 Jan 2024 00:00:00 +0000" "Inner" NIL NIL NIL NIL NIL NIL NIL "<i@x>"))";

// In the expected strings the outermost multipart is not a record of its own, while a nested one
// is a record with empty fields holding its children; a MESSAGE/RFC822 part holds the parts of its
// embedded body, numbered under it as 2.1 and 2.2.
INSTANTIATE_TEST_SUITE_P(
    Replies, BodyStructureTree,
    ::testing::Values(
        TreeCase{
            "SingleTextPart",
            R"(* 3 FETCH (UID 7 BODYSTRUCTURE ("TEXT" "PLAIN" ("CHARSET" "ISO-2022-JP") NIL NIL "7BIT" 120 4 NIL NIL NIL)))",
            "{TEXT/PLAIN;ISO-2022-JP;;7BIT;7:1}"},
        TreeCase{
            "AlternativeInMixedWithEncodedName",
            "* 1 FETCH (UID 7 BODYSTRUCTURE ((" + kPlain + kHtml +
                R"( "ALTERNATIVE" ("BOUNDARY" "b2") NIL NIL))" +
                R"(("APPLICATION" "PDF" ("NAME" "=?UTF-8?B?5pel5pys?=.pdf") NIL NIL "BASE64" 300 NIL ("ATTACHMENT" ("FILENAME" "x.pdf")) NIL))" +
                R"( "MIXED" ("BOUNDARY" "b1") NIL NIL)))",
            "{;;;;[{TEXT/PLAIN;US-ASCII;;7BIT;7:1.1}{TEXT/HTML;UTF-8;;QUOTED-PRINTABLE;7:1.2}]}"
            "{APPLICATION/PDF;;\u65e5\u672c.pdf;BASE64;7:2}"},
        TreeCase{
            "ExtendedFileName",
            R"((BODYSTRUCTURE ("image" "png" ("name*" "utf-8''%E6%97%A5.png") NIL NIL "base64" 4 NIL)))",
            "{image/png;;\u65e5.png;base64;7:1}"},
        TreeCase{"UnknownTypeLeftOut",
                 "(BODYSTRUCTURE (" + kPlain +
                     R"(("MODEL" "MESH" NIL NIL NIL "BASE64" 5) "MIXED")))",
                 "{TEXT/PLAIN;US-ASCII;;7BIT;7:1}"},
        TreeCase{"NilParametersAndFields",
                 R"((BODYSTRUCTURE ("AUDIO" "BASIC" NIL NIL NIL NIL NIL)))",
                 "{AUDIO/BASIC;;;NIL;7:1}"},
        TreeCase{"ShortSinglePartListIsBoundsChecked", R"((BODYSTRUCTURE ("VIDEO")))",
                 "{VIDEO/;;;;7:1}"},
        TreeCase{"MultipartMessageEmbedded",
                 "(BODYSTRUCTURE (" + kPlain + R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 500 )" +
                     kEnvelope + " (" + kPlain + kHtml + R"( "ALTERNATIVE") 20) "MIXED")))",
                 "{TEXT/PLAIN;US-ASCII;;7BIT;7:1}{MESSAGE/RFC822;;;7BIT;[{TEXT/PLAIN;US-ASCII;;"
                 "7BIT;7:2.1}{TEXT/HTML;UTF-8;;QUOTED-PRINTABLE;7:2.2}]}"},
        TreeCase{"SinglePartMessageEmbedded",
                 R"((BODYSTRUCTURE ("MESSAGE" "RFC822" NIL NIL NIL "8BIT" 500 )" + kEnvelope + " " +
                     kHtml + " 20))",
                 "{MESSAGE/RFC822;;;8BIT;[{TEXT/HTML;UTF-8;;QUOTED-PRINTABLE;7:1.1}]}"},
        TreeCase{"MessageWithoutEmbeddedBody",
                 R"((BODYSTRUCTURE ("MESSAGE" "DELIVERY-STATUS" NIL NIL NIL "7BIT" 40)))",
                 "{MESSAGE/DELIVERY-STATUS;;;7BIT;7:1}"},
        TreeCase{"LiteralEscapedQuoteAndEmptyString",
                 "* 1 FETCH (UID 7 BODYSTRUCTURE (\"APPLICATION\" \"OCTET-STREAM\" (\"NAME\" "
                 "{12}\r\na) (b\" c.bin \"CHARSET\" \"\") \"\" NIL \"B\\\"64\\\\\" 3)))",
                 "{APPLICATION/OCTET-STREAM;;a) (b\" c.bin;B\"64\\;7:1}"},
        TreeCase{"FlagsBeforeTheStructure",
                 "* 1 FETCH (FLAGS (\\Seen) UID 7 BODYSTRUCTURE " + kPlain + ")",
                 "{TEXT/PLAIN;US-ASCII;;7BIT;7:1}"},
        TreeCase{"NoStructureList", "* 1 FETCH (UID 7)", "no list"},
        TreeCase{"EmptyStructureList", "(BODYSTRUCTURE ())", ""}));

// Keys match only in even places: "name" as the value of CHARSET is not taken as a key, and lookup
// ignores case. The list gives an empty value for a missing key, while a bare leaf gives nullopt.
TEST(BodyStructure, ParameterLookupTakesKeysOnlyAtKeyPlaces) {
    const auto root = MimeElement::constructElementTree2(R"(("CHARSET" "name" "NAME" "x.txt"))");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getValueForKey("name"), "x.txt");
    EXPECT_EQ(root->getValueForKey("charset"), "name");
    EXPECT_EQ(root->getValueForKey("boundary"), "");
    ElementLeaf nil;
    nil.parse("NIL", 0);
    EXPECT_EQ(nil.getContent(), "NIL");
    EXPECT_EQ(nil.getValueForKey("name"), std::nullopt);
}

// end is the index just past the token: leading spaces are skipped and the closing parenthesis is
// left unread, e.g. 6 for "  ATOM)". A literal ends after its header plus its count, e.g. 5 + 3 =
// 8, and a bare LF is accepted, giving 4 + 3 = 7. Short or overflowing literals and unclosed
// quotes are incomplete, a brace not followed by a count and a line break is read as an atom, and
// long atoms are cut to kMaxAtomLength while end still passes all 2000 bytes.
TEST(BodyStructure, LeafKindsAndWhereTheyEnd) {
    struct Case {
        std::string text;
        std::string content;
        std::size_t end;
        bool complete;
    };
    const Case cases[] = {
        {"  ATOM)", "ATOM", 6, true},
        {R"("" rest)", "", 2, true},
        {R"("a\"b\\c" x)", R"(a"b\c)", 9, true},
        {"{3}\r\n(\")x", "(\")", 8, true},
        {"{3}\nabc", "abc", 7, true},
        {"{5}\r\nab", "ab", 7, false},
        {"{99999999999999999999999}\r\nab", "ab", 29, false},
        {"{12", "", 3, false},
        {"{x}", "{x}", 3, true},
        {"{3}x", "{3}x", 4, true},
        {"\"open", "open", 5, false},
        {"\"esc\\", "esc", 5, false},
        {std::string(2000, 'A') + " ", std::string(ElementLeaf::kMaxAtomLength, 'A'), 2000, true},
    };
    for (const auto& c : cases) {
        ElementLeaf leaf;
        EXPECT_EQ(leaf.parse(c.text, 0), c.end) << c.text;
        EXPECT_EQ(leaf.content, c.content) << c.text;
        EXPECT_EQ(leaf.isComplete(), c.complete) << c.text;
    }
}

// Every proper prefix of a nested reply, in a buffer of exactly that size so the address
// sanitizer sees any read past its end, is refused with a reason; the whole reply parses.
TEST(BodyStructure, TruncationAtEveryByteStopsCleanly) {
    // The reply mixes a bare-LF literal, an embedded message and escaped quotes, so truncation
    // lands inside each kind of token.
    const std::string reply =
        "* 1 FETCH (UID 9 BODYSTRUCTURE ((" + kPlain + kHtml +
        R"( "ALTERNATIVE") ("MESSAGE" "RFC822" ("NAME" {6}
a "b\c) NIL NIL "7BIT" 5 )" +
        kEnvelope + " " + kPlain +
        R"( 1) ("APPLICATION" "X" ("NAME" "q\"\\" "X" "") NIL NIL "" 1) "MIXED")))";
    ASSERT_TRUE(MimeElement::constructElementTree2(reply)) << reply;
    for (std::size_t length = 0; length < reply.size(); ++length) {
        const auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
        std::copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(length), buffer.get());
        std::string error;
        // Each prefix must be refused with a non-empty reason; a partial tree is never returned.
        EXPECT_EQ(MimeElement::constructElementTree2({buffer.get(), length}, error), nullptr)
            << length;
        EXPECT_FALSE(error.empty()) << length;
    }
}

// kMaxDepth levels still parse; one more is refused with a reason mentioning "deeper", and so is a
// depth far beyond the cap.
TEST(BodyStructure, NestingIsCapped) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '(') + "\"TEXT\" \"PLAIN\"" +
               std::string(static_cast<std::size_t>(depth), ')');
    };
    std::string error;
    EXPECT_TRUE(MimeElement::constructElementTree2(nested(MimeElement::kMaxDepth), error)) << error;
    for (const int depth : {MimeElement::kMaxDepth + 1, 200000}) {
        EXPECT_EQ(MimeElement::constructElementTree2(nested(depth), error), nullptr) << depth;
        EXPECT_NE(error.find("deeper"), std::string::npos) << error;
    }
}

TEST(BodyStructure, TextEndsAtTheFirstZeroByte) {
    // The explicit length keeps the zero byte in the string; parsing stops there, so the list is
    // never closed and is refused.
    const std::string reply("(\"TEXT\"\0 \"PLAIN\")", 17);
    std::string error;
    EXPECT_EQ(MimeElement::constructElementTree2(reply, error), nullptr);
    EXPECT_EQ(MimeElement::constructElementTree2("no list here", error), nullptr);
    EXPECT_FALSE(error.empty());
}

// The token after the key is returned; a key in the last place or one not present gives nullopt.
TEST(BodyStructure, ScanStringFindsTheTokenAfterTheKey) {
    EXPECT_EQ(MimeElement::scanString(R"(("NAME" "a.txt" "X"))", "NAME"), "a.txt");
    EXPECT_EQ(MimeElement::scanString("A B", "B"), std::nullopt);
    EXPECT_EQ(MimeElement::scanString("A B", "C"), std::nullopt);
}

} // namespace
} // namespace quilm
