/*
 * Tests the message store. saveAll writes a message record to
 * <documents>/<account>/<folder>/<id>.dat and its MIME part tree as separately numbered part
 * records. loadAll reads a record back and rejects damaged ones, removeMessage deletes a message's
 * files, and moveUpToBodyFromChildren promotes one text part to the body. Saving flattens the part
 * tree: the message and each part lose their child lists, and the number of parts saved is kept
 * per thread for the latest save. Tests that touch files work in the fixture's home directory,
 * under account 2 and folder 3.
 */
#include "TestHome.h"
#include "codec/Base64Encoding.h"
#include "codec/StringEncoding.h"
#include "platform/foundation/Diagnostics.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <thread>

namespace quilm {
namespace {

using test::HomeTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These ids name the directories, so every path below ends in /2/3/.
constexpr int kAccount = 2;
constexpr int kFolder = 3;

using Part = std::shared_ptr<AttachmentInformation>;

// Copies the characters as raw bytes, so a part's body holds exactly the test text with no
// encoding applied.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Builds one part for the save and move-up tests. The defaults leave every field empty, and
// children become the part's own subpart list.
Part part(const std::string& mimeType, const std::string& encodeType = "",
          std::string_view content = "", const std::string& fileName = "",
          const std::string& characterSet = "", AttachmentList children = {}) {
    auto p = std::make_shared<AttachmentInformation>();
    p->mimeType = mimeType;
    p->encodeType = encodeType;
    p->body = bytes(content);
    p->fileName = fileName;
    p->characterSet = characterSet;
    p->attachmentInfoArray = std::move(children);
    return p;
}

// A part that only holds subparts: its type and children are set and the rest is left empty.
Part container(const std::string& mimeType, AttachmentList children) {
    return part(mimeType, "", "", "", "", std::move(children));
}

// Names of the files in the folder directory, sorted.
std::vector<std::string> folderFiles() {
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(
             AttachmentInformation::getCommonPath(kAccount, kFolder))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// fieldCount 11, from "Al", subject U+4EF6, To ["b@x"], no Cc, Bcc ["c", "d"], no Reply-To,
// header "H: v", body "ok".
const std::string kRecord("\x0b\x00\x00\x00"
                          "\x02\x00\x00\x00"
                          "A\x00l\x00"
                          "\x01\x00\x00\x00\xf6\x4e"
                          "\x01\x00\x00\x00"
                          "\x03\x00\x00\x00"
                          "b\x00@\x00x\x00"
                          "\x00\x00\x00\x00"
                          "\x02\x00\x00\x00"
                          "\x01\x00\x00\x00"
                          "c\x00"
                          "\x01\x00\x00\x00"
                          "d\x00"
                          "\x00\x00\x00\x00"
                          "\x04\x00\x00\x00"
                          "H\x00:\x00 \x00v\x00"
                          "\x02\x00\x00\x00"
                          "o\x00k\x00",
                          76);

class MessageStoreTest : public HomeTest {};

TEST_F(MessageStoreTest, RecordIsWrittenByteForByte) {
    MessageInformation m;
    m.from = "Al";
    m.subject = "\u4ef6";
    m.toArray = {"b@x"};
    m.bccArray = {"c", "d"};
    m.header = "H: v";
    m.body = "ok";
    m.date = 12345;
    ASSERT_TRUE(m.saveAll(kAccount, kFolder, 7));
    // The expected 76 bytes hold the fields in a fixed order, each string as a four-byte
    // little-endian count of UTF-16 code units followed by those units. The date set above has no
    // bytes in this record.
    EXPECT_EQ(test::readFile(MessageInformation::getPath(kAccount, kFolder, 7)), kRecord);
    EXPECT_EQ(MessageInformation::getPath(kAccount, kFolder, 7), home.documents() + "/2/3/7.dat");
}

TEST_F(MessageStoreTest, JapaneseTextRoundTrips) {
    MessageInformation m;
    m.from = "\u5c71\u7530 \u592a\u90ce <taro@example.jp>";
    m.subject = "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b \U00020BB7"; // with a surrogate pair
    m.toArray = {"\u82b1\u5b50 <hanako@example.jp>", "b@example.jp"};
    m.ccArray = {"c@example.jp"};
    m.bccArray = {};
    m.replyTo = "reply@example.jp";
    m.header = "Subject: =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=\r\n";
    m.body = "\u3053\u3093\u306b\u3061\u306f\r\n\u4e16\u754c\r\n";
    // U+20BB7 takes two UTF-16 units and the record stores text as UTF-16, so loading must rebuild
    // the very same UTF-8 strings.
    ASSERT_TRUE(m.saveAll(kAccount, kFolder, 1));

    const auto loaded = MessageInformation::loadAll(kAccount, kFolder, 1);
    ASSERT_TRUE(loaded);
    // The field count is read from the record, so 11 also confirms what saveAll wrote.
    EXPECT_EQ(loaded->fieldCount, 11);
    EXPECT_EQ(loaded->from, m.from);
    EXPECT_EQ(loaded->subject, m.subject);
    EXPECT_EQ(loaded->toArray, m.toArray);
    EXPECT_EQ(loaded->ccArray, m.ccArray);
    EXPECT_THAT(loaded->bccArray, IsEmpty());
    EXPECT_EQ(loaded->replyTo, m.replyTo);
    EXPECT_EQ(loaded->header, m.header);
    EXPECT_EQ(loaded->body, m.body);
    // A message with no record loads as nothing rather than as an empty message.
    EXPECT_FALSE(MessageInformation::loadAll(kAccount, kFolder, 2)) << "no such message";
}

TEST_F(MessageStoreTest, PartsAreNumberedDepthFirst) {
    struct Case {
        const char* name;
        AttachmentList parts;
        std::vector<std::string> typesById; // the MIME type stored under ids 1, 2, ...
    };
    const Case cases[] = {
        {"two parts, the first with two children",
         {container("multipart/alternative",
                    {part("text/plain", "7bit", "a"), part("text/html", "7bit", "<b>a</b>")}),
          part("image/png", "base64", "iVBORw==")},
         {"multipart/alternative", "text/plain", "text/html", "image/png"}},
        {"a grandchild comes before its parent's next sibling",
         {container("multipart/mixed",
                    {container("multipart/related", {part("text/html")}), part("text/plain")}),
          part("application/pdf")},
         {"multipart/mixed", "multipart/related", "text/html", "text/plain", "application/pdf"}},
        {"no parts", {}, {}},
    };
    // Each case saves under a new message id, so its part records never meet an earlier case's
    // files.
    int messageId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++messageId;
        MessageInformation m;
        m.attachmentInfoArray = c.parts;
        ASSERT_TRUE(m.saveAll(kAccount, kFolder, messageId));
        // savedAttachmentCount reports how many part records this thread's latest save wrote.
        EXPECT_EQ(MessageInformation::savedAttachmentCount(), static_cast<int>(c.typesById.size()));
        EXPECT_THAT(m.attachmentInfoArray, IsEmpty());
        for (const auto& p : c.parts) {
            EXPECT_THAT(p->attachmentInfoArray, IsEmpty()) << "the tree is not kept";
        }
        std::vector<std::string> stored;
        // Asking for one id past the expected count shows that no extra part record exists.
        for (int k = 1; k <= static_cast<int>(c.typesById.size()) + 1; ++k) {
            if (auto p = AttachmentInformation::loadAll(kAccount, kFolder, messageId, k)) {
                stored.push_back(p->mimeType);
                EXPECT_EQ(p->attachmentId, k);
                EXPECT_EQ(p->messageId, messageId);
            }
        }
        // Ids follow a depth-first preorder, with a container numbered before its children. In the
        // second case multipart/related is 2, its html child is 3 and the next sibling,
        // text/plain, is 4.
        EXPECT_EQ(stored, c.typesById);
    }
}

// Thousands of tiny parts would cost a file each: one save keeps the first parts up to the cap,
// whole subtrees, and logs how many it left out.
TEST_F(MessageStoreTest, ASaveKeepsAtMostTheCapOfPartRecords) {
    // The cap-1 plain parts plus the container fill the cap, so the container takes id cap. Its
    // two children and the PDF are the three parts the log line must report.
    const int cap = MessageInformation::kMostSavedParts;
    MessageInformation m;
    for (int i = 0; i < cap - 1; ++i) {
        m.attachmentInfoArray.push_back(part("text/plain", "7bit", "x"));
    }
    // Its container is the last part kept; its two children and the part after it are not.
    m.attachmentInfoArray.push_back(
        container("multipart/mixed", {part("image/gif"), part("image/png")}));
    m.attachmentInfoArray.push_back(part("application/pdf"));
    // The mark limits the log search to entries written by this save.
    const auto mark = Diagnostics::mark();
    ASSERT_TRUE(m.saveAll(kAccount, kFolder, 1));
    EXPECT_EQ(MessageInformation::savedAttachmentCount(), cap);
    const auto kept = AttachmentInformation::loadAll(kAccount, kFolder, 1, cap);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->mimeType, "multipart/mixed");
    // No record exists at id cap+1, so the cut falls exactly at the cap, even inside a subtree.
    EXPECT_FALSE(AttachmentInformation::loadAll(kAccount, kFolder, 1, cap + 1));
    bool logged = false;
    for (const auto& entry : Diagnostics::entriesSince(mark)) {
        logged = logged || entry.text.find("3 more left out") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    MessageInformation next;
    next.attachmentInfoArray = {part("text/plain")};
    ASSERT_TRUE(next.saveAll(kAccount, kFolder, 2));
    EXPECT_EQ(MessageInformation::savedAttachmentCount(), 1) << "the cap is per save";
}

TEST_F(MessageStoreTest, SavedAttachmentCountIsPerThread) {
    MessageInformation m;
    m.attachmentInfoArray = {part("text/plain"), part("text/plain"), part("text/plain")};
    ASSERT_TRUE(m.saveAll(kAccount, kFolder, 1));
    int otherThreadCount = -1;
    // A save on another thread must leave this thread's count alone, and that thread's own count
    // covers only its single part.
    std::thread other([&] {
        MessageInformation n;
        n.attachmentInfoArray = {part("image/gif")};
        EXPECT_TRUE(n.saveAll(kAccount, kFolder, 2));
        otherThreadCount = MessageInformation::savedAttachmentCount();
    });
    other.join();
    EXPECT_EQ(otherThreadCount, 1);
    EXPECT_EQ(MessageInformation::savedAttachmentCount(), 3);
    // issueAttachmentId hands out the id after the three that this thread's save used.
    EXPECT_EQ(MessageInformation::issueAttachmentId(), 4) << "ids go on from the last one";
}

TEST_F(MessageStoreTest, RemoveMessageRemovesRecordsAndDecodedFiles) {
    // Each message saves a container with one text child plus a Base64 GIF, which gives part ids 1
    // to 3.
    const auto saveMessage = [](int messageId) {
        MessageInformation m;
        m.body = "text";
        m.attachmentInfoArray = {
            container("multipart/alternative", {part("text/plain", "7bit", "plain")}),
            part("image/gif", "base64", "R0lGODlh")};
        ASSERT_TRUE(m.saveAll(kAccount, kFolder, messageId));
        // Loading decodes the Base64 part into its own file.
        ASSERT_TRUE(AttachmentInformation::loadAll(kAccount, kFolder, messageId, 3));
    };
    saveMessage(4);
    saveMessage(5);
    // Each message has its .dat record, its part records id-1 to id-3, and the two bin files
    // beside parts 2 and 3.
    EXPECT_THAT(folderFiles(),
                ElementsAre("4-1.txt", "4-2.txt", "4-2bin.txt", "4-3.txt", "4-3bin.gif", "4.dat",
                            "5-1.txt", "5-2.txt", "5-2bin.txt", "5-3.txt", "5-3bin.gif", "5.dat"));

    // The last argument is the part count, 3 here, matching the three part records.
    EXPECT_TRUE(MessageInformation::removeMessage(kAccount, kFolder, 4, 3));
    EXPECT_THAT(folderFiles(),
                ElementsAre("5-1.txt", "5-2.txt", "5-2bin.txt", "5-3.txt", "5-3bin.gif", "5.dat"))
        << "the other message is untouched";
    EXPECT_TRUE(MessageInformation::removeMessage(kAccount, kFolder, 4, 3))
        << "files already gone are not an error";
    // A count from a damaged list entry must not turn into billions of removals.
    EXPECT_TRUE(MessageInformation::removeMessage(kAccount, kFolder, 5, INT_MAX));
    // Even with that count, every file of message 5 is removed, which leaves the folder empty.
    EXPECT_THAT(folderFiles(), IsEmpty());
}

TEST_F(MessageStoreTest, DamagedRecordsLoadAsNothing) {
    // Overwrites the four-byte integer at offset at. Offset 4 is the From length, after the field
    // count. Offset 18 is the To count: 4 for the field count, 4 for the From length, 4 for "Al",
    // 4 for the subject length and 2 for its single unit.
    const auto withInt = [](std::size_t at, std::string_view le) {
        std::string bytes = kRecord;
        bytes.replace(at, 4, le);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // In the 76-byte record the body length sits at bytes 68 to 71 and the body at 72 to 75, so
    // removing the last 6 or the last 1 byte cuts each of them. Cutting at 30 falls inside "b@x".
    // An address count of 64 at offset 18 asks for more entries than the bytes that remain.
    const Case cases[] = {
        {"empty", ""},
        {"cut inside the field count", kRecord.substr(0, 3)},
        {"cut inside a string", kRecord.substr(0, 10)},
        {"cut inside the address list", kRecord.substr(0, 30)},
        {"cut in the body length", kRecord.substr(0, kRecord.size() - 6)},
        {"cut in the body", kRecord.substr(0, kRecord.size() - 1)},
        {"huge string length", withInt(4, std::string_view("\xff\xff\xff\x7f", 4))},
        {"negative string length", withInt(4, std::string_view("\xfe\xff\xff\xff", 4))},
        {"huge address count", withInt(18, std::string_view("\xff\xff\xff\x7f", 4))},
        {"address count past the end", withInt(18, std::string_view("\x40\x00\x00\x00", 4))},
        {"negative address count", withInt(18, std::string_view("\x00\x00\x00\x80", 4))},
        {"garbage", std::string(200, '\xEE')},
        {"small repeated bytes", std::string(200, '\x01')},
    };
    const std::string path = MessageInformation::getPath(kAccount, kFolder, 1);
    for (const auto& c : cases) {
        test::writeFile(path, c.bytes);
        EXPECT_FALSE(MessageInformation::loadAll(kAccount, kFolder, 1)) << c.name;
    }
    // Writing the intact bytes to the same path shows that the failures came from the damage and
    // not from the file's location.
    test::writeFile(path, kRecord);
    EXPECT_TRUE(MessageInformation::loadAll(kAccount, kFolder, 1)) << "the intact record loads";
}

TEST(MessageMoveUp, PlainTextOfAnAlternativeBecomesTheBody) {
    auto html = part("text/html", "7bit", "<p>Hello</p>");
    auto image = part("image/png", "base64", "iVBORw==", "pic.png");
    MessageInformation m;
    m.attachmentInfoArray = {
        container("multipart/alternative", {part("text/plain", "7bit", "Hello"), html}), image};
    // The text/plain child becomes the body and leaves the tree. The container is dropped, and its
    // remaining html child is placed after the existing top-level image.
    EXPECT_TRUE(m.moveUpToBodyFromChildren());
    EXPECT_EQ(m.body, "Hello");
    EXPECT_THAT(m.attachmentInfoArray, ElementsAre(image, html));
}

TEST(MessageMoveUp, JapanesePartIsDecodedWithItsCharacterSet) {
    const std::string text = "\u65e5\u672c\u8a9e\u306e\u672c\u6587";
    // The text goes through ISO-2022-JP and then Base64, so it only comes back as the UTF-8 text
    // if both the transfer encoding and the character set are applied.
    const Bytes jis = *StringEncoding::iso2022JP().encode(text);
    Bytes encoded = Base64Encoding::dataEncodedWithBase64(jis.data(), jis.size());
    encoded.pop_back(); // the encoder's zero byte
    MessageInformation m;
    m.attachmentInfoArray = {
        part("text/plain", "base64",
             std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), "",
             "ISO-2022-JP")};
    // The only part is promoted, so no parts remain.
    EXPECT_TRUE(m.moveUpToBodyFromChildren());
    EXPECT_EQ(m.body, text);
    EXPECT_THAT(m.attachmentInfoArray, IsEmpty());
}

TEST(MessageMoveUp, OnlyOneSuitablePartIsPromoted) {
    struct Case {
        const char* name;
        std::string body;
        AttachmentList parts;
        bool promoted;
        std::string expectedBody;
        std::size_t partsLeft;
    };
    // These cases show the rules. Only the first suitable part is taken, and an existing body
    // blocks promotion. A file name or an empty body rules a part out. The MIME type is compared
    // regardless of case. partsLeft counts the top-level parts left after the call.
    const Case cases[] = {
        {"the first suitable part wins: the sender's own text comes before a forward",
         "",
         {part("text/plain", "7bit", "first"), part("text/plain", "7bit", "second")},
         true,
         "first",
         1},
        {"a body from a single-part message stays",
         "already",
         {part("text/plain", "7bit", "part")},
         false,
         "already",
         1},
        {"a named text file is an attachment",
         "",
         {part("text/plain", "7bit", "notes", "notes.txt")},
         false,
         "",
         1},
        {"an empty text part is not a body", "", {part("text/plain", "7bit", "")}, false, "", 1},
        {"TEXT/PLAIN in capitals", "", {part("TEXT/PLAIN", "7bit", "caps")}, true, "caps", 0},
    };
    for (const auto& c : cases) {
        MessageInformation m;
        m.body = c.body;
        m.attachmentInfoArray = c.parts;
        EXPECT_EQ(m.moveUpToBodyFromChildren(), c.promoted) << c.name;
        EXPECT_EQ(m.body, c.expectedBody) << c.name;
        EXPECT_EQ(m.attachmentInfoArray.size(), c.partsLeft) << c.name;
    }
}

} // namespace
} // namespace quilm
