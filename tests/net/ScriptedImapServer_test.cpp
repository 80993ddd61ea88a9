// The scripted IMAP server that scenario tests stand in for a real one: what it answers on the
// wire, and that the state read back afterwards is what the commands did.
#include "net/ScriptedImapServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::ScriptedImapServer;

// Poll timeout for each wait in fill(). A reply that stalls longer than this reads as a closed
// connection, so a test fails instead of hanging. A reply that keeps trickling in can take longer
// in total, since every fill() call waits afresh.
constexpr int kWaitMs = 5000;

// A plain IMAP client on a socket. A literal in a reply stays inline after its "{n}" marker.
class Client {
public:
    // Connects to the server on the loopback address. If connect fails, the socket is closed and
    // fd_ is left at -1. Later reads then return nothing at once, and send() fails its assertion.
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closes the socket only when connect succeeded; closing it ends the session from the server's
    // side.
    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copies are deleted because two objects would close the same descriptor.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The whole buffer must go out in one send call. MSG_NOSIGNAL makes a write to a connection
    // the server has already closed return an error instead of raising SIGPIPE, so the assertion
    // reports it. ASSERT_EQ returns only from this function, not from the calling test.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Nothing once the server has closed the connection or said nothing for 5 s.
    std::optional<std::string> readLine() {
        // Collects one logical response line, which may span several CRLFs when it carries
        // literals.
        std::string line;
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end == std::string::npos) {
                // No complete line is buffered yet, so wait for more bytes. A timeout or end of
                // stream gives nullopt and drops any partial line.
                if (!fill()) {
                    return std::nullopt;
                }
                continue;
            }
            line += buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            // A line ending in "{n}" announces a literal of n bytes right after the CRLF. Example:
            // "* 1 FETCH (UID 1 BODY[1] {14}" reads the 14 bytes "Hello\r\nWorld\r\n" by count, so
            // their CRLFs do not end the line. It then loops to read the rest, " FLAGS (\Seen))",
            // up to the next CRLF.
            const auto open = line.rfind('{');
            if (line.empty() || line.back() != '}' || open == std::string::npos) {
                return line;
            }
            // stoul stops at the first non-digit, so "{14}" and a non-synchronising "{5+}" both
            // give their size.
            const std::size_t size = std::stoul(line.substr(open + 1));
            while (buffer_.size() < size) {
                if (!fill()) {
                    return std::nullopt;
                }
            }
            // The literal is rejoined with the CRLF that preceded it, so the returned string is
            // the wire text minus only the final CRLF, which is what the tests compare against.
            line += "\r\n" + buffer_.substr(0, size);
            buffer_.erase(0, size);
        }
    }

    struct Reply {
        std::vector<std::string> untagged;
        std::string tagged; // without the tag; empty if the connection ended first
    };
    // Reads until the tagged line for this tag. Everything before it, including continuation lines
    // starting with "+", goes into untagged. If the connection closes or goes silent first, tagged
    // stays empty, as happens after a BYE and a close.
    Reply readReply(const std::string& tag) {
        Reply reply;
        while (const auto line = readLine()) {
            if (line->starts_with(tag + " ")) {
                reply.tagged = line->substr(tag.size() + 1);
                break;
            }
            reply.untagged.push_back(*line);
        }
        return reply;
    }
    // Sends one command line and waits for its completion. The text may itself contain a literal
    // marker and its bytes, since only a CRLF is appended.
    Reply command(const std::string& tag, const std::string& text) {
        send(tag + " " + text + "\r\n");
        return readReply(tag);
    }

private:
    // Appends whatever one recv returns, up to 4096 bytes. Returns false for a missing socket, a
    // poll timeout or error, and for recv reporting end of stream or an error; readLine treats all
    // of these alike.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        char bytes[4096];
        if (fd_ < 0 || ::poll(&p, 1, kWaitMs) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
        if (got <= 0) {
            return false;
        }
        buffer_.append(bytes, static_cast<std::size_t>(got));
        return true;
    }

    // -1 when the connection was never made.
    int fd_ = -1;
    // Bytes received but not yet returned; may hold the start of the next line or literal.
    std::string buffer_;
};

