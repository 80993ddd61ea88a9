// The IMAP response reader on server output shaped as RFC 3501's examples and what Dovecot
// sends: whole, cut at every byte, and hostile (oversized, too deep, malformed).
#include "net/ImapResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quilm {
namespace {

using Value = ImapResponse::Value;

// "{n}" CR LF and the bytes, as a server sends a string it will not quote.
std::string literal(std::string_view bytes) {
    // The count is the byte length, not the character count, so UTF-8 text is announced by its
    // bytes; an empty string gives "{0}" followed by CR LF and nothing else.
    return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes);
}

// Feeds `bytes` in pieces of `piece` bytes (0: all at once) and takes every response.
std::vector<ImapResponse> readAll(std::string_view bytes, std::size_t piece = 0,
                                  std::size_t cap = SocketConnection::kMaxReply) {
    // The reader takes its size cap at construction; tests pass a small cap to reach the limits
    // cheaply.
    ImapResponse::Reader reader(cap);
    std::vector<ImapResponse> out;
    // A piece of 0 means the whole input in one append. max(…, 1) keeps the step above zero,
    // because a zero step would never move `at` forward.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(bytes.size(), 1) : piece;
    // substr clamps the last piece to what is left. Draining after every append takes responses as
    // soon as they complete, just as a client reading a socket would.
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        reader.append(bytes.substr(at, step));
        while (auto r = reader.next()) {
            out.push_back(std::move(*r));
        }
    }
    return out;
}

// CR and LF are written as \r and \n, and quote and backslash get a leading backslash. This keeps
// a rendered value on one line with unambiguous delimiters; for example, `a"b` CR LF becomes
// `a\"b\r\n`.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
    }
    return out;
}

// Values written back in a form that shows their types: numbers as #n, quoted strings in
// double quotes, literals in braces, atoms bare.
std::string render(const Value& v) {
    switch (v.type) {
    case Value::Type::Nil:
        return "NIL";
    case Value::Type::Atom:
        return v.text;
    case Value::Type::Number:
        return "#" + v.text;
    case Value::Type::String:
        // A literal and a quoted string with the same text render differently, so the tests can
        // tell which form the reader saw. A literal holding "}" renders as "{}}".
        return v.literal ? "{" + escaped(v.text) + "}" : "\"" + escaped(v.text) + "\"";
    case Value::Type::List: {
        std::string out = "(";
        for (const auto& item : v.items) {
            // out.size() > 1 means something already follows "(", so a space goes only between
            // items, and an empty list renders as "()".
            out += (out.size() > 1 ? " " : "") + render(item);
        }
        return out + ")";
    }
    }
    // Reached only if the type is none of the five handled above.
    return "?";
}

std::string render(const ImapResponse& r) {
    // The first token is the tag for tagged responses, "+" for continuations and "*" for untagged
    // data.
    std::string out = r.kind == ImapResponse::Kind::Tagged         ? r.tag
                      : r.kind == ImapResponse::Kind::Continuation ? "+"
                                                                   : "*";
    if (r.number) {
        out += " " + std::to_string(*r.number);
    }
    if (!r.name.empty()) {
        out += " " + r.name;
    }
    // A response code is rendered with its values inside brackets, numbers included as #n.
    // "[UNSEEN #12]" therefore shows the value was read as a number.
    if (!r.code.empty()) {
        out += " [" + r.code;
        for (const auto& v : r.codeValues) {
            out += " " + render(v);
        }
        out += "]";
    }
    // Text in single quotes appears only for status responses and continuations. "LOG OK" with no
    // text therefore shows "''", while a data response like "* 4 EXISTS" shows none.
    if (r.status != ImapResponse::Status::None || r.kind == ImapResponse::Kind::Continuation) {
        out += " '" + r.text + "'";
    }
    for (const auto& v : r.values) {
        out += " " + render(v);
    }
    // Any error is appended after "!" once all parsed fields are shown, so a failure still shows
    // how far the reader got.
    if (!r.error.empty()) {
        out += " !" + r.error;
    }
    return out;
}

