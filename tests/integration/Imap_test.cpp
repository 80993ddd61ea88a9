// The IMAP client against the real Dovecot: logins, the special folders and the folder tree,
// folder commands, APPEND, receiving with structure, header and first part in one round trip,
// parts on demand, flags both ways, moving, deleting and what the server lost. Server state is
// set up and checked with plain IMAP (RawClient), never with the client under test.
#include "../../bench/HeapCount.h"
#include "RawClient.h"
#include "TestServers.h"
#include "codec/Base64Encoding.h"
#include "core/ImapFlows.h"
#include "net/ImapClient.h"
#include "ops/MailStoreFixture.h"
#include "store/MessageListInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace quilm {
namespace {

using test::RawClient;
using test::TestServers;
using MLI = MessageListInformation;

// Applies what the client hands over the way the application does in essence: messages get ids
// and list entries on file and their UIDs in the folder's list; folder changes are recorded.
struct StoreDelegate : ImapClientDelegate {
    // Each folder callback is recorded here as one readable line, such as "rename 101 'Job'", so
    // that tests can compare the whole sequence or look for a single line with called().
    std::vector<std::string> calls;
    std::vector<FolderInformation> addedFolders;
    // These are pointers to folders owned by the fixture or by a test, keyed by folder id. Only a
    // folder registered here gets its UID list and message count updated, so the pointed-to object
    // has to outlive its use by the client.
    std::map<int, FolderInformation*> folders; // message work goes into these
    // The counter is pre-incremented on each issue, so the first folder id handed out is 101.
    int nextFolderId = 100;
    // The counter is pre-incremented, so the first message stored gets id 1001.
    int nextMessageId = 1000;
    struct Stored {
        int folderId;
        std::string uId;
        std::shared_ptr<MessageInformation> info;
        std::shared_ptr<MLI> entry;
    };
    // Everything stored, keyed by the message id assigned in addMessageCallback. The map's key
    // order is also the order of storing.
    std::map<int, Stored> messages;
    // Message ids in the order deleteMessageCallback received them, kept even after the messages
    // are erased.
    std::vector<int> deleted;

    // The account argument is ignored, and ids simply count up from 101.
    int issueFolderIdCallback(int) override { return ++nextFolderId; }
    void addFolderCallback(int, const FolderInformation& f) override {
        // For example, "add Work '' under 0" records the server path, the local name in quotes and
        // the parent folder id.
        calls.push_back("add " + f.folderPathOnServer + " '" + f.folderNameOnLocal + "' under " +
                        std::to_string(f.parentFolderId));
        addedFolders.push_back(f);
    }
    void deleteFolderCallback(int, int id) override {
        calls.push_back("delete " + std::to_string(id));
    }
    void moveFolderCallback(int, int id, int to) override {
        calls.push_back("move " + std::to_string(id) + " to " + std::to_string(to));
    }
    void renameFolderCallback(int, int id, const std::string& name) override {
        calls.push_back("rename " + std::to_string(id) + " '" + name + "'");
    }
    void updateFolderUIdCallback(int, int id, const std::string& uId) override {
        // Only whether a UID arrived is recorded ("set" or "empty"), because the UIDVALIDITY value
        // itself differs on every server run.
        calls.push_back("uid " + std::to_string(id) + (uId.empty() ? " empty" : " set"));
    }
    void updateParticularFolderPathCallback(int, int id, const std::string& path) override {
        // An empty path still yields a trailing space, which is why the expected list in the
        // first-session test contains "path 0 ".
        calls.push_back("path " + std::to_string(id) + " " + path);
    }
    void addMessageCallback(int accountId, int folderId, std::shared_ptr<MessageInformation> info,
                            std::shared_ptr<MLI> entry) override {
        // The client must hand over an entry with no id yet, marked -1. This callback is what
        // assigns the id.
        EXPECT_EQ(entry->messageId, -1);
        const int id = ++nextMessageId;
        entry->messageId = id;
        // A negative return from saveInAscendingOrder is taken as failure to put the list entry on
        // file.
        EXPECT_GE(MLI::saveInAscendingOrder(*entry, accountId, folderId), 0);
        if (auto found = folders.find(folderId); found != folders.end()) {
            // The date is read from info here, before info is moved into the map below. Swapping
            // these two steps would read a moved-from pointer.
            found->second->imapUIdArray.emplace_back(entry->uId, info->date);
            ++found->second->messageCount;
        }
        // Both shared pointers are moved into the stored record, so info and entry must not be
        // used after this line.
        messages[id] = {folderId, entry->uId, std::move(info), std::move(entry)};
    }
    // What the sync engine does with a message the server no longer has.
    void deleteMessageCallback(int accountId, int folderId, int messageId) {
        deleted.push_back(messageId);
        const auto found = messages.find(messageId);
        // ASSERT_NE returns from this void function on failure, so an unknown id changes neither
        // the folder nor the file.
        ASSERT_NE(found, messages.end()) << "no message " << messageId;
        if (auto f = folders.find(folderId); f != folders.end()) {
            // The UID is removed from the folder's list so that the next planReceive no longer
            // counts it as held locally.
            f->second->deleteImapUId(found->second.uId);
            --f->second->messageCount;
        }
        // The list entry is removed by account, folder and UID, mirroring saveInAscendingOrder in
        // addMessageCallback.
        EXPECT_TRUE(MLI::removeMessage(accountId, folderId, found->second.uId));
        // The erase comes last because found->second.uId is still needed on the lines above.
        messages.erase(found);
    }

