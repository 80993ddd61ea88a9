/*
 * Tests the parse command in two ways: by calling ParseCommand::run directly with string streams,
 * and by running the built binary through test::runQuilmmail. Fixture messages come from
 * tests/data/mail. ParseFileTest writes generated messages into the scratch home of
 * test::HomeTest. The checks cover the JSON and text outputs, escaping of control bytes in both,
 * the warnings list of repairs, and the --pop3 framing in either argument position. They also
 * check that paths which are not regular files, or are over kMaxMessageSize, are refused before
 * any byte is read.
 */
#include "RunBinary.h"
#include "TestHome.h"
#include "app/ParseCommand.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm {
namespace {

// Climbs two levels from the directory of __FILE__, from tests/app to tests, then goes down into
// data/mail.
std::string mailFixture(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "mail" / name)
        .string();
}

TEST(ParseCommand, JsonShowsHeaderChosenTextAndParts) {
    std::ostringstream out;
    std::ostringstream err;
    // The second argument selects the JSON form. err is streamed on failure so a broken fixture
    // shows its reason.
    ASSERT_EQ(ParseCommand::run(mailFixture("nested_alternative.eml"), true, out, err), 0)
        << err.str();
    const auto dump = nlohmann::json::parse(out.str());
    EXPECT_EQ(dump["from"], "Alice <alice@example.com>");
    EXPECT_EQ(dump["date"], "2024-07-01T12:00:00Z");
    // In the chosen body each line ends in a lone \r, and a trailing blank line gives a second \r.
    EXPECT_EQ(dump["body"], "Caf\u00E9 at noon.\rSee you there.\r\r");
    // The parts list holds exactly two entries, and neither of them is plain text.
    ASSERT_EQ(dump["parts"].size(), 2u);
    EXPECT_EQ(dump["parts"][0]["mimeType"], "image/png");
    EXPECT_EQ(dump["parts"][0]["encodeType"], "base64");
    EXPECT_EQ(dump["parts"][0]["size"], 162);
    EXPECT_EQ(dump["parts"][1]["mimeType"], "text/html");
}

TEST(ParseCommand, TextEscapesControlCharactersAndReportsFailures) {
    std::ostringstream out;
    std::ostringstream err;
    // false selects the text form, which prints each field as a quoted, escaped string.
    ASSERT_EQ(ParseCommand::run(mailFixture("no_date_dots.eml"), false, out, err), 0);
    // The text form prints each \r in the body as the two characters \r, so the whole body sits on
    // one output line.
    EXPECT_NE(out.str().find("body \".leading dot line\\r.single dot kept\\r..\\rplain\\r\""),
              std::string::npos)
        << out.str();
    // A message with no Date is shown as (none), not left out.
    EXPECT_NE(out.str().find("date (none)"), std::string::npos);
    EXPECT_NE(out.str().find("no parts"), std::string::npos);

    std::ostringstream missingOut;
    std::ostringstream missingErr;
    // A path that cannot be read gives status 1, a reason on err, and nothing at all on out.
    EXPECT_EQ(ParseCommand::run(mailFixture("does-not-exist.eml"), false, missingOut, missingErr),
              1);
    EXPECT_FALSE(missingErr.str().empty());
    EXPECT_TRUE(missingOut.str().empty());
}

// A scratch directory for message files, removed afterwards.
class ParseFileTest : public test::HomeTest {
protected:
    // Writes content under the scratch home and returns the full path to hand to the command.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = home.path() + "/" + name;
        test::writeFile(path, content);
        return path;
    }
};

TEST_F(ParseFileTest, PlainFilesKeepDotLinesAndPop3DataIsUnstuffed) {
    // The body holds a dot-stuffed line (..two), then a line of a lone dot, then below after it.
    const std::string path = write("dots.eml", "Subject: dots\r\n\r\nabove\r\n..two\r\n.\r\n"
                                               "below\r\n");
    struct Case {
        std::vector<std::string> args;
        std::string body;
    };
    // A plain read keeps every line as written. With --pop3, placed before or after the path,
    // ..two loses one dot and the lone dot ends the data, so below is dropped.
    const Case cases[] = {
        {{"parse", path}, "body \"above\\r..two\\r.\\rbelow\\r\""},
        {{"parse", "--pop3", path}, "body \"above\\r.two\\r\""},
        {{"parse", path, "--pop3"}, "body \"above\\r.two\\r\""},
    };
    for (const auto& c : cases) {
        const auto run = test::runQuilmmail(c.args);
        EXPECT_EQ(run.status, 0) << run.out;
        // The argument count in the failure message tells the plain case (2) from the --pop3 cases
        // (3).
        EXPECT_NE(run.out.find(c.body), std::string::npos) << c.args.size() << "\n" << run.out;
    }
    const auto json = test::runQuilmmail({"parse", "--json", path});
    ASSERT_EQ(json.status, 0) << json.out;
    // JSON carries the same plain-read body, with the \r characters unescaped.
    EXPECT_EQ(nlohmann::json::parse(json.out)["body"], "above\r..two\r.\rbelow\r");
    const auto help = test::runQuilmmail({"--help"});
    EXPECT_NE(help.out.find("--pop3"), std::string::npos) << help.out;
}