std::vector<std::string> renderAll(const std::vector<ImapResponse>& responses) {
    std::vector<std::string> out;
    for (const auto& r : responses) {
        out.push_back(render(r));
    }
    return out;
}

// A message body as a literal: it holds a line that looks like a tagged reply, a line with
// only ".", and an 8-bit line, none of which may end anything.
const std::string kMessage = "From: a@example.org\r\nSubject: test\r\n\r\nA001 OK fake\r\n.\r\n"
                             "* 2 EXISTS\r\n\xe6\x97\xa5\xe6\x9c\xac\r\n";

// One rendered string is expected per response, in order, for the given input.
struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

// The expectations also pin down several normalisations. Lower-case keywords come out upper-case,
// and bare LF ends a line like CR LF. A "{n}" at the end of status text stays text, while inside a
// response code it starts a literal. An unknown code with an unterminated quote keeps only its
// name. Continuation text is kept verbatim.
std::vector<Case> serverOutput() {
    return {
        {"greeting with capabilities in its code",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ "
         "AUTH=PLAIN AUTH=CRAM-MD5] Dovecot ready.\r\n",
         {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ "
          "AUTH=PLAIN AUTH=CRAM-MD5] 'Dovecot ready.'"}},
        {"capability",
         "* CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE SPECIAL-USE I18NLEVEL=1\r\n"
         "CAP OK Pre-login capabilities listed, post-login capabilities have more.\r\n",
         {"* CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE SPECIAL-USE I18NLEVEL=1",
          "CAP OK 'Pre-login capabilities listed, post-login capabilities have more.'"}},
        {"list: separators, quoting, literals, modified UTF-7",
         "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
         "* LIST (\\HasChildren \\Noselect) \".\" \"Sent Items\"\r\n"
         "* LIST (\\HasNoChildren) \"/\" \"say \\\"hi\\\" \\\\ back\"\r\n"
         "* LIST (\\HasNoChildren \\Sent) \"/\" \"&kAFP4W4IMH8wojCkMMkwuQ-\"\r\n"
         "* LIST () \"/\" ~peter/mail/&U,BTFw-/&ZeVnLIqe-\r\n"
         "* LIST (\\HasNoChildren) \"/\" [Gmail]/Spam\r\n"
         "* LIST (\\Noselect) NIL \"\"\r\n"
         "* LIST (\\HasNoChildren) \"/\" " +
             literal("two \"quoted\" \\ words") +
             "\r\n"
             "LIS OK List completed (0.001 + 0.000 secs).\r\n",
         {"* LIST (\\HasNoChildren) \"/\" INBOX",
          "* LIST (\\HasChildren \\Noselect) \".\" \"Sent Items\"",
          "* LIST (\\HasNoChildren) \"/\" \"say \\\"hi\\\" \\\\ back\"",
          "* LIST (\\HasNoChildren \\Sent) \"/\" \"&kAFP4W4IMH8wojCkMMkwuQ-\"",
          "* LIST () \"/\" ~peter/mail/&U,BTFw-/&ZeVnLIqe-",
          "* LIST (\\HasNoChildren) \"/\" [Gmail]/Spam", "* LIST (\\Noselect) NIL \"\"",
          "* LIST (\\HasNoChildren) \"/\" {two \\\"quoted\\\" \\\\ words}",
          "LIS OK 'List completed (0.001 + 0.000 secs).'"}},
        {"select data with response codes",
         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
         "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags "
         "permitted.\r\n"
         "* 172 EXISTS\r\n"
         "* 1 RECENT\r\n"
         "* OK [UNSEEN 12] Message 12 is first unseen\r\n"
         "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
         "* OK [UIDNEXT 4392] Predicted next UID\r\n"
         "* OK [HIGHESTMODSEQ 1] Highest\r\n"
         "SEL OK [READ-WRITE] Select completed (0.002 + 0.000 + 0.001 secs).\r\n",
         {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
          "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] 'Flags "
          "permitted.'",
          "* 172 EXISTS", "* 1 RECENT", "* OK [UNSEEN #12] 'Message 12 is first unseen'",
          "* OK [UIDVALIDITY #3857529045] 'UIDs valid'",
          "* OK [UIDNEXT #4392] 'Predicted next UID'", "* OK [HIGHESTMODSEQ #1] 'Highest'",
          "SEL OK [READ-WRITE] 'Select completed (0.002 + 0.000 + 0.001 secs).'"}},
        {"fetch with envelope and body structure",
         "* 12 FETCH (FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
         "RFC822.SIZE 4286 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" "
         "\"IMAP4rev1 WG mtg summary and minutes\" ((\"Terry Gray\" NIL \"gray\" "
         "\"cac.washington.edu\")) NIL NIL ((NIL NIL \"imap\" \"cac.washington.edu\")) NIL "
         "NIL NIL \"<B27397-0100000@cac.washington.edu>\") BODY (\"TEXT\" \"PLAIN\" "
         "(\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92))\r\n",
         {"* 12 FETCH (FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE "
          "#4286 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg "
          "summary and minutes\" ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) NIL "
          "NIL ((NIL NIL \"imap\" \"cac.washington.edu\")) NIL NIL NIL "
          "\"<B27397-0100000@cac.washington.edu>\") BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" "
          "\"US-ASCII\") NIL NIL \"7BIT\" #3028 #92))"}},
        {"pipelined batch: structure, header, first part, with untagged data between",
         "* 3 FETCH (UID 7 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
         "\"8bit\" 20 1 NIL NIL NIL NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 60 "
         "(NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL "
         "\"7bit\" 4 1 NIL NIL NIL NIL) 5 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL "
         "NIL NIL))\r\n"
         "TN00000 OK Fetch completed (0.001 + 0.000 secs).\r\n"
         "* 3 FETCH (UID 7 RFC822.HEADER " +
             literal("Subject: x\r\n\r\n") +
             ")\r\n"
             "* 4 EXISTS\r\n"
             "TN00001 OK Fetch completed.\r\n"
             "* 3 FETCH (UID 7 BODY[1] " +
             literal(kMessage) +
             " FLAGS (\\Seen $Forwarded))\r\n"
             "* 3 FETCH (FLAGS (\\Seen \\Answered))\r\n"
             "TN00002 OK Fetch completed.\r\n",
         {"* 3 FETCH (UID #7 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
          "\"8bit\" #20 #1 NIL NIL NIL NIL) (\"message\" \"rfc822\" NIL NIL NIL \"7bit\" #60 "
          "(NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL "
          "\"7bit\" #4 #1 NIL NIL NIL NIL) #5 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") "
          "NIL NIL NIL))",
          "TN00000 OK 'Fetch completed (0.001 + 0.000 secs).'",
          "* 3 FETCH (UID #7 RFC822.HEADER {Subject: x\\r\\n\\r\\n})", "* 4 EXISTS",
          "TN00001 OK 'Fetch completed.'",
          "* 3 FETCH (UID #7 BODY[1] {" + escaped(kMessage) + "} FLAGS (\\Seen $Forwarded))",
          "* 3 FETCH (FLAGS (\\Seen \\Answered))", "TN00002 OK 'Fetch completed.'"}},
        {"literals of every size, also empty, and item names with spaces and origins",
         "* 1 FETCH (BODY[HEADER.FIELDS (DATE FROM)] " + literal("Date: x\r\n\r\n") +
             " BODY[]<0> " + literal("") + " BODY[2.1.MIME] " + literal("}") + ")\r\n",
         {"* 1 FETCH (BODY[HEADER.FIELDS (DATE FROM)] {Date: x\\r\\n\\r\\n} BODY[]<0> {} "
          "BODY[2.1.MIME] {}})"}},
        {"search, status, expunge, namespace",
         "* SEARCH 2 84 882\r\n* SEARCH\r\n"
         "* STATUS \"Sent Items\" (MESSAGES 231 UIDNEXT 44292)\r\n"
         "* 5 EXPUNGE\r\n"
         "* NAMESPACE ((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))\r\n"
         "SEA OK Search completed (0.001 + 0.000 secs).\r\n",
         {"* SEARCH #2 #84 #882", "* SEARCH",
          "* STATUS \"Sent Items\" (MESSAGES #231 UIDNEXT "
          "#44292)",
          "* 5 EXPUNGE", "* NAMESPACE ((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))",
          "SEA OK 'Search completed (0.001 + 0.000 secs).'"}},
        {"refusals and the end of a session",
         "CRE NO [ALREADYEXISTS] Mailbox already exists\r\n"
         "TN00004 BAD Error in IMAP command UID FETCH: Invalid arguments.\r\n"
         "APP OK [APPENDUID 1700000000 12] Append completed.\r\n"
         "CPY OK [COPYUID 38505 304,319:320 3956:3958] Moved UIDs.\r\n"
         "* BYE Logging out\r\n"
         "LOG OK\r\n",
         {"CRE NO [ALREADYEXISTS] 'Mailbox already exists'",
          "TN00004 BAD 'Error in IMAP command UID FETCH: Invalid arguments.'",
          "APP OK [APPENDUID #1700000000 #12] 'Append completed.'",
          "CPY OK [COPYUID #38505 304,319:320 3956:3958] 'Moved UIDs.'", "* BYE 'Logging out'",
          "LOG OK ''"}},
        {"continuations",
         "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"
         "+ Ready for literal data\r\n+\r\n+ {5}\r\n",
         {"+ 'PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+'",
          "+ 'Ready for literal data'", "+ ''", "+ '{5}'"}},
        {"a count at the end of status text is text; inside a code it is a literal",
         "A1 NO see {5}\r\n"
         "* OK [ALERT] {3}\r\n"
         "* NO [BADCHARSET (" +
             literal("KOI8-R") +
             " \"UTF-8\")] Unsupported\r\n"
             "* OK [X-ODD some \"text] then words\r\n",
         {"A1 NO 'see {5}'", "* OK [ALERT] '{3}'",
          "* NO [BADCHARSET ({KOI8-R} \"UTF-8\")] 'Unsupported'", "* OK [X-ODD] 'then words'"}},
        {"bare line feeds and lower-case keywords",
         "* 2 exists\n* ok [uidnext 9] x\na1 ok done\n",
         {"* 2 EXISTS", "* OK [UIDNEXT #9] 'x'", "a1 OK 'done'"}},
    };
}