    // This is a linear scan in ascending message-id order, returning the first match or nullptr.
    // The returned pointer becomes invalid once that message is erased.
    const Stored* bySubject(const std::string& subject) const {
        for (const auto& [id, stored] : messages) {
            if (stored.info->subject == subject) {
                return &stored;
            }
        }
        return nullptr;
    }
    // Duplicate subjects collapse into one entry, so the set's size does not count messages.
    std::set<std::string> subjects() const {
        std::set<std::string> out;
        for (const auto& [id, stored] : messages) {
            out.insert(stored.info->subject);
        }
        return out;
    }
    // Only an exact match of a whole recorded line counts.
    bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

// A folder name in the form a server's LIST gives it.
std::string imapName(const std::string& name) {
    // The name is turned into the modified UTF-7 form that LIST uses. For plain ASCII without '&',
    // the result equals the input.
    Bytes encoded = Base64Encoding::dataUsingModifiedUTF7Encoding(name);
    // Trailing zero bytes are dropped so that the returned string carries no NUL at its end.
    while (!encoded.empty() && encoded.back() == 0) {
        encoded.pop_back();
    }
    return std::string(encoded.begin(), encoded.end());
}

std::string message(int n, const std::string& body = "") {
    char date[64];
    // The day cycles through 1 + n % 28, so n = 25 gives day 26 and n = 28 gives day 1. The
    // weekday text stays fixed.
    std::snprintf(date, sizeof date, "Tue, %d Jan 2024 10:00:00 +0000", 1 + n % 28);
    // Lines end in CRLF, and the Message-ID is unique per n. With no body given, the body is "Body
    // of message n".
    return "From: Sender <s@example.org>\r\nTo: alice@localhost\r\nSubject: Message " +
           std::to_string(n) + "\r\nDate: " + date + "\r\nMessage-ID: <m" + std::to_string(n) +
           "@example.org>\r\n\r\n" +
           (body.empty() ? "Body of message " + std::to_string(n) : body) + "\r\n";
}

// Text, a PNG, and a forwarded message that is itself multipart.
const char* const kForwarded = "From: a@localhost\r\n"
                               "Subject: forwarded\r\n"
                               "Date: Wed, 3 Jan 2024 10:00:00 +0000\r\n"
                               "MIME-Version: 1.0\r\n"
                               "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                               "\r\n"
                               "--outer\r\n"
                               "Content-Type: text/plain; charset=us-ascii\r\n"
                               "\r\n"
                               "the covering note\r\n"
                               "--outer\r\n"
                               "Content-Type: image/png; name=\"dot.png\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n"
                               "\r\n"
                               "bWFya2VyLXBuZw==\r\n"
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
                               "inner plain\r\n"
                               "--in\r\n"
                               "Content-Type: text/html; charset=us-ascii\r\n"
                               "\r\n"
                               "<p>inner html</p>\r\n"
                               "--in--\r\n"
                               "--outer--\r\n";

// Each test starts with empty mailboxes for all three users, a fresh account, and the inbox
// registered with the delegate.
class ImapTest : public test::MailStoreTest {
protected:
    void SetUp() override {
        test::MailStoreTest::SetUp();
        const auto& s = TestServers::get();
        // All three users are purged, because the tests log in as alice and carol and deliver to
        // alice.
        ASSERT_TRUE(s.purge({"alice", "bob", "carol"}));
        // TLS connections are pointed at the test servers' CA file. TearDown resets this to an
        // empty path so later tests are not affected.
        SocketConnection::setExtraCAFile(s.caFile);
        UserDefaultsInitialize::initialize();
        makeAccount(true);
        client.delegate = &store;
        // The inbox record is registered in store.folders so that received messages update its UID
        // list, which planReceive reads on the next round.
        inbox.folderId = FolderInformation::Inbox;
        // This is a placeholder identity. receiveInbox replaces it with the listed UIDVALIDITY.
        inbox.uId = "inbox";
        inbox.folderPathOnServer = "INBOX";
        store.folders[inbox.folderId] = &inbox;
    }
    void TearDown() override {
        // The client session is closed before the base teardown runs.
        client.close();
        SocketConnection::setExtraCAFile("");
        test::MailStoreTest::TearDown();
    }
    const TestServers& servers() const { return TestServers::get(); }
    const test::TestUser& alice() const { return servers().user("alice"); }

    // type is passed through as the login mechanism number, and ssl chooses between the plain and
    // the TLS port. Both connectTo and login report success as 1, and the server's message is
    // shown when they fail.
    void open(int type = 2, bool ssl = false) {
        ASSERT_EQ(client.connectTo(servers().tlsName,
                                   ssl ? servers().imapsPort : servers().imapPort, ssl),
                  1)
            << client.getServerMessage();
        ASSERT_EQ(client.login(alice().name, alice().password, kAccount, "alice@localhost", type),
                  1)
            << client.getServerMessage();
    }

