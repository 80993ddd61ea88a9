// The server folder tree and its mirroring onto local folder records: LIST and SELECT data,
// decoded names, the special folders, the path prefix and the folders kept on the device only.
#include "net/Folder.h"
#include "net/ImapClient.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quilm {
namespace {

// Feeds all the bytes to a Reader and collects, in order, each complete response it yields.
std::vector<ImapResponse> responses(const std::string& bytes) {
    ImapResponse::Reader reader;
    reader.append(bytes);
    std::vector<ImapResponse> out;
    while (auto r = reader.next()) {
        out.push_back(std::move(*r));
    }
    return out;
}

// A node from one LIST line, with the UIDVALIDITY its SELECT would give.
std::unique_ptr<Folder> node(const std::string& line, const std::string& uIdValidity = "") {
    // The CRLF completes the response for the Reader. Anything other than exactly one response is
    // reported together with the line.
    const auto r = responses(line + "\r\n");
    EXPECT_EQ(r.size(), 1u) << line;
    auto folder = std::make_unique<Folder>(r.at(0), '/');
    // An empty value leaves the folder without a UIDVALIDITY, like a folder never selected.
    folder->uIdValidity = uIdValidity;
    return folder;
}

// Links the child both ways. The returned reference stays valid after later adds, because the
// vector holds unique_ptrs and only the pointers move.
Folder& add(Folder& parent, std::unique_ptr<Folder> child) {
    child->parent = &parent;
    parent.children.push_back(std::move(child));
    return *parent.children.back();
}

// Records each delegate call as a line, so tests compare both which calls came and in what order.
struct Recorder : ImapClientDelegate {
    std::vector<std::string> calls;
    int nextId = 10;
    // Ids start at 11 and keep counting for the Recorder's lifetime. That is why a second
    // reflection in the same test hands out 12 and 13.
    int issueFolderIdCallback(int) override { return ++nextId; }
    void addFolderCallback(int, const FolderInformation& f) override {
        calls.push_back("add " + std::to_string(f.folderId) + " " + f.folderPathOnServer +
                        " under " + std::to_string(f.parentFolderId));
    }
    void deleteFolderCallback(int, int id) override {
        calls.push_back("delete " + std::to_string(id));
    }
    void moveFolderCallback(int, int id, int to) override {
        calls.push_back("move " + std::to_string(id) + " to " + std::to_string(to));
    }
    void renameFolderCallback(int, int id, const std::string& name) override {
        calls.push_back("rename " + std::to_string(id) + " " + name);
    }
    void updateFolderUIdCallback(int, int id, const std::string& uId) override {
        calls.push_back("uid " + std::to_string(id) + " " + uId);
    }
    // Messages play no part in these tests, so this callback records nothing.
    void addMessageCallback(int, int, std::shared_ptr<MessageInformation>,
                            std::shared_ptr<MessageListInformation>) override {}
    void updateParticularFolderPathCallback(int, int id, const std::string& path) override {
        calls.push_back("path " + std::to_string(id) + " " + path);
    }
};

// Parent 0 is the root record; name and path default to empty.
std::shared_ptr<FolderInformation> record(int id, const std::string& uId, int parent = 0,
                                          const std::string& name = "",
                                          const std::string& path = "") {
    auto f = std::make_shared<FolderInformation>();
    f->folderId = id;
    f->uId = uId;
    f->parentFolderId = parent;
    f->folderNameOnLocal = name;
    f->folderPathOnServer = path;
    return f;
}

// The special folders of a fresh account, as the first session left their paths.
FolderList specials() {
    // Root is id 0, and the special folders have negative ids with uIds "1" to "5". Only Inbox has
    // a server path, so the others gain one when they are first matched.
    return {record(0, "root"),
            record(-1, "1", 0, "Inbox", "INBOX"),
            record(-2, "2", 0, "Sent"),
            record(-3, "3", 0, "Outbox"),
            record(-4, "4", 0, "Drafts"),
            record(-5, "5", 0, "Trash")};
}

TEST(FolderTest, ListResponsesGiveAttributesNamesAndDecodedPaths) {
    struct Case {
        std::string line;
        bool hasChildren;
        bool canSelect;
        std::string name;
        std::string leaf;
        std::string path;
    };
    // Examples from the cases: a folder without \HasNoChildren counts as having children, as INBOX
    // with () does. \Noselect and \NonExistent clear canSelect. The literal {9} carries the nine
    // bytes Sp.ace "x, whose leaf after the '.' delimiter is ace "x. With a NIL delimiter, the
    // whole name is the leaf.
    const Case cases[] = {
        {R"(* LIST (\HasNoChildren) "/" "Archive")", false, true, "Archive", "Archive", "Archive"},
        {R"(* LIST (\Noselect \HasChildren) "/" "[Gmail]")", true, false, "[Gmail]", "[Gmail]",
         "[Gmail]"},
        {R"(* LIST () "/" INBOX)", true, true, "INBOX", "INBOX", "INBOX"},
        {R"(* LIST (\HasNoChildren) "/" "Work/&ZeVnLIqe-")", false, true, "Work/&ZeVnLIqe-",
         "日本語", "Work/日本語"},
        // Only the last level is decoded; the parent part stays as the server spelled it.
        {R"(* LIST () "/" "&ZeVnLIqe-/&ZeVnLIqe-")", true, true, "&ZeVnLIqe-/&ZeVnLIqe-", "日本語",
         "&ZeVnLIqe-/日本語"},
        {R"(* LIST () "." "My \"Box\" \\ 1")", true, true, R"(My "Box" \ 1)", R"(My "Box" \ 1)",
         R"(My "Box" \ 1)"},
        {"* LIST () \".\" {9}\r\nSp.ace \"x", true, true, "Sp.ace \"x", "ace \"x", "Sp.ace \"x"},
        // Not valid modified UTF-7: shown as sent rather than dropped.
        {R"(* LIST () "/" "Bad&")", true, true, "Bad&", "Bad&", "Bad&"},
        {R"(* LIST (\NonExistent) NIL "flat/name")", true, false, "flat/name", "flat/name",
         "flat/name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto f = node(c.line);
        EXPECT_EQ(f->hasChildren, c.hasChildren);
        EXPECT_EQ(f->canSelect, c.canSelect);
        EXPECT_EQ(f->folderName.value_or("(none)"), c.name);
        EXPECT_EQ(f->folderNameDecoded, c.leaf);
        EXPECT_EQ(f->fullPathDecoded, c.path);
    }
}

TEST(FolderTest, SelectDataIsReadAndAFolderWithoutIdentityIsAnError) {
    Folder f;
    // The result is true here because the data includes UIDVALIDITY.
    EXPECT_TRUE(f.parseLinesFromSelect(responses("* FLAGS (\\Seen)\r\n* 172 EXISTS\r\n"
                                                 "* 1 RECENT\r\n* OK [UNSEEN 12] x\r\n"
                                                 "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
                                                 "* OK [UIDNEXT 4392] Predicted next UID\r\n"
                                                 "A1 OK [READ-WRITE] done\r\n")));
    EXPECT_EQ(f.exists, 172);
    EXPECT_EQ(f.recent, 1);
    EXPECT_EQ(f.uIdValidity, "3857529045");
    EXPECT_EQ(f.nextMessageUId, "4392");
    Folder none;
    // Without UIDVALIDITY the result is false, but counts read along the way are kept, so exists
    // is 3.
    EXPECT_FALSE(none.parseLinesFromSelect(responses("* 3 EXISTS\r\n* OK [UIDNEXT 4] x\r\n")));
    EXPECT_EQ(none.exists, 3);
}

TEST(FolderTest, OnlySelectableNamedFoldersAreSelectedParentsFirst) {
    Folder root;
    auto& gmail = add(root, node(R"(* LIST (\Noselect) "/" "[Gmail]")"));
    add(gmail, node(R"(* LIST (\HasNoChildren) "/" "[Gmail]/Sent Mail")"));
    auto& work = add(root, node(R"(* LIST () "/" "Work")"));
    add(work, node(R"(* LIST (\HasNoChildren) "/" "Work/A")"));
    std::vector<Folder*> selected;
    // Collects the folders to SELECT in tree order, each parent before its children. The unnamed
    // root and the \Noselect [Gmail] are left out, but [Gmail]'s child is still reached.
    root.prepareForUIdValidity(selected);
    std::vector<std::string> names;
    for (const auto* f : selected) {
        names.push_back(*f->folderName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"[Gmail]/Sent Mail", "Work", "Work/A"}));
}

