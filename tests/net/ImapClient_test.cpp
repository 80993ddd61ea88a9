// The IMAP client against scripted servers that misbehave: wrong tags, torn and oversized
// literals, BYE, garbage, silence, refusals in the middle of a sequence and dropped
// connections. Every case must end in a failure code with a server message, and nothing local
// may be deleted on the strength of a reply that did not say so.
#include "TestHome.h"
#include "net/FakePeer.h"
#include "net/ImapClient.h"
#include "platform/foundation/Localization.h"
#include "store/AccountInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::FakePeer;

// What a scripted server sends for one command line, and whether it hangs up afterwards.
struct Answer {
    std::string bytes;
    bool hangUp = false;
};
// Gets the tag and the command after it (without CR LF).
using Responder = std::function<Answer(const std::string& tag, const std::string& command)>;

// Greets, then answers each line with `respond`, keeping every line the client sent until it
// closes the connection (or the server hangs up).
FakePeer::Script serve(std::vector<std::string>& received, Responder respond) {
    return [&received, respond = std::move(respond)](FakePeer& p) {
        p.send("* OK ready\r\n");
        for (int n = 0; n < 200; ++n) {
            const std::string line = p.receiveLine();
            if (line.empty()) {
                return;
            }
            received.push_back(line);
            const std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
            const auto space = command.find(' ');
            const Answer answer =
                respond(command.substr(0, space),
                        space == std::string::npos ? std::string() : command.substr(space + 1));
            p.send(answer.bytes);
            if (answer.hangUp) {
                // Lines of a batch may still be unread, and closing then resets the connection:
                // let the client finish writing first, so the reset meets its read.
                p.pause(100);
                return;
            }
        }
    };
}

// Keeps every line the client sends until it closes, for scripts that answer by hand.
void drain(FakePeer& p, std::vector<std::string>& received) {
    for (int n = 0; n < 200; ++n) {
        const std::string line = p.receiveLine();
        if (line.empty()) {
            return;
        }
        received.push_back(line);
    }
}

