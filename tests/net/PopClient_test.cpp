// The POP3 client against scripted peers, for what real servers will not do: no UIDL, torn,
// garbled and oversized replies, silence and dropped connections; and its reply parsers.
#include "net/FakePeer.h"
#include "net/PopClient.h"
#include "ops/MailStoreFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::FakePeer;

// Connects to the scripted peer on the loopback address at the peer's port. The tests treat a
// result of 1 as connected.
int connect(PopClient& c, const FakePeer& peer) {
    return c.connectTo("127.0.0.1", peer.port(), false);
}

// A small message as a server sends it, dot-stuffed, with the end line.
std::string retrReply(const std::string& subject, const std::string& bodyLine) {
    // The body line is sent as given, so a caller wanting a dot-stuffed line passes it already
    // stuffed. The reply always closes with the lone-dot end line.
    return "+OK message follows\r\nFrom: a@example.org\r\nSubject: " + subject +
           "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\n" + bodyLine + "\r\n.\r\n";
}

TEST(PopReplyParsing, StatCounts) {
    const struct {
        const char* reply;
        std::optional<int> count;
    } cases[] = {
        {"+OK 2 320\r\n", 2},  {"+OK 0 0\r\n", 0},        {"+OK 12\r\n", 12},
        {"-ERR busy\r\n", {}}, {"+OK\r\n", {}},           {"+OK x 3\r\n", {}},
        {"+OK -1 0\r\n", {}},  {"+OK 99999999999 0", {}}, {"", {}},
    };
    // A count comes back even without the size field ("+OK 12" gives 12). A refusal, a bare +OK, a
    // non-number, a negative number, a number too large for int and an empty reply all give no
    // count.
    for (const auto& c : cases) {
        EXPECT_EQ(PopClient::parseStatCount(c.reply), c.count) << c.reply;
    }
}

TEST(PopReplyParsing, ListingsGoByTheNumbersTheyGive) {
    // A gap (message 2 not listed), junk lines, a number outside the range, lines out of
    // order, and identifiers holding spaces: each line's rest lands under the number it gives,
    // whole but for the blanks around it.
    const std::string reply = "+OK\r\n3 ccc\r\n1 aaa\r\njunk\r\n9 zzz\r\n0 nil\r\n"
                              "4 id 4  \r\n5\tid\t5\r\n6  \r\n.\r\n7 after-the-end\r\n";
    EXPECT_EQ(PopClient::parseNumberedListing(reply, 1, 8),
              (std::map<int, std::string>{{1, "aaa"}, {3, "ccc"}, {4, "id 4"}, {5, "id\t5"}}));
    // Both bounds are inclusive: 3 and 4 survive, while 1 and 5 drop out.
    EXPECT_EQ(PopClient::parseNumberedListing(reply, 3, 4),
              (std::map<int, std::string>{{3, "ccc"}, {4, "id 4"}}));
}

TEST(PopReplyParsing, IdentifierFromHeader) {
    const std::string plain = "Subject: x\r\nFrom: a@b\r\n";
    const struct {
        std::string header;
        std::optional<std::string> id;
    } cases[] = {
        // The piece after the field runs into the next line: the rule is the same every time.
        {"Subject: x\r\nMessage-ID: <1@x> \r\nFrom: a\r\n", "<1@x>"},
        {"message-id:   <2@x>\r\nFrom: a b\r\n", "<2@x>\r\nFrom:"},
        {plain, *SocketConnection::calculateMd5(plain)},
        {"Message-ID:", *SocketConnection::calculateMd5("Message-ID:")},
    };
    // The field name matches in any case. The identifier is taken from after the blanks up to the
    // next space, and a CR LF does not stop it. A header with no field, or a field with nothing
    // after it, is identified by the MD5 of the whole header instead.
    for (const auto& c : cases) {
        EXPECT_EQ(PopClient::identifierFromHeader(c.header), c.id) << c.header;
    }
}