    // A plain IMAP session of the user, for setting up and checking the server.
    std::unique_ptr<RawClient> raw(const std::string& user = "alice") {
        // The session reads the greeting line and then logs in with tag "l". It returns nullptr
        // only if connecting or the greeting fails; a refused login is only reported.
        std::string error;
        auto c = RawClient::connect(servers().host, servers().imapPort, error);
        EXPECT_TRUE(c) << error;
        if (!c || !c->readLine()) {
            return nullptr;
        }
        const auto& u = servers().user(user);
        const auto r = c->imapCommand("l", "LOGIN " + ImapCommand::quoted(u.name) + " " +
                                               ImapCommand::quoted(u.password));
        EXPECT_TRUE(r && r->tagged.starts_with("l OK")) << (r ? r->tagged : "no reply");
        return c;
    }
    // The tagged line of one command of a plain session.
    std::string rawCommand(RawClient& c, const std::string& command,
                           std::vector<std::string>* untagged = nullptr) {
        // Every command uses tag "r", so callers check for "r OK" or "r NO". A missing reply
        // yields "no reply", which matches neither.
        const auto r = c.imapCommand("r", command);
        if (!r) {
            return "no reply";
        }
        // Untagged lines are copied out only when the caller asked for them.
        if (untagged) {
            *untagged = r->untagged;
        }
        return r->tagged;
    }
    // The UIDs of a mailbox, ascending, read over a plain session.
    std::vector<std::string> serverUIds(const std::string& mailbox) {
        // Each call opens its own session, so the result reflects the server after the client's
        // work, not a cached selection.
        auto c = raw();
        std::vector<std::string> untagged;
        EXPECT_TRUE(rawCommand(*c, "SELECT " + ImapCommand::quoted(mailbox)).starts_with("r OK"));
        EXPECT_TRUE(rawCommand(*c, "UID SEARCH ALL", &untagged).starts_with("r OK"));
        std::vector<std::string> uIds;
        for (const auto& line : untagged) {
            std::istringstream words(line);
            std::string word;
            // The first two words are skipped. For "* SEARCH 7 8", this leaves the UIDs "7" and
            // "8".
            words >> word >> word; // "*" "SEARCH"
            while (words >> word) {
                uIds.push_back(word);
            }
        }
        return uIds;
    }
    std::string serverFetch(const std::string& mailbox, const std::string& uId,
                            const std::string& items) {
        // All untagged lines are joined with newlines, so callers can search the FETCH reply for a
        // flag or a date.
        auto c = raw();
        std::vector<std::string> untagged;
        EXPECT_TRUE(rawCommand(*c, "SELECT " + ImapCommand::quoted(mailbox)).starts_with("r OK"));
        EXPECT_TRUE(
            rawCommand(*c, "UID FETCH " + uId + " (" + items + ")", &untagged).starts_with("r OK"));
        std::string all;
        for (const auto& line : untagged) {
            all += line + "\n";
        }
        return all;
    }
    // Messages 1 to `count` (message(n)) in Alice's inbox.
    bool deliverNumbered(int count) {
        std::vector<std::string> raws;
        // Messages are numbered from 1, so message(n) carries the subject "Message n".
        for (int n = 1; n <= count; ++n) {
            raws.push_back(message(n));
        }
        return servers().deliverMany(alice().name, raws);
    }
    // Receives what the client would fetch into the inbox now.
    // Receives what the sync engine would fetch into the inbox now.
    std::vector<std::string> receiveInbox(int limit = 100) {
        // LISTing the folder yields its UIDVALIDITY and the server's UIDs, which planReceive
        // compares with the local UID list.
        const auto listing = client.listFolder(inbox.folderPathOnServer);
        EXPECT_TRUE(listing) << client.getServerMessage();
        if (!listing) {
            return {};
        }
        // The server's UIDVALIDITY becomes the inbox's identity before any message is stored under
        // it.
        inbox.uId = listing->uIdValidity;
        const auto plan = ImapFlows::planReceive(*listing, inbox.imapUIdArray, limit);
        // Messages gone from the server are deleted before new ones are fetched. Each is found by
        // its UID through the list entries saved in addMessageCallback.
        for (const auto& uId : plan.gone) {
            store.deleteMessageCallback(kAccount, inbox.folderId,
                                        MLI::getMessageId(kAccount, inbox.folderId, uId));
        }
        const auto& uIds = plan.fetch;
        for (const auto& uId : uIds) {
            // Each retrieveMessage stores through addMessageCallback, which appends the UID to
            // inbox.imapUIdArray for the next plan.
            EXPECT_EQ(client.retrieveMessage(inbox, uId), 1) << uId << client.getServerMessage();
        }
        return uIds;
    }