TEST_F(ParseFileTest, ControlsFromTheMessageAreEscapedInTextAndJson) {
    // Raw control bytes and multi-byte control characters go into both the Subject and an 8bit
    // body. The Subject also gets a lone \xff, which is not valid UTF-8.
    const std::string controls = "t\x1b]0;owned\x07 csi\xc2\x9b"
                                 "2J rlo\xe2\x80\xae pdi\xe2\x81\xa9 rlm\xe2\x80\x8f";
    const std::string path =
        write("controls.eml", "Subject: " + controls + " bad\xff" +
                                  "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                                  controls + "\r\n");
    // Each raw sequence must be absent from both outputs.
    const char* raw[] = {"\x1b",         "\x07",         "\xc2\x9b", "\xe2\x80\xae",
                         "\xe2\x81\xa9", "\xe2\x80\x8f", "\xff"};
    const auto text = test::runQuilmmail({"parse", path});
    ASSERT_EQ(text.status, 0) << text.out;
    const auto json = test::runQuilmmail({"parse", "--json", path});
    ASSERT_EQ(json.status, 0) << json.out;
    for (const char* r : raw) {
        EXPECT_EQ(text.out.find(r), std::string::npos) << text.out;
        EXPECT_EQ(json.out.find(r), std::string::npos) << json.out;
    }
    const std::string escaped = "t\\x1b]0;owned\\x07 csi\\u009b2J rlo\\u202e pdi\\u2069 rlm\\u200f";
    EXPECT_NE(text.out.find("subject \"" + escaped + " bad\\xff\""), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("body \"" + escaped + "\\r\""), std::string::npos) << text.out;
    const auto dump = nlohmann::json::parse(json.out);
    // Parsed back, JSON returns the valid control characters unchanged, so its output carried them
    // only as JSON escapes. The invalid \xff comes back as the three bytes shown.
    EXPECT_EQ(dump["subject"], controls + " bad\xef\xbf\xbd");
    EXPECT_EQ(dump["body"], controls + "\r");
}

// What the parser repaired is said, in both forms, and only for the message parsed.
TEST_F(ParseFileTest, RepairsAreListedAsWarnings) {
    // Three repairs in one message: a big5 encoded word in the Subject, a Date that cannot be
    // read, and a multipart boundary b that is never closed.
    const std::string repaired =
        write("repaired.eml", "Subject: =?big5?Q?=A7=DA=B0?=\r\nDate: someday\r\n"
                              "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                              "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n");
    // This message needs no repair, which shows that warnings belong only to the message being
    // parsed.
    const std::string clean = write("clean.eml", "Subject: fine\r\n\r\nbody\r\n");

    const auto json = test::runQuilmmail({"parse", "--json", repaired});
    ASSERT_EQ(json.status, 0) << json.out;
    const auto warnings = nlohmann::json::parse(json.out)["warnings"];
    ASSERT_EQ(warnings.size(), 3u) << warnings.dump();
    EXPECT_NE(warnings[0]["text"].get<std::string>().find("Subject"), std::string::npos);
    // Offsets are byte positions in the file. The Subject line is 9 + 9 + 9 + 2 bytes plus CRLF,
    // which is 31, so Date starts at byte 31.
    EXPECT_EQ(warnings[0]["offset"], 0);
    EXPECT_NE(warnings[1]["text"].get<std::string>().find("unreadable Date field \"someday\""),
              std::string::npos);
    EXPECT_EQ(warnings[1]["offset"], 31);
    EXPECT_NE(warnings[2]["text"].get<std::string>().find("never closed"), std::string::npos);

    const auto text = test::runQuilmmail({"parse", repaired});
    ASSERT_EQ(text.status, 0) << text.out;
    // The text form quotes the warning, escapes its inner quotes, and gives the offset as at byte
    // 31.
    EXPECT_NE(text.out.find("Warning: \"unreadable Date field \\\"someday\\\"; the time of "
                            "receipt stands in\" at byte 31"),
              std::string::npos)
        << text.out;

    std::ostringstream out;
    std::ostringstream err;
    // The framing is passed explicitly here, while the other direct calls leave it at its default.
    ASSERT_EQ(ParseCommand::run(clean, true, out, err, MessageFraming::Plain), 0) << err.str();
    // A clean message still has a warnings key, holding an empty array.
    EXPECT_EQ(nlohmann::json::parse(out.str())["warnings"], nlohmann::json::array());
    EXPECT_EQ(out.str().find("Warning"), std::string::npos);
}

TEST_F(ParseFileTest, RefusesWhatIsNotARegularFileOrIsOverTheCapBeforeReading) {
    const std::string fifo = home.path() + "/fifo";
    // Opening a FIFO for reading blocks until a writer appears, so it has to be refused from its
    // file type alone.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = home.path() + "/huge.eml";
    { std::ofstream create(huge); }
    // Sparse: it takes no disk, but reading it would take the whole cap in memory.
    std::filesystem::resize_file(huge, ParseCommand::kMaxMessageSize + 1);
    struct Case {
        std::string path;
        std::string error;
    };
    // /dev/zero is a character device and home.path() is a directory, so both fail the
    // regular-file check like the FIFO. A missing file fails with cannot read.
    const Case cases[] = {
        {"/dev/zero", "is not a regular file"},
        {home.path(), "is not a regular file"},
        {fifo, "is not a regular file"},
        {huge, "is larger than 268435456 bytes"},
        {home.path() + "/missing.eml", "cannot read"},
    };
    for (const auto& c : cases) {
        const auto run = test::runQuilmmail({"parse", c.path});
        EXPECT_EQ(run.status, 1) << c.path;
        EXPECT_NE(run.out.find(c.error), std::string::npos) << c.path << ": " << run.out;
        // Far below the cap: nothing of the file was read. (A test process that has grown
        // past that bound hands its own size to the child's peak; the cap is still far above.)
        EXPECT_LT(run.peakResidentKiB, std::max(100L * 1024, run.forkedFromKiB + 16 * 1024))
            << c.path;
    }
}

} // namespace
} // namespace quilm