// A name must equal a candidate exactly, including case, so Resent and Sent-2019 do not match.
// When several names match, the later one in the list wins: Sent Items beats Sent.
TEST(FolderTest, SpecialFoldersAreFoundByWholeWellKnownNamesFromTheLastRootNameBackwards) {
    const auto& sent = ImapClient::wellKnownNames(FolderInformation::Sent);
    const auto& trash = ImapClient::wellKnownNames(FolderInformation::Trash);
    const struct {
        const std::vector<std::string>* candidates;
        std::vector<std::string> names;
        const char* found;
    } cases[] = {
        {&sent, {"Sent", "Sent Items"}, "Sent Items"},
        {&sent, {"Resent", "Old Sent", "Sent-2019"}, ""}, // the user's own folders
        {&sent, {"INBOX", "[Gmail]/Sent Mail"}, "[Gmail]/Sent Mail"},
        {&trash, {"Deleted Items", "INBOX"}, "Deleted Items"},
        {&trash, {"INBOX", "trash"}, ""}, // case matters
        {&ImapClient::wellKnownNames(FolderInformation::Drafts), {"INBOX", "下書き"}, "下書き"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImapClient::defaultStringWithCanddidates(*c.candidates, c.names), c.found)
            << testing::PrintToString(c.names);
    }
}

