/*
 * Tests Base64Encoding's encoders and decoders for Base64, quoted-printable, modified UTF-7 and
 * dot-stuffed 76-column lines. Many decoder checks compare against small reference functions that
 * apply the rules one character at a time, and feed them random or deliberately damaged text from
 * seeded generators so that every run repeats exactly. withAndWithoutAvx2 flips Base64Decoder's
 * process-wide switch so the same checks cover both block loops. The file fixtures write input
 * into the test's home directory through FileUtil, decode it into a second file, close both and
 * read the result back.
 */
#include "codec/Base64Encoding.h"

#include "TestHome.h"
#include "codec/Base64Decoder.h"
#include "store/FileUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quilm {
namespace {

using B64 = Base64Encoding;

// The standard alphabet: a character's index is its 6-bit value. referenceDecode uses it for
// decoding, and AlphabetMembership uses it as the expected answer; '=' is not in it.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Copies every byte, including any trailing zero byte an encoder appends, so tests can compare
// exact lengths.
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Reinterprets the view's characters in place, so the view's storage must outlive every use of the
// pointer.
const std::uint8_t* u8(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Each byte is drawn uniformly from [lowest, 255]; passing 1 keeps zero bytes out of data that is
// later handed over as a C string.
std::string randomBytes(std::mt19937& rng, std::size_t n, int lowest = 0) {
    std::uniform_int_distribution<int> byte(lowest, 255);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(byte(rng));
    }
    return s;
}

// What the decoding rules say, one character at a time, for comparison with the decoder's
// table-driven paths.
struct Decoded {
    // A failed decode is the default value, with no bytes and no leftover. Both decode and
    // referenceDecode produce exactly that on failure, so failures compare equal. `leftover`
    // counts characters from the first counted character of an unfinished group to the end of the
    // text, and is 0 when the text ends on a group boundary.
    bool ok = false;
    std::string bytes;
    std::size_t leftover = 0;
    bool operator==(const Decoded&) const = default;
};

// gtest uses this to print Decoded values in assertion messages; the bytes are summarised by their
// count.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << (d.ok ? "ok" : "failed") << " " << d.bytes.size() << " bytes, leftover "
              << d.leftover;
}

// Bytes outside the alphabet other than '=' are skipped and do not count toward a group. Each '='
// counts as a zero-valued character. The padding count is never reset, so the whole text may hold
// at most three '=' and no alphabet character after the first one. Example "Zm8=": four characters
// fill 24 bits, one '=' was seen, so 3 - 1 = 2 bytes are emitted. Example "Zg===": "Zg==" gives
// one byte, and the third '=' opens a group that stays unfinished, so the leftover is 5 - 4 = 1.
Decoded referenceDecode(std::string_view text) {
    Decoded r;
    std::uint32_t acc = 0;
    int count = 0;
    int equals = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t pos = kAlphabet.find(text[i]);
        std::uint32_t v = 0;
        if (text[i] == '=') {
            // A fourth '=' anywhere in the text fails the decode, as "Zm9v====" expects.
            if (++equals > 3) {
                return {};
            }
        } else if (pos == std::string_view::npos) {
            continue;
        } else if (equals > 0) {
            return {};
        } else {
            v = static_cast<std::uint32_t>(pos);
        }
        // The leftover starts at the group's first counted character, not at a stray byte before
        // it: "Zm9v\r\nYm" gives 8 - 6 = 2.
        if (count == 0) {
            start = i;
        }
        acc = (acc << 6) | v;
        if (++count == 4) {
            // Byte k takes bits 23-16, 15-8 and 7-0 of the accumulator in turn, and each '=' drops
            // one byte from the end.
            for (int k = 0; k < 3 - equals; ++k) {
                r.bytes.push_back(static_cast<char>(acc >> (16 - 8 * k)));
            }
            acc = 0;
            count = 0;
        }
    }
    r.ok = true;
    r.leftover = count > 0 ? text.size() - start : 0;
    return r;
}

// Runs the real decoder into a buffer with room for every full group the text could hold, plus
// slack. `length` goes in as that capacity and comes back as the number of bytes written. On
// failure the leftover is cleared so that the result equals the reference's default failure value.
Decoded decode(std::string_view text) {
    Decoded r;
    // At most size/4 groups fit in the text, at 3 bytes each; "Zm9v" gives 3 + 4 = 7 bytes of
    // room.
    Bytes out(text.size() / 4 * 3 + 4);
    std::size_t length = out.size();
    r.ok = B64::decodeBase64(text.data(), text.size(), out.data(), length, r.leftover);
    if (r.ok) {
        r.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    } else {
        r.leftover = 0;
    }
    return r;
}

