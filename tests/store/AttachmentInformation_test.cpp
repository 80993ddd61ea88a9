/*
 * Exercises AttachmentInformation, the per-part store of a message. Each part has a record file
 * named message-attachment.txt, and its decoded content goes to a sibling file named
 * message-attachmentbin.ext. At save time, unencoded content is moved straight into the decoded
 * file, while base64 and quoted-printable content stay in the record until loadAll or
 * createDecodedFile decodes them. For IMAP, part numbers are stamped onto the tree as
 * "uid:number", and the content is pulled through a static fetcher hook. The remaining tests cover
 * damaged records, removal, and the tree and text helpers.
 */
#include "TestHome.h"
#include "codec/Base64Encoding.h"
#include "store/AttachmentInformation.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace quilm {
namespace {

using test::HomeTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These ids fix every path below, for example documents/4/1/6-1.txt for the record of attachment 1
// and 6-1bin.txt for its decoded file.
constexpr int kAccount = 4;
constexpr int kFolder = 1;
constexpr int kMessage = 6;

using Part = std::shared_ptr<AttachmentInformation>;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Builds a bare part. Any children become its attachmentInfoArray, which is how the nested trees
// below are assembled.
Part part(const std::string& mimeType, const std::string& encodeType = "",
          std::string_view content = "", const std::string& fileName = "",
          AttachmentList children = {}) {
    auto p = std::make_shared<AttachmentInformation>();
    p->mimeType = mimeType;
    p->encodeType = encodeType;
    p->body = bytes(content);
    p->fileName = fileName;
    p->attachmentInfoArray = std::move(children);
    return p;
}

std::string folderPath(const std::string& name) {
    return AttachmentInformation::getCommonPath(kAccount, kFolder) + "/" + name;
}

// The files of the folder directory, the message record of saveParts left out.
std::vector<std::string> folderFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(
             AttachmentInformation::getCommonPath(kAccount, kFolder))) {
        if (entry.path().filename() != std::to_string(kMessage) + ".dat") {
            names.push_back(entry.path().filename().string());
        }
    }
    // directory_iterator yields entries in no set order, so the names are sorted before they are
    // compared with ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
}

// Saves the parts as the only parts of message kMessage.
void saveParts(AttachmentList parts) {
    MessageInformation m;
    m.attachmentInfoArray = std::move(parts);
    // ASSERT in a void helper returns from the helper only, so the calling test continues after a
    // failed save.
    ASSERT_TRUE(m.saveAll(kAccount, kFolder, kMessage));
}

std::string record(int attachmentId) {
    return test::readFile(
        AttachmentInformation::getPath(kAccount, kFolder, kMessage, attachmentId));
}

// Installs an IMAP part fetch for one test.
class FetcherGuard {
public:
    // The fetcher is a static hook shared by all parts. Resetting it to nullptr in the destructor
    // leaves later tests with no fetcher installed, which NothingReceivedIsAFailure depends on.
    explicit FetcherGuard(AttachmentInformation::ImapBodyFetcher f) {
        AttachmentInformation::setImapBodyFetcher(std::move(f));
    }
    ~FetcherGuard() { AttachmentInformation::setImapBodyFetcher(nullptr); }
};

class AttachmentStoreTest : public HomeTest {};

TEST_F(AttachmentStoreTest, UnencodedContentGoesToTheDecodedFile) {
    struct Case {
        const char* encodeType;
        const char* mimeType;
        const char* fileName;
        const char* decodedName;
    };
    // The encoding names are matched without regard to case. The extension comes from fileName
    // when one is given, keeping its case (DOCX); with no name, these cases get txt for text/plain
    // and dat for octet-stream.
    const Case cases[] = {
        {"7bit", "text/plain", "", "6-1bin.txt"},
        {"8BIT", "application/pdf", "a.pdf", "6-2bin.pdf"},
        {"Binary", "application/octet-stream", "Report.DOCX", "6-3bin.DOCX"},
        {"binary", "application/octet-stream", "", "6-4bin.dat"},
    };
    AttachmentList parts;
    for (const auto& c : cases) {
        parts.push_back(
            part(c.mimeType, c.encodeType, "content of " + std::string(c.mimeType), c.fileName));
    }
    saveParts(parts);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.encodeType);
        // Save moves the content out of the in-memory part, leaving body empty and naming the new
        // file in binaryFile.
        EXPECT_THAT(parts[i]->body, IsEmpty());
        EXPECT_EQ(parts[i]->binaryFile, c.decodedName);
        EXPECT_EQ(test::readFile(folderPath(c.decodedName)),
                  "content of " + std::string(c.mimeType));
        const std::string stored = record(static_cast<int>(i) + 1);
        ASSERT_GE(stored.size(), 8u);
        EXPECT_EQ(stored.substr(stored.size() - 8), std::string(8, '\0'))
            << "an empty decoded-file name as it was before the save, then an empty blob";
    }

    // The record still holds an empty decoded-file name, yet getPathForBinaryFile still resolves
    // to the file that save wrote.
    const auto loaded = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->binaryFile, "") << "found again when first asked for";
    EXPECT_EQ(loaded->getPathForBinaryFile(), folderPath("6-1bin.txt"));
}