TEST(PopReplyParsing, MultiLineEndAtEverySplit) {
    const std::string whole = "+OK\r\nline\r\n..stuffed\r\n.\r\n";
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        std::size_t from = 0;
        // Every proper prefix of the reply is unfinished, and `from` is carried into the next
        // call, so the scan resumes where it stopped rather than at 0.
        EXPECT_EQ(SocketConnection::multiLineEnd(whole.substr(0, cut), from),
                  SocketConnection::ReplyEnd::NotYet)
            << cut;
        // The "..stuffed" line starts with a dot but is not taken as the end. Only the lone dot
        // line completes the reply.
        EXPECT_EQ(SocketConnection::multiLineEnd(whole, from), SocketConnection::ReplyEnd::Complete)
            << cut;
    }
    std::size_t from = 0;
    EXPECT_EQ(SocketConnection::multiLineEnd("+OK\r\n.\r\n", from),
              SocketConnection::ReplyEnd::Complete)
        << "an empty listing";
    from = 0;
    // A lone dot followed by more bytes is reported as data after the end, not as a finished
    // reply.
    EXPECT_EQ(SocketConnection::multiLineEnd("+OK\r\na\r\n.\r\nb\r\n.\r\n", from),
              SocketConnection::ReplyEnd::DataAfterEnd)
        << "a lone dot inside the data";
}

// A server without UIDL: the messages are told apart by their Message-ID, or by the MD5 of
// the header, and only the newest `limit` are considered.
TEST(PopClientTest, WithoutUidlMessagesAreIdentifiedByTheirHeaders) {
    const std::vector<std::string> headers = {"Message-ID: <known@x>\r\nSubject: 1\r\n",
                                              "Message-ID: <new@x>\r\nSubject: 2\r\n",
                                              "Subject: no id\r\n"};
    // The script runs STAT, then "UIDL 1", which is refused. It then answers one "TOP n 0" per
    // message with its header and the empty line, and finally refuses LIST.
    FakePeer peer([&](FakePeer& p) {
        p.send("+OK ready\r\n");
        p.receiveLine(); // USER
        p.send("+OK\r\n");
        p.receiveLine(); // PASS
        p.send("+OK\r\n");
        EXPECT_EQ(p.receiveLine(), "STAT\r\n");
        p.send("+OK 3 300\r\n");
        EXPECT_EQ(p.receiveLine(), "UIDL 1\r\n");
        p.send("-ERR no UIDL here\r\n");
        for (std::size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(p.receiveLine(), "TOP " + std::to_string(i + 1) + " 0\r\n");
            p.send("+OK\r\n" + headers[i] + "\r\n.\r\n");
        }
        EXPECT_EQ(p.receiveLine(), "LIST\r\n");
        p.send("-ERR no sizes today\r\n");
    });
    PopUIdInformation known;
    // Identified as every session identifies it: the piece runs into the next line.
    known.popUIdArray.emplace_back("<known@x>\r\nSubject:", 100.0);
    PopClient client(known);
    ASSERT_EQ(connect(client, peer), 1);
    // The 2 here is the login type that the login test below shows selecting USER/PASS when the
    // greeting has no timestamp.
    ASSERT_EQ(client.login("u", "p", 1, 2), 1);
    // Three messages with message 1 known leaves 2 and 3 as new.
    EXPECT_EQ(client.getUnreadMessageIdList(3), (std::vector<int>{2, 3}));
    EXPECT_EQ(client.uIdOf(2), "<new@x>\r\nSubject:");
    // The header as the server gives it, with the empty line that ends it.
    EXPECT_EQ(client.uIdOf(3), SocketConnection::calculateMd5(headers[2] + "\r\n"));
    EXPECT_EQ(client.sizeOf(2), std::nullopt) << "LIST refused: no size, still listed";
    // The known entry is tied to the server number it matched, 1.
    EXPECT_EQ(client.popUIdInfo().popUIdArray[0].messageId, 1);
    // This is the date stored with the matched entry.
    EXPECT_EQ(client.dateOfOldestMessageInServer, 100.0);
}