// What the quoted-printable decoding rules say, one character at a time.
std::optional<std::string> referenceQp(std::string_view t) {
    // Accepts hex digits in either case, matching the lower-case escapes that the decoders also
    // accept.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] != '=') {
            out += t[i++];
            continue;
        }
        // Fewer than three characters remain. A lone "=", or "=" followed by CR or LF, is a soft
        // break that ends the text. Otherwise, as in "=4", the "=" is emitted and the next
        // character is read as text.
        if (t.size() - i < 3) {
            // At the end: a soft break, or an "=" that is text.
            if (t.size() - i == 1 || t[i + 1] == '\r' || t[i + 1] == '\n') {
                break;
            }
            out += t[i++];
            continue;
        }
        const char c1 = t[i + 1];
        const char c2 = t[i + 2];
        if (c1 == '\r') {
            // "=\r" without LF consumes only two characters, so c2 is read afresh: "=\r=41" still
            // decodes its escape.
            i += c2 == '\n' ? 3 : 2;
        } else if (c1 == '\n') {
            i += 2;
        } else if (hex(c1) && hex(c2)) {
            out += static_cast<char>(std::stoi(std::string(t.substr(i + 1, 2)), nullptr, 16));
            i += 3;
        } else {
            // Advancing by one, rather than three, lets a following "=" start its own escape:
            // "=ZZ=3D" gives "=ZZ=".
            out += '=';
            i += 1;
        }
    }
    return out;
}

// Runs a check with the AVX2 block loops and with the portable ones.
template <typename Check> void withAndWithoutAvx2(Check check) {
    // useAvx2 is a global switch, so the check runs once per setting. The switch is left at true
    // afterwards so later tests run with it on.
    for (const bool avx2 : {true, false}) {
        SCOPED_TRACE(avx2 ? "AVX2 where available" : "portable");
        Base64Decoder::useAvx2(avx2);
        check();
    }
    Base64Decoder::useAvx2(true);
}

// The flag chooses whether a zero byte is appended after the CRLF-wrapped text;
// LineBreakingFollowsColumnCountForEveryLength checks both forms.
std::string wrapped(std::string_view data) {
    return str(B64::dataEncodedWithBase64_2(u8(data), data.size(), false));
}

