// The POP3 client against the real Dovecot: every login, which messages are new, retrieving
// and storing them, deleting on the server, the 3000-message window and a 50 MB message.
#include "../../bench/HeapCount.h"
#include "TestServers.h"
#include "codec/Base64Encoding.h"
#include "net/PopClient.h"
#include "ops/MailStoreFixture.h"
#include "ops/MessageUtil.h"

#include <gtest/gtest.h>

#include <iostream>

#include <cstring>
#include <fstream>
#include <random>

namespace quilm {
namespace {

using test::TestServers;

// The last body line starts with ".", so the server dot-stuffs it on RETR and the client has to
// undo that. extraHeader is inserted before the blank line that ends the headers.
std::string message(int n, const std::string& extraHeader = "") {
    return "From: Sender <s@example.org>\r\nTo: alice@localhost\r\nSubject: Message " +
           std::to_string(n) + "\r\nDate: Tue, 2 Jan 2024 10:" + (n < 10 ? "0" : "") +
           std::to_string(n % 60) + ":00 +0000\r\nMessage-ID: <m" + std::to_string(n) +
           "@example.org>\r\n" + extraHeader + "\r\nBody of message " + std::to_string(n) +
           "\r\n.leading dot\r\n";
}

// Each test starts from empty mailboxes, with the test CA trusted and an account in the store.
class Pop3Test : public test::MailStoreTest {
protected:
    void SetUp() override {
        test::MailStoreTest::SetUp();
        const auto& s = TestServers::get();
        ASSERT_TRUE(s.purge({"alice", "bob", "carol"}));
        SocketConnection::setExtraCAFile(s.caFile);
        makeAccount(false);
    }
    void TearDown() override {
        SocketConnection::setExtraCAFile("");
        test::MailStoreTest::TearDown();
    }
    const TestServers& servers() const { return TestServers::get(); }
    const test::TestUser& alice() const { return servers().user("alice"); }

    // A logged-in client with the account's stored identifier set.
    void open(PopClient& client, int port = 0, bool ssl = false) {
        // A port of 0 selects the plain POP3 port.
        ASSERT_EQ(client.connectTo(servers().tlsName, port ? port : servers().pop3Port, ssl), 1)
            << client.getServerMessage();
        // Hands the client the identifiers already stored, so those messages are not listed as
        // new.
        auto known = PopUIdInformation::loadAll(kAccount);
        ASSERT_TRUE(known);
        client.setPopUIdInfo(*known);
        ASSERT_EQ(client.login(alice().name, alice().password, kAccount, 2), 1)
            << client.getServerMessage();
    }

    // Stores a retrieved message as a receive does, then remembers it as fetched.
    static bool store(PopClient& client, int number,
                      const std::shared_ptr<MessageInformation>& message) {
        // The identifier the client holds for `number` is stored with the message, so the next
        // login can tell it was fetched.
        const std::string uId = *client.uIdOf(number);
        const double date = message->date;
        std::int32_t messageId = 0;
        // storeReceivedMessage signals failure with a negative result. recordRetrieved then
        // remembers the number with the message's date.
        return MessageUtil::storeReceivedMessage(kAccount, FolderInformation::Inbox, message, uId,
                                                 messageId) >= 0 &&
               client.recordRetrieved(number, date);
    }

    // Fetch, store, forget, and delete on the server when asked; the subjects received.
    std::vector<std::string> receiveAll(PopClient& client, int limit, bool deleteAfter) {
        std::vector<std::string> subjects;
        // `limit` caps the listing at the newest messages not yet stored.
        const auto listed = client.getUnreadMessageIdList(limit);
        EXPECT_TRUE(listed) << client.getServerMessage();
        for (const int number : listed.value_or(std::vector<int>{})) {
            auto m = client.retrieve(number);
            EXPECT_TRUE(m) << number << ": " << client.getServerMessage();
            // Stops at the first failed retrieve rather than skipping that number.
            if (!m) {
                break;
            }
            EXPECT_TRUE(store(client, number, m));
            subjects.push_back(m->subject);
            if (deleteAfter) {
                // In POP3, DELE only marks a message; the server applies the deletion at QUIT.
                EXPECT_EQ(client.deleteMessage(number), 1);
            }
        }
        return subjects;
    }