// A server with INBOX and [Gmail] holding All Mail, Drafts, Sent Mail and Trash.
struct GmailTree {
    Folder root;
    // INBOX and the four [Gmail] children get UIDVALIDITY 100 to 104; the container gets none.
    GmailTree() {
        add(root, node(R"(* LIST (\HasNoChildren) "/" "INBOX")", "100"));
        auto& gmail = add(root, node(R"(* LIST (\Noselect \HasChildren) "/" "[Gmail]")"));
        add(gmail, node(R"(* LIST (\HasNoChildren) "/" "[Gmail]/All Mail")", "101"));
        add(gmail, node(R"(* LIST (\HasNoChildren) "/" "[Gmail]/Drafts")", "102"));
        add(gmail, node(R"(* LIST (\HasNoChildren) "/" "[Gmail]/Sent Mail")", "103"));
        add(gmail, node(R"(* LIST (\HasNoChildren) "/" "[Gmail]/Trash")", "104"));
    }
};

TEST(FolderTest, GmailContainerIsNotMirroredItsSpecialChildrenMapToTheSpecialFolders) {
    GmailTree tree;
    // Lists the names below the root but leaves out the [Gmail] container.
    const auto names = tree.root.getFolderNamesInRoot();
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "[Gmail]/All Mail", "[Gmail]/Drafts",
                                               "[Gmail]/Sent Mail", "[Gmail]/Trash"}));
    ImapClient client;
    Recorder recorder;
    client.delegate = &recorder;
    client.accountId = 1;
    // The drafts, sent and trash names are chosen from the listing before reflecting; the expected
    // calls then map exactly these three folders onto -4, -2 and -5.
    client.imapDrafts = ImapClient::defaultStringWithCanddidates(
        ImapClient::wellKnownNames(FolderInformation::Drafts), names);
    client.imapSentMessage = ImapClient::defaultStringWithCanddidates(
        ImapClient::wellKnownNames(FolderInformation::Sent), names);
    client.imapDeletedMessage = ImapClient::defaultStringWithCanddidates(
        ImapClient::wellKnownNames(FolderInformation::Trash), names);
    EXPECT_EQ(client.imapDrafts, "[Gmail]/Drafts");
    EXPECT_EQ(client.imapSentMessage, "[Gmail]/Sent Mail");
    EXPECT_EQ(client.imapDeletedMessage, "[Gmail]/Trash");

    FolderList local = specials();
    tree.root.reflectInLocalFolders(client, local);
    // Inbox only gains its UIDVALIDITY, because its path is already INBOX. All Mail is new and
    // goes under root 0, since the container is not mirrored. Each special child sets its record's
    // uid first, then its path. Outbox (-3) gets nothing because no folder matches it.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "uid -1 100",
                                  "add 11 [Gmail]/All Mail under 0",
                                  "uid -4 102",
                                  "path -4 [Gmail]/Drafts",
                                  "uid -2 103",
                                  "path -2 [Gmail]/Sent Mail",
                                  "uid -5 104",
                                  "path -5 [Gmail]/Trash",
                              }));
}