// Base64 text with damage sprinkled in: stray bytes, line breaks, padding in odd places and
// deleted characters, so that every path through the decoder is taken.
std::string damaged(std::mt19937& rng, std::string text, int edits) {
    // Stray control and eight-bit bytes, line ends and padding in awkward places reach the skip,
    // padding and leftover paths. A NUL inside a plain literal would end it early, so that entry
    // is built with an explicit length of 1.
    constexpr std::string_view kInserts[] = {
        "\r\n", "\n", " ", "=", "==", "!", "\r", "\t", "\x80", std::string_view("\0", 1)};
    // The range includes one value past the last insert; that value deletes a character instead.
    // Positions are drawn from the text as it stands, and edits stop once the text is empty.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kInserts)));
    for (int e = 0; e < edits && !text.empty(); ++e) {
        std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
        const int what = pick(rng);
        if (what == static_cast<int>(std::size(kInserts))) {
            text.erase(at(rng), 1);
        } else {
            text.insert(at(rng), kInserts[what]);
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Base64 encoding

TEST(Base64EncodingTest, OneLineEncodingPadsAndEndsWithZeroByte) {
    // Each output carries a trailing zero byte beyond the text. One leftover input byte gives two
    // characters plus "==", two give three plus "=".
    const struct {
        std::string data;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
        {std::string(3, '\0'), "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes out = B64::dataEncodedWithBase64(u8(c.data), c.data.size());
        ASSERT_EQ(out.size(), c.text.size() + 1);
        EXPECT_EQ(out.back(), 0);
        EXPECT_EQ(str(out).substr(0, c.text.size()), c.text);
    }
}

// 57 bytes make 19 groups, or 76 characters, which is one full line; the CRLF after it brings the
// size to 78.
TEST(Base64EncodingTest, FiftySevenBytesMakeOneFullLine) {
    const std::string data(57, 'x');
    const std::string text = wrapped(data);
    ASSERT_EQ(text.size(), 78u);
    EXPECT_EQ(text.substr(76), "\r\n");
    EXPECT_EQ(text.substr(0, 76), str(B64::dataEncodedWithBase64(u8(data), 57)).substr(0, 76));
}

TEST(Base64EncodingTest, LastPaddingCharacterAtColumn76GetsNoLineBreak) {
    // 56 bytes end in one "=" at column 76, 55 bytes in "==" whose second is at column 76.
    for (const std::size_t n : {55u, 56u}) {
        SCOPED_TRACE(n);
        const std::string text = wrapped(std::string(n, 'y'));
        // The final '=' sits at column 76, so no CRLF follows and the text stays at exactly 76
        // characters.
        ASSERT_EQ(text.size(), 76u);
        EXPECT_EQ(text.back(), '=');
    }
}

// The line-breaking rule applied one emitted character at a time.
std::string referenceWrap(std::string_view oneLine) {
    // Adds CRLF after every 76th character unless that character is the text's final '='. A last
    // line shorter than 76 gets no CRLF. For example, 57 bytes end with a CRLF, while 56 bytes end
    // on "=" at column 76 without one.
    std::string out;
    int column = 0;
    for (std::size_t i = 0; i < oneLine.size(); ++i) {
        out.push_back(oneLine[i]);
        const bool lastPadding = oneLine[i] == '=' && i + 1 == oneLine.size();
        if (++column == 76) {
            column = 0;
            if (!lastPadding) {
                out += "\r\n";
            }
        }
    }
    return out;
}

// Every length from 0 to 400 is tried. The one-line encoding, minus its zero byte, is wrapped by
// the reference and compared with both wrapping forms.
TEST(Base64EncodingTest, LineBreakingFollowsColumnCountForEveryLength) {
    std::mt19937 rng(7);
    const std::string data = randomBytes(rng, 400);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes oneLine = B64::dataEncodedWithBase64(u8(data), n);
        const std::string expected = referenceWrap(str(oneLine).substr(0, oneLine.size() - 1));
        EXPECT_EQ(wrapped(data.substr(0, n)), expected);
        const Bytes terminated = B64::dataEncodedWithBase64_2(u8(data), n, true);
        EXPECT_EQ(str(terminated), expected + std::string(1, '\0'));
    }
}

// All 256 byte values are tried, so '=' and every non-ASCII byte must be reported as outside the
// alphabet.
TEST(Base64EncodingTest, AlphabetMembership) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(B64::isCharacterPartOfBase64Encoding(c),
                  kAlphabet.find(c) != std::string_view::npos)
            << b;
    }
}

// ---------------------------------------------------------------------------------------------
// Base64 decoding

struct DecodeCase {
    // An empty `bytes` means the decode must fail; `leftover` is only checked when it succeeds.
    const char* name;
    std::string text;
    std::optional<std::string> bytes; // nothing: the decode fails
    std::size_t leftover;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Each case goes through decodeBase64, the reference, and both string wrappers. The wrappers
// return the decoded bytes without any unfinished group ("Zm9" gives nothing) and return an empty
// result when the decode fails.
TEST_P(Base64DecodeTest, DecodesWithLeftover) {
    const DecodeCase& c = GetParam();
    const Decoded got = decode(c.text);
    ASSERT_EQ(got.ok, c.bytes.has_value());
    EXPECT_EQ(got, referenceDecode(c.text));
    if (c.bytes) {
        EXPECT_EQ(got.bytes, *c.bytes);
        EXPECT_EQ(got.leftover, c.leftover);
        EXPECT_EQ(str(B64::dataWithBase64EncodedCString(c.text.c_str())), *c.bytes);
    } else {
        EXPECT_TRUE(B64::dataWithBase64EncodedCString(c.text.c_str()).empty());
    }
    EXPECT_EQ(str(B64::dataWithBase64EncodedString(c.text)), c.bytes.value_or(""));
}

// The last case is long enough for the decoder's fast run and places a stray "!" inside it.
// "ThirdPaddingOpensGroup" shows a third '=' starting a new, unfinished group.
const DecodeCase kDecodeCases[] = {
    {"Group", "Zm9v", "foo", 0},
    {"UnfinishedGroupYieldsNothing", "Zm9", "", 3},
    {"LineBreakSkipped", "Zm9v\r\nYmFy", "foobar", 0},
    {"StrayBytesSkipped", " Zm\t9v!\x80", "foo", 0},
    {"TrailingBreakIsNoLeftover", "Zm9v\r\n", "foo", 0},
    {"LeftoverCountsSkippedBytes", "Zm9vY\r\nm", "foo", 4},
    {"LeftoverStartsAtGroupNotAtStrayByte", "Zm9v\r\nYm", "foo", 2},
    {"TwoPaddingOneByte", "Zg==", "f", 0},
    {"OnePaddingTwoBytes", "Zm8=", "fo", 0},
    {"ThreePaddingNoBytes", "A===", "", 0},
    {"PaddingThenBreak", "Zg==\r\n", "f", 0},
    {"ThirdPaddingOpensGroup", "Zg===", "f", 1},
    {"AlphabetAfterPaddingFails", "Zg=a", std::nullopt, 0},
    {"PaddedGroupThenMoreFails", "Zg==Zm9v", std::nullopt, 0},
    {"FourthPaddingFails", "Zm9v====", std::nullopt, 0},
    {"LeadingPaddingFails", "=Zm9v", std::nullopt, 0},
    {"LongTextWithStrayInsideFastRun",
     "Zm9vYmFyZm9vYmFyZm9vYmFyZm9v!YmFyZm9vYmFy" + std::string("\r\nZm9v"),
     "foobarfoobarfoobarfoobarfoobarfoo", 0},
};

INSTANTIATE_TEST_SUITE_P(Base64, Base64DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "Zm9vYmFy" decodes to 6 bytes: a capacity of 5 fails because the second group does not fit,
// while 6 succeeds.
TEST(Base64DecodeRoomTest, FailsWhenGroupDoesNotFit) {
    std::uint8_t out[8];
    std::size_t leftover = 0;
    std::size_t length = 5;
    EXPECT_FALSE(B64::decodeBase64("Zm9vYmFy", 8, out, length, leftover));
    length = 6;
    ASSERT_TRUE(B64::decodeBase64("Zm9vYmFy", 8, out, length, leftover));
    EXPECT_EQ(std::string(out, out + length), "foobar");
}

// The std::string wrapper stops at the embedded zero byte, so only "Zm9v" decodes. A null C string
// yields an empty result rather than a failure signal.
TEST(Base64DecodeRoomTest, CStringStopsAtTerminatorAndToleratesNull) {
    EXPECT_EQ(str(B64::dataWithBase64EncodedString(std::string("Zm9v\0YmFy", 9))), "foo");
    EXPECT_TRUE(B64::dataWithBase64EncodedCString(nullptr).empty());
    // Non-ASCII characters are outside the alphabet like any other stray byte.
    EXPECT_EQ(str(B64::dataWithBase64EncodedString("Zm\u00FC9v")), "foo");
}

// 200 random sizes from 0 to 3000. The one-line string keeps the encoder's trailing zero byte, and
// c_str() simply ends there.
TEST(Base64RoundTripTest, RandomDataThroughBothEncoders) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> size(0, 3000);
    for (int round = 0; round < 200; ++round) {
        const std::string data = randomBytes(rng, size(rng));
        const std::string oneLine = str(B64::dataEncodedWithBase64(u8(data), data.size()));
        ASSERT_EQ(str(B64::dataWithBase64EncodedCString(oneLine.c_str())), data);
        const std::string lines = wrapped(data);
        ASSERT_EQ(str(B64::dataWithBase64EncodedString(lines)), data);
    }
}

// Every result, including failures and leftover counts, must equal the reference under both
// decoder settings. The second loop maps bytes below 200 onto the alphabet, so most input is valid
// and about a fifth stays stray eight-bit bytes.
TEST(Base64RoundTripTest, DamagedTextDecodesAsTheRulesSay) {
    withAndWithoutAvx2([] {
        std::mt19937 rng(12);
        std::uniform_int_distribution<std::size_t> size(0, 600);
        std::uniform_int_distribution<int> edits(0, 6);
        for (int round = 0; round < 2000; ++round) {
            const std::string text = damaged(rng, wrapped(randomBytes(rng, size(rng))), edits(rng));
            ASSERT_EQ(decode(text), referenceDecode(text)) << round;
        }
        for (int round = 0; round < 1000; ++round) {
            // Arbitrary bytes, mostly alphabet characters.
            std::string text = randomBytes(rng, size(rng));
            for (char& c : text) {
                if (static_cast<unsigned char>(c) < 200) {
                    c = kAlphabet[static_cast<unsigned char>(c) % 64];
                }
            }
            ASSERT_EQ(decode(text), referenceDecode(text)) << round;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Decoding into files

class Base64FileTest : public test::HomeTest {
protected:
    // `home` is the per-test directory from HomeTest; every fixture file is a name inside it.
    std::string path(const std::string& name) const { return home.path() + "/" + name; }

    // Decodes the input file from `offset` up to the absolute position `bound`.
    std::optional<std::string> decodeFile(const std::string& content, off_t offset, off_t bound) {
        // The input is rewritten on each call and the output file is truncated by mode "w". Both
        // are closed before the output is read back.
        test::writeFile(path("in"), content);
        auto in = FileUtil::open(path("in"), "r");
        auto out = FileUtil::open(path("out"), "w");
        in->seek(offset);
        const bool ok = B64::decodeBase64FromFile(in.get(), bound, out.get());
        EXPECT_TRUE(FileUtil::close(std::move(in)));
        EXPECT_TRUE(FileUtil::close(std::move(out)));
        if (!ok) {
            return std::nullopt;
        }
        return test::readFile(path("out"));
    }

    // The length is passed explicitly, and a false return becomes an empty optional, distinct from
    // an empty decoded text.
    std::optional<std::string> decodeCStringToFile(const std::string& text) {
        auto out = FileUtil::open(path("out"), "w");
        const bool ok = B64::decodeBase64CString(text.data(), text.size(), out.get());
        EXPECT_TRUE(FileUtil::close(std::move(out)));
        if (!ok) {
            return std::nullopt;
        }
        return test::readFile(path("out"));
    }
};

// The file decoder as the interface describes it: a 1024-byte work area, refilled behind the
// previous round's leftover. A round that is all leftover keeps only the group's characters.
std::optional<std::string> roundsOf1024(const std::string& input) {
    // Each round refills the 1024-byte area behind the previous round's leftover, then decodes it
    // with a separate decodeBase64 call. Padding rules therefore apply per round, and an
    // unfinished group at the end of the input is dropped.
    char work[1024];
    std::size_t left = 0;
    std::size_t position = 0;
    std::string out;
    while (position != input.size()) {
        const std::size_t n = std::min(1024 - left, input.size() - position);
        std::memcpy(work + left, input.data() + position, n);
        position += n;
        std::uint8_t decoded[1024];
        std::size_t length = sizeof decoded;
        std::size_t leftover = 0;
        // The output buffer has room for every group that 1024 characters can hold, so a failure
        // here comes only from the text.
        if (!B64::decodeBase64(work, left + n, decoded, length, leftover)) {
            return std::nullopt;
        }
        out.append(decoded, decoded + length);
        // The whole area is one unfinished group padded with stray bytes, so carrying it over
        // unchanged would leave no room to refill. Only the counted characters are kept, which is
        // at most three since the group is unfinished.
        if (leftover == 1024) {
            std::string kept;
            for (const char c : std::string_view(work, 1024)) {
                if (c == '=' || B64::isCharacterPartOfBase64Encoding(c)) {
                    kept.push_back(c);
                }
            }
            std::memcpy(work, kept.data(), kept.size());
            left = kept.size();
        } else {
            // The leftover tail, from its group's first counted character, moves to the front;
            // stray bytes before that group are dropped.
            std::memmove(work, work + left + n - leftover, leftover);
            left = leftover;
        }
    }
    return out;
}

// 699 × 1024 is a multiple of 3, so the text has no padding. The prefix and suffix each contain a
// valid group, so they show that decoding starts at the offset and stops at the bound.
TEST_F(Base64FileTest, DecodesRangeInsideLargerFileAcrossManyBlocks) {
    std::mt19937 rng(21);
    // A multiple of 3, so no padding stands between the text and the suffix.
    const std::string data = randomBytes(rng, 699 * 1024);
    const std::string text = wrapped(data);
    // The length is given explicitly because the prefix contains a zero byte.
    const std::string prefix("record header\0\x01\x02 Zm9v", 21);
    const std::string suffix = "trailing record Zm9v";
    const std::string file = prefix + text + suffix;
    EXPECT_EQ(decodeFile(file, static_cast<off_t>(prefix.size()),
                         static_cast<off_t>(prefix.size() + text.size())),
              data);
    // Up to the end of the file the suffix decodes as well, as in one buffer.
    const std::string tail = file.substr(prefix.size());
    // With the bound at the end of the file, the suffix's alphabet letters join the groups,
    // exactly as the reference decodes text plus suffix.
    EXPECT_EQ(decodeFile(file, static_cast<off_t>(prefix.size()), static_cast<off_t>(file.size())),
              referenceDecode(tail).bytes);
}

// Damaged input, failures included, must decode exactly as the round-by-round model says.
TEST_F(Base64FileTest, MatchesRoundsOf1024OnDamagedInput) {
    std::mt19937 rng(22);
    std::uniform_int_distribution<std::size_t> size(0, 5000);
    std::uniform_int_distribution<int> edits(0, 3);
    for (int round = 0; round < 60; ++round) {
        const std::string text = damaged(rng, wrapped(randomBytes(rng, size(rng))), edits(rng));
        ASSERT_EQ(decodeFile(text, 0, static_cast<off_t>(text.size())), roundsOf1024(text))
            << round;
    }
}

TEST_F(Base64FileTest, RoundsDecideWhetherPaddingInsideTextFails) {
    // "Zg==" closing one round of 1024 and more text in the next is accepted; the same two
    // pieces inside one round are not.
    const std::string split = std::string(1020, ' ') + "Zg==" + "Zm9v";
    // 1020 spaces put "Zg==" in the last four bytes of the first round, so "Zm9v" arrives in a
    // fresh decode call and is accepted.
    EXPECT_EQ(decodeFile(split, 0, static_cast<off_t>(split.size())), "ffoo");
    const std::string together = std::string(1000, ' ') + "Zg==" + "Zm9v";
    EXPECT_EQ(decodeFile(together, 0, static_cast<off_t>(together.size())), std::nullopt);
}

// The group's four characters are spread over more than 4500 filler bytes, so the round that keeps
// only group characters is taken several times.
TEST_F(Base64FileTest, GroupSpreadOverMoreThanOneRoundStillDecodes) {
    const std::string text = "Zm" + std::string(3000, ' ') + "9" + std::string(1500, '\n') + "v";
    EXPECT_EQ(decodeFile(text, 0, static_cast<off_t>(text.size())), "foo");
}

TEST_F(Base64FileTest, UnfinishedGroupAtEndIsDroppedButCStringFails) {
    // The file decoder drops the unfinished "YmF", whereas the C-string decoder fails on an
    // unfinished group or on padding followed by an alphabet character.
    EXPECT_EQ(decodeFile("Zm9vYmF", 0, 7), "foo");
    EXPECT_EQ(decodeCStringToFile("Zm9vYmF"), std::nullopt);
    EXPECT_EQ(decodeCStringToFile("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(decodeCStringToFile("Zm9"), std::nullopt);
    EXPECT_EQ(decodeCStringToFile("Zg=a"), std::nullopt);
}

TEST_F(Base64FileTest, CStringDecoderSpansPiecesLikeOneBuffer) {
    std::mt19937 rng(23);
    // Large enough to span several of the decoder's internal pieces; the result must equal
    // decoding it as one buffer.
    const std::string data = randomBytes(rng, 200 * 1024 + 1);
    const std::string text = wrapped(data);
    EXPECT_EQ(decodeCStringToFile(text), data);
    // Padding in the middle fails even when it lies far from where the text ends.
    EXPECT_EQ(decodeCStringToFile("Zg==" + text), std::nullopt);
}

TEST_F(Base64FileTest, BadBoundsAndMissingFilesFail) {
    EXPECT_EQ(decodeFile("Zm9v", 0, 8), std::nullopt);     // the file is shorter than the bound
    EXPECT_EQ(decodeFile("Zm9vYmFy", 6, 4), std::nullopt); // already past the bound
    // Offset equal to bound decodes nothing and succeeds, unlike an offset past the bound.
    EXPECT_EQ(decodeFile("Zm9vYmFy", 4, 4), "");
    auto out = FileUtil::open(path("out"), "w");
    // A null input or output file fails, as does a null C string even with length 0.
    EXPECT_FALSE(B64::decodeBase64FromFile(nullptr, 4, out.get()));
    EXPECT_FALSE(B64::decodeBase64CString(nullptr, 0, out.get()));
    EXPECT_FALSE(B64::decodeBase64CString("Zm9v", 4, nullptr));
    test::writeFile(path("in"), "Zm9v");
    auto in = FileUtil::open(path("in"), "r");
    EXPECT_FALSE(B64::decodeBase64FromFile(in.get(), 4, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Quoted-printable

TEST(QuotedPrintableTest, EncodingLineRules) {
    // Encoded lines hold at most 75 characters plus a soft-break "=" before CRLF, and an escape is
    // never split across lines. Space or tab before a line end is escaped, a bare LF becomes CRLF,
    // and text not ending in a line break gets a closing soft break.
    const struct {
        const char* what;
        std::string text;
        std::string encoded;
    } cases[] = {
        {"escapes equals sign, soft break at end", "a=b", "a=3Db=\r\n"},
        {"empty", "", ""},
        {"bare LF becomes CR LF", "a\nb", "a\r\nb=\r\n"},
        {"CR LF kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"space before LF is escaped, the break kept", "a \nb", "a=20\r\nb=\r\n"},
        {"tab before LF too", "a\t\n", "a=09\r\n"},
        {"space before CR LF too", "a \r\n", "a=20\r\n"},
        {"space inside a line stays", "a b\n", "a b\r\n"},
        {"eight-bit and control bytes", "\xC3\xBC\x01\x7F", "=C3=BC=01=7F=\r\n"},
        {"100 letters", std::string(100, 'x'),
         std::string(73, 'x') + "=\r\n" + std::string(27, 'x') + "=\r\n"},
        {"line break right after a soft break", std::string(73, 'a') + "\n",
         std::string(73, 'a') + "=\r\n\r\n"},
        {"escape crossing the limit", std::string(71, 'a') + "\xFF" + "b",
         std::string(71, 'a') + "=FF=\r\nb=\r\n"},
        {"space at the limit then LF", std::string(72, 'a') + " \n",
         std::string(72, 'a') + "=20=\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str(B64::dataEncodedWithQuotedPrintable(c.text.c_str())), c.encoded);
    }
    EXPECT_TRUE(B64::dataEncodedWithQuotedPrintable(nullptr).empty());
}

// Quoted-printable counterpart of the Base64 file fixture; decodeFile may start at an offset, and
// the C-string decoder takes only the text pointer.
class QuotedPrintableFileTest : public test::HomeTest {
protected:
    std::string path(const std::string& name) const { return home.path() + "/" + name; }

    std::optional<std::string> decodeFile(const std::string& content, off_t offset = 0) {
        test::writeFile(path("in"), content);
        auto in = FileUtil::open(path("in"), "r");
        auto out = FileUtil::open(path("out"), "w");
        in->seek(offset);
        const bool ok = B64::decodeQuotedPrintableFromFile(in.get(), out.get());
        EXPECT_TRUE(FileUtil::close(std::move(in)));
        EXPECT_TRUE(FileUtil::close(std::move(out)));
        return ok ? std::optional(test::readFile(path("out"))) : std::nullopt;
    }

    std::optional<std::string> decodeCStringToFile(const std::string& text) {
        auto out = FileUtil::open(path("out"), "w");
        const bool ok = B64::decodeQuotedPrintableCString(text.c_str(), out.get());
        EXPECT_TRUE(FileUtil::close(std::move(out)));
        return ok ? std::optional(test::readFile(path("out"))) : std::nullopt;
    }

    // The buffer decoder returns something testable as empty or filled; an empty one becomes
    // nullopt so that all three decoders compare alike.
    std::optional<std::string> decodeBuffer(const std::string& text) {
        const auto out = B64::dataWithQuotedPrintableEncodedCString(text.c_str());
        return out ? std::optional(str(*out)) : std::nullopt;
    }

    // All three decoders must agree; returns their common answer.
    std::optional<std::string> decodeAll(const std::string& text) {
        // The C-string and file decoders are checked against the buffer decoder, and the caller
        // then compares that shared answer with its own expectation.
        const auto buffer = decodeBuffer(text);
        EXPECT_EQ(decodeCStringToFile(text), buffer);
        EXPECT_EQ(decodeFile(text), buffer);
        return buffer;
    }
};

// Every case must decode the same way in the buffer, C-string and file decoders.
TEST_F(QuotedPrintableFileTest, DecodingRulesAgreeInAllDecoders) {
    const struct {
        const char* what;
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"soft break CR LF dropped", "a=\r\nb", "ab"},
        {"soft break LF dropped", "a=\nb", "ab"},
        {"CR without LF: next character is text", "a=\rb", "ab"},
        {"CR without LF before an escape", "a=\r=41", "aA"},
        {"escape", "a=3Db", "a=b"},
        {"lower-case hex", "=3d=c3=bc", "=\xC3\xBC"},
        {"hard line breaks kept", "a\r\nb\n", "a\r\nb\n"},
        {"soft break closing the text", "abc=\r\n", "abc"},
        {"not hex: the equals sign stays text", "=ZZ=3D", "=ZZ="},
        {"one character after equals sign is text", "a=4", "a=4"},
        {"equals sign at the end is a soft break", "a=", "a"},
        {"LF alone after equals sign at the end is a soft break", "a=\n", "a"},
        {"CR alone after equals sign at the end is a soft break", "a=\r", "a"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeAll(c.text), c.decoded);
    }
}

TEST_F(QuotedPrintableFileTest, EscapesAcrossBlockBoundaries) {
    // Escapes and soft breaks at every position around the 256 KiB read boundary.
    std::string text;
    std::string expected;
    // 37448 copies of 7 letters end exactly 8 bytes short of 256 KiB, so the 48 bytes of escapes
    // and soft breaks straddle that boundary.
    while (text.size() < 256 * 1024 - 8) {
        text += "abcdefg";
        expected += "abcdefg";
    }
    for (int k = 0; k < 12; ++k) {
        text += k % 3 == 0 ? "=\r\n" : "=4A";
        expected += k % 3 == 0 ? "" : "J";
        text += "x";
        expected += "x";
    }
    // Pads of 0 to 5 bytes move each escape and soft break across the boundary in turn.
    for (int shift = 0; shift < 6; ++shift) {
        SCOPED_TRACE(shift);
        const std::string pad(static_cast<std::size_t>(shift), 'p');
        EXPECT_EQ(decodeAll(pad + text), pad + expected);
    }
}

TEST_F(QuotedPrintableFileTest, FileInputEndsAtByteFFAndStartsAtPosition) {
    // The file decoder treats byte 0xFF as the end of its input, so "cd" is ignored.
    EXPECT_EQ(decodeFile("ab=41\xFF"
                         "cd"),
              "abA");
    // The input ends at 0xFF, so "=4" is at the end: text, not an error.
    EXPECT_EQ(decodeFile("ab=4\xFF"
                         "1"),
              "ab=4");
    // The decoder starts at the file's current position: seeking 8 skips "skip me|".
    EXPECT_EQ(decodeFile("skip me|a=42c", 8), "aBc");
    // Zero bytes are ordinary in a file.
    EXPECT_EQ(decodeFile(std::string("a\0b", 3)), std::string("a\0b", 3));
    auto out = FileUtil::open(path("out"), "w");
    EXPECT_FALSE(B64::decodeQuotedPrintableFromFile(nullptr, out.get()));
    EXPECT_FALSE(B64::decodeQuotedPrintableCString(nullptr, out.get()));
    EXPECT_FALSE(B64::decodeQuotedPrintableCString("a", nullptr));
}

TEST_F(QuotedPrintableFileTest, RandomTextRoundTripsWithShortLines) {
    // Seeded so the 100 rounds repeat.
    std::mt19937 rng(31);
    std::uniform_int_distribution<std::size_t> size(0, 4000);
    for (int round = 0; round < 100; ++round) {
        // Bytes 1-255; a LF survives only after CR, since the encoder turns a bare LF into
        // CR LF.
        std::string data = randomBytes(rng, size(rng), 1);
        // Bytes start at 1 because the encoder takes a C string. A lone LF is replaced because the
        // encoder would turn it into CRLF and break the exact round trip.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) {
                data[i] = 'n';
            }
        }
        const std::string encoded = str(B64::dataEncodedWithQuotedPrintable(data.c_str()));
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '\n') {
                ASSERT_LE(i - lineStart, 77u) << round; // 76 characters and CR
                lineStart = i + 1;
            }
        }
        // Every round is decoded by the buffer decoder, and every tenth round also by the file
        // decoder, to limit file work.
        ASSERT_EQ(decodeBuffer(encoded), data) << round;
        if (round % 10 == 0) {
            ASSERT_EQ(decodeFile(encoded), data);
        }
    }
}

TEST(QuotedPrintableDecodeTest, ArbitraryInputDecodesAsTheRulesSay) {
    // The pieces include broken escapes and runs of five or more escapes with a bad digit, so the
    // block-wise escape paths are exercised under both decoder settings.
    withAndWithoutAvx2([] {
        std::mt19937 rng(32);
        std::uniform_int_distribution<std::size_t> size(0, 700);
        // Broken escapes, breaks, plain runs, and runs of five or more escapes with and
        // without a bad digit somewhere.
        constexpr std::string_view kPieces[] = {"=",
                                                "=\r",
                                                "=\n",
                                                "\r\n",
                                                "=4",
                                                "=A",
                                                "=f0",
                                                "==",
                                                "=\r=41",
                                                "x",
                                                "\xFF",
                                                "=C3=BC",
                                                "plain text of some length ",
                                                "=E3=81=82=E3=81=84",
                                                "=e3=8a=Bf=0a=00",
                                                "=E3=81=82=E3=8G",
                                                "=Z3=81=82=E3=81=84"};
        std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            const std::size_t n = size(rng);
            while (text.size() < n) {
                text += kPieces[piece(rng)];
            }
            const auto got = B64::dataWithQuotedPrintableEncodedCString(text.c_str());
            // The reference never returns nullopt, so any failure from the decoder fails the
            // comparison.
            ASSERT_EQ(got ? std::optional(str(*got)) : std::nullopt, referenceQp(text)) << text;
        }
    });
}

TEST(BufferDecodeTest, LargeTextsDecodeAcrossTheDecodersInnerPiecesLikeOneBuffer) {
    // The buffer decoders work through 64 KiB pieces: an escape, a soft break or a Base64
    // group lying across a piece's end must decode as anywhere else.
    constexpr std::size_t kPiece = 64 * 1024;
    // Each tail starts 0 to 4 bytes before a 64 KiB piece ends, so escapes, soft breaks and
    // truncated escapes straddle the piece boundary.
    for (const std::string_view tail : {"=C3=BC rest", "=\r\nrest", "=4", "=", "=\r\n"}) {
        for (std::size_t shift = 0; shift < 5; ++shift) {
            const std::string text = std::string(kPiece - shift, 'x') + std::string(tail);
            const auto got = B64::dataWithQuotedPrintableEncodedString(text);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(str(*got), referenceQp(text)) << tail << " shifted " << shift;
        }
    }
    std::mt19937 rng(34);
    const std::string data = randomBytes(rng, 3 * kPiece + 17);
    const std::string encoded = wrapped(data);
    // 3 pieces plus 17 bytes of data wrap into text spanning several pieces. Leading spaces of 0
    // to 3 shift the groups against the piece ends, and the result must match both the reference
    // and the original data.
    for (std::size_t shift = 0; shift < 4; ++shift) {
        const std::string text = std::string(shift, ' ') + encoded;
        ASSERT_EQ(str(B64::dataWithBase64EncodedString(text)), referenceDecode(text).bytes)
            << shift;
        ASSERT_EQ(str(B64::dataWithBase64EncodedString(text)), data) << shift;
    }
}

// Short random mixes of broken escapes, checked in all three decoders against the reference.
TEST_F(QuotedPrintableFileTest, ArbitraryInputDecodesAlikeEverywhere) {
    std::mt19937 rng(33);
    std::uniform_int_distribution<std::size_t> size(0, 600);
    constexpr std::string_view kPieces[] = {"=", "=\r", "=\n", "\r\n", "=4", "=A", "=f0", "x"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        const std::size_t n = size(rng);
        while (text.size() < n) {
            text += kPieces[piece(rng)];
        }
        EXPECT_EQ(decodeAll(text), referenceQp(text));
    }
}

// ---------------------------------------------------------------------------------------------
// Modified Base64 and UTF-7

TEST(ModifiedUTF7EncodingTest, FolderNames) {
    // Printable ASCII stays as it is, and "&" becomes "&-". Other characters, tab and DEL
    // included, go into "&...-" sections, one per run, as "a&ZeU-b&Zyw-" shows. A character beyond
    // U+FFFF is encoded as a UTF-16 surrogate pair.
    const struct {
        std::string name;
        std::string encoded;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"Entw\u00FCrfe", "Entw&APw-rfe"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"\u65E5\u672C\u8A9E", "&ZeVnLIqe-"},
        {"a\u65E5b\u672C", "a&ZeU-b&Zyw-"},
        {"\U0001F600", "&2D3eAA-"},
        {"tab\there", "tab&AAk-here"},
        {"~\u007F", "~&AH8-"},
        {"\u00FF\u00FF\u00FF", "&AP8A,wD,-"},
    };
    // The output carries a trailing zero byte, so it is never empty, even for an empty name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        const Bytes out = B64::dataUsingModifiedUTF7Encoding(c.name);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), 0);
        EXPECT_EQ(str(out).substr(0, out.size() - 1), c.encoded);
    }
}

TEST(ModifiedUTF7EncodingTest, ModifiedBase64HasNoPaddingAndCommaForSlash) {
    // Modified Base64 has no padding and uses "," for "/". toModifiedUTF7 returns only the encoded
    // UTF-16 big-endian units, without the "&" and "-" around them.
    EXPECT_EQ(B64::toModifiedBase64({0xFB, 0xFF}), "+,8");
    EXPECT_EQ(B64::toModifiedBase64({'f'}), "Zg");
    EXPECT_EQ(B64::toModifiedBase64({'f', 'o', 'o'}), "Zm9v");
    EXPECT_EQ(B64::toModifiedBase64({}), "");
    EXPECT_EQ(B64::toModifiedUTF7("\u00FC"), "APw");
    EXPECT_EQ(B64::toModifiedUTF7("ab"), "AGEAYg");
}

// ---------------------------------------------------------------------------------------------
// Lines of 76

TEST(DataWith76CRLFTest, BreaksAndDotStuffs) {
    // Lines break after 76 input characters; a doubled leading dot does not count toward the 76. A
    // final line of one character gets no CRLF, empty text gives a single CRLF, and byte 0xFF ends
    // the text.
    const std::string a76(76, 'a');
    const struct {
        const char* what;
        std::string text;
        std::string out;
    } cases[] = {
        {"short line", "abc", "abc\r\n"},
        {"one character gets no line end", "a", "a"},
        {"empty", "", "\r\n"},
        {"leading dot doubled", ".abc", "..abc\r\n"},
        {"lone dot doubled", ".", ".."},
        {"full line", a76, a76 + "\r\n"},
        {"77th character on its own line", a76 + "b", a76 + "\r\nb"},
        {"two lines", a76 + "bc", a76 + "\r\nbc\r\n"},
        {"dot opening the second line", a76 + ".x", a76 + "\r\n..x\r\n"},
        {"doubled dot counts once", "." + std::string(75, 'a') + "b",
         ".." + std::string(75, 'a') + "\r\nb"},
        {"byte FF ends the text",
         "ab\xFF"
         "cd",
         "ab\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str(B64::dataWith76CRLF(c.text.c_str())), c.out);
    }
}

} // namespace
} // namespace quilm