    // Delivers messages 1 to count in one call.
    void fillInbox(const std::string& user, int count) {
        std::vector<std::string> raws;
        for (int n = 1; n <= count; ++n) {
            raws.push_back(message(n));
        }
        ASSERT_TRUE(servers().deliverMany(user, raws));
    }
};

TEST_F(Pop3Test, EveryLoginPlainAndTls) {
    // `apopServer` picks ports whose greeting offers APOP, and `type` picks the login method. Each
    // case runs plain and with TLS, and with the right and the wrong password.
    const struct {
        const char* name;
        bool apopServer;
        int type;
    } cases[] = {{"APOP (the greeting decides)", true, 2},
                 {"USER/PASS", false, 2},
                 {"CRAM-MD5", false, 0},
                 {"DIGEST-MD5", false, 1}};
    for (const auto& c : cases) {
        for (const bool ssl : {false, true}) {
            for (const bool right : {true, false}) {
                const int port = c.apopServer
                                     ? (ssl ? servers().pop3sPort : servers().pop3Port)
                                     : (ssl ? servers().pop3sNoApopPort : servers().pop3NoApopPort);
                PopClient client;
                ASSERT_EQ(client.connectTo(servers().tlsName, port, ssl), 1) << c.name;
                const int r = client.login(alice().name, right ? alice().password : "wrong",
                                           kAccount, c.type);
                // login returns 1 on success and -2 when the server refuses the password.
                EXPECT_EQ(r, right ? 1 : -2)
                    << c.name << (ssl ? " TLS" : " plain") << (right ? "" : " wrong password")
                    << ": " << client.getServerMessage();
                if (right) {
                    // The session is usable after the exchange, DIGEST-MD5's last step included.
                    EXPECT_TRUE(client.transaction("NOOP")) << c.name;
                }
                client.quit();
                client.close();
            }
        }
    }
    // A password with a space, a quote and a backslash.
    PopClient client;
    ASSERT_EQ(client.connectTo(servers().tlsName, servers().pop3NoApopPort, false), 1);
    const auto& carol = servers().user("carol");
    // Carol's password holds a space, a quote and a backslash. It has to survive DIGEST-MD5
    // quoting on the port without APOP.
    EXPECT_EQ(client.login(carol.name, carol.password, kAccount, 1), 1)
        << client.getServerMessage();
}

TEST_F(Pop3Test, ReceivesNewMailOnceAndDeletesOnlyWhatIsStored) {
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(servers().deliver("alice", message(n)));
    }
    {
        PopClient client;
        open(client);
        EXPECT_EQ(receiveAll(client, 100, false),
                  (std::vector<std::string>{"Message 1", "Message 2", "Message 3"}));
        client.quit();
    }
    ASSERT_TRUE(servers().deliver("alice", message(4)));
    {
        // Only the new one, now with deletion on the server.
        PopClient client;
        open(client);
        // Messages 1 to 3 are already recorded, so only message 4 is fetched and then deleted at
        // QUIT.
        EXPECT_EQ(receiveAll(client, 100, true), (std::vector<std::string>{"Message 4"}));
        client.quit();
        client.close();
    }
    // Only message 4 was deleted, so three remain on the server.
    EXPECT_EQ(servers().messageCount("alice"), 3);
    const auto list = MLI::loadAll(kAccount, FolderInformation::Inbox);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    const auto record =
        MessageInformation::loadAll(kAccount, FolderInformation::Inbox, list->back()->messageId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->subject, "Message 4");
    EXPECT_NE(record->body.find(".leading dot"), std::string::npos) << "dot-stuffing undone";
    // All four identifiers are recorded across the two sessions.
    EXPECT_EQ(PopUIdInformation::loadAll(kAccount)->popUIdArray.size(), 4u);
}

// Mail left on the server never hides new mail: the newest are considered, whatever the count.
TEST_F(Pop3Test, TheNewestWithinTheLimitWhateverTheMailboxSize) {
    fillInbox("alice", 3500);
    const struct {
        int limit;
        int first;
        int last;
    } cases[] = {{5000, 1, 3500}, {200, 3301, 3500}};
    for (const auto& c : cases) {
        PopClient client;
        open(client);
        const auto numbers = client.getUnreadMessageIdList(c.limit);
        ASSERT_TRUE(numbers && !numbers->empty()) << client.getServerMessage();
        EXPECT_EQ(numbers->front(), c.first);
        EXPECT_EQ(numbers->back(), c.last);
        EXPECT_EQ(numbers->size(), static_cast<std::size_t>(c.last - c.first + 1));
        // A size is known for a listed message before it is retrieved.
        EXPECT_GT(client.sizeOf(c.last).value_or(0), 0u) << "sizes from LIST";
        client.quit();
    }
}

// A large text body, plain or quoted-printable, is received and stored in about two copies of
// itself: the reply goes before the text is decoded, and the record is written a piece at a time.
TEST_F(Pop3Test, ALargeTextBodyArrivesInAboutTwoCopiesOfMemory) {
    const struct {
        const char* name;
        const char* encoding;
        const char* line;
        double bound;
    } cases[] = {
        {"plain", "7bit", "The quick brown fox jumps over the lazy dog, again and again.\r\n", 2.5},
        {"quoted-printable", "quoted-printable",
         "Caf=C3=A9 au lait, na=C3=AFve fa=C3=A7ade, and a soft break here=\r\n", 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(servers().purge(std::vector<std::string>{"alice"}));
        std::string raw = std::string("From: a@example.org\r\nSubject: text\r\nMIME-Version: "
                                      "1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Transfer-Encoding: ") +
                          c.encoding + "\r\n\r\n";
        const std::string line = c.line;
        // Repeats the line until the message passes 30 MiB (30u << 20 bytes).
        while (raw.size() < (30u << 20)) {
            raw += line;
        }
        ASSERT_TRUE(servers().deliver("alice", raw));
        const std::size_t size = raw.size();
        // Frees the test's own copy so it does not count in the heap measure.
        raw.clear();
        raw.shrink_to_fit();

        PopClient client;
        open(client);
        ASSERT_EQ(client.getUnreadMessageIdList(10), (std::vector<int>{1}));
        // Takes the live heap as a baseline and resets the peak, so peak minus baseline is the
        // growth during retrieve and store. Dividing by the raw size gives copies of the message.
        const std::size_t before = bench::heapLive();
        bench::resetHeapPeak();
        auto m = client.retrieve(1);
        ASSERT_TRUE(m) << client.getServerMessage();
        ASSERT_TRUE(store(client, 1, m));
        const double copies =
            static_cast<double>(bench::heapPeak() - before) / static_cast<double>(size);
        std::cout << c.name << ": peak heap " << copies << " message sizes\n";
        EXPECT_LT(copies, c.bound) << "peak heap while receiving, in message sizes";
        // More than half the raw size is left after decoding, since quoted-printable text shrinks
        // when decoded.
        EXPECT_GT(m->body.size(), size / 2);
        client.quit();
    }
}

TEST_F(Pop3Test, AFiftyMegabyteMessageArrivesWholeInAFewCopiesOfMemory) {
    // A fixed seed makes the 50 MiB of bytes the same on every run.
    std::mt19937 random(5);
    Bytes data(50u << 20);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    // Base64 grows the data by about 4/3, so the raw message is near 67 MiB, and the copies are
    // measured against that raw size.
    const Bytes encoded = Base64Encoding::dataEncodedWithBase64_2(data.data(), data.size(), false);
    std::string raw = "From: a@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                      "Content-Type: text/plain\r\n\r\nSee attached.\r\n--b\r\n"
                      "Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    raw.append(encoded.begin(), encoded.end());
    raw += "\r\n--b--\r\n";
    ASSERT_TRUE(servers().deliver("alice", raw));
    const std::size_t size = raw.size();
    raw.clear();
    raw.shrink_to_fit();

    PopClient client;
    open(client);
    ASSERT_EQ(client.getUnreadMessageIdList(10), (std::vector<int>{1}));
    const std::size_t before = bench::heapLive();
    bench::resetHeapPeak();
    auto m = client.retrieve(1);
    ASSERT_TRUE(m) << client.getServerMessage();
    ASSERT_TRUE(store(client, 1, m));
    const double copies =
        static_cast<double>(bench::heapPeak() - before) / static_cast<double>(size);
    EXPECT_LT(copies, 3.0) << "peak heap while receiving, in message sizes";
    client.quit();

    const auto list = MLI::loadAll(kAccount, FolderInformation::Inbox);
    ASSERT_TRUE(list && list->size() == 1u);
    auto stored =
        MessageInformation::loadAll(kAccount, FolderInformation::Inbox, list->front()->messageId);
    ASSERT_TRUE(stored);
    // The text part becomes the body, keeping the CR at its end but not the LF before the
    // boundary.
    EXPECT_EQ(stored->body, "See attached.\r");
    EXPECT_EQ(list->front()->attachmentCount, 1);
    // Attachment number 1 is the message's only attachment, the base64 part.
    auto part = AttachmentInformation::loadAll(kAccount, FolderInformation::Inbox,
                                               list->front()->messageId, 1);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->fileName, "big.bin");
    const auto path = part->getPathForBinaryFile();
    std::ifstream in(path, std::ios::binary);
    const std::string decoded((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // The attachment file must match the original bytes exactly, both in length and in content.
    ASSERT_EQ(decoded.size(), data.size()) << path;
    EXPECT_EQ(std::memcmp(decoded.data(), data.data(), data.size()), 0);
}

} // namespace
} // namespace quilm