TEST_F(AttachmentStoreTest, RecordIsWrittenByteForByte) {
    // A part with an encoding and a binaryFile set beforehand, so every string field and the blob
    // are non-empty in the stored record.
    auto p = part("a/b", "base64", "QUJD");
    p->characterSet = "\u65e5";
    p->binaryFile = "9:1";
    saveParts({p});
    // Compares the whole 54-byte file against exact bytes, so any change to field order or
    // encoding in the record format fails here.
    EXPECT_EQ(record(1), std::string("\x03\x00\x00\x00"
                                     "a\x00/\x00"
                                     "b\x00"
                                     "\x00\x00\x00\x00"
                                     "\x06\x00\x00\x00"
                                     "b\x00"
                                     "a\x00s\x00"
                                     "e\x00"
                                     "6\x00"
                                     "4\x00"
                                     "\x01\x00\x00\x00\xe5\x65"
                                     "\x03\x00\x00\x00"
                                     "9\x00:\x00"
                                     "1\x00"
                                     "\x04\x00\x00\x00"
                                     "QUJD",
                                     54));
    EXPECT_EQ(AttachmentInformation::getPath(kAccount, kFolder, kMessage, 1),
              home.documents() + "/4/1/6-1.txt");
}

TEST_F(AttachmentStoreTest, EncodedContentStaysInTheRecordUntilLoaded) {
    struct Case {
        const char* encodeType;
        std::string encoded;
        std::string decoded;
    };
    // Line breaks inside base64 are ignored, and a quoted-printable "=\r\n" soft break joins two
    // lines while "=C3=A9" becomes two raw bytes.
    const Case cases[] = {
        {"base64", "SGVsbG8s\r\nIHdvcmxkIQ==\r\n", "Hello, world!"},
        {"BASE64", "AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
        {"quoted-printable", "caf=C3=A9 =\r\nau lait\r\n", "caf\xc3\xa9 au lait\r\n"},
        {"Quoted-Printable", "a=3Db", "a=b"},
        // Content of an unknown or unnamed encoding is kept as it came.
        {"x-uuencode", "begin 644 x\n", "begin 644 x\n"},
        {"", "no encoding named", "no encoding named"},
    };
    AttachmentList parts;
    for (const auto& c : cases) {
        parts.push_back(part("text/plain", c.encodeType, c.encoded, "f.txt"));
    }
    saveParts(parts);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.encodeType);
        const int id = static_cast<int>(i) + 1;
        const std::string decodedName = "6-" + std::to_string(id) + "bin.txt";
        const std::string stored = record(id);
        // The encoded text is stored verbatim at the end of the record, which is why the tail of
        // the file is compared.
        EXPECT_EQ(stored.substr(stored.size() - c.encoded.size()), c.encoded);
        EXPECT_FALSE(FileUtil::fileExists(folderPath(decodedName)));

        // loadAll decodes the stored content into the decoded file, then empties body and sets
        // binaryFile to that file's name.
        const auto loaded = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, id);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->accountId, kAccount);
        EXPECT_EQ(loaded->folderId, kFolder);
        EXPECT_THAT(loaded->body, IsEmpty());
        EXPECT_EQ(loaded->binaryFile, decodedName);
        EXPECT_EQ(test::readFile(loaded->getPathForBinaryFile()), c.decoded);
    }
}