TEST(FolderTest, KnownFoldersAreRecognisedByIdentityWhateverTheirNameOrPlace) {
    Folder root;
    add(root, node(R"(* LIST (\HasNoChildren) "/" "INBOX")", "1"));
    auto& projects = add(root, node(R"(* LIST () "/" "Projects")", "20"));
    add(projects, node(R"(* LIST (\HasNoChildren) "/" "Projects/Renamed")", "21"));
    add(root, node(R"(* LIST (\HasNoChildren) "/" "Moved")", "22"));

    ImapClient client;
    Recorder recorder;
    client.delegate = &recorder;
    FolderList local = specials();
    // Records are matched to server folders by uId, which here is the UIDVALIDITY. On the server,
    // 21 is now named Renamed, 22 now sits at the top, and 99 and 98 no longer exist.
    local.push_back(record(7, "20", 0, "Projects", "Projects"));
    local.push_back(record(8, "21", 7, "Old name", "Projects/Old name"));
    local.push_back(record(9, "22", 7, "Moved", "Projects/Moved"));
    local.push_back(record(12, "99", 0, "Gone", "Gone"));
    local.push_back(record(13, "98", 9, "Gone too", "Projects/Moved/Gone too"));
    root.reflectInLocalFolders(client, local);
    // Projects (7) is unchanged, so it gives no call. The moved folder reports its move before its
    // rename. 13 is deleted because its uId 98 is absent.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "rename 8 Renamed",
                                  "move 9 to 0",
                                  "rename 9 Moved",
                                  "delete 12",
                                  "delete 13",
                              }));
    // The working list holds what the receiver is told; the special folders are never swept.
    std::map<int, std::string> paths;
    // The list itself is updated in place: renamed and moved records take their new paths, and
    // deleted ones leave it.
    for (const auto& f : local) {
        paths[f->folderId] = f->folderPathOnServer;
    }
    EXPECT_EQ(paths.at(8), "Projects/Renamed");
    EXPECT_EQ(paths.at(9), "Moved");
    EXPECT_FALSE(paths.count(12));
    for (const int id : {-2, -3, -4, -5}) {
        EXPECT_TRUE(paths.count(id)) << id;
    }
}

TEST(FolderTest, PathPrefixMirrorsOnlyMatchingFoldersAndLiftsTheOthersChildren) {
    Folder root;
    add(root, node(R"(* LIST () "." "INBOX")", "1"));
    auto& shared = add(root, node(R"(* LIST () "." "Shared")", "30"));
    add(shared, node(R"(* LIST (\HasNoChildren) "." "Shared.INBOX.Team")", "31"));
    add(root, node(R"(* LIST (\HasNoChildren) "." "INBOX.Lists")", "32"));
    ImapClient client;
    Recorder recorder;
    client.delegate = &recorder;
    client.imapPathPrefix = "INBOX.";
    FolderList local = specials();
    // With the prefix INBOX., Shared itself is not mirrored and its child is lifted to the root.
    // INBOX.Lists keeps its full path. INBOX gives no call because its uId 1 already matches.
    root.reflectInLocalFolders(client, local);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"add 11 Shared.INBOX.Team under 0",
                                                        "add 12 INBOX.Lists under 0"}));
}

TEST(FolderTest, DraftsKeptOnTheDeviceAreNeitherMirroredNorFetched) {
    Folder root;
    add(root, node(R"(* LIST (\HasNoChildren) "/" "INBOX")", "1"));
    add(root, node(R"(* LIST (\HasNoChildren) "/" "Drafts")", "40"));
    add(root, node(R"(* LIST (\HasNoChildren) "/" "Sending")", "41"));
    add(root, node(R"(* LIST (\HasNoChildren) "/" "Send")", "42"));
    ImapClient client;
    Recorder recorder;
    client.delegate = &recorder;
    // With imapDrafts set to LocalDrafts, the server's Drafts (40) gets no record and no uid.
    client.imapDrafts = "LocalDrafts";
    FolderList local = specials();
    root.reflectInLocalFolders(client, local);
    // Only a top-level folder called exactly so stands for the folder of mail waiting to go
    // out; "Sending" is the user's own.
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"add 11 Sending under 0", "uid -3 42", "path -3 Send"}));
    // The Drafts record keeps a uId beginning with l instead of taking a server UIDVALIDITY.
    for (const auto& f : local) {
        if (f->folderId == FolderInformation::Drafts) {
            EXPECT_TRUE(f->uId.starts_with("l")) << f->uId;
        }
    }
    // A sub-folder named like the inbox is an ordinary folder.
    Folder other;
    auto& archive = add(other, node(R"(* LIST () "/" "Archive")", "50"));
    add(archive, node(R"(* LIST (\HasNoChildren) "/" "Archive/Inbox")", "51"));
    recorder.calls.clear();
    // A fresh specials list, but the same Recorder, so new ids continue at 12 and 13.
    // Archive/Inbox lands under Archive's new id 12.
    local = specials();
    other.reflectInLocalFolders(client, local);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"add 12 Archive under 0",
                                                        "add 13 Archive/Inbox under 12"}));
}