// The newest by number are considered, however many messages the server keeps; every
// identifier is whole, spaces and all; the sizes come from LIST.
TEST(PopClientTest, TheNewestWithinTheLimitAreListedWhateverTheMailboxSize) {
    const struct {
        int count;
        int limit;
        int first;
        int last;
    } cases[] = {{250, 200, 51, 250}, {3500, 5000, 1, 3500}, {3500, 10, 3491, 3500}};
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            p.send("+OK ready\r\n");
            // No login happens: the first command is STAT. The next line answers the "UIDL 1"
            // probe, and the full UIDL and LIST listings follow.
            p.receiveLine();
            p.send("+OK " + std::to_string(c.count) + " 1000\r\n");
            p.receiveLine();
            p.send("+OK 1 id 1\r\n");
            p.receiveLine();
            std::string uidl = "+OK\r\n";
            std::string list = "+OK\r\n";
            for (int i = 1; i <= c.count; ++i) {
                uidl += std::to_string(i) + " id " + std::to_string(i) + "\r\n";
                list += std::to_string(i) + " " + std::to_string(1000 + i) + "\r\n";
            }
            p.send(uidl + ".\r\n");
            EXPECT_EQ(p.receiveLine(), "LIST\r\n");
            p.send(list + ".\r\n");
        });
        PopUIdInformation known;
        // The second-newest message is marked known, so exactly one number inside the window is
        // skipped.
        known.popUIdArray.emplace_back("id " + std::to_string(c.last - 1), 1.0);
        PopClient client{known};
        ASSERT_EQ(connect(client, peer), 1);
        const auto numbers = client.getUnreadMessageIdList(c.limit);
        ASSERT_TRUE(numbers && !numbers->empty()) << c.count;
        EXPECT_EQ(numbers->front(), c.first) << c.count << "/" << c.limit;
        EXPECT_EQ(numbers->back(), c.last) << c.count << "/" << c.limit;
        // The window holds last - first + 1 numbers, and one of them is known, which leaves last -
        // first.
        EXPECT_EQ(numbers->size(), static_cast<std::size_t>(c.last - c.first)) << "one is known";
        EXPECT_EQ(client.uIdOf(c.last), "id " + std::to_string(c.last));
        EXPECT_EQ(client.uIdOf(c.last - 1), std::nullopt);
        EXPECT_EQ(client.sizeOf(c.last), static_cast<std::uint64_t>(1000 + c.last));
    }
}

// A listing that did not go through is a failure, never "no new mail".
TEST(PopClientTest, AListingThatFailsGivesNothingAndSaysWhy) {
    const struct {
        const char* name;
        std::function<void(FakePeer&)> afterStat;
        const char* stat;
    } cases[] = {
        {"STAT refused", [](FakePeer&) {}, "-ERR mailbox locked\r\n"},
        {"connection closed during UIDL",
         [](FakePeer& p) {
             p.receiveLine();
             p.send("+OK 1 a\r\n");
             p.receiveLine();
             p.send("+OK\r\n1 a\r\n2 b"); // and then the connection drops
             p.closeConnection();
         },
         "+OK 2 10\r\n"},
        {"UIDL never answered",
         [](FakePeer& p) {
             p.receiveLine();
             p.send("+OK 1 a\r\n");
             p.receiveLine();
             p.pause(1500);
         },
         "+OK 2 10\r\n"},
        {"LIST cut short",
         [](FakePeer& p) {
             p.receiveLine();
             p.send("+OK 1 a\r\n");
             p.receiveLine();
             p.send("+OK\r\n1 a\r\n2 b\r\n.\r\n");
             p.receiveLine();
             p.send("+OK\r\n1 10\r\n");
             p.closeConnection();
         },
         "+OK 2 10\r\n"},
    };
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            p.send("+OK ready\r\n");
            p.receiveLine();
            p.send(c.stat);
            c.afterStat(p);
        });
        // No message is known beforehand, so any number the client did return would have to come
        // from a listing.
        PopClient client{PopUIdInformation{}};
        // The short timer keeps the silent-UIDL case brief.
        client.connectionTimer = 0.5;
        ASSERT_EQ(connect(client, peer), 1);
        // A failure at any step gives no list at all. unreadMessageList stays empty too, so no
        // part of a listing that broke off is kept.
        EXPECT_EQ(client.getUnreadMessageIdList(100), std::nullopt) << c.name;
        EXPECT_TRUE(client.unreadMessageList.empty()) << c.name;
        // Only the STAT refusal carries a server reply, and the client keeps that reply as its
        // server message.
        if (std::string(c.stat).starts_with("-")) {
            EXPECT_EQ(client.getServerMessage(), "-ERR mailbox locked\r\n");
        }
    }
}