    // The store is declared before the client, so it is destroyed after the client whose delegate
    // points to it.
    StoreDelegate store;
    ImapClient client;
    FolderInformation inbox;
};

TEST_F(ImapTest, LogsInWithEveryMechanismOverPlainAndTls) {
    struct Case {
        bool ssl;
        int type;
    };
    // Three mechanism numbers are tried over both the plain and the TLS port, making six logins in
    // all.
    for (const Case c : {Case{false, 0}, Case{false, 1}, Case{false, 2}, Case{true, 0},
                         Case{true, 1}, Case{true, 2}}) {
        SCOPED_TRACE(std::to_string(c.type) + (c.ssl ? " over TLS" : " plain"));
        open(c.type, c.ssl);
        EXPECT_TRUE(client.hasCapability("UIDPLUS")) << "capabilities after login";
        EXPECT_TRUE(client.noop());
        // quit followed by close leaves the client in a state where the next loop pass can call
        // connectTo again.
        client.quit();
        client.close();
        EXPECT_FALSE(client.noop()) << "a closed session does not answer";
    }
    // A password with a quote, a backslash and a space goes as a quoted string.
    const auto& carol = servers().user("carol");
    // The same client reconnects, this time to the host name instead of tlsName, on the plain
    // port.
    ASSERT_EQ(client.connectTo(servers().host, servers().imapPort, false), 1);
    EXPECT_EQ(client.login(carol.name, carol.password, 2, carol.address, 2), 1)
        << client.getServerMessage();
    // carol logs in under account id 2 with her own address, which the client reports as a
    // different account.
    EXPECT_FALSE(client.isSameAsPriorAccount);

    for (const int type : {0, 2}) {
        // A new connection is opened for each wrong login, and -2 distinguishes a refused login
        // from other failures.
        ASSERT_EQ(client.connectTo(servers().host, servers().imapPort, false), 1);
        EXPECT_EQ(client.login(alice().name, "wrong", kAccount, alice().address, type), -2);
        EXPECT_NE(client.getServerMessage(), "");
    }
}

TEST_F(ImapTest, FirstSessionLearnsSpecialFoldersAndTheTreeIsMirrored) {
    // The child folder's name must be sent in modified UTF-7, exactly as LIST will later return
    // it.
    const std::string japanese = imapName("日本語");
    {
        // The raw session lives only inside this block, so it has logged out before the client
        // logs in.
        auto c = raw();
        for (const std::string& name : std::vector<std::string>{
                 "Work", "Work." + japanese, "My \"Box\" \\ 1", "Archive", "Archive.2024"}) {
            ASSERT_TRUE(rawCommand(*c, "CREATE " + ImapCommand::quoted(name)).starts_with("r OK"))
                << name;
        }
    }
    AccountInformation account;
    account.accountId = kAccount;
    ASSERT_TRUE(account.load());
    // The default separator is written on purpose, so the test can check that
    // initializeImapFolders learns the real one.
    account.imapSeparator = AccountInformation::kDefaultSeparator;
    ASSERT_TRUE(account.save());
    open();

    // Besides the separator, this fills in the special folder names and records the server path of
    // each special folder.
    ASSERT_EQ(client.initializeImapFolders(account), 1) << client.getServerMessage();
    EXPECT_EQ(client.separator, '.');
    EXPECT_EQ(account.imapDrafts, "Drafts");
    EXPECT_EQ(account.imapSentMessage, "Sent");
    EXPECT_EQ(account.imapDeletedMessage, "Trash");
    EXPECT_EQ(account.imapSeparator.value_or(""), ".") << "learnt for the caller to save";
    // The ids 0, -1, -4, -2 and -5 appear in this order, and id 0 receives an empty path.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"path 0 ", "path -1 INBOX", "path -4 Drafts",
                                                     "path -2 Sent", "path -5 Trash"}));
    // Known now: a second initialisation sends nothing and changes nothing.
    store.calls.clear();
    ASSERT_EQ(client.initializeImapFolders(account), 1);
    EXPECT_TRUE(store.calls.empty());

    store.calls.clear();
    // This adds the server's ordinary folders under local parents and gives the special folders
    // the server's identities.
    ASSERT_EQ(client.createFolderTree(), 1) << client.getServerMessage();
    std::map<std::string, FolderInformation> added;
    for (const auto& f : store.addedFolders) {
        added[f.folderPathOnServer] = f;
    }
    // Exactly the five folders created above are added. INBOX, Drafts, Sent and Trash are special
    // and are not added.
    ASSERT_EQ(added.size(), 5u) << testing::PrintToString(store.calls);
    // Parent 0 stands for the top level, as with the move checked at the end of the test.
    EXPECT_EQ(added["Work"].parentFolderId, 0);
    EXPECT_EQ(added["Work." + japanese].folderNameOnLocal, "日本語");
    // The child's parent is the id issued for "Work", not a path, so the tree survives renames.
    EXPECT_EQ(added["Work." + japanese].parentFolderId, added["Work"].folderId);
    EXPECT_EQ(added["My \"Box\" \\ 1"].folderNameOnLocal, "My \"Box\" \\ 1");
    EXPECT_EQ(added["Archive.2024"].parentFolderId, added["Archive"].folderId);
    for (const auto& [path, f] : added) {
        EXPECT_FALSE(f.uId.empty()) << path << ": the UIDVALIDITY is the identity";
    }
    // The special folders get the server's identities; the local "Lists" is gone there.
    for (const int id : {-1, -2, -4, -5}) {
        EXPECT_TRUE(store.called("uid " + std::to_string(id) + " set")) << id;
    }
    // Folder 5 is a local default record that has no counterpart on the server.
    EXPECT_TRUE(store.called("delete 5"));

    // The records as the application would have saved them, then a rename on the server.
    FolderList local = FolderInformation::loadAll(kAccount);
    // The delete reported above is applied to the loaded records, so the saved state matches what
    // the client asked for.
    std::erase_if(local, [](const auto& f) { return f->folderId == 5; });
    for (const auto& f : store.addedFolders) {
        local.push_back(std::make_shared<FolderInformation>(f));
    }
    // The records are saved so that the next createFolderTree compares the server against them and
    // not against defaults.
    ASSERT_TRUE(FolderInformation::saveAll(local, kAccount));
    {
        auto c = raw();
        // Renaming Work renames its child with it on the server, and Archive.2024 becomes the
        // top-level folder Old2024.
        ASSERT_TRUE(rawCommand(*c, "RENAME Work Job").starts_with("r OK"));
        ASSERT_TRUE(rawCommand(*c, "RENAME Archive.2024 Old2024").starts_with("r OK"));
    }
    store.calls.clear();
    store.addedFolders.clear();
    ASSERT_EQ(client.createFolderTree(), 1) << client.getServerMessage();
    const int work = added["Work"].folderId;
    const int child = added["Work." + japanese].folderId;
    const int moved = added["Archive.2024"].folderId;
    // Identities from the first pass let the renamed folder keep its id and just get the new local
    // name.
    EXPECT_TRUE(store.called("rename " + std::to_string(work) + " 'Job'"));
    EXPECT_TRUE(store.called("rename " + std::to_string(child) + " '日本語'"))
        << "the child's path changed with its parent";
    // Old2024 now has no parent in the server's tree, so the record moves to 0 instead of being
    // deleted and re-added.
    EXPECT_TRUE(store.called("move " + std::to_string(moved) + " to 0"));
    // No add and no delete show that every renamed folder was matched to its existing record.
    EXPECT_TRUE(store.addedFolders.empty()) << testing::PrintToString(store.calls);
    for (const auto& call : store.calls) {
        EXPECT_FALSE(call.starts_with("delete")) << call;
    }
}