TEST(FolderTest, AnUnreadableFolderKeepsItsRecordAndAPartialTreeRemovesNothing) {
    // A folder read before and refused now, an unknown one refused, a special one refused.
    const auto tree = [](Folder& root) {
        add(root, node(R"(* LIST (\HasNoChildren) "/" "INBOX")", "1"));
        // Secret was read before (record 7, uId 60) and is refused now; Fresh is new and refused;
        // Trash is special and refused. Secret/Inner stays readable with UIDVALIDITY 61.
        auto& secret = add(root, node(R"(* LIST () "/" "Secret")"));
        secret.readable = false;
        auto& fresh = add(root, node(R"(* LIST (\HasNoChildren) "/" "Fresh")"));
        fresh.readable = false;
        auto& trash = add(root, node(R"(* LIST (\HasNoChildren) "/" "Trash")"));
        trash.readable = false;
        add(secret, node(R"(* LIST (\HasNoChildren) "/" "Secret/Inner")", "61"));
    };
    ImapClient client;
    Recorder recorder;
    client.delegate = &recorder;
    client.imapDeletedMessage = "Trash";
    FolderList local = specials();
    local.push_back(record(7, "60", 0, "Secret", "Secret"));
    local.push_back(record(8, "61", 7, "Inner", "Secret/Inner"));
    Folder root;
    tree(root);
    root.reflectInLocalFolders(client, local);
    // Fresh is still mirrored and Trash still gets its path, but the refused folders keep their
    // records and no uid is sent.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"add 11 Fresh under 0", "path -5 Trash"}))
        << "no identity changed, nothing removed";
    // Record 7 keeps 60 and Trash keeps 5. The new record 11 has an empty uId.
    std::map<int, std::string> uIds;
    for (const auto& f : local) {
        uIds[f->folderId] = f->uId;
    }
    EXPECT_EQ(uIds.at(7), "60");
    EXPECT_EQ(uIds.at(8), "61");
    EXPECT_EQ(uIds.at(11), "") << "mirrored like a folder that cannot be selected";
    EXPECT_EQ(uIds.at(-5), "5");

    // A listing cut at its cap: what it did not reach stays.
    Folder cut;
    add(cut, node(R"(* LIST (\HasNoChildren) "/" "INBOX")", "1"));
    // truncated marks a listing cut at its cap. Record 9 is missing from it and still is not
    // deleted.
    cut.truncated = true;
    recorder.calls.clear();
    local = specials();
    local.push_back(record(9, "70", 0, "Unseen", "Unseen"));
    cut.reflectInLocalFolders(client, local);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{});
}

TEST(FolderTest, NamesTheStoreCannotHoldAreToldApartAndShownEscaped) {
    const struct {
        std::string name;
        bool storable;
        std::string shown;
    } cases[] = {
        {"Work/Plans", true, "Work/Plans"},
        {"日本語", true, "日本語"},
        {"&ZeVnLIqe-", true, "&ZeVnLIqe-"},
        {"Bad\r\nName", false, "Bad\\r\\nName"},
        {std::string("Bad\0Name", 8), false, "Bad\\0Name"},
        {"Bad\xff", false, "Bad\xef\xbf\xbd"},
        {"Tab\there", true, "Tab\\x09here"},
    };
    // CR, LF, NUL and invalid UTF-8 make a name unstorable. CR, LF and NUL are shown as backslash
    // escapes, and an invalid byte as the replacement character. A tab is storable but is shown as
    // \x09.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Folder::isStorableName(c.name), c.storable);
        EXPECT_EQ(Folder::displayName(c.name), c.shown);
    }
}

} // namespace
} // namespace quilm