// Lists message 1 as new and returns a client connected and past the listing.
struct ListedSession {
    // Scripts the greeting, a STAT of one message, the "UIDL 1" probe, the full UIDL listing and a
    // LIST size of 10. The next command from the client is left to the test.
    static void serve(FakePeer& p) {
        p.send("+OK ready\r\n");
        p.receiveLine();
        p.send("+OK 1 10\r\n");
        p.receiveLine();
        p.send("+OK 1 only\r\n");
        p.receiveLine();
        p.send("+OK\r\n1 only\r\n.\r\n");
        p.receiveLine();
        p.send("+OK\r\n1 10\r\n.\r\n");
    }
    static void list(PopClient& client) {
        // An ASSERT failure here returns only from list, not from the calling test.
        ASSERT_EQ(client.getUnreadMessageIdList(10), (std::vector<int>{1}));
    }
};

TEST(PopClientTest, TornRepliesAssembleAtEverySplit) {
    const std::string reply = retrReply("torn", "..a line that starts with a dot");
    // The reply is split at every seventh offset from 1 on. The brief pause between the halves
    // lets the client see them as separate reads.
    for (std::size_t cut = 1; cut < reply.size(); cut += 7) {
        FakePeer peer([&](FakePeer& p) {
            ListedSession::serve(p);
            p.receiveLine(); // RETR 1
            p.send(reply.substr(0, cut));
            p.pause(5);
            p.send(reply.substr(cut));
        });
        PopClient client{PopUIdInformation{}};
        ASSERT_EQ(connect(client, peer), 1);
        ListedSession::list(client);
        const auto message = client.retrieve(1);
        ASSERT_TRUE(message) << cut;
        EXPECT_EQ(message->subject, "torn");
        // The leading dot the server added is removed from the body line.
        EXPECT_EQ(message->body, ".a line that starts with a dot\r");
    }
}

TEST(PopClientTest, RetrRefusedFallsBackToTop) {
    FakePeer peer([](FakePeer& p) {
        ListedSession::serve(p);
        EXPECT_EQ(p.receiveLine(), "RETR 1\r\n");
        p.send("-ERR RETR not here\r\n");
        // After RETR is refused, the client asks for the same message with TOP and a large line
        // count.
        EXPECT_EQ(p.receiveLine(), "TOP 1 140000\r\n");
        p.send(retrReply("by TOP", "text"));
    });
    PopClient client{PopUIdInformation{}};
    ASSERT_EQ(connect(client, peer), 1);
    ListedSession::list(client);
    const auto message = client.retrieve(1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->subject, "by TOP");
}

// Whatever goes wrong while a message arrives, nothing is returned and nothing is recorded.
TEST(PopClientTest, BrokenRetrievalsGiveNothingAndRecordNothing) {
    const struct {
        const char* name;
        std::function<void(FakePeer&)> reply;
        bool timedOut;
    } cases[] = {
        {"closed mid-reply",
         [](FakePeer& p) {
             p.send("+OK\r\nSubject: half\r\n\r\nthe first half");
             p.closeConnection();
         },
         false},
        {"stalls",
         [](FakePeer& p) {
             p.send("+OK\r\nSubject: slow\r\n\r\n");
             p.pause(1500);
         },
         true},
        {"a lone dot in the middle",
         [](FakePeer& p) { p.send("+OK\r\nSubject: x\r\n\r\nbefore\r\n.\r\nafter\r\n.\r\n"); },
         false},
        {"garbage instead of a status", [](FakePeer& p) { p.send("\x01\x02 what\r\n"); }, false},
    };
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            ListedSession::serve(p);
            p.receiveLine(); // RETR
            c.reply(p);
            // A TOP after a refused RETR gets the same treatment.
            if (!c.timedOut) {
                p.receiveLine();
                c.reply(p);
            }
        });
        PopClient client{PopUIdInformation{}};
        client.connectionTimer = 1;
        ASSERT_EQ(connect(client, peer), 1);
        ListedSession::list(client);
        EXPECT_EQ(client.retrieve(1), nullptr) << c.name;
        EXPECT_EQ(client.isTimeoutLastTransaction, c.timedOut) << c.name;
        // Nothing is recorded as fetched, so message 1 still has its identifier and stays new for
        // the next session.
        EXPECT_TRUE(client.popUIdInfo().popUIdArray.empty()) << c.name;
        EXPECT_TRUE(client.uIdOf(1)) << c.name << ": still new, fetched next time";
    }
}

