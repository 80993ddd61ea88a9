// BODYSTRUCTURE replies of a real Dovecot parsed and converted into part records, and every
// part number of the result checked by fetching that part.
#include "TestServers.h"
#include "mime/MimeElement.h"
#include "net/SocketConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::ServerTest;

// Upper bound on what readTagged gathers, 1 MiB (1 << 20 bytes); once the reply reaches it the
// loop stops and returns what it has, whether or not the tagged line arrived.
constexpr std::size_t kMaxReply = 1u << 20;

// Everything up to and including the line tagged `tag`, bounded in time and size.
std::string readTagged(SocketConnection& c, const std::string& tag) {
    std::string reply;
    // Ten seconds for the whole reply, not for each read, so a server that keeps sending untagged
    // lines still ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && reply.size() < kMaxReply) {
        // Only a reply that ends in CRLF can hold a complete last line, so a partial line is never
        // taken for the tagged one.
        if (reply.ends_with("\r\n")) {
            // The search starts at size() - 3, before the closing CRLF, so it finds the CRLF in
            // front of the last line: for "x\r\na OK\r\n" (size 9) it searches from 6, finds 1,
            // and the last line starts at 3.
            const auto start = reply.rfind("\r\n", reply.size() - 3);
            // With no earlier CRLF the whole reply is a single line.
            const std::string last = reply.substr(start == std::string::npos ? 0 : start + 2);
            // The tag is followed by a space so that tag "a" does not match a line that starts
            // with "ab ".
            if (last.starts_with(tag + " ")) {
                break;
            }
        }
        // A read that returns zero or less ends the wait with what was gathered; the callers'
        // checks for an OK then fail on it.
        if (c.read() <= 0) {
            break;
        }
        // Each read's data is appended, so a tagged line split over two reads is seen once its
        // CRLF arrives.
        reply.append(c.received());
    }
    return reply;
}

// Wraps text as an IMAP quoted string, putting a backslash before each quote and backslash: a"b
// becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// What the fetch loop needs of a part with no children; binaryFile carries the message's place and
// the section, as in "2:1.2".
struct Leaf {
    std::string mimeType;
    std::string fileName;
    std::string binaryFile;
};

// Gathers, depth first and in order, every part whose attachmentInfoArray is empty; a null part
// fails the assertion, which returns from this call only, and the test is marked failed.
void collectLeaves(const AttachmentList& parts, std::vector<Leaf>& leaves) {
    for (const auto& part : parts) {
        ASSERT_TRUE(part);
        if (part->attachmentInfoArray.empty()) {
            leaves.push_back({part->mimeType, part->fileName, part->binaryFile});
        } else {
            collectLeaves(part->attachmentInfoArray, leaves);
        }
    }
}

// Renders each part as {mimeType;characterSet;fileName;encodeType;binaryFile}, with its children
// in brackets before the closing brace; an empty field leaves two semicolons side by side, so a
// container with no fields of its own shows as "{;;;;[...]}".
std::string render(const AttachmentList& parts) {
    std::string out;
    for (const auto& part : parts) {
        out += "{" + part->mimeType + ";" + part->characterSet + ";" + part->fileName + ";" +
               part->encodeType + ";" + part->binaryFile;
        if (!part->attachmentInfoArray.empty()) {
            out += "[" + render(part->attachmentInfoArray) + "]";
        }
        out += "}";
    }
    return out;
}

// One text part, so its only part number is 1.
const char* const kSingle = "From: a@localhost\r\n"
                            "Subject: single\r\n"
                            "MIME-Version: 1.0\r\n"
                            "Content-Type: text/plain; charset=ISO-2022-JP\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n"
                            "\r\n"
                            "marker-single\r\n";