TEST_F(AttachmentStoreTest, LargeBase64ContentDecodesAcrossReadBlocks) {
    // A fixed seed makes the 300 KiB + 17 byte content the same on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    Bytes content(300 * 1024 + 17);
    for (auto& b : content) {
        b = static_cast<std::uint8_t>(random());
    }
    const Bytes encoded =
        Base64Encoding::dataEncodedWithBase64_2(content.data(), content.size(), false);
    saveParts({part("image/jpeg", "base64", text(encoded), "big.jpg")});
    const auto loaded = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(test::readFile(folderPath("6-1bin.jpeg")), text(content));
}

TEST_F(AttachmentStoreTest, FailedDecodeLeavesNoDecodedFile) {
    const std::string broken = "QUJD=QUJD"; // an alphabet character after padding
    saveParts({part("image/png", "base64", broken)});
    const auto loaded = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1);
    ASSERT_TRUE(loaded) << "the record itself is intact";
    // A failed decode must leave behind neither a partly written decoded file nor any temporary
    // file.
    EXPECT_THAT(folderFiles(), ElementsAre("6-1.txt")) << "neither a partial file nor a temp";
    EXPECT_EQ(text(loaded->body), broken) << "kept, so saving again does not lose it";
    EXPECT_EQ(loaded->binaryFile, "");
    // createDecodedFile gives an empty result when the stored content cannot be decoded.
    EXPECT_FALSE(loaded->createDecodedFile());
    EXPECT_EQ(record(1).substr(record(1).size() - broken.size()), broken);
}

TEST_F(AttachmentStoreTest, CreateDecodedFileRenamesTheRecordAfterLoading) {
    saveParts({part("image/gif", "base64", "R0lGODlh")});
    const auto loaded = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1);
    ASSERT_TRUE(loaded);
    // createDecodedFile writes the file and also saves the record again, so a fresh load sees the
    // new binaryFile name.
    EXPECT_EQ(loaded->createDecodedFile(), folderPath("6-1bin.gif"));
    const auto again = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->binaryFile, "6-1bin.gif") << "the record now names its decoded file";
    EXPECT_EQ(test::readFile(folderPath("6-1bin.gif")), "GIF89a");
}

TEST_F(AttachmentStoreTest, StoredNameCannotLeaveTheFolder) {
    auto p = part("text/plain", "base64", "SGk=");
    // A stored name that climbs out of the folder is not used, and the decoded path is rebuilt
    // from the part's own ids.
    p->binaryFile = "../../../escape-bin.txt";
    saveParts({p});
    const auto loaded = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getPathForBinaryFile(), folderPath("6-1bin.txt"));
    EXPECT_EQ(test::readFile(folderPath("6-1bin.txt")), "Hi");
    EXPECT_FALSE(FileUtil::fileExists(home.documents() + "/escape-bin.txt"));
    EXPECT_FALSE(FileUtil::fileExists(home.path() + "/escape-bin.txt"));
}

TEST_F(AttachmentStoreTest, DamagedRecordsLoadAsNothing) {
    const std::string blob = "SGVsbG8=";
    saveParts({part("text/plain", "base64", blob)});
    const std::string good = record(1);
    // The blob is preceded by its 4-byte length, so it starts at this offset from the end of the
    // record.
    const std::size_t blobLengthAt = good.size() - blob.size() - 4;
    // Returns a copy of the good record with the 4 bytes at the given offset replaced, which
    // plants a bad length value.
    const auto withInt = [&](std::size_t at, std::string_view le) {
        std::string b = good;
        b.replace(at, 4, le);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"cut in the first length", good.substr(0, 2)},
        {"cut in a string", good.substr(0, 9)},
        {"cut in the blob length", good.substr(0, blobLengthAt + 2)},
        {"cut in the blob", good.substr(0, good.size() - 1)},
        {"bytes after the blob", good + "X"},
        {"huge string length", withInt(0, std::string_view("\xff\xff\xff\x7f", 4))},
        {"negative string length", withInt(0, std::string_view("\x00\x00\x00\xf0", 4))},
        {"huge blob length", withInt(blobLengthAt, std::string_view("\xff\xff\xff\x7f", 4))},
        {"negative blob length", withInt(blobLengthAt, std::string_view("\xf8\xff\xff\xff", 4))},
        {"garbage", std::string(300, '\xEE')},
        {"small repeated bytes", std::string(300, '\x01')},
    };
    const std::string path = AttachmentInformation::getPath(kAccount, kFolder, kMessage, 1);
    for (const auto& c : cases) {
        test::writeFile(path, c.bytes);
        // Every damaged form, whether cut short, too long or carrying bad lengths, loads as
        // nothing and writes no decoded file.
        EXPECT_FALSE(AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1)) << c.name;
        EXPECT_THAT(folderFiles(), ElementsAre("6-1.txt")) << c.name << ": nothing decoded";
    }
    // Restoring the good bytes shows that the failures above came from the damage and not from the
    // file's location.
    test::writeFile(path, good);
    EXPECT_TRUE(AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 1));
}

