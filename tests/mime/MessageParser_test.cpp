/*
 * Checks the MIME parser against stored mail files and inline messages. Each test builds a Parsed,
 * which runs CompositeMessage::parse over a MessageParseState and then interpretMessage to get a
 * MessageInformation record. Some tests then call moveUpToBodyFromChildren, which picks the body
 * text and flattens the remaining parts. The tests cover header unfolding and first-occurrence
 * rules, date forms, content fields, POP3 versus plain framing, boundary matching, messages cut at
 * every line, and the caps on nesting depth and part count.
 */
#include "mime/CompositeMessage.h"
#include "mime/MessageBody.h"
#include "mime/MessageComponent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quilm {
namespace {

// Builds the path from this source file's own location: up two directories, then data/mail/name.
// Binary mode keeps the CR LF bytes exactly as stored. EXPECT_TRUE is used because gtest's ASSERT
// macros cannot appear in a function that returns a value. A missing file is therefore reported
// but still returns an empty string, and the parser then sees an empty message.
std::string readFixture(const std::string& name) {
    const auto path =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "mail" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies a part's raw Bytes into a std::string so bodies can be compared with string literals and
// joined into leaf labels.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Wall-clock seconds since the epoch as a double, the same unit as MessageInformation::date, so a
// date filled in at parse time can be bracketed between two calls.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Parses like a client does: the tree, then the records, with the message text not chosen yet.
struct Parsed {
    CompositeMessage top;
    std::string error;
    std::shared_ptr<MessageInformation> message;

    // The order matters: parse fills both the tree and the state, the error can only be read from
    // the state afterwards, and interpretMessage turns the finished tree into the record. The
    // default framing is POP3, so a line holding only "." ends the message.
    explicit Parsed(std::string_view raw, MessageFraming framing = MessageFraming::Pop3) {
        MessageParseState state(raw, framing);
        top.parse(state);
        // An empty error string means the parse succeeded; many tests assert exactly that before
        // reading the record.
        error = state.error();
        message = top.interpretMessage();
    }
};

// Leaves in depth-first order as "type|body", to compare trees of cut and whole messages.
void collectLeaves(const AttachmentList& parts, std::vector<std::string>& out) {
    // Recurses depth-first, and only childless parts are recorded; a multipart is skipped in
    // favour of its children. For the nested fixture the order is the plain alternative, the html
    // alternative, then the image.
    for (const auto& part : parts) {
        if (part->attachmentInfoArray.empty()) {
            out.push_back(part->mimeType + "|" + text(part->body));
        } else {
            collectLeaves(part->attachmentInfoArray, out);
        }
    }
}

// A single-part ISO-2022-JP message sent as Base64 must come out as decoded UTF-8 in the header
// fields and body, with no parts.
TEST(MessageParserFixtures, Iso2022JpBase64SinglePartIsDecodedText) {
    Parsed parsed(readFixture("iso2022jp_base64.eml"));
    ASSERT_TRUE(parsed.error.empty());
    const auto& m = *parsed.message;
    EXPECT_EQ(m.from, "Taro <taro@example.jp>");
    EXPECT_EQ(m.subject, "\u4EF6\u540D\u3067\u3059"); // 件名です
    EXPECT_EQ(m.toArray, std::vector<std::string>{"hanako@example.jp"});
    // The date is compared as seconds since the epoch, after the zone offset has been applied.
    EXPECT_DOUBLE_EQ(m.date, 1704155400.0);
    // こんにちは、世界。 / 二行目です。
    EXPECT_EQ(m.body, "\u3053\u3093\u306B\u3061\u306F\u3001\u4E16\u754C\u3002\n"
                      "\u4E8C\u884C\u76EE\u3067\u3059\u3002\n");
    EXPECT_TRUE(m.attachmentInfoArray.empty());
    // With no children there is nothing to choose from, so the call reports false and leaves the
    // body as it is.
    EXPECT_FALSE(parsed.message->moveUpToBodyFromChildren());
}

// A multipart/mixed holding a multipart/alternative and an image must keep that tree shape in the
// record, with the parts still in their transfer encoding.
TEST(MessageParserFixtures, NestedAlternativeInsideMixedKeepsTheTree) {
    Parsed parsed(readFixture("nested_alternative.eml"));
    ASSERT_TRUE(parsed.error.empty());
    const auto& m = *parsed.message;
    EXPECT_EQ(m.from, "Alice <alice@example.com>");
    EXPECT_EQ(m.subject, "Holiday  photos");
    EXPECT_EQ(m.toArray,
              (std::vector<std::string>{"Bob <bob@example.com>", "Carol <carol@example.com>"}));
    EXPECT_DOUBLE_EQ(m.date, 1719835200.0);
    EXPECT_EQ(parsed.top.boundary(), "outer-b");
    // The top node is multipart, so its own body stays empty until a text part is chosen.
    EXPECT_TRUE(m.body.empty());

    ASSERT_EQ(m.attachmentInfoArray.size(), 2u);
    const auto& alternative = *m.attachmentInfoArray[0];
    EXPECT_EQ(alternative.mimeType, "multipart/alternative");
    ASSERT_EQ(alternative.attachmentInfoArray.size(), 2u);
    const auto& plain = *alternative.attachmentInfoArray[0];
    EXPECT_EQ(plain.mimeType, "text/plain");
    EXPECT_EQ(plain.characterSet, "utf-8");
    EXPECT_EQ(plain.encodeType, "quoted-printable");
    // Part bodies are kept raw: the quoted-printable "=C3=A9" is not decoded yet, and every line
    // end has become a single "\r".
    EXPECT_EQ(text(plain.body), "Caf=C3=A9 at noon.\rSee you there.\r\r");
    EXPECT_EQ(text(alternative.attachmentInfoArray[1]->body), "<p>Caf&eacute; at noon.</p>\r");

    // Found after the nested closing line; the name parameter wins over the disposition.
    const auto& image = *m.attachmentInfoArray[1];
    EXPECT_EQ(image.mimeType, "image/png");
    EXPECT_EQ(image.fileName, "\u5199\u771F.png"); // 写真.png
    EXPECT_EQ(image.encodeType, "base64");
    // The Base64 text is kept undecoded, with its two lines ended by "\r": 76 characters, "\r", 84
    // characters, "\r" makes 162 bytes.
    const std::string encoded = text(image.body);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    ASSERT_EQ(encoded.size(), 162u); // 160 Base64 characters on two lines
    EXPECT_EQ(encoded[76], '\r');
    EXPECT_EQ(encoded.back(), '\r');
}

// Choosing the text decodes the quoted-printable plain alternative into the body. Its sibling html
// and the image stay as parts, with the image listed first.
TEST(MessageParserFixtures, ChosenTextIsThePlainAlternativeWithItsEncodingUndone) {
    Parsed parsed(readFixture("nested_alternative.eml"));
    auto& m = *parsed.message;
    // This time there is a child to choose, so the call reports true.
    EXPECT_TRUE(m.moveUpToBodyFromChildren());
    EXPECT_EQ(m.body, "Caf\u00E9 at noon.\rSee you there.\r\r");
    ASSERT_EQ(m.attachmentInfoArray.size(), 2u);
    EXPECT_EQ(m.attachmentInfoArray[0]->mimeType, "image/png");
    EXPECT_EQ(m.attachmentInfoArray[1]->mimeType, "text/html");
}

// A message/rfc822 part holds one child, the embedded message's top node, which keeps its own
// multipart tree beneath it.
TEST(MessageParserFixtures, ForwardedMessageIsOnePartHoldingTheEmbeddedMessage) {
    Parsed parsed(readFixture("forward_rfc822.eml"));
    ASSERT_TRUE(parsed.error.empty());
    const auto& m = *parsed.message;
    // The embedded message's own header never reaches the outer message.
    EXPECT_EQ(m.from, "dave@example.org");
    EXPECT_EQ(m.subject, "Fwd: minutes");
    EXPECT_DOUBLE_EQ(m.date, 1704294000.0);
    ASSERT_EQ(m.attachmentInfoArray.size(), 2u);
    // The outer text part comes first, with its line ends turned into "\r".
    EXPECT_EQ(text(m.attachmentInfoArray[0]->body), "Forwarding the minutes.\r");

    const auto& forward = *m.attachmentInfoArray[1];
    EXPECT_EQ(forward.mimeType, "message/rfc822");
    ASSERT_EQ(forward.attachmentInfoArray.size(), 1u);
    const auto& embedded = *forward.attachmentInfoArray[0];
    EXPECT_EQ(embedded.mimeType, "multipart/mixed");
    ASSERT_EQ(embedded.attachmentInfoArray.size(), 2u);
    EXPECT_EQ(text(embedded.attachmentInfoArray[0]->body), "Minutes body.\r");
    EXPECT_EQ(embedded.attachmentInfoArray[1]->fileName, "minutes.pdf");
    EXPECT_EQ(text(embedded.attachmentInfoArray[1]->body), "JVBERi0xLjQK\r");
}

// Without a Date header the tree's date stays empty, while the record falls back to the time of
// parsing, which must lie between the clock readings taken before and after.
TEST(MessageParserFixtures, MissingDateDotLinesAndTheEndLine) {
    const double before = secondsNow();
    Parsed parsed(readFixture("no_date_dots.eml"));
    const double after = secondsNow();
    const auto& m = *parsed.message;
    EXPECT_FALSE(parsed.top.date.has_value());
    EXPECT_GE(m.date, before);
    EXPECT_LE(m.date, after);
    // An encoded word that does not decode still leaves the address in the list.
    EXPECT_EQ(m.toArray, (std::vector<std::string>{"heidi@example.net",
                                                   "=?X-UNKNOWN?B?AAAA?= <ivan@example.net>"}));
    // Exact comparison, so any change in how dot-led lines are handled under POP3 framing shows up
    // here.
    EXPECT_EQ(m.body, ".leading dot line\r.single dot kept\r..\rplain\r");
}

// An empty first part still counts as a part, and it must not swallow or shift the part that
// follows it.
TEST(MessageParserFixtures, EmptyPartThenNormalPart) {
    Parsed parsed(readFixture("empty_part.eml"));
    const auto& parts = parsed.message->attachmentInfoArray;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0]->body.empty());
    EXPECT_EQ(parts[1]->fileName, "notes.txt");
    EXPECT_EQ(text(parts[1]->body), "second\r");
}