// Each case is read three ways: whole, one byte per append, and in two appends split at every
// possible position. All three must give identical responses.
TEST(ImapResponseReader, ServerOutputWholeAndCutAtEveryByte) {
    for (const auto& c : serverOutput()) {
        SCOPED_TRACE(c.name);
        const auto whole = readAll(c.input);
        EXPECT_EQ(renderAll(whole), c.expected);
        // Comparing the responses themselves, not their renderings, also covers fields the
        // renderer leaves out.
        EXPECT_EQ(readAll(c.input, 1), whole);
        // Cuts fall inside CR LF pairs, literal counts and literal bodies, and none of these may
        // change the result.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            ImapResponse::Reader reader;
            std::vector<ImapResponse> pieces;
            reader.append(std::string_view(c.input).substr(0, cut));
            while (auto r = reader.next()) {
                pieces.push_back(std::move(*r));
            }
            reader.append(std::string_view(c.input).substr(cut));
            while (auto r = reader.next()) {
                pieces.push_back(std::move(*r));
            }
            ASSERT_EQ(pieces, whole) << "cut at " << cut;
            // After the second half nothing is left pending, because every case ends on a complete
            // response.
            EXPECT_FALSE(reader.isInsideResponse());
        }
    }
}

// kMessage carries lines that look like a tagged OK, a lone "." and an untagged EXISTS. Inside a
// literal, these must be taken only as bytes.
TEST(ImapResponseReader, ALineInsideALiteralNeverEndsTheResponse) {
    const std::string fetch = "* 1 FETCH (UID 9 BODY[] " + literal(kMessage) + ")\r\n";
    const std::string stream = fetch + "A001 OK Fetch completed.\r\n";
    ImapResponse::Reader reader;
    // Byte by byte: nothing is complete until the FETCH line's own CR LF, although lines
    // reading "A001 OK fake", "." and "* 2 EXISTS" went by.
    for (std::size_t i = 0; i + 1 < fetch.size(); ++i) {
        reader.append(std::string_view(fetch).substr(i, 1));
        // Up to the FETCH line's last byte, no response may complete, and the reader must report
        // it is mid-response.
        ASSERT_FALSE(reader.hasResponse()) << "after byte " << i;
        ASSERT_TRUE(reader.isInsideResponse());
    }
    // Supplies the final LF of the FETCH line plus the whole tagged line, so both responses
    // complete in one append.
    reader.append(std::string_view(stream).substr(fetch.size() - 1));
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(first->isValid());
    // The lookup ignores case: "body[]" finds the item sent as "BODY[]".
    const Value* body = first->fetchItem("body[]");
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->isString());
    EXPECT_TRUE(body->literal);
    // The literal's text is byte-for-byte kMessage, including its CR LF pairs and 8-bit bytes.
    EXPECT_EQ(body->text, kMessage);
    EXPECT_TRUE(second->hasTag("A001"));
    EXPECT_EQ(second->text, "Fetch completed.");
}