// A mixed multipart holding an alternative of two texts (sections 1.1 and 1.2) and a PDF (section
// 2) whose name is an encoded word.
const char* const kNested = "From: a@localhost\r\n"
                            "Subject: nested\r\n"
                            "MIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                            "\r\n"
                            "--outer\r\n"
                            "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
                            "\r\n"
                            "--inner\r\n"
                            "Content-Type: text/plain; charset=us-ascii\r\n"
                            "\r\n"
                            "marker-alt-plain\r\n"
                            "--inner\r\n"
                            "Content-Type: text/html; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: quoted-printable\r\n"
                            "\r\n"
                            "<p>marker-alt-html</p>\r\n"
                            "--inner--\r\n"
                            "--outer\r\n"
                            "Content-Type: application/pdf; name=\"=?UTF-8?B?5pel5pys?=.pdf\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: attachment\r\n"
                            "\r\n"
                            "bWFya2VyLXBkZg==\r\n"
                            "--outer--\r\n";

// A message/rfc822 part carrying its own alternative, whose texts are sections 2.1 and 2.2; the
// expected tree and kMarkers have no entry for the model/mesh part, so any leaf made of it would
// fail the marker lookup below.
const char* const kEmbedded = "From: a@localhost\r\n"
                              "Subject: embedded\r\n"
                              "MIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                              "\r\n"
                              "--outer\r\n"
                              "Content-Type: text/plain; charset=us-ascii\r\n"
                              "\r\n"
                              "marker-top\r\n"
                              "--outer\r\n"
                              "Content-Type: message/rfc822\r\n"
                              "\r\n"
                              "From: b@localhost\r\n"
                              "Subject: inner\r\n"
                              "MIME-Version: 1.0\r\n"
                              "Content-Type: multipart/alternative; boundary=\"in\"\r\n"
                              "\r\n"
                              "--in\r\n"
                              "Content-Type: text/plain; charset=us-ascii\r\n"
                              "\r\n"
                              "marker-inner-plain\r\n"
                              "--in\r\n"
                              "Content-Type: text/html; charset=us-ascii\r\n"
                              "\r\n"
                              "marker-inner-html\r\n"
                              "--in--\r\n"
                              "--outer\r\n"
                              "Content-Type: image/png; name*=utf-8''%E6%97%A5.png\r\n"
                              "Content-Transfer-Encoding: base64\r\n"
                              "\r\n"
                              "bWFya2VyLXBuZw==\r\n"
                              "--outer\r\n"
                              "Content-Type: model/mesh\r\n"
                              "\r\n"
                              "marker-model\r\n"
                              "--outer--\r\n";

// A file name with quotes, a backslash and raw UTF-8, which the server sends escaped or as a
// literal.
const char* const kAwkwardName =
    "From: a@localhost\r\n"
    "Subject: awkward\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: application/octet-stream; name=\"a \\\"q\\\" \\\\ \xe6\x97\xa5.bin\"\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "marker-awkward\r\n";

// What each leaf's part number must fetch.
const std::map<std::string, std::string> kMarkers = {
    {"1:1", "marker-single"},       {"2:1.1", "marker-alt-plain"}, {"2:1.2", "marker-alt-html"},
    {"2:2", "bWFya2VyLXBkZg=="},    {"3:1", "marker-top"},         {"3:2.1", "marker-inner-plain"},
    {"3:2.2", "marker-inner-html"}, {"3:3", "bWFya2VyLXBuZw=="},   {"4:1", "marker-awkward"}};

// Takes the running servers from ServerTest and adds nothing.
class BodyStructureTest : public ServerTest {};