TEST_F(AttachmentStoreTest, RemoveAttachmentRemovesRecordAndDecodedFile) {
    saveParts({part("text/plain", "7bit", "one"), part("application/zip", "base64", "UEs=")});
    ASSERT_TRUE(AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 2));
    ASSERT_THAT(folderFiles(), ElementsAre("6-1.txt", "6-1bin.txt", "6-2.txt", "6-2bin.zip"));

    // Removing deletes both the record and its decoded file, while the other attachment's files
    // stay.
    EXPECT_TRUE(AttachmentInformation::removeAttachment(kAccount, kFolder, kMessage, 2));
    EXPECT_THAT(folderFiles(), ElementsAre("6-1.txt", "6-1bin.txt"));
    // Removing an attachment that is already gone still reports success.
    EXPECT_TRUE(AttachmentInformation::removeAttachment(kAccount, kFolder, kMessage, 2))
        << "already gone";
    EXPECT_TRUE(AttachmentInformation::removeAttachment(kAccount, kFolder, kMessage, 1));
    EXPECT_THAT(folderFiles(), IsEmpty());
}

TEST_F(AttachmentStoreTest, RemoveAttachmentSparesAnotherMessagesFile) {
    test::writeFile(folderPath("9-1bin.txt"), "message 9's content");
    auto p = part("text/plain");
    // binaryFile points at a file belonging to message 9, yet removing attachment 1 of message 6
    // must leave that file in place.
    p->binaryFile = "9-1bin.txt"; // as a record copied from message 9 would hold
    saveParts({p});
    EXPECT_TRUE(AttachmentInformation::removeAttachment(kAccount, kFolder, kMessage, 1));
    EXPECT_THAT(folderFiles(), ElementsAre("9-1bin.txt"));
}

TEST(AttachmentImap, PartNumbersFollowTheTree) {
    auto first = part("text/plain");
    auto nested = part("multipart/alternative", "", "", "",
                       {part("text/plain"), part("text/html"),
                        part("multipart/related", "", "", "", {part("image/png")})});
    // Numbers follow the tree order. A container takes a number (2) but gets no binaryFile itself,
    // and its children are numbered beneath it, for example 2.3.1.
    AttachmentInformation::setUIdAndBodyNumber({first, nested}, "4711");
    EXPECT_EQ(first->binaryFile, "4711:1");
    EXPECT_EQ(nested->binaryFile, "") << "a container is not fetched itself";
    EXPECT_EQ(nested->attachmentInfoArray[0]->binaryFile, "4711:2.1");
    EXPECT_EQ(nested->attachmentInfoArray[1]->binaryFile, "4711:2.2");
    EXPECT_EQ(nested->attachmentInfoArray[2]->attachmentInfoArray[0]->binaryFile, "4711:2.3.1");

    std::string uId;
    std::string number;
    EXPECT_TRUE(nested->attachmentInfoArray[1]->getUId(uId, number));
    EXPECT_EQ(uId, "4711");
    EXPECT_EQ(number, "2.2");
    // For a part with no "uid:number" value, getUId returns false and clears uId.
    EXPECT_FALSE(nested->getUId(uId, number));
    EXPECT_EQ(uId, "");
}

TEST(AttachmentImap, FetchStateFollowsTheDecodedFileName) {
    struct Case {
        const char* binaryFile;
        bool isSet;
        bool fetched;
    };
    // A "uid:number" value means the part is still to be fetched, while an empty name counts as
    // fetched, and only a decoded file name counts as set.
    const Case cases[] = {
        {"", false, true},
        {"12:1.2", false, false},
        {"3-2bin.pdf", true, true},
    };
    for (const auto& c : cases) {
        AttachmentInformation p;
        p.binaryFile = c.binaryFile;
        EXPECT_EQ(p.isSetBinaryFile(), c.isSet) << c.binaryFile;
        EXPECT_EQ(p.didFetchImapAttachment(), c.fetched) << c.binaryFile;
    }
}