// A multipart whose closing line never arrives is not an error. The unfinished last part keeps the
// lines that did arrive, and choosing the text takes the first part.
TEST(MessageParserFixtures, UnterminatedMultipartKeepsWhatWasReceived) {
    Parsed parsed(readFixture("unterminated.eml"));
    EXPECT_TRUE(parsed.error.empty());
    const auto& parts = parsed.message->attachmentInfoArray;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(text(parts[0]->body), "first whole part\r");
    EXPECT_EQ(parts[1]->fileName, "cut.bin");
    EXPECT_EQ(text(parts[1]->body), "AAAA\r");
    parsed.message->moveUpToBodyFromChildren();
    EXPECT_EQ(parsed.message->body, "first whole part\r");
}

// The reproducers of real-world faults: what a reader must see.
TEST(MessageParserFixtures, RealWorldFaultsDegradeInsteadOfLosingText) {
    // One row per fixture. A nullopt date skips the date check, and a body that starts with "*" is
    // checked only loosely, as the existing comment explains.
    const struct {
        const char* file;
        std::string subject;
        std::vector<std::string> to;
        std::vector<std::string> cc;
        std::optional<double> date;
        std::string body;
        std::vector<std::string> parts; // "type|file name" of the parts left after choosing
    } cases[] = {
        {"attachment_only_single_part.eml",
         "scan",
         {"b@example.com"},
         {},
         1028612889,
         "",
         {"application/pdf|scan.pdf"}},
        {"body_8bit_no_charset.eml", "t", {"b@example.com"}, {}, 1028612889, "*Türkiye abc\r", {}},
        {"body_utf8_declared_invalid_byte.eml",
         "t",
         {"b@example.com"},
         {},
         1028612889,
         "*café na",
         {}},
        {"date_two_digit_year.eml", "t", {}, {}, 1021709172, "body\r", {}},
        {"date_without_zone.eml", "t", {}, {}, 996677001, "body\r", {}},
        {"iso2022jp_body_adjacent_escapes.eml",
         "x",
         {"b@example.com"},
         {},
         1028612889,
         "日本語件名\r",
         {}},
        {"iso2022jp_split_subject.eml",
         "日本語件名",
         {"b@example.com"},
         {},
         1028612889,
         "body\r",
         {}},
        {"multipart_never_closed.eml",
         "t",
         {"b@example.com"},
         {},
         1028612889,
         "Hello, this is the text.\r",
         {}},
        {"multiple_cc_fields.eml",
         "t",
         {"b@example.com"},
         {"c1@example.com", "c2@example.com"},
         std::nullopt,
         "body\r",
         {}},
        {"part_without_content_type.eml",
         "t",
         {"b@example.com"},
         {},
         1028612889,
         "Hello, this is the text.\r",
         {"application/octet-stream|x.bin"}},
        {"qp_soft_break_at_end.eml", "t", {"b@example.com"}, {}, 1028612889, "Hello world", {}},
        {"subject_big5_invalid_byte.eml", "re:我知� ok", {}, {}, std::nullopt, "body\r", {}},
        {"to_quoted_comma.eml",
         "t",
         {"\"Wynne, Conor\" <conor@example.com>"},
         {},
         std::nullopt,
         "body\r",
         {}},
    };
    // These fixtures are plain files rather than POP3 responses, so Plain framing keeps any "."
    // lines as text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Parsed parsed(readFixture(c.file), MessageFraming::Plain);
        ASSERT_TRUE(parsed.error.empty());
        auto& m = *parsed.message;
        // The record is compared after choosing, which is the state a reader sees.
        m.moveUpToBodyFromChildren();
        EXPECT_EQ(m.subject, c.subject);
        EXPECT_EQ(m.toArray, c.to);
        EXPECT_EQ(m.ccArray, c.cc);
        if (c.date) {
            EXPECT_DOUBLE_EQ(m.date, *c.date);
        }
        // "*" marks a body whose fallback reading depends on the user's language: only the
        // part every reading shares is checked, and that nothing was blanked.
        if (c.body.starts_with("*")) {
            // substr(1, 4) takes the four bytes after the marker; for "*café na" that is "caf"
            // plus the first UTF-8 byte of "é".
            EXPECT_TRUE(m.body.starts_with(c.body.substr(1, 4))) << m.body;
            // The body must be at least as long as the expected text without its marker, which
            // catches a body that was cut short or blanked.
            EXPECT_GE(m.body.size(), c.body.size() - 1);
        } else {
            EXPECT_EQ(m.body, c.body);
        }
        // After choosing, each remaining part is reduced to "type|fileName" and compared as an
        // ordered list.
        std::vector<std::string> parts;
        for (const auto& part : m.attachmentInfoArray) {
            parts.push_back(part->mimeType + "|" + part->fileName);
        }
        EXPECT_EQ(parts, c.parts);
    }
}

