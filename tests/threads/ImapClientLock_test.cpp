// The one IMAP session shared by the connection thread, receiving from the inbox, and the main
// thread, opening an attachment of a message in another folder: their commands never mix on
// the wire, and each works in the folder it selected.
#include "TestHome.h"
#include "net/FakePeer.h"
#include "net/ImapClient.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quilm {
namespace {

// Each thread makes this many requests. The fake server stops after 20 lines per round.
constexpr int kRounds = 40;

// A delegate that only records the subject of each added message, under its mutex; every other
// callback is a no-op.
struct Subjects : ImapClientDelegate {
    std::mutex mutex;
    std::vector<std::string> subjects;
    int issueFolderIdCallback(int) override { return 0; }
    void addFolderCallback(int, const FolderInformation&) override {}
    void deleteFolderCallback(int, int) override {}
    void moveFolderCallback(int, int, int) override {}
    void renameFolderCallback(int, int, const std::string&) override {}
    void updateFolderUIdCallback(int, int, const std::string&) override {}
    void addMessageCallback(int, int, std::shared_ptr<MessageInformation> message,
                            std::shared_ptr<MessageListInformation>) override {
        std::lock_guard guard(mutex);
        subjects.push_back(message->subject);
    }
    void updateParticularFolderPathCallback(int, int, const std::string&) override {}
};

// Answers every command from the folder it last selected; a line that is not a whole command
// (commands mixed on the wire) is refused.
test::FakePeer::Script server(std::atomic<int>& malformed) {
    // The server sends the greeting and then handles one line at a time. It stops on an empty
    // line, as when the peer closes, or after the line cap.
    return [&malformed](test::FakePeer& p) {
        p.send("* OK ready\r\n");
        std::string selected;
        for (int n = 0; n < 20 * kRounds; ++n) {
            std::string line = p.receiveLine();
            if (line.empty()) {
                return;
            }
            // Trailing CR and LF are dropped. The tag is the text before the first space and the
            // command the rest, so a line without a space gives the whole line for both.
            line = line.substr(0, line.find_last_not_of("\r\n") + 1);
            const auto space = line.find(' ');
            const std::string tag = line.substr(0, space);
            const std::string command = line.substr(space + 1);
            if (command.starts_with("SELECT \"")) {
                // The 8 skips the text SELECT and its opening quote, and the size less 9 drops the
                // closing quote. For example, SELECT "Work" is 13 characters, and substr(8, 4)
                // gives Work.
                selected = command.substr(8, command.size() - 9);
                p.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n" + tag + " OK done\r\n");
            } else if (command.starts_with("UID FETCH 3 (UID BODYSTRUCTURE")) {
                // The subject names the folder selected when the fetch arrived. A fetch served
                // after the other thread's SELECT shows up as a wrong subject.
                const std::string header = "Subject: from " + selected + "\r\n\r\n";
                p.send("* 1 FETCH (UID 3 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 4 "
                       "1) RFC822.HEADER {" +
                       std::to_string(header.size()) + "}\r\n" + header +
                       " BODY[1] {4}\r\ntext)\r\n" + tag + " OK done\r\n");
            } else if (command == "UID FETCH 3 (UID BODY.PEEK[2])") {
                // The part text also names the selected folder, so the opener can tell which
                // folder answered.
                const std::string part = "part of " + selected;
                p.send("* 1 FETCH (UID 3 BODY[2] {" + std::to_string(part.size()) + "}\r\n" + part +
                       ")\r\n" + tag + " OK done\r\n");
            } else {
                // Any other line, such as two commands run together, is counted and refused with
                // BAD.
                ++malformed;
                p.send(tag + " BAD " + command + "\r\n");
            }
        }
    };
}

class ImapClientLockTest : public test::HomeTest {};

TEST_F(ImapClientLockTest, ReceivingAndAnAttachmentOpenedMeanwhileKeepToTheirFolders) {
    FolderList folders;
    // Two folders for account 1: the inbox -1 at path INBOX and folder 7 at Work, with uIds 101
    // and 93.
    for (const auto& [id, path] : {std::pair<int, const char*>{-1, "INBOX"}, {7, "Work"}}) {
        auto f = std::make_shared<FolderInformation>();
        f->folderId = id;
        f->parentFolderId = 0;
        f->uId = std::to_string(100 - id);
        f->folderPathOnServer = path;
        folders.push_back(f);
    }
    ASSERT_TRUE(FolderInformation::saveAll(folders, 1));
    // The cache is cleared so the client reads these folders from the files just written.
    CachedInformation::cachedInformation().reset();

    std::atomic<int> malformed{0};
    test::FakePeer peer(server(malformed));
    ImapClient client;
    Subjects subjects;
    client.delegate = &subjects;
    client.accountId = 1;
    // The assertion expects 1 from connectTo.
    ASSERT_EQ(client.connectTo("127.0.0.1", peer.port(), false), 1);

    std::vector<std::string> parts;
    // The opener asks each round for part 2 of UID 3 in folder 7, which needs a SELECT of Work
    // first. Only this thread writes to parts, and they are read after join.
    std::thread opener([&] {
        for (int round = 0; round < kRounds; ++round) {
            const auto part = client.getAttachmentBody(1, 7, "3", "2");
            parts.push_back(part ? std::string(part->begin(), part->end()) : "nothing");
        }
    });
    FolderInformation inbox = *folders[0];
    int received = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Meanwhile the main thread retrieves UID 3 from the inbox and counts the calls that
        // return 1.
        received += client.retrieveMessage(inbox, "3") == 1 ? 1 : 0;
    }
    opener.join();
    client.close();

    // No command reached the server garbled, every retrieve succeeded, and each thread's answers
    // came from its own folder.
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(received, kRounds);
    EXPECT_EQ(subjects.subjects, std::vector<std::string>(kRounds, "from INBOX"));
    EXPECT_EQ(parts, std::vector<std::string>(kRounds, "part of Work"));
    CachedInformation::cachedInformation().reset();
}

} // namespace
} // namespace quilm