TEST(PopClientTest, AnOversizedReplyFailsCleanly) {
    // One line longer than any reply may be, sent in pieces so the peer needs no copy of it.
    FakePeer peer([](FakePeer& p) {
        ListedSession::serve(p);
        p.receiveLine();
        p.send("+OK\r\n");
        // Pieces of 1 MiB, none containing a CR LF, are sent until more than kMaxReply bytes have
        // gone out.
        const std::string piece(1 << 20, 'x');
        for (std::size_t sent = 0; sent <= SocketConnection::kMaxReply; sent += piece.size()) {
            p.send(piece);
        }
        p.send(std::string(piece.size(), 'x')); // well past the cap
        p.closeConnection();
    });
    PopClient client{PopUIdInformation{}};
    ASSERT_EQ(connect(client, peer), 1);
    ListedSession::list(client);
    EXPECT_EQ(client.retrieve(1), nullptr);
    EXPECT_TRUE(client.lastMessageWasTooLarge());
    // The client reports the size failure both through the flag and as its server message.
    EXPECT_EQ(client.getServerMessage(), "The server's reply is too large.");
}

TEST(PopClientTest, LoginPicksTheExchangeAndRefusesLineBreaks) {
    const struct {
        const char* name;
        std::string greeting;
        // The 0, 2 and 7 values are mapped to the exchange each case expects.
        int type;
        std::string password;
        std::string firstCommand; // empty: nothing may be sent
        int result;
    } cases[] = {
        {"APOP wins over USER/PASS", "+OK ready <1.2@host>\r\n", 2, "tanstaaf",
         "APOP u " + *PopClient::getMd5DigestForAPOP("<1.2@host>", "tanstaaf") + "\r\n", 1},
        {"USER/PASS", "+OK ready\r\n", 2, "p", "USER u\r\n", 1},
        {"CRAM-MD5", "+OK ready\r\n", 0, "p", "AUTH CRAM-MD5\r\n", -1},
        {"unknown type", "+OK ready\r\n", 7, "p", "", -2},
        {"CR LF in the password", "+OK ready\r\n", 2, "p\r\nDELE 1", "", -2},
    };
    for (const auto& c : cases) {
        FakePeer peer([&](FakePeer& p) {
            p.send(c.greeting);
            // An empty first line is how the script checks that nothing was sent.
            const std::string first = p.receiveLine();
            EXPECT_EQ(first, c.firstCommand) << c.name;
            if (first.starts_with("AUTH")) {
                p.send("-ERR unsupported\r\n");
            } else if (!first.empty()) {
                p.send("+OK\r\n");
                if (first.starts_with("USER")) {
                    EXPECT_EQ(p.receiveLine(), "PASS " + c.password + "\r\n");
                    p.send("+OK\r\n");
                }
            }
        });
        PopClient client;
        client.connectionTimer = 0.5;
        ASSERT_EQ(connect(client, peer), 1);
        EXPECT_EQ(client.login("u", c.password, 3, c.type), c.result) << c.name;
        // The account id is set even when the login fails.
        EXPECT_EQ(client.accountId, 3);
        client.close();
    }
}

TEST(PopClientTest, DeleteReadsAndChecksTheReply) {
    FakePeer peer([](FakePeer& p) {
        p.send("+OK ready\r\n");
        EXPECT_EQ(p.receiveLine(), "DELE 1\r\n");
        p.send("+OK deleted\r\n");
        EXPECT_EQ(p.receiveLine(), "DELE 2\r\n");
        p.send("-ERR no such message\r\n");
    });
    PopClient client;
    ASSERT_EQ(connect(client, peer), 1);
    EXPECT_EQ(client.deleteMessage(1), 1);
    // A -ERR reply gives 0, and the reply is kept as the server message.
    EXPECT_EQ(client.deleteMessage(2), 0);
    EXPECT_EQ(client.getServerMessage(), "-ERR no such message\r\n");
}

} // namespace
} // namespace quilm