std::string withTag(std::string text, const std::string& tag) {
    for (auto at = text.find("{tag}"); at != std::string::npos; at = text.find("{tag}")) {
        text.replace(at, 5, tag);
    }
    return text;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

const std::string kSelectOk = "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 123] ok\r\n"
                              "* OK [UIDNEXT 8] ok\r\n{tag} OK [READ-WRITE] done\r\n";

class RecordingDelegate : public ImapClientDelegate {
public:
    std::vector<std::shared_ptr<MessageInformation>> addedMessages;
    std::vector<std::pair<int, std::string>> specialPaths;
    int otherCalls = 0;

    int issueFolderIdCallback(int) override { return ++otherCalls + 100; }
    void addFolderCallback(int, const FolderInformation&) override { ++otherCalls; }
    void deleteFolderCallback(int, int) override { ++otherCalls; }
    void moveFolderCallback(int, int, int) override { ++otherCalls; }
    void renameFolderCallback(int, int, const std::string&) override { ++otherCalls; }
    void updateFolderUIdCallback(int, int, const std::string&) override { ++otherCalls; }
    void addMessageCallback(int, int, std::shared_ptr<MessageInformation> message,
                            std::shared_ptr<MessageListInformation>) override {
        addedMessages.push_back(std::move(message));
    }
    void updateParticularFolderPathCallback(int, int id, const std::string& path) override {
        specialPaths.emplace_back(id, path);
    }
};

class ImapHostileServer : public test::HomeTest {
protected:
    std::vector<std::string> received;
    RecordingDelegate delegate;

    // Runs `body` on a client connected to a server that answers with `respond`; returns once
    // the server has seen the connection end, so `received` is complete.
    void session(Responder respond, const std::function<void(ImapClient&)>& body,
                 double timer = 1.0) {
        received.clear();
        FakePeer peer(serve(received, std::move(respond)));
        runClient(peer, body, timer);
    }

    void runClient(FakePeer& peer, const std::function<void(ImapClient&)>& body,
                   double timer = 1.0) {
        ImapClient client;
        client.connectionTimer = timer;
        client.delegate = &delegate;
        client.accountId = 1;
        ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);
        body(client);
        client.close();
    }

    bool anyReceivedContains(std::string_view word) const {
        for (const auto& line : received) {
            if (line.find(word) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Replies to a SELECT that the client cannot follow: it fails with a code and a message, and
// closes the connection so nothing later is taken for the next command's reply.
TEST_F(ImapHostileServer, RepliesThatCannotBeFollowedFailTheCommand) {
    const struct {
        const char* name;
        std::string reply;
        bool hangUp;
        double timer;
        int code;
        const char* message; // a piece of the server message
        bool staysConnected;
    } cases[] = {
        {"wrong tag", "* 3 EXISTS\r\nXYZ OK done\r\n", false, 1, 0, "XYZ OK done", false},
        {"the tag inside a literal, then hang-up", "* 1 FETCH (UID 5 BODY[] {8}\r\nSEL OK\r\n)\r\n",
         true, 1, 0, "closed", false},
        {"BYE between fetches, then hang-up",
         "* 1 FETCH (UID 5 FLAGS ())\r\n* BYE going down\r\n* 2 FETCH (UID 6 FLAGS ())\r\n", true,
         1, 0, "BYE going down", false},
        {"literal longer than announced",
         "* 1 FETCH (UID 5 BODY[] {5}\r\nHello, world\r\n)\r\nSEL OK done\r\n", false, 1, 0,
         "could not be read", false},
        {"hang-up inside a literal", "* 1 FETCH (UID 5 BODY[] {100}\r\nonly a part", true, 1, 0,
         "closed", false},
        // Failing at the announcement, not after waiting for the bytes (which would time out).
        {"300 MB literal", "* 1 FETCH (UID 5 BODY[] {314572800}\r\n", false, 1, 0, "limit", false},
        {"binary garbage", std::string("\x16\x03\x01\x02\0 junk\r\n", 12), false, 1, 0, "not sent",
         false},
        {"another protocol", "HTTP/1.1 400 Bad Request\r\n", false, 1, 0, "HTTP/1.1", false},
        {"silence", "", false, 0.5, -10, "in time", false},
        // The command is over (its tag came back), so the session can go on.
        {"the right tag with no status", "SEL MAYBE later\r\n", false, 1, 0, "SEL MAYBE later",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session(
            [&](const std::string&, const std::string&) {
                return Answer{c.reply, c.hangUp};
            },
            [&](ImapClient& client) {
                EXPECT_FALSE(client.transaction(ImapCommand("SELECT ").astring("INBOX"), "SEL "));
                EXPECT_EQ(client.getReturnCode(false), c.code);
                const std::string message = client.getServerMessage();
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
                EXPECT_EQ(client.isConnecting() == 1, c.staysConnected);
            },
            c.timer);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], "SEL SELECT \"INBOX\"\r\n");
    }
}

TEST_F(ImapHostileServer, ATagInsideALiteralDoesNotEndTheCommand) {
    session(
        [](const std::string&, const std::string&) {
            return Answer{"* 1 FETCH (UID 5 BODY[] {8}\r\nSEL OK\r\n)\r\nSEL OK done\r\n"};
        },
        [](ImapClient& client) {
            const auto reply = client.transaction(ImapCommand("SELECT ").astring("INBOX"), "SEL ");
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->untagged.size(), 1u);
            const auto* body = reply->untagged[0].fetchItem("BODY[]");
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(body->text, "SEL OK\r\n");
            EXPECT_EQ(reply->tagged.text, "done");
        });
}

// A literal past the room the reader sets aside at its announcement grows as it arrives, in
// the socket's pieces, and comes out byte for byte.
TEST_F(ImapHostileServer, ALargeLiteralArrivesWhole) {
    std::string body;
    for (int i = 0; body.size() < (3u << 20); ++i) {
        body += "line " + std::to_string(i) + " SEL OK\r\n";
    }
    session(
        [&](const std::string&, const std::string&) {
            return Answer{"* 1 FETCH (UID 5 BODY[] {" + std::to_string(body.size()) + "}\r\n" +
                          body + " FLAGS (\\Seen))\r\nSEL OK done\r\n"};
        },
        [&](ImapClient& client) {
            const auto reply = client.transaction(ImapCommand("SELECT ").astring("INBOX"), "SEL ");
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->untagged.size(), 1u);
            const auto* fetched = reply->untagged[0].fetchItem("BODY[]");
            ASSERT_NE(fetched, nullptr);
            EXPECT_TRUE(fetched->text == body) << fetched->text.size() << " bytes";
            EXPECT_NE(reply->untagged[0].fetchItem("FLAGS"), nullptr);
        });
}

// The listing a folder's synchronisation works from: a refused, empty or cut-off answer must
// not read as "the server has none of them", which would remove every local message.
TEST_F(ImapHostileServer, AFolderIsListedWholeOrNotAtAll) {
    const std::string allFound = "* SEARCH 6 7\r\n{tag} OK done\r\n";
    const std::string noneDeleted = "* SEARCH\r\n{tag} OK done\r\n";
    const struct {
        const char* name;
        std::string select;
        std::string all;
        std::string deleted;
        bool hangUpAfterSelect;
        const char* message; // empty: a successful run
    } cases[] = {
        {"complete answer", kSelectOk, allFound, noneDeleted, false, ""},
        {"SEARCH refused", kSelectOk, "{tag} NO [SERVERBUG] search failed\r\n", noneDeleted, false,
         "search failed"},
        {"SEARCH with no SEARCH line", kSelectOk, "{tag} OK done\r\n", noneDeleted, false,
         "SEARCH"},
        {"SEARCH DELETED refused", kSelectOk, allFound, "{tag} NO not now\r\n", false, "not now"},
        {"SELECT without UIDVALIDITY", "* 3 EXISTS\r\n{tag} OK [READ-WRITE] done\r\n", allFound,
         noneDeleted, false, "UIDVALIDITY"},
        {"SELECT refused", "{tag} NO no such mailbox\r\n", allFound, noneDeleted, false,
         "no such mailbox"},
        // Without its count the folder would read as empty and every local message would go.
        {"SELECT without EXISTS", "* OK [UIDVALIDITY 123] ok\r\n{tag} OK [READ-WRITE] done\r\n",
         allFound, noneDeleted, false, "message count"},
        {"connection dropped after the SELECT of the batch", kSelectOk, allFound, noneDeleted, true,
         "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ImapClient::FolderListing> listing;
        int code = 99;
        std::string message;
        session(
            [&](const std::string& tag, const std::string& command) {
                if (startsWith(command, "SELECT")) {
                    return Answer{withTag(c.select, tag), c.hangUpAfterSelect};
                }
                if (startsWith(command, "UID SEARCH ALL")) {
                    return Answer{withTag(c.all, tag)};
                }
                if (startsWith(command, "UID SEARCH DELETED")) {
                    return Answer{withTag(c.deleted, tag)};
                }
                return Answer{tag + " BAD unexpected\r\n"};
            },
            [&](ImapClient& client) {
                listing = client.listFolder("INBOX");
                code = client.failureCode();
                message = client.getServerMessage();
            });
        if (*c.message == '\0') {
            ASSERT_TRUE(listing);
            EXPECT_EQ(listing->all, (std::vector<std::uint32_t>{6, 7}));
            EXPECT_TRUE(listing->deleted.empty());
            continue;
        }
        EXPECT_FALSE(listing);
        // Only the server's own refusal is final; a dropped link says nothing about the folder.
        EXPECT_EQ(code,
                  c.hangUpAfterSelect ? SocketConnection::PeerClosed : SocketConnection::Refused);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(delegate.otherCalls, 0);
    }
}

// A folder without an identity (a missing or refused SELECT) is left out of the tree and the
// rest goes on; a batch cut off after its first reply changes nothing locally.
TEST_F(ImapHostileServer, FolderTreeChangesNothingWithoutEveryUidValidity) {
    const std::string list = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                             "* LIST (\\HasNoChildren) \"/\" Work\r\n{tag} OK done\r\n";
    const struct {
        const char* name;
        std::string work; // the reply to SELECT "Work"
        bool hangUpAfterInbox;
        const char* message;
    } cases[] = {
        {"no UIDVALIDITY", "* 2 EXISTS\r\n{tag} OK done\r\n", false, "Work"},
        {"refused", "{tag} NO gone\r\n", false, "gone"},
        {"dropped after the first reply of the batch", "", true, "closed"},
    };
    // Only the server's own answer is a refusal; a lost connection is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = RecordingDelegate();
        session(
            [&](const std::string& tag, const std::string& command) {
                if (startsWith(command, "LIST")) {
                    return Answer{withTag(list, tag)};
                }
                if (command == "SELECT \"INBOX\"") {
                    return Answer{withTag(kSelectOk, tag), c.hangUpAfterInbox};
                }
                if (command == "SELECT \"Work\"") {
                    return Answer{withTag(c.work, tag)};
                }
                return Answer{tag + " BAD unexpected\r\n"};
            },
            [&](ImapClient& client) {
                EXPECT_EQ(client.createFolderTree(), c.hangUpAfterInbox
                                                         ? SocketConnection::PeerClosed
                                                         : SocketConnection::Success);
                if (c.hangUpAfterInbox) {
                    const std::string message = client.getServerMessage();
                    EXPECT_NE(message.find(c.message), std::string::npos) << message;
                }
            });
        if (c.hangUpAfterInbox) {
            EXPECT_EQ(delegate.otherCalls, 0);
        }
        EXPECT_TRUE(anyReceivedContains("SELECT \"INBOX\""));
    }
}

// APPEND refused before its literal, and refused after it: the literal goes only after "+".
TEST_F(ImapHostileServer, RefusedAppendFailsWithTheServersLine) {
    const struct {
        const char* name;
        bool continues;
        const char* refusal;
    } cases[] = {
        {"refused at the continuation", false, "APP NO [TRYCREATE] no such mailbox\r\n"},
        {"refused after the literal", true, "APP NO [OVERQUOTA] mailbox full\r\n"},
    };
    MessageInformation message;
    message.from = "Sender <sender@example.com>";
    message.subject = "Hello";
    message.toArray = {"to@example.com"};
    message.body = "Hi.";
    FolderInformation sent;
    sent.folderId = FolderInformation::Sent;
    sent.folderPathOnServer = "Sent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        std::size_t literalSize = 0;
        std::string literal;
        FakePeer peer([&](FakePeer& p) {
            p.send("* OK ready\r\n");
            received.push_back(p.receiveLine());
            p.send("* 0 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n* OK [UIDNEXT 4] ok\r\n"
                   "SEL OK done\r\n");
            const std::string append = p.receiveLine();
            received.push_back(append);
            const auto open = append.rfind('{');
            if (open != std::string::npos) {
                literalSize = std::stoul(append.substr(open + 1));
            }
            if (c.continues) {
                p.send("+ go ahead\r\n");
                literal = p.receiveExactly(literalSize + 2);
            }
            p.send(c.refusal);
            drain(p, received);
        });
        runClient(peer, [&](ImapClient& client) {
            std::string uId = "stale";
            EXPECT_EQ(client.appendMessage(sent, message, 1.7e9, uId), 0);
            EXPECT_TRUE(uId.empty());
            EXPECT_EQ(client.getServerMessage(), std::string(c.refusal, strlen(c.refusal) - 2));
        });
        ASSERT_GE(received.size(), 2u);
        EXPECT_EQ(received[0], "SEL SELECT \"Sent\"\r\n");
        EXPECT_TRUE(startsWith(received[1], "APP APPEND \"Sent\" (\\Seen)")) << received[1];
        EXPECT_GT(literalSize, 0u);
        // Nothing after the APPEND line but what the server asked for.
        EXPECT_EQ(received.size(), 2u);
        if (c.continues) {
            EXPECT_EQ(literal.size(), literalSize + 2);
            EXPECT_NE(literal.find("To: <to@example.com>"), std::string::npos) << literal;
        }
    }
}