TEST(ImapResponseReader, TagMatchesTheWholeFirstToken) {
    const auto responses = readAll("A10 OK ten\r\n* OK A1 mentioned\r\nA1 NO one\r\n"
                                   "TN00001 OK done\r\nA1x OK other\r\n");
    ASSERT_EQ(responses.size(), 5u);
    // hasTag compares the whole first token. "A1" does not match "A10" or "A1x", and a prefix such
    // as "A" never matches. One trailing space on the query is ignored, so tags in the "TN00001 "
    // form work. An untagged response matches nothing, "*" included.
    const struct {
        std::size_t index;
        const char* tag;
        bool matches;
    } cases[] = {
        {0, "A1", false},     {0, "A10", true}, {0, "A1 ", false}, {0, "A10 ", true},
        {0, "A100", false},   {0, "", false},   {1, "A1", false},  {1, "*", false},
        {2, "A1", true},      {2, "A1 ", true}, {2, "A", false},   {3, "TN00001 ", true},
        {3, "TN0000", false}, {4, "A1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(responses[c.index].hasTag(c.tag), c.matches)
            << responses[c.index].line << " / '" << c.tag << "'";
    }
    // `line` keeps the raw response text without its CR LF.
    EXPECT_EQ(responses[2].status, ImapResponse::Status::No);
    EXPECT_EQ(responses[2].line, "A1 NO one");
}

TEST(ImapResponseReader, LooksUpFetchItemsAndCodes) {
    // The literal holds what looks like a tagged OK line; it must stay part of the BODY[1.2]
    // value.
    const std::string part = "=E6=97=A5\r\nA001 OK fake\r\n";
    const auto responses =
        readAll("* 7 FETCH (UID 4711 FLAGS (\\Seen \\Answered) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" "
                "(\"CHARSET\" \"UTF-8\") NIL NIL \"QUOTED-PRINTABLE\" 24 2 NIL NIL NIL NIL) "
                "BODY[1.2] " +
                literal(part) +
                ")\r\n"
                "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* OK [ALERT] x\r\n* 3 EXISTS\r\n");
    ASSERT_EQ(responses.size(), 4u);
    const auto& fetch = responses[0];
    // `number` holds the count before the name, here message 7.
    EXPECT_EQ(fetch.number, 7u);
    EXPECT_EQ(fetch.name, "FETCH");
    // fetchItem returns the value that follows the named item in the FETCH list; here it was read
    // as a number.
    const Value* uid = fetch.fetchItem("UID");
    ASSERT_NE(uid, nullptr);
    EXPECT_TRUE(uid->isNumber());
    EXPECT_EQ(uid->number, 4711u);
    const Value* flags = fetch.fetchItem("flags");
    ASSERT_NE(flags, nullptr);
    ASSERT_TRUE(flags->isList());
    ASSERT_EQ(flags->items.size(), 2u);
    EXPECT_EQ(flags->items[1].text, "\\Answered");
    const Value* structure = fetch.fetchItem("BODYSTRUCTURE");
    ASSERT_NE(structure, nullptr);
    // The twelve items are type, subtype, parameter list, two NILs, encoding, size, lines and four
    // trailing NILs. The indexes below rely on this order.
    ASSERT_EQ(structure->items.size(), 12u);
    // Pairs of strings are no item names.
    EXPECT_EQ(structure->items[2].find("CHARSET"), nullptr);
    // string() gives the text of a string value; numbers are read through `number`.
    EXPECT_EQ(structure->items[5].string(), "QUOTED-PRINTABLE");
    EXPECT_EQ(structure->items[6].number, 24u);
    // A section must match exactly: "BODY[1.2]" is found, while "BODY[1]" is not, two lines below.
    const Value* body = fetch.fetchItem("BODY[1.2]");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->string(), part);
    // Item names and values are not confused: "\Seen" is a value, "BODY[1]" is absent.
    EXPECT_EQ(fetch.fetchItem("\\Seen"), nullptr);
    EXPECT_EQ(fetch.fetchItem("BODY[1]"), nullptr);
    EXPECT_EQ(fetch.fetchItem("4711"), nullptr);
    // A default Value holds no string, so string() returns nothing rather than an empty text.
    EXPECT_EQ(Value{}.string(), std::nullopt);

    // codeNumber() reads a numeric code value such as UIDVALIDITY; a code with no value, such as
    // ALERT, gives nothing.
    EXPECT_EQ(responses[1].codeNumber(), 3857529045u);
    EXPECT_EQ(responses[2].codeNumber(), std::nullopt);
    EXPECT_EQ(responses[3].number, 3u);
    // An EXISTS response has no FETCH list, so every item lookup finds nothing.
    EXPECT_EQ(responses[3].fetchItem("UID"), nullptr);
}