// Feeds the nested fixture cut after every line and checks that parts already complete at the cut
// are identical to those from the whole message.
TEST(MessageParserTruncation, EveryLineOfANestedMessageKeepsTheWholeParts) {
    const std::string full = readFixture("nested_alternative.eml");
    std::vector<std::string> wholeLeaves;
    // The whole message gives three leaves: plain, html and image.
    collectLeaves(Parsed(full).message->attachmentInfoArray, wholeLeaves);
    ASSERT_EQ(wholeLeaves.size(), 3u);

    // A leaf is whole once the boundary line after it has arrived.
    const auto endOf = [&](std::string_view line) {
        const std::size_t at = full.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        return at + line.size();
    };
    // The plain leaf is complete once the next inner delimiter arrives. That delimiter is matched
    // together with the html Content-Type that follows it, to pick the right occurrence. The html
    // leaf is complete at the inner closing line, and the image at the outer closing line.
    const std::size_t leafEnds[] = {endOf("\r\n--inner-b\r\nContent-Type: text/html"),
                                    endOf("\r\n--inner-b--\r\n"), endOf("\r\n--outer-b--\r\n")};

    std::size_t previousCount = 0;
    // The cuts are byte 0 and the byte after every '\n', so each prefix ends on a whole line.
    std::vector<std::size_t> cuts = {0};
    for (std::size_t at = full.find('\n'); at != std::string::npos; at = full.find('\n', at + 1)) {
        cuts.push_back(at + 1);
    }
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        // A view into full, so the cut message is not copied. The default POP3 framing applies.
        Parsed parsed(std::string_view(full).substr(0, cut));
        std::vector<std::string> leaves;
        collectLeaves(parsed.message->attachmentInfoArray, leaves);
        std::size_t whole = 0;
        for (const std::size_t end : leafEnds) {
            // Counts the leaf ends that fall inside the cut; with a cut just past the inner
            // closing line this gives 2.
            whole += end <= cut ? 1 : 0;
        }
        // Whole parts come out as in the whole message; a part cut off keeps what arrived.
        ASSERT_GE(leaves.size(), whole) << "a whole part was dropped";
        // At most one more leaf than the whole message has: a part that was cut off still appears
        // with what arrived.
        ASSERT_LE(leaves.size(), wholeLeaves.size() + 1);
        // Complete leaves must come first and match exactly, since depth-first order places them
        // ahead of any cut-off leaf.
        for (std::size_t i = 0; i < whole; ++i) {
            EXPECT_EQ(leaves[i], wholeLeaves[i]);
        }
        // Lengthening the cut may never lose a part that was already complete.
        EXPECT_GE(whole, previousCount);
        previousCount = whole;
        // The text choice also runs on every cut tree, so partial trees are exercised there too.
        parsed.message->moveUpToBodyFromChildren();
    }
    // The last cut is the end of the file, so all three leaves must be complete by then.
    EXPECT_EQ(previousCount, 3u);
}

