/*
 * Checks Diagnostics, a process-wide, bounded log of entries by area and severity that can also be
 * written to a file. Registered secrets are masked both in kept entries and in written lines.
 * entriesSince returns what followed a mark, and formatLine escapes control bytes. The state is
 * global, so each test resets it before and after.
 */
#include "platform/foundation/Diagnostics.h"

#include "TestHome.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace quilm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DiagnosticsTest : public test::HomeTest {
protected:
    void SetUp() override { Diagnostics::resetForTesting(); }
    void TearDown() override { Diagnostics::resetForTesting(); }
};

TEST_F(DiagnosticsTest, NoLineKeptOrWrittenHoldsARegisteredSecret) {
    // Kept before the secret was known: masked when it is registered.
    Diagnostics::record(Diagnostics::Area::Net, Diagnostics::Severity::Info,
                        "before: LOGIN chris s3cret-pass");
    const std::string logPath = home.path() + "/diagnostics.log";
    ASSERT_TRUE(Diagnostics::setLogFile(logPath));
    Diagnostics::addSecret("s3cret");
    Diagnostics::addSecret("s3cret-pass"); // holds the shorter one: masked whole, not in part
    Diagnostics::warning(Diagnostics::Area::Net, "after: LOGIN chris s3cret-pass, again s3cret");

    const auto entries = Diagnostics::recent();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_THAT(entry.text, Not(HasSubstr("s3cret")));
    }
    EXPECT_EQ(entries[1].text, "after: LOGIN chris ****, again ****");
    // Setting an empty path ends file logging before the file is read back.
    ASSERT_TRUE(Diagnostics::setLogFile(""));

    const std::string written = test::readFile(logPath);
    EXPECT_THAT(written, HasSubstr("warning net: after: LOGIN chris ****, again ****\n"));
    EXPECT_THAT(written, Not(HasSubstr("s3cret")));
    struct stat info {};
    ASSERT_EQ(::stat(logPath.c_str(), &info), 0);
    // Only the owner may read or write the log file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticsTest, EntriesSinceAMarkAreWhatCameAfterItAndTheLogIsBounded) {
    Diagnostics::warning(Diagnostics::Area::Store, "earlier");
    const auto mark = Diagnostics::mark();
    Diagnostics::warning(Diagnostics::Area::Parser, "bad byte", 120);
    auto since = Diagnostics::entriesSince(mark);
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].text, "bad byte");
    EXPECT_EQ(since[0].offset, 120);

    // Adding kKept + 10 more entries pushes out the oldest ones, including the entry after the
    // mark. entriesSince therefore returns only what is still kept, ending at record kKept + 9.
    for (std::size_t i = 0; i < Diagnostics::kKept + 10; ++i) {
        Diagnostics::warning(Diagnostics::Area::Store, "record " + std::to_string(i));
    }
    EXPECT_EQ(Diagnostics::recent().size(), Diagnostics::kKept);
    since = Diagnostics::entriesSince(mark);
    ASSERT_EQ(since.size(), Diagnostics::kKept);
    EXPECT_EQ(since.back().text, "record " + std::to_string(Diagnostics::kKept + 9));
    EXPECT_TRUE(Diagnostics::entriesSince(Diagnostics::mark()).empty());
}

TEST_F(DiagnosticsTest, FormattedLinesEscapeTerminalControls) {
    Diagnostics::Entry entry;
    entry.time = 0;
    entry.area = Diagnostics::Area::Parser;
    entry.severity = Diagnostics::Severity::Warning;
    entry.text = "subject \x1b]0;owned\x07 and \xC2\x9B"
                 "31m";
    entry.offset = 7;
    // Escape (0x1B), bell (0x07) and the two-byte sequence 0xC2 0x9B are written as \x escapes, so
    // a terminal showing the log gets no control sequence. The offset appears as @7 after the
    // area.
    EXPECT_EQ(
        Diagnostics::formatLine(entry),
        "1970-01-01T00:00:00Z warning parser @7: subject \\x1B]0;owned\\x07 and \\xC2\\x9B31m");
}

TEST_F(DiagnosticsTest, AnUnwritableLogFileIsReported) {
    EXPECT_FALSE(Diagnostics::setLogFile(home.path() + "/missing/dir/log"));
}

} // namespace
} // namespace quilm