// Opens a connection, checks the "* OK" greeting and logs in with the server's fixed credentials.
// Failures are EXPECTs, so the client is still returned and the test goes on. substr keeps an
// empty tagged reply from throwing.
std::unique_ptr<Client> loggedIn(const ScriptedImapServer& server) {
    auto client = std::make_unique<Client>(server.port());
    const auto greeting = client->readLine();
    EXPECT_TRUE(greeting && greeting->starts_with("* OK"));
    EXPECT_EQ(client->command("l", "LOGIN user secret").tagged.substr(0, 2), "OK");
    return client;
}

// Builds a minimal message and appends a fixed time and zone to the date. The subject also forms
// the Message-ID local part, so subject "C" gives a Message-ID that the HEADER search below
// matches case-insensitively.
std::string mail(const std::string& subject, const std::string& date = "Mon, 1 Jan 2024",
                 const std::string& body = "Hello\r\n") {
    return "From: a@example.com\r\nSubject: " + subject + "\r\nDate: " + date +
           " 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

// UIDs of a mailbox as the model holds them. value() throws if the mailbox no longer exists, which
// the test framework reports as a failure.
std::vector<std::uint32_t> uidsOf(const ScriptedImapServer& server, const std::string& name) {
    std::vector<std::uint32_t> uids;
    const auto mailbox = server.mailbox(name);
    for (const auto& message : mailbox.value().messages) {
        uids.push_back(message.uid);
    }
    return uids;
}

// Archive is never added itself, only its children, and is listed as \Noselect with \HasChildren.
// Shared is \Noselect because setSelectable cleared it. "%" stops at one level, "*" goes all the
// way down, and an empty pattern yields only the delimiter line. The special-use attribute appears
// only while SPECIAL-USE is announced.
TEST(ScriptedImapServer, ListsAttributesAndSpecialUseOnlyWhenAnnounced) {
    struct Case {
        bool specialUse;
        std::string command;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {true,
         "LIST \"\" \"%\"",
         {"* LIST (\\Noselect \\HasChildren) \"/\" \"Archive\"",
          "* LIST (\\HasNoChildren) \"/\" \"INBOX\"",
          "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"",
          "* LIST (\\Noselect \\HasNoChildren) \"/\" \"Shared\""}},
        {false,
         "LIST \"\" \"%\"",
         {"* LIST (\\Noselect \\HasChildren) \"/\" \"Archive\"",
          "* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\HasNoChildren) \"/\" \"Sent\"",
          "* LIST (\\Noselect \\HasNoChildren) \"/\" \"Shared\""}},
        {true,
         "LIST \"\" \"Archive/%\"",
         {"* LIST (\\HasChildren) \"/\" \"Archive/2023\"",
          "* LIST (\\HasNoChildren \\Junk) \"/\" \"Archive/2024\""}},
        {true,
         "LIST \"\" \"*\"",
         {"* LIST (\\Noselect \\HasChildren) \"/\" \"Archive\"",
          "* LIST (\\HasChildren) \"/\" \"Archive/2023\"",
          "* LIST (\\HasNoChildren) \"/\" \"Archive/2023/Q1\"",
          "* LIST (\\HasNoChildren \\Junk) \"/\" \"Archive/2024\"",
          "* LIST (\\HasNoChildren) \"/\" \"INBOX\"",
          "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"",
          "* LIST (\\Noselect \\HasNoChildren) \"/\" \"Shared\""}},
        {true, "LIST \"\" \"\"", {"* LIST (\\Noselect) \"/\" \"\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.specialUse ? " with SPECIAL-USE" : " without"));
        // A fresh server per case, so one case's capability change cannot leak into the next.
        ScriptedImapServer server;
        server.addMailbox("Sent", 0, "\\Sent");
        server.addMailbox("Archive/2023");
        server.addMailbox("Archive/2023/Q1");
        server.addMailbox("Archive/2024", 0, "\\Junk");
        server.addMailbox("Shared");
        server.setSelectable("Shared", false);
        // Same mailboxes with SPECIAL-USE left out of the announced set. The \Sent and \Junk
        // markers stay in the model but are no longer listed.
        if (!c.specialUse) {
            server.setCapabilities({"IMAP4rev1", "UIDPLUS", "MOVE"});
        }
        auto client = loggedIn(server);
        const auto reply = client->command("t", c.command);
        EXPECT_EQ(reply.untagged, c.expected);
        EXPECT_EQ(reply.tagged, "OK List completed");
    }
}

// Two deliveries to a fresh mailbox get UIDs 1 and 2, so EXISTS is 2 and UIDNEXT is 3. The
// UIDVALIDITY is the one passed to addMailbox.
TEST(ScriptedImapServer, SelectReportsTheMailboxAndRefusesUnknownOnes) {
    ScriptedImapServer server;
    server.addMailbox("Work", 4242);
    server.deliver("Work", mail("one"));
    server.deliver("Work", mail("two"));
    auto client = loggedIn(server);

    const auto selected = client->command("s", "SELECT Work");
    EXPECT_EQ(selected.tagged, "OK [READ-WRITE] Select completed");
    // Only membership is checked, so the untagged SELECT lines may come in any order.
    const std::set<std::string> lines(selected.untagged.begin(), selected.untagged.end());
    for (const char* line : {"* 2 EXISTS", "* 0 RECENT", "* OK [UIDVALIDITY 4242] UIDs valid",
                             "* OK [UIDNEXT 3] Predicted next UID",
                             "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)"}) {
        EXPECT_TRUE(lines.contains(line)) << line;
    }
    // The quoted name resolves to the same mailbox; EXAMINE opens it read-only.
    EXPECT_EQ(client->command("e", "EXAMINE \"Work\"").tagged, "OK [READ-ONLY] Examine completed");
    EXPECT_TRUE(client->command("n", "SELECT Nowhere").tagged.starts_with("NO "));
    // A failed SELECT leaves no mailbox selected.
    EXPECT_EQ(client->command("f", "UID FETCH 1 (FLAGS)").tagged, "BAD No mailbox selected");
}

// Traces: "UID 9:*" gives 4 because "*" is the highest UID and the range runs from 4 to 9. "UID
// 1,4" drops the expunged 1. "UID SEARCH 2" takes a sequence set, and sequence 2 is UID 3. Plain
// SEARCH answers with sequence numbers. ESEARCH compresses runs, so 2,3,4 becomes 2:4, and an
// empty match leaves just "UID". RETURN is an unknown key until ESEARCH is announced.
TEST(ScriptedImapServer, SearchesByFlagsUidsDatesAndHeaders) {
    struct Case {
        bool esearch;
        std::string command;
        std::vector<std::string> untagged;
        std::string tagged;
    };
    // After the setup, UIDs 2 3 4 are sequence numbers 1 2 3; 3 is \Deleted, 4 is \Seen.
    const std::vector<Case> cases{
        {false, "UID SEARCH ALL", {"* SEARCH 2 3 4"}, "OK Search completed"},
        {false, "UID SEARCH DELETED", {"* SEARCH 3"}, "OK Search completed"},
        {false, "UID SEARCH UNDELETED UNSEEN", {"* SEARCH 2"}, "OK Search completed"},
        {false, "UID SEARCH SEEN", {"* SEARCH 4"}, "OK Search completed"},
        {false, "UID SEARCH UID 3:*", {"* SEARCH 3 4"}, "OK Search completed"},
        {false, "UID SEARCH UID 9:*", {"* SEARCH 4"}, "OK Search completed"},
        {false, "UID SEARCH UID 1,4", {"* SEARCH 4"}, "OK Search completed"},
        {false, "UID SEARCH 2", {"* SEARCH 3"}, "OK Search completed"},
        {false, "SEARCH UNDELETED", {"* SEARCH 1 3"}, "OK Search completed"},
        {false,
         "UID SEARCH HEADER Message-ID \"<C@EXAMPLE.com>\"",
         {"* SEARCH 3"},
         "OK Search completed"},
        {false, "UID SEARCH SINCE 10-Mar-2024", {"* SEARCH 3 4"}, "OK Search completed"},
        {false, "UID SEARCH DELETED BEFORE 1-Apr-2024", {"* SEARCH 3"}, "OK Search completed"},
        {false, "UID SEARCH OR SEEN DELETED", {"* SEARCH 3 4"}, "OK Search completed"},
        {false, "UID SEARCH RETURN (ALL) ALL", {}, "BAD Unknown search key RETURN"},
        {true,
         "UID SEARCH RETURN (ALL) UNDELETED",
         {"* ESEARCH (TAG \"t\") UID ALL 2,4"},
         "OK Search completed"},
        {true,
         "UID SEARCH RETURN (ALL) ALL",
         {"* ESEARCH (TAG \"t\") UID ALL 2:4"},
         "OK Search completed"},
        {true,
         "UID SEARCH RETURN (ALL) UID 7",
         {"* ESEARCH (TAG \"t\") UID"},
         "OK Search completed"},
        {false, "UID SEARCH FUZZY cats", {}, "BAD Unknown search key FUZZY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScriptedImapServer server;
        if (c.esearch) {
            // setCapabilities replaces the whole set, so the defaults are repeated alongside
            // ESEARCH.
            server.setCapabilities({"IMAP4rev1", "UIDPLUS", "MOVE", "SPECIAL-USE", "ESEARCH"});
        }
        // The SINCE and BEFORE cases are built on the Date headers given here, one per message.
        server.deliver("INBOX", mail("A", "Mon, 1 Jan 2024"));
        server.deliver("INBOX", mail("B", "Mon, 5 Feb 2024"));
        server.deliver("INBOX", mail("C", "Sun, 10 Mar 2024"));
        server.deliver("INBOX", mail("D", "Sat, 20 Apr 2024"), {"\\Seen"});
        // Expunging UID 1 puts every sequence number one below its UID, which lets the cases tell
        // the two apart.
        server.expungeAll("INBOX", [](const auto& message) { return message.uid == 1; });
        // UID 4 already got \Seen at delivery; this marks UID 3 for the DELETED cases.
        server.setFlags("INBOX", 3, {"\\Deleted"});
        auto client = loggedIn(server);
        ASSERT_EQ(client->command("s", "SELECT INBOX").tagged, "OK [READ-WRITE] Select completed");
        const auto reply = client->command("t", c.command);
        EXPECT_EQ(reply.untagged, c.untagged);
        EXPECT_EQ(reply.tagged, c.tagged);
    }
}

TEST(ScriptedImapServer, FetchesStructureHeaderAndPartsAndOnlyNonPeekSetsSeen) {
    ScriptedImapServer server;
    // The header block, blank line included, is what RFC822.HEADER returns, hence the literal of
    // header.size() bytes below.
    const std::string header = "From: a@example.com\r\nSubject: Hi\r\n\r\n";
    server.deliver("INBOX", header + "Hello\r\nWorld\r\n");
    const std::string multipart =
        "Subject: Files\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
        "preamble\r\n--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
        "--XX\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nJVBERi0=\r\n--XX--\r\n";
    server.deliver("INBOX", multipart);
    auto client = loggedIn(server);
    ASSERT_EQ(client->command("s", "SELECT INBOX").tagged, "OK [READ-WRITE] Select completed");

    // A message without Content-Type gets a BODYSTRUCTURE of text/plain, us-ascii, 7bit. 14 is the
    // body size ("Hello" CRLF "World" CRLF) and 2 its line count. BODY[1] of a single-part message
    // is its whole body.
    const auto peeked =
        client->command("f", "UID FETCH 1 (UID BODYSTRUCTURE RFC822.HEADER BODY.PEEK[1])");
    EXPECT_EQ(peeked.tagged, "OK Fetch completed");
    EXPECT_EQ(peeked.untagged,
              std::vector<std::string>{
                  "* 1 FETCH (UID 1 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") "
                  "NIL NIL \"7BIT\" 14 2) RFC822.HEADER {" +
                  std::to_string(header.size()) + "}\r\n" + header +
                  " BODY[1] {14}\r\nHello\r\nWorld\r\n)"});
    // Only .PEEK and header fetches happened, so no \Seen was set.
    EXPECT_TRUE(server.mailbox("INBOX")->messages[0].flags.empty());

    // Two parts. "See attached." is 13 bytes with 0 lines, because the CRLF before the boundary
    // belongs to the delimiter. The base64 body is 8 bytes. The preamble belongs to neither part.
    // BODY[2] comes back as a quoted string, not a literal.
    const auto parts = client->command("g", "UID FETCH 2 (BODYSTRUCTURE BODY.PEEK[2])");
    EXPECT_EQ(parts.untagged,
              std::vector<std::string>{
                  "* 2 FETCH (UID 2 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL "
                  "NIL \"7BIT\" 13 0)(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL "
                  "\"BASE64\" 8 NIL (\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\")) NIL NIL) \"MIXED\" "
                  "(\"BOUNDARY\" \"XX\") NIL NIL NIL) BODY[2] \"JVBERi0=\")"});

    // Fetching BODY[1] without .PEEK sets \Seen, and the reply carries the changed FLAGS after the
    // literal.
    const auto read = client->command("h", "UID FETCH 1 BODY[1]");
    EXPECT_EQ(read.untagged, std::vector<std::string>{"* 1 FETCH (UID 1 BODY[1] {14}\r\nHello\r\n"
                                                      "World\r\n FLAGS (\\Seen))"});
    EXPECT_EQ(server.mailbox("INBOX")->messages[0].flags, std::set<std::string>{"\\Seen"});
    // Only the fetched message is marked.
    EXPECT_TRUE(server.mailbox("INBOX")->messages[1].flags.empty());
}

// With UIDPLUS, MOVE reports COPYUID untagged before its EXPUNGE, and COPY reports it in the
// tagged OK. Without UIDPLUS the codes vanish but the effect stays. Without MOVE, UID MOVE is a
// BAD and changes nothing. UID EXPUNGE 1:2 removes only UID 2, the one flagged \Deleted, and
// reports it by sequence number.
TEST(ScriptedImapServer, CopyMoveAndExpungeFollowTheCapabilities) {
    struct Case {
        std::set<std::string> capabilities;
        std::string command;
        std::vector<std::string> untagged;
        std::string tagged;
        std::vector<std::uint32_t> inbox;
        std::vector<std::uint32_t> archive;
    };
    const std::set<std::string> all{"IMAP4rev1", "UIDPLUS", "MOVE"};
    const std::set<std::string> noMove{"IMAP4rev1", "UIDPLUS"};
    const std::set<std::string> noUidPlus{"IMAP4rev1", "MOVE"};
    // INBOX holds UIDs 1 and 2, 2 flagged \Deleted; Archive (UIDVALIDITY 77) is empty.
    const std::vector<Case> cases{
        {all,
         "UID MOVE 1 Archive",
         {"* OK [COPYUID 77 1 1] Moved UIDs.", "* 1 EXPUNGE"},
         "OK Move completed",
         {2},
         {1}},
        {noUidPlus, "UID MOVE 1 Archive", {"* 1 EXPUNGE"}, "OK Move completed", {2}, {1}},
        {noMove, "UID MOVE 1 Archive", {}, "BAD Unknown command UID MOVE", {1, 2}, {}},
        {all, "UID COPY 1:2 Archive", {}, "OK [COPYUID 77 1:2 1:2] Copy completed", {1, 2}, {1, 2}},
        {noUidPlus, "UID COPY 1 Archive", {}, "OK Copy completed", {1, 2}, {1}},
        {all,
         "UID COPY 1 Nowhere",
         {},
         "NO [TRYCREATE] Mailbox doesn't exist: Nowhere",
         {1, 2},
         {}},
        {all, "UID EXPUNGE 1:2", {"* 2 EXPUNGE"}, "OK Expunge completed", {1}, {}},
        {noUidPlus, "UID EXPUNGE 2", {}, "BAD Unknown command UID EXPUNGE", {1, 2}, {}},
        {noUidPlus, "EXPUNGE", {"* 2 EXPUNGE"}, "OK Expunge completed", {1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScriptedImapServer server;
        server.setCapabilities(c.capabilities);
        // A fixed UIDVALIDITY lets the COPYUID codes be spelled out; the first UID given in
        // Archive is 1.
        server.addMailbox("Archive", 77);
        server.deliver("INBOX", mail("one"));
        server.deliver("INBOX", mail("two"), {"\\Deleted"});
        auto client = loggedIn(server);
        ASSERT_EQ(client->command("s", "SELECT INBOX").tagged, "OK [READ-WRITE] Select completed");
        const auto reply = client->command("t", c.command);
        EXPECT_EQ(reply.untagged, c.untagged);
        EXPECT_EQ(reply.tagged, c.tagged);
        // Both mailboxes are read back through the model, so a reply that claims success without
        // the effect fails here.
        EXPECT_EQ(uidsOf(server, "INBOX"), c.inbox);
        EXPECT_EQ(uidsOf(server, "Archive"), c.archive);
    }
}

// The pattern is matched against the command text without its tag, case-insensitively, so "^uid
// store" matches "UID STORE". A refused STORE must leave the flags as they were.
TEST(ScriptedImapServer, RefusalsAnswerNoAndChangeNothing) {
    struct Case {
        bool once;
        std::vector<std::string> replies; // to two identical STOREs
    };
    const std::vector<Case> cases{
        {false, {"NO [OVERQUOTA] Quota exceeded", "NO [OVERQUOTA] Quota exceeded"}},
        {true, {"NO [OVERQUOTA] Quota exceeded", "OK Store completed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.once ? "refuseOnce" : "refuse");
        ScriptedImapServer server;
        server.deliver("INBOX", mail("one"));
        if (c.once) {
            server.refuseOnce("^uid store", "[OVERQUOTA] Quota exceeded");
        } else {
            server.refuse("^uid store", "[OVERQUOTA] Quota exceeded");
        }
        auto client = loggedIn(server);
        ASSERT_EQ(client->command("s", "SELECT INBOX").tagged, "OK [READ-WRITE] Select completed");
        EXPECT_EQ(client->command("a", "UID STORE 1 +FLAGS (\\Seen)").tagged, c.replies[0]);
        // The flags are unchanged after the first STORE in both cases.
        EXPECT_TRUE(server.mailbox("INBOX")->messages[0].flags.empty());
        EXPECT_EQ(client->command("b", "UID STORE 1 +FLAGS (\\Seen)").tagged, c.replies[1]);
        // \Seen arrives only when the second STORE got through, which is the refuseOnce case.
        EXPECT_EQ(server.mailbox("INBOX")->messages[0].flags.contains("\\Seen"), c.once);
    }
}

TEST(ScriptedImapServer, DropsCloseTheConnectionWithoutEffect) {
    ScriptedImapServer server;
    // Only the first matching APPEND drops the connection.
    server.dropOn("^APPEND", 1);
    {
        auto client = loggedIn(server);
        // A non-synchronising literal, so the body goes out with the command and no continuation
        // is awaited.
        client->send("a APPEND INBOX {5+}\r\nHello\r\n");
        // The drop gives no reply; the socket just closes.
        EXPECT_EQ(client->readLine(), std::nullopt);
    }
    // The dropped APPEND stored nothing.
    EXPECT_TRUE(server.mailbox("INBOX")->messages.empty());
    {
        auto client = loggedIn(server);
        client->send("a APPEND INBOX {5+}\r\nHello\r\n");
        // The drop count is used up, so this APPEND goes through. Its UID is 1, which shows the
        // first APPEND left no message behind.
        EXPECT_EQ(client->readReply("a").tagged,
                  "OK [APPENDUID " + std::to_string(server.mailbox("INBOX")->uidValidity) +
                      " 1] Append completed");
    }
    EXPECT_EQ(server.connections(), 2);
    // The dropped command is logged too. Tags are stripped, and the literal bytes are absent while
    // the "{5+}" markers stay.
    EXPECT_EQ(server.commandLog(),
              (std::vector<std::string>{"LOGIN user secret", "APPEND INBOX {5+}",
                                        "LOGIN user secret", "APPEND INBOX {5+}"}));

    // A silent connection is logged out by the server.
    server.dropAfterIdleSeconds(0.2);
    // Connects without logging in, and the idle limit set just before applies to it. The 0.2 s
    // limit is far below the 5 s read timeout, so the BYE arrives before readLine gives up.
    Client idle(server.port());
    EXPECT_TRUE(idle.readLine().value_or("").starts_with("* OK"));
    EXPECT_EQ(idle.readLine(), "* BYE Autologout; idle for too long");
    // After the BYE the server closes the socket.
    EXPECT_EQ(idle.readLine(), std::nullopt);
}

TEST(ScriptedImapServer, ChangesByAnotherClientReachTheSession) {
    ScriptedImapServer server;
    server.addMailbox("Work", 500);
    // A child mailbox, to show that a rename of its parent carries it along.
    server.addMailbox("Work/Old", 501);
    server.deliver("Work", mail("one"));
    auto client = loggedIn(server);

    // The rename keeps UIDVALIDITY 500 and the UIDs, which STATUS under the new name shows.
    server.renameMailbox("Work", "Projects");
    EXPECT_EQ(server.mailboxNames(),
              (std::vector<std::string>{"INBOX", "Projects", "Projects/Old"}));
    EXPECT_EQ(
        client->command("a", "STATUS Projects (UIDVALIDITY MESSAGES UIDNEXT)").untagged,
        std::vector<std::string>{"* STATUS \"Projects\" (UIDVALIDITY 500 MESSAGES 1 UIDNEXT 2)"});
    // The old name no longer resolves.
    EXPECT_TRUE(client->command("b", "SELECT Work").tagged.starts_with("NO "));

    ASSERT_EQ(client->command("c", "SELECT Projects").tagged, "OK [READ-WRITE] Select completed");
    // While Projects is selected, UID 2 arrives and UID 1 is expunged through the model; the
    // session learns of both on its next command. The EXPUNGE of sequence 1 comes first, then
    // EXISTS 1 for the one message left.
    server.deliver("Projects", mail("two"));
    server.expungeAll("Projects", [](const auto& message) { return message.uid == 1; });
    EXPECT_EQ(client->command("d", "NOOP").untagged,
              (std::vector<std::string>{"* 1 EXPUNGE", "* 1 EXISTS"}));

    // A new UIDVALIDITY on the selected mailbox ends the session. The BYE arrives, the socket
    // closes, and the NOOP never gets a tagged reply, so tagged is empty.
    server.setUidValidity("Projects", 600);
    const auto reply = client->command("e", "NOOP");
    EXPECT_EQ(reply.untagged, std::vector<std::string>{
                                  "* BYE Selected mailbox was deleted or changed its UIDVALIDITY"});
    EXPECT_EQ(reply.tagged, "");
}

TEST(ScriptedImapServer, AppendTakesLiteralsAndKeepsTheMessageExactly) {
    struct Case {
        std::string command; // before the message literal's marker
        bool synchronising;
        std::string mailbox;
    };
    // Three forms: a synchronising literal that waits for the continuation, a non-synchronising
    // "{n+}", and a mailbox name that is itself sent as a 4-byte literal. The first form also
    // passes an internal date.
    const std::vector<Case> cases{
        {"APPEND Sent (\\Seen) \"01-Jan-2024 10:00:00 +0000\"", true, "Sent"},
        {"APPEND \"Sent\" (\\Seen)", false, "Sent"},
        {"APPEND {4+}\r\nSent (\\Seen)", false, "Sent"},
    };
    const std::string message = mail("Report", "Mon, 1 Jan 2024", "Line 1\r\nLine 2\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ScriptedImapServer server;
        server.addMailbox("Sent", 31, "\\Sent");
        auto client = loggedIn(server);
        const std::string size = std::to_string(message.size());
        // With a synchronising literal, the client must wait for "+ go ahead" before sending the
        // message bytes.
        if (c.synchronising) {
            client->send("a " + c.command + " {" + size + "}\r\n");
            EXPECT_EQ(client->readLine(), "+ go ahead");
        } else {
            client->send("a " + c.command + " {" + size + "+}\r\n");
        }
        // The message, then the CRLF that ends the APPEND command line.
        client->send(message + "\r\n");
        // Sent was created with UIDVALIDITY 31 and is empty, so the first append gets UID 1.
        EXPECT_EQ(client->readReply("a").tagged, "OK [APPENDUID 31 1] Append completed");
        const auto sent = server.mailbox("Sent");
        ASSERT_EQ(sent->messages.size(), 1U);
        // The stored bytes must equal the message exactly, including its trailing CRLF; the
        // command's own final CRLF is not part of it.
        EXPECT_EQ(sent->messages[0].rfc822, message);
        EXPECT_EQ(sent->messages[0].flags, std::set<std::string>{"\\Seen"});
        // The Subject read-back finds the header in the stored message.
        EXPECT_EQ(server.subjects()["Sent"], std::multiset<std::string>{"Report"});
    }
    ScriptedImapServer server;
    auto client = loggedIn(server);
    // command() appends the CRLF after the one-byte literal "x", which ends the command. An
    // unknown target gets TRYCREATE.
    EXPECT_EQ(client->command("b", "APPEND Nowhere {1+}\r\nx").tagged,
              "NO [TRYCREATE] Mailbox doesn't exist: Nowhere");
}

} // namespace
} // namespace quilm