TEST(ImapResponseReader, NestingCap) {
    // Wraps the atom x in `depth` parentheses; depth 2 gives "* 1 FETCH ((x))" followed by CR LF.
    const auto nested = [](int depth) {
        return "* 1 FETCH " + std::string(depth, '(') + "x" + std::string(depth, ')') + "\r\n";
    };
    // Exactly kMaxDepth levels must parse. The walk below counts the lists back down to the atom.
    const auto deepest = readAll(nested(ImapResponse::kMaxDepth));
    ASSERT_EQ(deepest.size(), 1u);
    EXPECT_TRUE(deepest[0].isValid()) << deepest[0].error;
    const Value* v = &deepest[0].values.at(0);
    int depth = 0;
    while (v->isList()) {
        ++depth;
        ASSERT_EQ(v->items.size(), 1u);
        v = &v->items[0];
    }
    EXPECT_EQ(depth, ImapResponse::kMaxDepth);
    EXPECT_EQ(v->text, "x");

    EXPECT_FALSE(deepest[0].pastLimit);

    // One deeper is an error for that response; the stream goes on. A million deep ends the
    // same way, without running down the stack.
    for (int tooDeep : {ImapResponse::kMaxDepth + 1, 1'000'000}) {
        // A tagged line follows the too-deep response to show that reading resumes after it.
        const auto responses = readAll(nested(tooDeep) + "A1 OK done\r\n");
        ASSERT_EQ(responses.size(), 2u);
        EXPECT_NE(responses[0].error.find("nested"), std::string::npos) << responses[0].error;
        // pastLimit marks a fault caused by the reader's own caps, not by the grammar. The test
        // requires the response to have been framed to its end, so the next one starts cleanly.
        EXPECT_TRUE(responses[0].pastLimit) << "framed whole: the session can go on";
        EXPECT_EQ(responses[0].number, 1u);
        EXPECT_TRUE(responses[1].isValid());
        EXPECT_TRUE(responses[1].hasTag("A1"));
    }
}