// One header-only message and the record fields expected from it; an empty from means the field is
// absent.
struct HeaderCase {
    const char* name;
    std::string raw;
    std::string from;
    std::string subject;
    std::vector<std::string> to;
    std::vector<std::string> cc;
};

// Folded lines join with their leading whitespace kept ("one" + " two" + "\tthree"). A line with
// no colon is appended directly ("abc" + "def"). Field names match in any case, and only the first
// occurrence of a field counts.
TEST(MessageParserHeader, UnfoldingCaseAndFirstOccurrence) {
    const HeaderCase cases[] = {
        {"folded with leading whitespace kept",
         "Subject: one\r\n two\r\n\tthree\r\n\r\n.\r\n",
         "",
         "one two\tthree",
         {},
         {}},
        {"line without colon continues",
         "Subject: abc\r\ndef\r\nFrom: x@y\r\n\r\n.\r\n",
         "x@y",
         "abcdef",
         {},
         {}},
        {"first occurrence wins",
         "Subject: first\r\nSUBJECT: second\r\nfrom: a@b\r\nFrom: c@d\r\n\r\n.\r\n",
         "a@b",
         "first",
         {},
         {}},
        {"odd capitalisation",
         "fRoM: a@b\r\nsUbJeCt: hi\r\nto: t@b\r\nCC: c1@b,  c2@b\r\n\r\n.\r\n",
         "a@b",
         "hi",
         {"t@b"},
         {"c1@b", "c2@b"}},
        {"encoded words and blank pieces",
         "Subject: =?UTF-8?B?w6l0w6k=?=\r\nTo: =?UTF-8?Q?Jos=C3=A9?= <j@b>, , k@b,\r\n\r\n.\r\n",
         "",
         "\u00E9t\u00E9",
         {"Jos\u00E9 <j@b>", "k@b"},
         {}},
        {"LF-only header", "From: a@b\nSubject: lf\n folded\n\nbody\n", "a@b", "lf folded", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each raw header ends with a blank line and a "." line, which ends the message under the
        // default POP3 framing; the LF-only case has a body instead.
        Parsed parsed(c.raw);
        EXPECT_EQ(parsed.message->from, c.from);
        EXPECT_EQ(parsed.message->subject, c.subject);
        EXPECT_EQ(parsed.message->toArray, c.to);
        // Cc pieces are trimmed of surrounding spaces, and empty pieces between or after commas
        // are dropped, as the To list in the encoded-word case shows.
        EXPECT_EQ(parsed.message->ccArray, c.cc);
    }
}

// Both 12:04 at +0900 and 03:04 at +0000 give 1704164640. A missing weekday, an unpadded day, a
// trailing comment, GMT and missing seconds must all give that same instant. 18:59:59 at -0500 is
// 23:59:59 UTC.
TEST(MessageParserHeader, DateForms) {
    const struct {
        const char* value;
        std::optional<double> seconds;
    } cases[] = {
        {"Tue, 02 Jan 2024 03:04:00 +0000", 1704164640.0},
        {"02 Jan 2024 12:04:00 +0900", 1704164640.0},
        {"Tue, 2 Jan 2024 03:04:00 +0000 (UTC)", 1704164640.0},
        {"Tue, 02 Jan 2024 03:04:00 GMT", 1704164640.0},
        {"Tue, 02 Jan 2024 03:04 +0000", 1704164640.0},
        {"Sun, 31 Dec 2023 18:59:59 -0500", 1704067199.0},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Builds a message whose only header is Date, so the result reflects the date parser
        // alone.
        Parsed parsed("Date: " + std::string(c.value) + "\r\n\r\n.\r\n");
        // Text that is not a date, and an empty value, must leave the optional empty rather than
        // set it to zero.
        ASSERT_EQ(parsed.top.date.has_value(), c.seconds.has_value());
        if (c.seconds) {
            EXPECT_DOUBLE_EQ(*parsed.top.date, *c.seconds);
        }
    }
}

// Parameters are found in any order and case, quotes are removed, and a folded parameter line
// still counts. An encoded name is decoded, and the transfer encoding is trimmed but keeps its
// case. Only the first Content-Type and the first transfer encoding count.
TEST(MessageParserContentFields, TypeParametersEncodingAndFileNames) {
    const struct {
        const char* name;
        std::string header;
        std::string mimeType;
        std::string characterSet;
        std::string encodeType;
        std::string fileName;
        std::string boundary;
    } cases[] = {
        {"quoted charset and other parameters",
         "Content-Type: text/plain; format=flowed; charset=\"iso-8859-1\"", "text/plain",
         "iso-8859-1", "", "", ""},
        {"lower-case names, no spaces", "content-type: TEXT/PLAIN;CHARSET=utf-8", "TEXT/PLAIN",
         "utf-8", "", "", ""},
        {"folded boundary parameter", "Content-Type: multipart/mixed;\r\n\tboundary=\"=_a b\"",
         "multipart/mixed", "", "", "", "=_a b"},
        {"encoded name", "Content-Type: application/pdf; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"",
         "application/pdf", "", "", "r\u00E9sum\u00E9.pdf", ""},
        {"disposition file name without its quotes",
         "Content-Disposition: attachment; filename=\"a b.txt\"; size=3", "", "", "", "a b.txt",
         ""},
        {"unquoted disposition file name", "content-disposition: inline; FILENAME=plain.txt", "",
         "", "", "plain.txt", ""},
        {"transfer encoding token",
         "Content-Transfer-Encoding:   BASE64  \r\ncontent-transfer-encoding: 7bit", "", "",
         "BASE64", "", ""},
        {"second content type ignored",
         "Content-Type: text/html; charset=utf-8\r\nContent-Type: text/plain; charset=ascii",
         "text/html", "utf-8", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header alone, then a blank line and the POP3 end line; no body is needed to read
        // these fields.
        Parsed parsed(c.header + "\r\n\r\n.\r\n");
        // Without a Content-Type RFC 2045's text/plain applies.
        EXPECT_EQ(parsed.top.mimeType, c.mimeType.empty() ? "text/plain" : c.mimeType);
        EXPECT_EQ(parsed.top.characterSet, c.characterSet);
        EXPECT_EQ(parsed.top.encodeType, c.encodeType);
        EXPECT_EQ(parsed.top.fileName, c.fileName);
        // The boundary is read from the Content-Type parameter, or is empty when there is none.
        EXPECT_EQ(parsed.top.boundary(), c.boundary);
    }
}

// With LF-only line ends, a delimiter followed by trailing spaces still splits parts. Anything
// after the closing line, including a later "--b", is ignored, so no third part appears.
TEST(MessageParserBody, LfOnlyMultipartAndPaddedBoundaries) {
    Parsed parsed("Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b  \n\ntwo\n--b--\n"
                  "--b\n\nafter the close\n");
    const auto& parts = parsed.message->attachmentInfoArray;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(text(parts[0]->body), "one\r");
    EXPECT_EQ(text(parts[1]->body), "two\r");
}

// A multipart type with no boundary parameter cannot be split, so its content becomes the body and
// no parts are made.
TEST(MessageParserBody, MultipartWithoutBoundaryIsReadAsText) {
    Parsed parsed("Content-Type: multipart/mixed\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(parsed.message->body, "hello\r");
    EXPECT_TRUE(parsed.message->attachmentInfoArray.empty());
}

// Text after the inner closing line belongs to the outer part and must not open a part. The outer
// multipart therefore ends with two parts, the second being the text/plain one.
TEST(MessageParserBody, EpilogueOfNestedMultipartDoesNotStartAPart) {
    Parsed parsed(
        "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
        "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nin\r\n"
        "--i--\r\nepilogue about the outer part\r\n--outer\r\nContent-Type: text/plain\r\n\r\n"
        "last\r\n--outer--\r\n.\r\n");
    const auto& parts = parsed.message->attachmentInfoArray;
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(parts[0]->attachmentInfoArray.size(), 1u);
    EXPECT_EQ(parts[1]->mimeType, "text/plain");
    EXPECT_EQ(text(parts[1]->body), "last\r");
}

// Under POP3 a leading ".." loses one dot and a lone "." ends the message, so "below" is dropped.
// Under Plain every line is kept as it is. Both modes turn line ends into "\r".
TEST(MessageParserFraming, DotLinesArePop3FramingOnlyInPop3Mode) {
    struct Case {
        const char* name;
        std::string raw;
        std::string pop3Body;
        std::string plainBody;
    };
    const Case cases[] = {
        {"single part", "Subject: s\r\n\r\nabove\r\n..stuffed\r\n.\r\nbelow\r\n",
         "above\r.stuffed\r", "above\r..stuffed\r.\rbelow\r"},
        {"LF only", "Subject: s\n\nabove\n..\n.\nbelow\n", "above\r.\r", "above\r..\r.\rbelow\r"},
    };
    for (const auto& c : cases) {
        Parsed pop3(c.raw, MessageFraming::Pop3);
        Parsed plain(c.raw, MessageFraming::Plain);
        EXPECT_EQ(pop3.message->body, c.pop3Body) << c.name;
        EXPECT_EQ(plain.message->body, c.plainBody) << c.name;
    }

    // Inside a multipart a "." line ends a POP3 message, and with it the unfinished part; in a
    // plain file it is a line of the part, and the part after it is kept too.
    const std::string multipart = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n"
                                  "one\r\n.\r\n..two\r\n--b\r\n\r\nsecond\r\n--b--\r\n";
    // The same bytes are parsed under both framings to show that the "." line alone decides
    // whether the second part exists.
    Parsed pop3(multipart, MessageFraming::Pop3);
    Parsed plain(multipart, MessageFraming::Plain);
    ASSERT_EQ(pop3.message->attachmentInfoArray.size(), 1u);
    EXPECT_EQ(text(pop3.message->attachmentInfoArray[0]->body), "one\r");
    ASSERT_EQ(plain.message->attachmentInfoArray.size(), 2u);
    EXPECT_EQ(text(plain.message->attachmentInfoArray[0]->body), "one\r.\r..two\r");
    EXPECT_EQ(text(plain.message->attachmentInfoArray[1]->body), "second\r");
}

// isFoundIn searches anywhere in the line, not only after "--", as "xabacababx" shows. The search
// must recover from partial matches that overlap, such as "aa" before "aab" in "--aaab". An empty
// boundary never matches.
TEST(MessageParserBoundary, FoundInLinesWithOverlappingPrefixes) {
    const struct {
        const char* boundary;
        const char* line;
        bool found;
    } cases[] = {
        {"aab", "--aaab", true},    {"abab", "xabacababx", true}, {"abab", "ababa", true},
        {"abc", "--ab", false},     {"abc", "acbabd", false},     {"", "anything", false},
        {"x-y", "--x-y--\r", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.boundary) + " in " + c.line);
        EXPECT_EQ(BoundaryMatcher(c.boundary).isFoundIn(c.line), c.found);
    }
}

// A message of `levels` nested multiparts around one text part.
std::string nestedMessage(int levels) {
    std::string head;
    std::string tail;
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
        tail = "--" + b + "--\r\n" + tail;
    }
    return head + "\r\ninnermost\r\n" + tail + ".\r\n";
}

// A single-level multipart with the given number of identical "x" parts, then the closing line and
// the POP3 end line.
std::string flatMessage(std::size_t parts) {
    std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (std::size_t i = 0; i < parts; ++i) {
        raw += "--b\r\n\r\nx\r\n";
    }
    return raw + "--b--\r\n.\r\n";
}

// Depth exactly at the cap parses; one level more fails with an error that mentions "nested", and
// so does a depth far past it. kMaxParts parts are all kept, and one more fails with an error that
// mentions "parts".
TEST(MessageParserCaps, NestingAndPartCountFailCleanlyPastTheCap) {
    {
        // The top node, 98 nested multiparts and the text part: 100 levels.
        Parsed parsed(nestedMessage(MessageParseState::kMaxDepth - 1));
        EXPECT_TRUE(parsed.error.empty()) << parsed.error;
        std::vector<std::string> leaves;
        collectLeaves(parsed.message->attachmentInfoArray, leaves);
        // Without a Content-Type a part is plain text.
        EXPECT_EQ(leaves, std::vector<std::string>{"text/plain|innermost\r"});
    }
    {
        Parsed parsed(nestedMessage(MessageParseState::kMaxDepth));
        EXPECT_NE(parsed.error.find("nested"), std::string::npos) << parsed.error;
    }
    {
        Parsed parsed(nestedMessage(5000));
        EXPECT_FALSE(parsed.error.empty());
    }
    {
        Parsed parsed(flatMessage(MessageParseState::kMaxParts));
        EXPECT_TRUE(parsed.error.empty()) << parsed.error;
        EXPECT_EQ(parsed.message->attachmentInfoArray.size(), MessageParseState::kMaxParts);
    }
    {
        Parsed parsed(flatMessage(MessageParseState::kMaxParts + 1));
        EXPECT_NE(parsed.error.find("parts"), std::string::npos) << parsed.error;
    }
}

} // namespace
} // namespace quilm