TEST_F(ImapTest, CreatesRenamesAndDeletesFoldersWithAwkwardNames) {
    open();
    const std::string name = imapName("予定 \"A\" \\ B");
    std::string uId;
    // createFolder hands back the new folder's UIDVALIDITY through uId.
    ASSERT_EQ(client.createFolder(name, uId), 1) << client.getServerMessage();
    EXPECT_FALSE(uId.empty());
    // This raw session stays open through the rename and delete, checking the server after each
    // step.
    auto c = raw();
    std::vector<std::string> untagged;
    ASSERT_TRUE(rawCommand(*c, "STATUS " + ImapCommand::quoted(name) + " (UIDVALIDITY)", &untagged)
                    .starts_with("r OK"));
    ASSERT_EQ(untagged.size(), 1u);
    // Matching up to the closing parenthesis makes sure the whole number is compared. For example,
    // uId "12" would not match "UIDVALIDITY 123)".
    EXPECT_NE(untagged[0].find("UIDVALIDITY " + uId + ")"), std::string::npos) << untagged[0];

    const std::string renamed = imapName("改名 \"B\"");
    ASSERT_EQ(client.renameFolderFrom(name, renamed), 1) << client.getServerMessage();
    EXPECT_TRUE(rawCommand(*c, "STATUS " + ImapCommand::quoted(renamed) + " (MESSAGES)")
                    .starts_with("r OK"));
    ASSERT_EQ(client.deleteFolder(renamed), 1) << client.getServerMessage();
    // STATUS on the deleted name must now be refused with "r NO".
    EXPECT_TRUE(rawCommand(*c, "STATUS " + ImapCommand::quoted(renamed) + " (MESSAGES)")
                    .starts_with("r NO"));

    // A refusal by the server returns 0, not a negative value, and the server message carries the
    // client's tagged NO line.
    EXPECT_EQ(client.deleteFolder("Nowhere"), 0);
    EXPECT_NE(client.getServerMessage().find("DEL NO"), std::string::npos);
    EXPECT_EQ(client.createFolder("INBOX", uId), 0) << "the server refuses; the session goes on";
    EXPECT_NE(client.getServerMessage(), "");
    // After the two refusals, the same session still answers, so a NO does not close the
    // connection.
    EXPECT_TRUE(client.noop()) << client.getServerMessage();
}