TEST(ImapResponseReader, SizeCaps) {
    // Worked sizes: "* SEARCH " is 9 bytes and CR LF is 2. So 189 digits make a line of exactly
    // 200, which passes, and 190 digits make 201, which fails. "{201}" fails on the count alone.
    // Two 90-byte literals plus framing go over 200 in one response but fit as two responses, so
    // the cap applies per response. Four empty literals, only a few dozen bytes of input, must
    // still fail, so each literal costs more than its byte count.
    const std::size_t cap = 200;
    const std::string good = "A0 OK fine\r\n";
    const struct {
        const char* name;
        std::string input;
        bool fails;
    } cases[] = {
        {"one line of exactly the cap", "* SEARCH " + std::string(cap - 11, '1') + "\r\n", false},
        {"one line past the cap", "* SEARCH " + std::string(cap - 10, '1') + "\r\n", true},
        {"a line that never ends", "* SEARCH " + std::string(10 * cap, '1'), true},
        {"a literal announced past the cap, no bytes sent", "* 1 FETCH (BODY[] {201}\r\n", true},
        {"literals that fit alone but not together",
         "* 1 FETCH (BODY[1] " + literal(std::string(90, 'a')) + " BODY[2] " +
             literal(std::string(90, 'b')) + ")\r\n",
         true},
        {"the same literals in two responses",
         "* 1 FETCH (BODY[1] " + literal(std::string(90, 'a')) + ")\r\n* 1 FETCH (BODY[2] " +
             literal(std::string(90, 'b')) + ")\r\n",
         false},
        {"a count past 64 bits", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n", true},
        {"empty literals, each counted with the memory that holds it",
         "* 1 FETCH (A {0}\r\n B {0}\r\n C {0}\r\n D {0}\r\n)\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole input, single bytes, and 7-byte pieces that cut through counts and literals at
        // other points.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            // Good responses before the fault come out; after it, nothing does, even what
            // would be good.
            const auto responses = readAll(good + c.input + good, piece, cap);
            ASSERT_GE(responses.size(), 2u);
            EXPECT_EQ(render(responses[0]), "A0 OK 'fine'");
            if (c.fails) {
                // After a cap fault the reader yields exactly the fault and nothing more: the
                // trailing good line is dropped.
                ASSERT_EQ(responses.size(), 2u);
                EXPECT_NE(responses[1].error.find("past the limit"), std::string::npos)
                    << responses[1].error;
            } else {
                // Without a fault, every response is valid and the trailing good line comes out
                // last.
                EXPECT_EQ(render(responses.back()), "A0 OK 'fine'");
                for (const auto& r : responses) {
                    EXPECT_TRUE(r.isValid()) << r.error;
                }
            }
        }
    }
}

TEST(ImapResponseReader, LiteralPastTheReplyLimitFailsAtOnce) {
    // The announcement alone fails the stream; no byte of the literal is waited for.
    const std::size_t limit = SocketConnection::kMaxReply;
    // The header line alone is over 20 bytes, so even limit − 5 literal bytes cannot fit beside it
    // in one reply. 300000000 is far past any limit.
    for (const std::string& header : {"* 1 FETCH (BODY[] {" + std::to_string(limit + 1) + "}\r\n",
                                      "* 1 FETCH (BODY[] {" + std::to_string(limit - 5) + "}\r\n",
                                      std::string("* 1 FETCH (BODY[] {300000000}\r\n")}) {
        ImapResponse::Reader reader;
        reader.append(header);
        // failed() must be true right after the announcement, before any literal byte arrives.
        EXPECT_TRUE(reader.failed()) << header;
        auto failure = reader.next();
        ASSERT_TRUE(failure);
        EXPECT_FALSE(failure->isValid());
        // After a failure the reader is not mid-response, and later input produces nothing more.
        EXPECT_FALSE(reader.isInsideResponse());
        reader.append("A1 OK done\r\n");
        EXPECT_FALSE(reader.hasResponse());
    }
}

TEST(ImapResponseReader, MalformedResponsesAreErrorsAndTheStreamGoesOn) {
    // Each rendering shows the fields read before the fault and then the error. A bad tag leaves
    // the tag empty, so the rendering starts with a space. Tagged responses accept only OK, NO and
    // BAD, which rules out BYE. A literal count must be followed directly by CR LF. Parsing
    // continues after a literal, so "{2}" CR LF "ab" with no ")" ends as an unterminated list.
    const struct {
        std::string input;
        std::string rendered;
    } cases[] = {
        {"\x01\x02 garbage\r\n", " !bad tag"},
        {"garbage\r\n", "garbage !nothing after the first word"},
        {"\r\n", "* !empty line"},
        {"*\r\n", "* !nothing after the first word"},
        {"* \r\n", "* !no response name"},
        {"A1 FOO bar\r\n", "A1 FOO !tagged response without OK, NO or BAD"},
        {"A1 BYE now\r\n", "A1 BYE !tagged response without OK, NO or BAD"},
        {"A\"1 OK x\r\n", " !bad tag"},
        {"* 12x FETCH (UID 1)\r\n", "* !bad number"},
        {"* 99999999999999999999999 EXISTS\r\n", "* !bad number"},
        {"* 3\r\n", "* 3 !no name after the number"},
        {"* LIST () \"/\" \"unterminated\r\n", "* LIST () \"/\" !unterminated quoted string"},
        {"* LIST () \"/\" \"ends in a backslash\\\r\n",
         "* LIST () \"/\" !unterminated quoted string"},
        {"* 1 FETCH (UID 5\r\n", "* 1 FETCH !unterminated list"},
        {"* 1 FETCH (UID 5))\r\n", "* 1 FETCH (UID #5) !unexpected character ')'"},
        {"* 1 FETCH (BODY[] {3}abc)\r\n", "* 1 FETCH !bad literal header"},
        {"* 1 FETCH (BODY[] {x}\r\n", "* 1 FETCH !bad literal header"},
        {"* 1 FETCH (BODY[] {}\r\n", "* 1 FETCH !bad literal header"},
        {"* 1 FETCH (BODY[] {2}\r\nab\r\n", "* 1 FETCH !unterminated list"},
        {"* 1 FETCH (UID\x7f"
         "5)\r\n",
         "* 1 FETCH !unexpected character '\x7f'"},
        {"A1 NO [ALERT oops\r\n", "A1 NO [ALERT] '' !unterminated response code"},
        {"* OK []\r\n", "* OK '' !empty response code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            // Each fault must stay within its own line: the tagged line after it still parses,
            // whether the input arrives whole or byte by byte.
            const auto responses = readAll(c.input + "A2 OK done\r\n", piece);
            ASSERT_EQ(responses.size(), 2u);
            EXPECT_FALSE(responses[0].isValid());
            EXPECT_FALSE(responses[0].pastLimit) << "a fault of the grammar, not of our caps";
            EXPECT_EQ(render(responses[0]), c.rendered);
            EXPECT_EQ(render(responses[1]), "A2 OK 'done'");
        }
    }
}

TEST(ImapResponseReader, KeepsTheFieldsReadBeforeAFault) {
    // Even when a response fails, its tag, status and raw line stay set. A tagged line with an
    // unknown status keeps its tag but has status None.
    const auto responses = readAll("TN00003 NO [ALERT unterminated\r\nA1 FOO\r\n");
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_TRUE(responses[0].hasTag("TN00003 "));
    EXPECT_EQ(responses[0].status, ImapResponse::Status::No);
    EXPECT_EQ(responses[0].line, "TN00003 NO [ALERT unterminated");
    EXPECT_TRUE(responses[1].hasTag("A1"));
    EXPECT_EQ(responses[1].status, ImapResponse::Status::None);
}

} // namespace
} // namespace quilm