class AttachmentImapStoreTest : public HomeTest {
protected:
    // Builds a part still awaiting fetch as part 2 of uid 77. With attachmentId 3, its decoded
    // file will be 6-3bin.png.
    static Part placeholder(const std::string& encodeType) {
        auto p = part("image/png", encodeType);
        p->binaryFile = "77:2";
        p->accountId = kAccount;
        p->folderId = kFolder;
        p->messageId = kMessage;
        p->attachmentId = 3;
        return p;
    }
};

TEST_F(AttachmentImapStoreTest, NothingReceivedIsAFailure) {
    const auto p = placeholder("base64");
    p->body = bytes("stale");
    // With no fetcher installed the load fails, but it still clears the stale body and keeps the
    // "uid:number" value so the part can be fetched again.
    EXPECT_FALSE(p->loadImapBody()) << "no IMAP client installed";
    EXPECT_THAT(p->body, IsEmpty());
    EXPECT_EQ(p->binaryFile, "77:2") << "still to be fetched";
    EXPECT_FALSE(p->createDecodedFile());

    FetcherGuard guard(
        [](int, int, const std::string&, const std::string&) { return std::optional<Bytes>(); });
    EXPECT_FALSE(p->loadImapBody());
    EXPECT_THAT(folderFiles(), IsEmpty());
}

TEST_F(AttachmentImapStoreTest, FetchedPartIsDecodedIntoItsFile) {
    struct Call {
        int account;
        int folder;
        std::string uId;
        std::string number;
    };
    std::vector<Call> calls;
    std::string reply;
    // reply is captured by reference, so each case changes what the fetcher returns without
    // installing it again.
    FetcherGuard guard([&](int a, int f, const std::string& u, const std::string& n) {
        calls.push_back({a, f, u, n});
        return std::optional<Bytes>(bytes(reply));
    });
    struct Case {
        const char* encodeType;
        std::string reply;
        std::string decoded;
    };
    const Case cases[] = {
        {"BASE64", "iVBO\r\nRw==\r\n", "\x89PNG"},
        {"quoted-printable", "=89PNG=\r\n", "\x89PNG"},
        {"7bit", "as is", "as is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encodeType);
        calls.clear();
        reply = c.reply;
        const auto p = placeholder(c.encodeType);
        // createDecodedFile fetches the part once with the uid and number split out of "77:2",
        // decodes the reply by encodeType and writes the file.
        const auto path = p->createDecodedFile();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, folderPath("6-3bin.png"));
        EXPECT_EQ(test::readFile(*path), c.decoded);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].account, kAccount);
        EXPECT_EQ(calls[0].folder, kFolder);
        EXPECT_EQ(calls[0].uId, "77");
        EXPECT_EQ(calls[0].number, "2");
        EXPECT_TRUE(p->didFetchImapAttachment());
        // Once binaryFile names the decoded file, loadImapBody succeeds without calling the
        // fetcher again.
        EXPECT_TRUE(p->loadImapBody()) << "nothing more to fetch";
        EXPECT_EQ(calls.size(), 1u);

        const auto stored = AttachmentInformation::loadAll(kAccount, kFolder, kMessage, 3);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->binaryFile, "6-3bin.png") << "the record was saved again";
    }

    // A reply the decoder refuses leaves the part still to be fetched and creates no file.
    reply = "iVBO=Rw"; // refused by the decoder
    const auto broken = placeholder("base64");
    broken->attachmentId = 4;
    EXPECT_FALSE(broken->loadImapBody());
    EXPECT_EQ(broken->binaryFile, "77:2") << "can be fetched again";
    EXPECT_FALSE(FileUtil::fileExists(folderPath("6-4bin.png"))) << "no partial or empty file";
}