TEST_F(ImapTest, AppendedMessagesCarryFlagsDateAndComeBackWhole) {
    open();
    MessageInformation m;
    m.from = "Alice <alice@localhost>";
    m.toArray = {"bob@localhost"};
    m.subject = "日本語の件名 with \"quotes\"";
    m.body = "本文です。\r\nSecond line\r\n.leading dot";
    FolderInformation drafts;
    drafts.folderId = FolderInformation::Drafts;
    drafts.folderPathOnServer = "Drafts";
    FolderInformation sent;
    sent.folderId = FolderInformation::Sent;
    sent.folderPathOnServer = "Sent";
    const double date = 1700000000; // 14-Nov-2023 22:13:20 UTC

    std::string draftUId;
    // Appending to the Drafts folder sets \Draft and \Seen on the server copy, as the checks below
    // show.
    ASSERT_EQ(client.appendMessage(drafts, m, date, draftUId), 1) << client.getServerMessage();
    EXPECT_EQ(serverUIds("Drafts"), std::vector<std::string>{draftUId});
    const std::string draftFlags = serverFetch("Drafts", draftUId, "FLAGS");
    EXPECT_NE(draftFlags.find("\\Draft"), std::string::npos) << draftFlags;
    EXPECT_NE(draftFlags.find("\\Seen"), std::string::npos) << draftFlags;

    std::string sentUId;
    // The same message appended to Sent gets no \Draft, and the given date becomes its
    // INTERNALDATE.
    ASSERT_EQ(client.appendMessage(sent, m, date, sentUId), 1) << client.getServerMessage();
    EXPECT_EQ(serverUIds("Sent"), std::vector<std::string>{sentUId});
    const std::string sentData = serverFetch("Sent", sentUId, "FLAGS INTERNALDATE");
    EXPECT_EQ(sentData.find("\\Draft"), std::string::npos) << sentData;
    EXPECT_NE(sentData.find("Nov-2023"), std::string::npos) << sentData;

    // A 10 MB body travels as one literal.
    MessageInformation big = m;
    big.subject = "big";
    big.body.clear();
    // Lines are added until the body reaches at least 10,000,000 bytes, each line mixing ASCII
    // with multibyte text.
    for (int line = 0; big.body.size() < 10'000'000; ++line) {
        big.body += "line " + std::to_string(line) + " of a long message, 日本語も\r\n";
    }
    std::string bigUId;
    ASSERT_EQ(client.appendMessage(sent, big, date, bigUId), 1) << client.getServerMessage();

    // Fetched back by the client itself, both arrive whole.
    FolderInformation sentLocal = sent;
    sentLocal.uId = "sent";
    // sentLocal is registered so that messages retrieved from Sent update its UID list, just as
    // the inbox's list is updated.
    store.folders[sentLocal.folderId] = &sentLocal;
    ASSERT_EQ(client.retrieveMessage(sentLocal, sentUId), 1) << client.getServerMessage();
    ASSERT_EQ(client.retrieveMessage(sentLocal, bigUId), 1) << client.getServerMessage();
    const auto* back = store.bySubject(m.subject);
    ASSERT_TRUE(back) << testing::PrintToString(store.subjects());
    EXPECT_NE(back->info->body.find("本文です。"), std::string::npos) << back->info->body;
    EXPECT_NE(back->info->body.find(".leading dot"), std::string::npos);
    const auto* bigBack = store.bySubject("big");
    ASSERT_TRUE(bigBack);
    std::string expected = big.body; // as stored: lines end in CR
    // Every '\n' is erased, so "a\r\nb\r\n" becomes "a\rb\r", which is the stored form.
    std::erase(expected, '\n');
    // The comparison uses EXPECT_TRUE with == so that a failure prints two sizes instead of two 10
    // MB strings.
    EXPECT_TRUE(bigBack->info->body == expected)
        << bigBack->info->body.size() << " bytes for " << expected.size();

    // An upload replayed after a run was cut short finds its first copy instead of adding one.
    std::string first;
    std::string again;
    // The last argument is the same key both times, and the second append must return the UID of
    // the first copy.
    ASSERT_EQ(client.appendMessage(sent, m, date, first, "quilm-l1700000000.5"), 1)
        << client.getServerMessage();
    ASSERT_EQ(client.appendMessage(sent, m, date, again, "quilm-l1700000000.5"), 1)
        << client.getServerMessage();
    EXPECT_EQ(again, first);
    // Sent now holds sentUId, bigUId and first, and the replayed append added nothing.
    EXPECT_EQ(serverUIds("Sent").size(), 3u) << "the two copies above and this one";

    FolderInformation missing = sent;
    missing.folderPathOnServer = "No such folder";
    std::string none;
    // Appending to a folder that does not exist is refused with 0, and the server's reason is
    // kept.
    EXPECT_EQ(client.appendMessage(missing, m, date, none), 0);
    EXPECT_NE(client.getServerMessage(), "");
}