TEST_F(BodyStructureTest, ServerRepliesConvertToTreesWhosePartNumbersFetchTheirParts) {
    const auto& user = servers().user("alice");
    // The mailbox is emptied first so that it holds just these four, in delivery order, and place
    // n is the nth delivered.
    ASSERT_TRUE(servers().purge(user.name));
    const std::vector<std::string> messages = {kSingle, kNested, kEmbedded, kAwkwardName};
    for (const auto& raw : messages) {
        ASSERT_TRUE(servers().deliver(user.name, raw));
    }
    SocketConnection c;
    ASSERT_EQ(c.connectTo(servers().host, servers().imapPort, false), 1);
    ASSERT_GT(c.write("a LOGIN " + quoted(user.name) + " " + quoted(user.password)), 0);
    ASSERT_NE(readTagged(c, "a").find("a OK"), std::string::npos);
    ASSERT_GT(c.write("b SELECT INBOX"), 0);
    ASSERT_NE(readTagged(c, "b").find("b OK"), std::string::npos);
    // One command for all messages; each untagged response in the reply is parsed on its own
    // below.
    ASSERT_GT(c.write("c UID FETCH 1:* (UID BODYSTRUCTURE)"), 0);
    const std::string reply = readTagged(c, "c");
    ASSERT_NE(reply.find("\r\nc OK"), std::string::npos) << reply;

    // UIDs go on from the mail earlier tests delivered, so parts are named by the message's
    // place in the mailbox (1 to 4) and fetched by its UID.
    std::map<std::string, std::string> trees; // place -> rendered tree
    std::vector<std::string> fetched;
    int place = 0;
    std::size_t position = 0;
    // Every "* " begins an untagged response; the search resumes where parse stopped, so text
    // inside one message's structure is not read as the start of the next.
    while ((position = reply.find("* ", position)) != std::string::npos) {
        // The opening parenthesis of the FETCH data list after "* n FETCH".
        const auto open = reply.find('(', position);
        ASSERT_NE(open, std::string::npos);
        MimeElement root;
        position = root.parse(reply, open);
        ASSERT_TRUE(root.isComplete()) << root.parseError() << "\n" << reply;
        // An absent UID gives an empty string, which makes the part fetches below fail rather than
        // fetch another message.
        const auto uId = root.getValueForKey("UID").value_or("");
        // The place, 1 to 4, becomes the prefix of every part number of this message.
        const std::string name = std::to_string(++place);
        const auto parts = MimeElement::convertToAttacmentTree(root, name);
        ASSERT_TRUE(parts) << reply;
        trees[name] = render(*parts);

        std::vector<Leaf> leaves;
        collectLeaves(*parts, leaves);
        for (const auto& leaf : leaves) {
            // The section is what follows the colon: "2:1.2" fetches BODY.PEEK[1.2], and PEEK
            // keeps the fetch from setting \Seen.
            const auto colon = leaf.binaryFile.find(':');
            ASSERT_NE(colon, std::string::npos) << leaf.binaryFile;
            ASSERT_GT(c.write("d UID FETCH " + uId + " (BODY.PEEK[" +
                              leaf.binaryFile.substr(colon + 1) + "])"),
                      0);
            const std::string body = readTagged(c, "d");
            // A leaf whose part number is not in kMarkers fails the test and stops it.
            const auto marker = kMarkers.find(leaf.binaryFile);
            ASSERT_NE(marker, kMarkers.end()) << leaf.mimeType << " " << leaf.binaryFile;
            EXPECT_NE(body.find(marker->second), std::string::npos)
                << leaf.mimeType << " " << leaf.binaryFile << ": " << body;
            fetched.push_back(leaf.binaryFile);
        }
    }
    EXPECT_GT(c.write("z LOGOUT"), 0);
    // Nine fetches for nine markers, so no leaf of the four messages went unfetched.
    EXPECT_EQ(fetched.size(), kMarkers.size());

    EXPECT_EQ(trees["1"], "{text/plain;ISO-2022-JP;;7bit;1:1}") << reply;
    // The outer mixed multipart is not rendered; its alternative appears as a field-less container
    // with the two texts inside, and the PDF's encoded-word name must arrive decoded to the UTF-8
    // name given here.
    EXPECT_EQ(trees["2"], "{;;;;[{text/plain;us-ascii;;7bit;2:1.1}{text/html;utf-8;;quoted-"
                          "printable;2:1.2}]}{application/pdf;;\u65e5\u672c.pdf;base64;2:2}")
        << reply;
    // The rfc822 part renders with encoding 7bit and no type fields of its own around its two
    // texts, and the image's RFC 2231 name must arrive decoded.
    EXPECT_EQ(trees["3"],
              "{text/plain;us-ascii;;7bit;3:1}{message/rfc822;;;7bit;[{text/plain;us-ascii;;"
              "7bit;3:2.1}{text/html;us-ascii;;7bit;3:2.2}]}{image/png;;\u65e5.png;base64;3:3}")
        << reply;
    // The server's escapes must be undone: the name holds plain quotes and a single backslash.
    EXPECT_EQ(trees["4"], "{application/octet-stream;;a \"q\" \\ \u65e5.bin;8bit;4:1}") << reply;
}

} // namespace
} // namespace quilm