TEST(AttachmentTree, CountSkipsMessageContainers) {
    struct Case {
        const char* name;
        Part root;
        int count;
    };
    // Leaves are counted, but a message/rfc822 part, matched without regard to case, is not
    // counted itself. Its nested parts are counted, so a message with no parts counts 0.
    const Case cases[] = {
        {"a leaf", part("image/png"), 1},
        {"a multipart of two", part("multipart/mixed", "", "", "", {part("a/b"), part("c/d")}), 2},
        {"a forwarded message",
         part("message/rfc822", "", "", "",
              {part("", "", "", "", {part("text/plain"), part("image/gif")})}),
         2},
        {"a message part without parts", part("message/rfc822"), 0},
        {"in capitals", part("MESSAGE/RFC822"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.root->getAttachmentCount(), c.count) << c.name;
    }
}

TEST(AttachmentTree, EmptyContainersTakeOverTheirFirstChild) {
    auto plain = part("text/plain", "quoted-printable", "caf=C3=A9");
    plain->characterSet = "utf-8";
    plain->binaryFile = "5:1.1";
    auto html = part("text/html", "7bit", "<p>x</p>");
    auto image = part("image/png", "base64", "iVBORw==", "pic.png");
    auto alternative = part("multipart/alternative", "", "", "", {plain, html});
    auto mixed = part("multipart/mixed", "", "", "kept-name", {alternative, image});

    // The empty container takes the fields of its first leaf through the nested alternative, keeps
    // its own non-empty fileName, and ends up with image and html as its children.
    mixed->moveUpToBodyFromChildren();
    EXPECT_EQ(mixed->mimeType, "text/plain");
    EXPECT_EQ(text(mixed->body), "caf=C3=A9");
    EXPECT_EQ(mixed->encodeType, "quoted-printable");
    EXPECT_EQ(mixed->characterSet, "utf-8");
    EXPECT_EQ(mixed->binaryFile, "5:1.1");
    EXPECT_EQ(mixed->fileName, "kept-name") << "an empty child name does not replace it";
    EXPECT_THAT(mixed->attachmentInfoArray, ElementsAre(image, html));
    // A container with a fileName counts as an attachment, so its plain-text body is empty. Once
    // the name is cleared, the quoted-printable "caf=C3=A9" decodes to the UTF-8 text.
    EXPECT_EQ(mixed->stringWithDecodedNoFileNamePlainTextBody(), "")
        << "the container's name makes it an attachment";
    mixed->fileName.clear();
    EXPECT_EQ(mixed->stringWithDecodedNoFileNamePlainTextBody(), "caf\u00e9");

    // When the container has no name, the child's "x.txt" moves up, and with its only child moved
    // up the container is left with no children.
    auto named = part("multipart/mixed", "", "", "", {part("text/plain", "7bit", "x", "x.txt")});
    named->moveUpToBodyFromChildren();
    EXPECT_EQ(named->fileName, "x.txt");
    EXPECT_THAT(named->attachmentInfoArray, IsEmpty());

    // A part that already has content keeps it and keeps its children.
    auto full = part("text/plain", "7bit", "own content", "", {part("text/html", "7bit", "h")});
    full->moveUpToBodyFromChildren();
    EXPECT_EQ(text(full->body), "own content") << "a part with content keeps it";
    EXPECT_EQ(full->attachmentInfoArray.size(), 1u);
}

TEST(AttachmentText, EncodingAndPlainTextBody) {
    struct Case {
        const char* characterSet;
        StringEncoding encoding;
    };
    // An empty charset gives ASCII, and a name that is not recognised gives a default-constructed
    // StringEncoding.
    const Case cases[] = {
        {"", StringEncoding::ascii()},
        {"shift_jis", StringEncoding::shiftJIS()},
        {"ISO-2022-JP", StringEncoding::iso2022JP()},
        {"no-such-charset", StringEncoding()},
    };
    for (const auto& c : cases) {
        AttachmentInformation p;
        p.characterSet = c.characterSet;
        EXPECT_EQ(p.getStringEncoding(), c.encoding) << c.characterSet;
    }

    AttachmentInformation p;
    // canBeMailBody matches mime type and charset without regard to case, so "Text/Plain" with
    // "Shift_JIS" decodes. Switching to text/html makes the part unsuitable as a body, and its
    // plain-text body comes back empty.
    p.mimeType = "Text/Plain";
    p.characterSet = "Shift_JIS";
    p.encodeType = "8bit";
    p.body = *StringEncoding::shiftJIS().encode("\u65e5\u672c");
    EXPECT_TRUE(p.canBeMailBody());
    EXPECT_EQ(p.stringWithDecodedNoFileNamePlainTextBody(), "\u65e5\u672c");
    p.mimeType = "text/html";
    EXPECT_FALSE(p.canBeMailBody());
    EXPECT_EQ(p.stringWithDecodedNoFileNamePlainTextBody(), "");
}

} // namespace
} // namespace quilm