// A large text body is fetched, parsed and stored in about two copies of itself, whole or
// quoted-printable, and whether its text comes with the structure or as the whole message.
TEST_F(ImapTest, ALargeTextMessageArrivesInAboutTwoCopiesOfMemory) {
    const struct {
        const char* name;
        const char* encoding;
        const char* line;
    } cases[] = {
        {"plain", "7bit", "The quick brown fox jumps over the lazy dog, again and again.\r\n"},
        {"quoted-printable", "quoted-printable",
         "Caf=C3=A9 au lait, na=C3=AFve fa=C3=A7ade, and a soft break here=\r\n"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(servers().purge(std::vector<std::string>{"alice"}));
        std::string raw = std::string("From: a@example.org\r\nSubject: ") + c.name +
                          "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Transfer-Encoding: " +
                          c.encoding + "\r\n\r\n";
        const std::string line = c.line;
        // The loop runs until the message reaches 30u << 20 bytes, which is 31,457,280. The size
        // kept below is therefore slightly above that.
        while (raw.size() < (30u << 20)) {
            raw += line;
        }
        ASSERT_TRUE(servers().deliver("alice", raw));
        const std::size_t size = raw.size();
        // The raw text is freed before the baseline is read, so its buffer counts neither in
        // before nor in the peak.
        raw.clear();
        raw.shrink_to_fit();
        // The previous case's UID is forgotten locally. Otherwise, after the purge, planReceive
        // would report it gone and deleteMessageCallback would look for a message already cleared.
        inbox.imapUIdArray.clear();

        const std::size_t before = bench::heapLive();
        bench::resetHeapPeak();
        ASSERT_EQ(receiveInbox().size(), 1u);
        // The extra peak over the baseline is divided by the message size. For example, a 60 MiB
        // rise for a 30 MiB message gives 2.0.
        const double copies =
            static_cast<double>(bench::heapPeak() - before) / static_cast<double>(size);
        std::cout << c.name << ": peak heap " << copies << " message sizes\n";
        EXPECT_LT(copies, 2.5) << "peak heap while receiving, in message sizes";
        const auto* back = store.bySubject(c.name);
        ASSERT_TRUE(back);
        // Quoted-printable decoding shrinks the body, so more than half the raw size is the bar
        // for both cases.
        EXPECT_GT(back->info->body.size(), size / 2);
        // Dropping the stored body keeps the previous case's copy out of the next case's heap.
        store.messages.clear();
    }
}

TEST_F(ImapTest, ReceivesTheNewestFirstRoundThenOnlyNewerMessages) {
    ASSERT_TRUE(deliverNumbered(25));
    open();
    // Under the fixture's default limit of 100, this first round still fetches only the 20 newest
    // of the 25 messages.
    const auto first = receiveInbox();
    const auto all = serverUIds("INBOX");
    ASSERT_EQ(all.size(), 25u);
    // Skipping the first 5 of the 25 ascending UIDs leaves the 20 newest, in the order the plan
    // fetches them.
    EXPECT_EQ(first, std::vector<std::string>(all.begin() + 5, all.end()))
        << "the 20 newest, oldest first";
    ASSERT_EQ(store.messages.size(), 20u);
    const auto* m25 = store.bySubject("Message 25");
    ASSERT_TRUE(m25);
    EXPECT_EQ(m25->info->body, "Body of message 25\r") << "lines end in CR as stored";
    EXPECT_EQ(m25->entry->attachmentCount, 0);
    EXPECT_EQ(serverFetch("INBOX", m25->uId, "FLAGS").find("\\Seen"), std::string::npos)
        << "receiving does not mark mail read on the server";

    // Nothing newer: nothing to fetch, and the five older ones are not fetched back.
    EXPECT_TRUE(receiveInbox().empty());
    ASSERT_TRUE(servers().deliver(alice().name, message(26)));
    // Only message 26, newer than every UID held, is fetched.
    const auto next = receiveInbox();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(store.bySubject("Message 26"));
}

TEST_F(ImapTest, StructureHeaderAndFirstPartArriveTogetherAndOtherPartsOnDemand) {
    ASSERT_TRUE(servers().deliver(alice().name, kForwarded));
    open();
    // A single fetch brings the structure, the header and the first part, as the checks below rely
    // on.
    ASSERT_EQ(receiveInbox().size(), 1u);
    const auto* m = store.bySubject("forwarded");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->info->body, "the covering note");
    // The count takes in nested parts: the PNG plus the two inner parts of the forwarded message.
    EXPECT_EQ(m->entry->attachmentCount, 3) << "the PNG and the forwarded message's two parts";

    // Parts by their IMAP numbers, the forwarded message's own parts below it.
    std::map<std::string, std::string> numbers;
    // A generic lambda cannot name itself, so it is passed itself as self to recurse into each
    // part's own list.
    const auto collect = [&](const auto& self, const AttachmentList& parts) -> void {
        for (const auto& part : parts) {
            std::string uId;
            std::string number;
            // Only parts for which getUId gives a UID and an IMAP part number are recorded, keyed
            // by that number.
            if (part->getUId(uId, number)) {
                numbers[number] = part->mimeType;
            }
            self(self, part->attachmentInfoArray);
        }
    };
    collect(collect, m->info->attachmentInfoArray);
    EXPECT_EQ(numbers, (std::map<std::string, std::string>{
                           {"2", "image/png"}, {"3.1", "text/plain"}, {"3.2", "text/html"}}))
        << "part 1 became the body";
    // The body comes back as stored on the server, still in base64, and is not decoded.
    const auto png = client.getAttachmentBody(m->uId, "2", nullptr);
    ASSERT_TRUE(png) << client.getServerMessage();
    EXPECT_EQ(std::string(png->begin(), png->end()), "bWFya2VyLXBuZw==");
    // "3.2" addresses the HTML part inside the forwarded message, one level down.
    const auto inner = client.getAttachmentBody(m->uId, "3.2", nullptr);
    ASSERT_TRUE(inner) << client.getServerMessage();
    EXPECT_EQ(std::string(inner->begin(), inner->end()), "<p>inner html</p>");
    // A part number that is not a valid section specifier makes the call fail before any command
    // goes out.
    EXPECT_FALSE(client.getAttachmentBody(m->uId, "1]) (X", nullptr)) << "never sent";
}

TEST_F(ImapTest, MessagesGoneOrDeletedOnTheServerGoLocallyAndOnlyThose) {
    ASSERT_TRUE(deliverNumbered(4));
    open();
    ASSERT_EQ(receiveInbox().size(), 4u);
    const auto uIds = serverUIds("INBOX");
    {
        auto c = raw();
        // The first message is expunged, while the second is only flagged \Deleted and stays on
        // the server.
        ASSERT_TRUE(rawCommand(*c, "SELECT INBOX").starts_with("r OK"));
        ASSERT_TRUE(
            rawCommand(*c, "UID STORE " + uIds[0] + " +FLAGS (\\Deleted)").starts_with("r OK"));
        ASSERT_TRUE(rawCommand(*c, "EXPUNGE").starts_with("r OK"));
        ASSERT_TRUE(
            rawCommand(*c, "UID STORE " + uIds[1] + " +FLAGS (\\Deleted)").starts_with("r OK"));
    }
    // Both go locally: the expunged message and the one flagged \Deleted. Neither counts as new.
    EXPECT_TRUE(receiveInbox().empty());
    EXPECT_EQ(store.deleted.size(), 2u);
    EXPECT_EQ(store.subjects(), (std::set<std::string>{"Message 3", "Message 4"}));

    // An emptied server folder empties the local one.
    {
        auto c = raw();
        ASSERT_TRUE(rawCommand(*c, "SELECT INBOX").starts_with("r OK"));
        // The UID set 1:* covers every message in the folder.
        ASSERT_TRUE(rawCommand(*c, "UID STORE 1:* +FLAGS (\\Deleted)").starts_with("r OK"));
        ASSERT_TRUE(rawCommand(*c, "EXPUNGE").starts_with("r OK"));
    }
    EXPECT_TRUE(receiveInbox().empty());
    EXPECT_TRUE(store.messages.empty());
    // The deletions also emptied the inbox's UID list through deleteMessageCallback.
    EXPECT_TRUE(inbox.imapUIdArray.empty());
}