// A move whose copy fails must leave the originals alone: no STORE, no EXPUNGE.
TEST_F(ImapHostileServer, MoveStopsWhenTheCopyFails) {
    const struct {
        const char* name;
        Answer copy;
        const char* message;
        int code; // only the server's own refusal is final
    } cases[] = {
        {"COPY refused", {"{tag} NO [OVERQUOTA] over quota\r\n"}, "over quota", 0},
        {"dropped at the COPY", {"", true}, "closed", SocketConnection::PeerClosed},
        {"COPY answered with a status nobody knows", {"{tag} PERHAPS\r\n"}, "PERHAPS", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> moved{"not run"};
        session(
            [&](const std::string& tag, const std::string& command) {
                if (startsWith(command, "STATUS")) {
                    return Answer{"* STATUS Trash (UIDNEXT 10)\r\n" + tag + " OK done\r\n"};
                }
                if (startsWith(command, "SELECT")) {
                    return Answer{withTag(kSelectOk, tag)};
                }
                if (startsWith(command, "UID FETCH")) {
                    return Answer{"* 1 FETCH (UID 5)\r\n* 2 FETCH (UID 6)\r\n" + tag +
                                  " OK done\r\n"};
                }
                if (startsWith(command, "UID COPY")) {
                    return Answer{withTag(c.copy.bytes, tag), c.copy.hangUp};
                }
                return Answer{tag + " OK done\r\n"}; // a STORE or EXPUNGE would succeed
            },
            [&](ImapClient& client) {
                EXPECT_EQ(client.moveMessage("5,6", "INBOX", "Trash", moved), c.code);
                const std::string message = client.getServerMessage();
                EXPECT_NE(message.find(c.message), std::string::npos) << message;
            });
        EXPECT_TRUE(moved.empty());
        EXPECT_TRUE(anyReceivedContains("UID COPY 5,6 \"Trash\""));
        EXPECT_FALSE(anyReceivedContains("STORE"));
        EXPECT_FALSE(anyReceivedContains("EXPUNGE"));
    }
}

// Credentials go as quoted strings with " and \ escaped; one holding a line break is never
// sent, since it would end the command and start another.
TEST_F(ImapHostileServer, LoginQuotesThePasswordAndNeverSendsALineBreak) {
    const struct {
        std::string password;
        std::optional<std::string> line; // the LOGIN line the server must see
    } cases[] = {
        {"pa\"ss\\ word", "LOG LOGIN \"user\" \"pa\\\"ss\\\\ word\"\r\n"},
        {"pass\r\nX1 DELETE INBOX", std::nullopt},
        {"pass\nX1 DELETE INBOX", std::nullopt},
        {"pass\rword", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        session(
            [](const std::string& tag, const std::string& command) {
                if (command == "CAPABILITY") {
                    return Answer{"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n"};
                }
                return Answer{tag + " NO [AUTHENTICATIONFAILED] invalid credentials\r\n"};
            },
            [&](ImapClient& client) {
                EXPECT_EQ(client.login("user", c.password, 1, "user@example.com", 2), -2);
                EXPECT_FALSE(client.getServerMessage().empty());
            });
        ASSERT_GE(received.size(), 1u);
        EXPECT_EQ(received[0], "CAP CAPABILITY\r\n");
        if (c.line) {
            ASSERT_EQ(received.size(), 2u);
            EXPECT_EQ(received[1], *c.line);
        } else {
            EXPECT_EQ(received.size(), 1u);
            EXPECT_FALSE(anyReceivedContains("DELETE"));
        }
    }
}

// A pipelined batch whose server reads every command, answers the first and hangs up.
TEST_F(ImapHostileServer, BatchCutAfterTheFirstReplyFails) {
    received.clear();
    FakePeer peer([&](FakePeer& p) {
        p.send("* OK ready\r\n");
        for (int i = 0; i < 3; ++i) {
            received.push_back(p.receiveLine());
        }
        const std::string tag = received[0].substr(0, received[0].find(' '));
        p.send("* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n" + tag + " OK done\r\n");
    });
    runClient(peer, [](ImapClient& client) {
        const auto replies = client.transactionBatch({ImapCommand("UID FETCH 5 (FLAGS)"),
                                                      ImapCommand("UID FETCH 6 (FLAGS)"),
                                                      ImapCommand("UID FETCH 7 (FLAGS)")});
        EXPECT_FALSE(replies);
        EXPECT_EQ(client.getReturnCode(false), 0);
        const std::string message = client.getServerMessage();
        EXPECT_NE(message.find("closed"), std::string::npos) << message;
        EXPECT_NE(client.isConnecting(), 1);
    });
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(startsWith(received[2], "TN")) << received[2];
}

// A server that resets the connection before the next command is written: the command fails
// with a message, like one whose reply is cut off.
TEST_F(ImapHostileServer, ACommandThatCannotBeSentFailsWithAMessage) {
    const struct {
        const char* name;
        std::function<bool(ImapClient&)> run; // whether it gave a result
    } cases[] = {
        {"one command",
         [](ImapClient& client) {
             return client.transaction(ImapCommand("NOOP"), "NOP ").has_value();
         }},
        {"a batch",
         [](ImapClient& client) {
             return client.transactionBatch({ImapCommand("NOOP"), ImapCommand("CHECK")})
                 .has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> closed;
        auto closedFuture = closed.get_future();
        FakePeer peer([&](FakePeer& p) {
            p.send("* OK ready\r\n");
            // The client's line arrives and stays unread, so closing resets the connection.
            p.pause(100);
            p.closeConnection();
            closed.set_value();
        });
        runClient(peer, [&](ImapClient& client) {
            ASSERT_GE(client.write("X1 NOOP"), 0);
            ASSERT_EQ(closedFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_FALSE(c.run(client));
            EXPECT_EQ(client.getReturnCode(false), 0);
            EXPECT_FALSE(client.getServerMessage().empty());
            EXPECT_NE(client.isConnecting(), 1);
        });
    }
}

// What servers other than the test Dovecot do: no UIDPLUS, an empty header literal, no folder
// named like a special one.

// Without COPYUID the new UIDs are predicted from the destination's UIDNEXT for the UIDs the
// server reported; with it they are the server's own. MOVE is one step where offered; without
// UIDPLUS a plain EXPUNGE goes only when nothing but this move's messages is marked \Deleted,
// since it would also remove what another client marked.
TEST_F(ImapHostileServer, MovesUseMoveWhereOfferedAndNeverExpungeWhatOthersMarked) {
    const struct {
        const char* name;
        const char* capabilities;
        std::string moveReply; // to UID COPY, or UID MOVE
        std::string markedDeleted;
        std::vector<std::string> ending; // the commands that end the move, in order
        std::vector<std::string> moved;
    } cases[] = {
        {"no UIDPLUS",
         "IMAP4rev1",
         "{tag} OK done\r\n",
         "* SEARCH 5 9\r\n{tag} OK done\r\n",
         {"UID COPY 5,7,9 \"Work\"", "UID STORE 5,7,9 +FLAGS.SILENT (\\Deleted)",
          "UID SEARCH DELETED", "EXPUNGE"},
         {"30", "", "31"}},
        {"no UIDPLUS, another client's message marked",
         "IMAP4rev1",
         "{tag} OK done\r\n",
         "* SEARCH 2 5 9\r\n{tag} OK done\r\n",
         {"UID COPY 5,7,9 \"Work\"", "UID STORE 5,7,9 +FLAGS.SILENT (\\Deleted)",
          "UID SEARCH DELETED"},
         {"30", "", "31"}},
        {"UIDPLUS",
         "IMAP4rev1 UIDPLUS",
         "{tag} OK [COPYUID 77 5,9 40:41] done\r\n",
         "",
         {"UID COPY 5,7,9 \"Work\"", "UID STORE 5,7,9 +FLAGS.SILENT (\\Deleted)",
          "UID EXPUNGE 5,7,9"},
         {"40", "", "41"}},
        {"MOVE",
         "IMAP4rev1 UIDPLUS MOVE",
         "* OK [COPYUID 77 5,9 40:41] moved\r\n* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n{tag} OK done\r\n",
         "",
         {"UID MOVE 5,7,9 \"Work\""},
         {"40", "", "41"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> moved;
        std::vector<std::string> commands;
        session(
            [&](const std::string& tag, const std::string& command) {
                commands.push_back(command);
                if (command == "CAPABILITY") {
                    return Answer{"* CAPABILITY " + std::string(c.capabilities) + "\r\n" + tag +
                                  " OK done\r\n"};
                }
                if (startsWith(command, "STATUS")) {
                    return Answer{"* STATUS Work (UIDNEXT 30)\r\n" + tag + " OK done\r\n"};
                }
                if (startsWith(command, "SELECT")) {
                    return Answer{withTag(kSelectOk, tag)};
                }
                if (startsWith(command, "UID FETCH")) {
                    return Answer{"* 1 FETCH (UID 5)\r\n* 3 FETCH (UID 9)\r\n" + tag +
                                  " OK done\r\n"};
                }
                if (startsWith(command, "UID COPY") || startsWith(command, "UID MOVE")) {
                    return Answer{withTag(c.moveReply, tag)};
                }
                if (startsWith(command, "UID SEARCH DELETED")) {
                    return Answer{withTag(c.markedDeleted, tag)};
                }
                return Answer{tag + " OK done\r\n"};
            },
            [&](ImapClient& client) {
                ASSERT_EQ(client.login("user", "secret", 1, "user@example.com", 2), 1);
                commands.clear();
                EXPECT_EQ(client.moveMessage("5,7,9", "INBOX", "Work", moved), 1)
                    << client.getServerMessage();
            });
        EXPECT_EQ(moved, c.moved);
        ASSERT_GE(commands.size(), c.ending.size());
        EXPECT_EQ(std::vector<std::string>(commands.end() - static_cast<long>(c.ending.size()),
                                           commands.end()),
                  c.ending);
    }
}

TEST_F(ImapHostileServer, AnEmptyHeaderIsTakenFromTheFrontOfTheFirstPart) {
    const std::string part = "Subject: hi\r\nFrom: a@example.org\r\n\r\nthe body\r\n";
    FolderInformation inbox;
    inbox.folderId = FolderInformation::Inbox;
    inbox.uId = "123";
    inbox.folderPathOnServer = "INBOX";
    session(
        [&](const std::string& tag, const std::string& command) {
            if (startsWith(command, "SELECT")) {
                return Answer{withTag(kSelectOk, tag)};
            }
            return Answer{"* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" "
                          "\"us-ascii\") NIL NIL \"7bit\" 40 2 NIL NIL NIL NIL) "
                          "RFC822.HEADER {0}\r\n BODY[1] {" +
                          std::to_string(part.size()) + "}\r\n" + part + ")\r\n" + tag +
                          " OK done\r\n"};
        },
        [&](ImapClient& client) {
            EXPECT_EQ(client.retrieveMessage(inbox, "5"), 1) << client.getServerMessage();
        });
    ASSERT_EQ(delegate.addedMessages.size(), 1u);
    EXPECT_EQ(delegate.addedMessages[0]->subject, "hi");
    EXPECT_EQ(delegate.addedMessages[0]->body, "the body\r");
    EXPECT_TRUE(anyReceivedContains("BODY.PEEK[1]")) << "fetching leaves the message unread";
}

TEST_F(ImapHostileServer, FirstSessionWithoutSpecialFoldersKeepsThemOnTheDevice) {
    AccountInformation account;
    account.accountId = 1;
    account.imapSeparator = AccountInformation::kDefaultSeparator;
    session(
        [](const std::string& tag, const std::string& command) {
            if (startsWith(command, "LIST")) {
                return Answer{"* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren) "
                              "\".\" \"Send\"\r\n" +
                              tag + " OK done\r\n"};
            }
            return Answer{tag + " OK done\r\n"};
        },
        [&](ImapClient& client) {
            EXPECT_EQ(client.initializeImapFolders(account), 1) << client.getServerMessage();
            EXPECT_EQ(client.separator, '.');
            EXPECT_EQ(client.imapDrafts, account.imapDrafts);
        });
    EXPECT_EQ(account.imapDrafts, "Local" + L("Default_Folder_Draft"));
    EXPECT_EQ(account.imapSentMessage, "Local" + L("Default_Folder_Sent"));
    EXPECT_EQ(account.imapDeletedMessage, "Local" + L("Default_Folder_Trash"));
    EXPECT_EQ(account.imapSeparator.value_or(""), ".");
    ASSERT_EQ(delegate.specialPaths.size(), 6u);
    EXPECT_EQ(delegate.specialPaths[0], (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(delegate.specialPaths[1], (std::pair<int, std::string>{-1, "INBOX"}));
    EXPECT_EQ(delegate.specialPaths[2], (std::pair<int, std::string>{-3, "Send"}));
    EXPECT_EQ(delegate.specialPaths[3].first, -4);
    EXPECT_EQ(delegate.specialPaths[4].first, -2);
    EXPECT_EQ(delegate.specialPaths[5].first, -5);
}

// A server whose names have no levels answers LIST with a NIL delimiter: that is learnt as such
// (an empty separator), not as "/", and not asked again.
TEST_F(ImapHostileServer, AFlatNameSpaceIsLearntOnce) {
    AccountInformation account;
    account.accountId = 1;
    account.imapSeparator = AccountInformation::kDefaultSeparator;
    int lists = 0;
    session(
        [&](const std::string& tag, const std::string& command) {
            if (startsWith(command, "LIST")) {
                ++lists;
                return Answer{"* LIST (\\HasNoChildren) NIL INBOX\r\n* LIST (\\HasNoChildren) "
                              "NIL \"Work/2024\"\r\n" +
                              tag + " OK done\r\n"};
            }
            return Answer{tag + " OK done\r\n"};
        },
        [&](ImapClient& client) {
            ASSERT_EQ(client.initializeImapFolders(account), 1) << client.getServerMessage();
            EXPECT_EQ(client.separator, '\0');
            client.isSameAsPriorAccount = true;
            ASSERT_EQ(client.initializeImapFolders(account), 1);
        });
    EXPECT_EQ(account.imapSeparator, std::optional<std::string>(""));
    EXPECT_EQ(lists, 1);
}

TEST_F(ImapHostileServer, NothingIsSentForAnUnknownMechanismOrAFolderKeptOnTheDevice) {
    FolderInformation local;
    local.folderId = 7;
    local.uId = "l1700000000.000000";
    local.folderPathOnServer = "Local";
    session(
        [](const std::string& tag, const std::string& command) {
            if (command == "CAPABILITY") {
                return Answer{"* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n"};
            }
            return Answer{tag + " OK done\r\n"};
        },
        [&](ImapClient& client) {
            EXPECT_EQ(client.login("user", "secret", 1, "user@example.com", 7), -2);
        });
    EXPECT_EQ(received, std::vector<std::string>{"CAP CAPABILITY\r\n"});
}

} // namespace
} // namespace quilm
