/*
 * Pins the byte format of the Serializable read and write helpers. Numbers are fixed-width
 * little-endian. Strings are an int count of UTF-16 units followed by the units. Byte data is an
 * int length followed by the bytes. Text fields have a fixed capacity. Each read must consume
 * exactly what its matching write produced. A damaged length or a short file must give an empty or
 * zero-filled value and set the file's failed flag.
 */
#include "TestHome.h"
#include "store/FileUtil.h"
#include "store/Serializable.h"

#include <gtest/gtest.h>

#include <functional>

namespace quilm {
namespace {

using test::HomeTest;

class SerializableTest : public HomeTest {
protected:
    std::string path() const { return home.documents() + "/record.dat"; }

    // Runs the write callback on a freshly truncated file and returns what ended up on disk, so
    // each case can compare exact bytes.
    std::string written(const std::function<void(File&)>& write) {
        auto file = FileUtil::open(path(), "w");
        EXPECT_TRUE(file);
        write(*file);
        EXPECT_TRUE(FileUtil::close(std::move(file)));
        return test::readFile(path());
    }

    // Puts the given bytes in the file and opens it for reading.
    std::unique_ptr<File> reader(const std::string& bytes) {
        test::writeFile(path(), bytes);
        return FileUtil::open(path(), "r");
    }
};

TEST_F(SerializableTest, PrimitivesAreLittleEndianAndByteExact) {
    struct Case {
        const char* name;
        std::function<void(File&)> write;
        std::string bytes;
    };
    // Worked values: -2 as a short is 0xFFFE, stored low byte first. 1.5 as an IEEE double is
    // 0x3FF8000000000000, also stored reversed. A four-byte UTF-8 character becomes a surrogate
    // pair, so its count is 2 with 4 bytes after it. writeUnichar writes a 16-bit count and then
    // exactly capacity units: "ab" in capacity 3 gives 2 + 3 × 2 = 8 bytes with one zero unit of
    // padding, and "abcd" in capacity 2 stores count 2 and two units.
    const Case cases[] = {
        {"short", [](File& f) { Serializable::writeShort(-2, f); }, std::string("\xFE\xFF", 2)},
        {"int", [](File& f) { Serializable::writeInt(0x01020304, f); },
         std::string("\x04\x03\x02\x01", 4)},
        {"double", [](File& f) { Serializable::writeDouble(1.5, f); },
         std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8)},
        {"string", [](File& f) { Serializable::writeString("ab", f); },
         std::string("\x02\x00\x00\x00"
                     "a\x00"
                     "b\x00",
                     8)},
        {"empty string", [](File& f) { Serializable::writeString("", f); }, std::string(4, '\0')},
        {"string outside the BMP counts two units",
         [](File& f) { Serializable::writeString("\xF0\x9F\x98\x80", f); },
         std::string("\x02\x00\x00\x00\x3D\xD8\x00\xDE", 8)},
        {"data",
         [](File& f) {
             Serializable::writeData(Bytes{1, 2, 3}, f);
         },
         std::string("\x03\x00\x00\x00\x01\x02\x03", 7)},
        {"empty data", [](File& f) { Serializable::writeData(Bytes{}, f); }, std::string(4, '\0')},
        {"fixed field pads with zero units",
         [](File& f) { Serializable::writeUnichar("ab", 3, f); },
         std::string("\x02\x00"
                     "a\x00"
                     "b\x00"
                     "\x00\x00",
                     8)},
        {"fixed field cuts to capacity", [](File& f) { Serializable::writeUnichar("abcd", 2, f); },
         std::string("\x02\x00"
                     "a\x00"
                     "b\x00",
                     6)},
        {"empty fixed field", [](File& f) { Serializable::writeUnichar("", 2, f); },
         std::string(6, '\0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.write), c.bytes) << c.name;
    }
}

TEST_F(SerializableTest, ValuesRoundTrip) {
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"; // three kanji
    written([&](File& f) {
        Serializable::writeShort(-32768, f);
        Serializable::writeInt(-7, f);
        Serializable::writeDouble(1733950000.25, f);
        Serializable::writeString(japanese, f);
        Serializable::writeData(Bytes{0, 255}, f);
        Serializable::writeUnichar(japanese, 5, f);
    });
    auto file = FileUtil::open(path(), "r");
    ASSERT_TRUE(file);
    EXPECT_EQ(Serializable::readShortFromFile(*file), -32768);
    EXPECT_EQ(Serializable::readIntFromFile(*file), -7);
    EXPECT_EQ(Serializable::readDoubleFromFile(*file), 1733950000.25);
    EXPECT_EQ(Serializable::readStringFromFile(*file), japanese);
    EXPECT_EQ(Serializable::readDataFromFile(*file), (Bytes{0, 255}));
    EXPECT_EQ(Serializable::readUnichar(5, *file), japanese);
    // Ending exactly at the file size shows that each read consumed just the bytes its write
    // produced.
    EXPECT_EQ(file->tell(), file->size());
    EXPECT_FALSE(file->failed());
}

TEST_F(SerializableTest, LongTextInFixedFieldReadsBackAsItsFirstUnits) {
    const std::string hundred(100, 'x');
    const std::string bytes = written([&](File& f) { Serializable::writeUnichar(hundred, 80, f); });
    // 2 bytes of count plus 80 units of 2 bytes each; the last 20 characters are dropped on write.
    EXPECT_EQ(bytes.size(), 162u);
    auto file = reader(bytes);
    EXPECT_EQ(Serializable::readUnichar(80, *file), std::string(80, 'x'));
    EXPECT_EQ(file->tell(), 162);
}

// The blob lengths are little-endian: 0x7F000000 is larger than the file, and 0x80000000 is
// negative as a signed int. Every case must read as empty and set the failed flag.
TEST_F(SerializableTest, DamagedLengthsReadAsEmptyAndMarkTheFile) {
    struct Case {
        const char* name;
        std::string bytes;
        bool blob;
    };
    const Case cases[] = {
        {"string longer than the file",
         std::string("\x10\x00\x00\x00"
                     "a\x00",
                     6),
         false},
        {"negative string length", std::string("\xFF\xFF\xFF\xFF", 4), false},
        {"blob longer than the file", std::string("\x00\x00\x00\x7F\x01", 5), true},
        {"negative blob length", std::string("\x00\x00\x00\x80", 4), true},
    };
    for (const auto& c : cases) {
        auto file = reader(c.bytes);
        ASSERT_TRUE(file) << c.name;
        if (c.blob) {
            EXPECT_TRUE(Serializable::readDataFromFile(*file).empty()) << c.name;
        } else {
            EXPECT_EQ(Serializable::readStringFromFile(*file), "") << c.name;
        }
        EXPECT_TRUE(file->failed()) << c.name;
    }
}

TEST_F(SerializableTest, FixedFieldCountBeyondCapacityIsClamped) {
    // count 9 in a field of capacity 2
    auto file = reader(std::string("\x09\x00"
                                   "a\x00"
                                   "b\x00"
                                   "c\x00",
                                   8));
    // The stored count of 9 is cut to the capacity, so only "a" and "b" are read.
    EXPECT_EQ(Serializable::readUnichar(2, *file), "ab");
    // The cursor stops at the end of the field, 2 + 2 × 2 = 6, not after 9 units; "c" is left
    // unread.
    EXPECT_EQ(file->tell(), 6);
}

TEST_F(SerializableTest, ReadPastTheEndYieldsZerosAndMarksTheFile) {
    auto file = reader(std::string("\x01\x02", 2));
    // Only two bytes exist: they give 0x0201, and the missing high bytes read as zero.
    EXPECT_EQ(Serializable::readIntFromFile(*file), 0x0201);
    EXPECT_TRUE(file->failed());
}

} // namespace
} // namespace quilm