TEST_F(ImapTest, FlagsTravelBothWays) {
    ASSERT_TRUE(deliverNumbered(3));
    open();
    ASSERT_EQ(receiveInbox().size(), 3u);
    const auto uIds = serverUIds("INBOX");

    // A comma-separated UID set marks both messages in one call.
    ASSERT_EQ(client.updateSeenFlag(uIds[0] + "," + uIds[1], "INBOX", true), 1)
        << client.getServerMessage();
    EXPECT_NE(serverFetch("INBOX", uIds[0], "FLAGS").find("\\Seen"), std::string::npos);
    EXPECT_NE(serverFetch("INBOX", uIds[1], "FLAGS").find("\\Seen"), std::string::npos);
    // Clearing \Seen on the second message leaves the first one still marked.
    ASSERT_EQ(client.updateSeenFlag(uIds[1], "INBOX", false), 1);
    EXPECT_EQ(serverFetch("INBOX", uIds[1], "FLAGS").find("\\Seen"), std::string::npos);
    ASSERT_EQ(client.updateAnsweredFlag(uIds[2], "INBOX", true), 1);
    EXPECT_NE(serverFetch("INBOX", uIds[2], "FLAGS").find("\\Answered"), std::string::npos);

    // The server's marks as the sync engine reads them, over the whole folder.
    std::vector<std::string> unseen;
    std::vector<std::string> answered;
    ASSERT_EQ(client.searchFlags("INBOX", unseen, answered), 1) << client.getServerMessage();
    // uIds[0] stays seen, uIds[1] was unmarked again, and uIds[2] was never seen. Unseen UIDs are
    // listed ascending.
    EXPECT_EQ(unseen, (std::vector<std::string>{uIds[1], uIds[2]}));
    EXPECT_EQ(answered, std::vector<std::string>{uIds[2]});
    // A string that is not a UID set returns 0 without anything being sent.
    EXPECT_EQ(client.updateSeenFlag("1) (X", "INBOX", true), 0) << "not a UID set: not sent";
}

TEST_F(ImapTest, MovesCopyFirstAndReportTheNewUIds) {
    ASSERT_TRUE(deliverNumbered(4));
    {
        auto c = raw();
        ASSERT_TRUE(rawCommand(*c, "CREATE Work").starts_with("r OK"));
    }
    open();
    const auto uIds = serverUIds("INBOX");
    ASSERT_EQ(uIds.size(), 4u);

    std::vector<std::string> moved;
    // UID 999 does not exist in INBOX, so its place in moved is left empty while the other two get
    // their new UIDs in Work.
    ASSERT_EQ(client.moveMessage(uIds[0] + "," + uIds[2] + ",999", "INBOX", "Work", moved), 1)
        << client.getServerMessage();
    const auto inWork = serverUIds("Work");
    ASSERT_EQ(inWork.size(), 2u);
    EXPECT_EQ(moved, (std::vector<std::string>{inWork[0], inWork[1], ""}));
    // Only the two messages that were copied are removed from INBOX.
    EXPECT_EQ(serverUIds("INBOX"), (std::vector<std::string>{uIds[1], uIds[3]}));

    // A copy the server refuses deletes nothing.
    EXPECT_EQ(client.moveMessage(uIds[1], "INBOX", "No such folder", moved), 0);
    EXPECT_NE(client.getServerMessage(), "");
    EXPECT_EQ(serverUIds("INBOX").size(), 2u);
    // Moving into the same folder is refused with 0 and reports no UIDs.
    EXPECT_EQ(client.moveMessage(uIds[1], "INBOX", "INBOX", moved), 0);
    EXPECT_TRUE(moved.empty());

    // deleteMessage removes uIds[1] from INBOX on the server.
    ASSERT_EQ(client.deleteMessage(uIds[1], "INBOX"), 1) << client.getServerMessage();
    EXPECT_EQ(serverUIds("INBOX"), std::vector<std::string>{uIds[3]});
}

TEST_F(ImapTest, LongUIdSetsAreSplitNeverCut) {
    ASSERT_TRUE(deliverNumbered(400));
    open();
    const auto uIds = serverUIds("INBOX");
    ASSERT_EQ(uIds.size(), 400u);
    // Three of every four: no range would shorten it.
    std::string set;
    std::string expected;
    for (std::size_t i = 0; i < uIds.size(); ++i) {
        // Indexes with i % 4 == 3 are skipped, so 300 of the 400 UIDs remain, and the gaps keep
        // ranges from shortening the set.
        if (i % 4 != 3) {
            set += (set.empty() ? "" : ",") + uIds[i];
            // Each UID is preceded by one space, matching the "* SEARCH 1 2 3 5 ..." form of the
            // reply.
            expected += " " + uIds[i];
        }
    }
    // The set is longer than the client's limit, so updateSeenFlag has to send it in more than one
    // command.
    ASSERT_GT(set.size(), ImapClient::kMaxUIdSetLength);
    ASSERT_EQ(client.updateSeenFlag(set, "INBOX", true), 1) << client.getServerMessage();
    auto c = raw();
    std::vector<std::string> untagged;
    ASSERT_TRUE(rawCommand(*c, "SELECT INBOX").starts_with("r OK"));
    ASSERT_TRUE(rawCommand(*c, "UID SEARCH SEEN", &untagged).starts_with("r OK"));
    ASSERT_EQ(untagged.size(), 1u);
    // An exact match shows that every UID in the set was marked and no other UID was, so no UID
    // was lost or cut where the set was split.
    EXPECT_EQ(untagged[0], "* SEARCH" + expected);
}

} // namespace
} // namespace quilm
