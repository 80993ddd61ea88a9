/*
 * Checks PropertyList, which reads and writes property lists as XML or binary (bplist00) data and
 * files. Helpers build binary input byte by byte. nestedBinary and the BinaryPlist builder lay out
 * objects, an offset table and the 32-byte trailer, which trailerField reads back, so a test can
 * damage one field at a time. The cases cover round trips of every value type, atomic file writes
 * with a mode, and foreign XML with its plistutil conversion. They also cover depth, reference and
 * expansion bounds, strings cut at a NUL, structural checks, and the number accessors of Value.
 */
#include "platform/foundation/PropertyList.h"

#include "FifoRelease.h"
#include "TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quilm {
namespace {

using Value = PropertyList::Value;
using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;
using Date = PropertyList::Date;

class PropertyListTest : public test::HomeTest {
protected:
    std::string path(const std::string& name) const { return home.path() + "/" + name; }
};

// Returns depth arrays, each holding the next, with the innermost one empty. Depth 1 gives a
// single empty array, matching nestedXml and nestedBinary of the same depth.
Value nested(int depth) {
    Value value = Array{};
    for (int i = 1; i < depth; ++i) {
        value = Array{std::move(value)};
    }
    return value;
}

std::string nestedXml(int depth) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) {
        xml += "<array>";
    }
    for (int i = 0; i < depth; ++i) {
        xml += "</array>";
    }
    return xml + "</plist>\n";
}

// Appends the low size bytes of value, most significant first. For example, 0x0102 with size 4
// gives 00 00 01 02.
void putBigEndian(std::string& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A binary plist of `depth` arrays, each holding the next; `cyclic` makes the innermost one
// hold the outermost instead of being empty.
std::string nestedBinary(int depth, bool cyclic = false) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    // Object i starts at the offset recorded for it. 0xA1 marks an array of one, followed by a
    // four-byte reference to object i + 1, or to object 0 when cyclic. 0xA0 marks an empty array.
    for (int i = 0; i < depth; ++i) {
        offsets.push_back(out.size());
        const bool last = i == depth - 1;
        if (last && !cyclic) {
            out += '\xA0';
        } else {
            out += '\xA1';
            putBigEndian(out, last ? 0 : static_cast<std::uint64_t>(i + 1), 4);
        }
    }
    const std::uint64_t table = out.size();
    for (auto offset : offsets) {
        putBigEndian(out, offset, 4);
    }
    // The trailer holds six unused bytes, then the offset and reference sizes. Eight-byte fields
    // follow for the object count, the top object (0 here) and the start of the offset table.
    out += std::string(6, '\0');
    out += '\x04'; // offset size
    out += '\x04'; // reference size
    putBigEndian(out, static_cast<std::uint64_t>(depth), 8);
    putBigEndian(out, 0, 8);
    putBigEndian(out, table, 8);
    return out;
}

// Builds a binary plist object by object; a reference is the index that an adder returned,
// and may name an object added later.
class BinaryPlist {
public:
    // refSize is the width in bytes of every reference written by array, dictionary and build. A
    // width of 1 holds indices up to 255.
    explicit BinaryPlist(int refSize = 1) : refSize_(refSize) {}

    std::uint64_t ascii(std::string_view text) {
        return raw(header(0x5, text.size()) + std::string(text));
    }
    std::uint64_t utf16(std::u16string_view text) {
        std::string object = header(0x6, text.size());
        for (const char16_t unit : text) {
            putBigEndian(object, unit, 2);
        }
        return raw(object);
    }
    std::uint64_t data(std::size_t size) { return raw(header(0x4, size) + std::string(size, 'd')); }
    std::uint64_t boolean(bool value) { return raw(value ? "\x09" : "\x08"); }
    std::uint64_t array(const std::vector<std::uint64_t>& items) {
        std::string object = header(0xA, items.size());
        for (const auto item : items) {
            putBigEndian(object, item, refSize_);
        }
        return raw(object);
    }
    std::uint64_t dictionary(const std::vector<std::uint64_t>& keys,
                             const std::vector<std::uint64_t>& values) {
        // All key references come before all value references, which is how the binary format lays
        // out a dictionary.
        std::string object = header(0xD, keys.size());
        for (const auto* refs : {&keys, &values}) {
            for (const auto ref : *refs) {
                putBigEndian(object, ref, refSize_);
            }
        }
        return raw(object);
    }
    // An object as it stands, damaged or not.
    std::uint64_t raw(std::string object) {
        // Offsets count from the start of the file, so 8 is added for the magic that build puts in
        // front of the body.
        offsets_.push_back(8 + body_.size());
        body_ += object;
        return offsets_.size() - 1;
    }

    // Offsets are written four bytes wide, and top is the index of the root object.
    std::string build(std::uint64_t top) const {
        std::string out = "bplist00" + body_;
        const std::uint64_t table = out.size();
        for (const auto offset : offsets_) {
            putBigEndian(out, offset, 4);
        }
        out += std::string(6, '\0');
        out += '\x04';
        out += static_cast<char>(refSize_);
        putBigEndian(out, offsets_.size(), 8);
        putBigEndian(out, top, 8);
        putBigEndian(out, table, 8);
        return out;
    }

    // A marker with its count, the count following as an integer object when it is large.
    static std::string header(unsigned type, std::uint64_t count) {
        std::string out;
        // A count under 15 fits in the marker's low nibble, so header(0x5, 3) gives 0x53. A larger
        // count puts 0xF there and follows with 0x13, an integer of 2^3 = 8 bytes. header(0x5, 20)
        // is therefore 0x5F 0x13 followed by 20 in eight bytes.
        if (count < 15) {
            out += static_cast<char>(type << 4 | count);
            return out;
        }
        out += static_cast<char>(type << 4 | 0xF);
        out += '\x13';
        putBigEndian(out, count, 8);
        return out;
    }

private:
    int refSize_;
    std::string body_;
    std::vector<std::uint64_t> offsets_;
};

std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// One dictionary holding each kind of value, with edge cases. 9007199254740993 is 2^53 + 1, which
// a double cannot hold exactly. The others include the smallest int64, an empty string, empty
// data, a date before 1970, and keys and text outside ASCII.
Value everyType() {
    return Dictionary{
        {"dictionary",
         Dictionary{{"inner", Dictionary{{"deep", "value"}}}, {"empty", Dictionary{}}}},
        {"array", Array{1, "two", 3.5, false, Array{}, Array{Dictionary{{"k", "v"}}}}},
        {"string", "line one\r\nline two & <three> \"quoted\"\t\xE6\x97\xA5\xE6\x9C\xAC"},
        {"empty string", ""},
        {"negative", -1},
        {"large", std::int64_t{9007199254740993}},
        {"smallest", std::int64_t{-9223372036854775807LL - 1}},
        {"real", 1700000000.1234567},
        {"tenth", 0.1},
        {"true", true},
        {"false", false},
        {"data", Bytes{0, 1, 2, 0xFF, 0, 0x80}},
        {"empty data", Bytes{}},
        {"date", Date{1234567890}},
        {"old date", Date{-86400 * 365}},
        {"\xE6\x97\xA5\xE6\x9C\xAC key", "unicode key"},
    };
}

TEST_F(PropertyListTest, EveryTypeRoundTripsThroughXmlFileAndBinary) {
    const Value original = everyType();
    std::string error;
    // The file writer produces XML, as the prefix check shows, while binaryData produces bplist00.
    ASSERT_TRUE(PropertyList::writeToFile(original, path("every.plist"), 0600, &error)) << error;
    EXPECT_EQ(PropertyList::readFromFile(path("every.plist")), original);
    EXPECT_EQ(test::readFile(path("every.plist")).substr(0, 5), "<?xml");

    const auto bin = PropertyList::binaryData(original, &error);
    ASSERT_TRUE(bin) << error;
    EXPECT_EQ(asText(*bin).substr(0, 8), "bplist00");
    EXPECT_EQ(PropertyList::fromData(asText(*bin)), original);

    // Scalar roots are plists too.
    for (const Value& scalar : {Value("text"), Value(42), Value(true)}) {
        const auto xml = PropertyList::xmlData(scalar);
        ASSERT_TRUE(xml);
        EXPECT_EQ(PropertyList::fromData(*xml), scalar);
    }
}

TEST_F(PropertyListTest, WriteReplacesAtomicallyWithTheGivenMode) {
    const std::string file = path("settings.plist");
    // The file is written twice so that the second write replaces an existing file. Without a
    // mode, the file gets 0600.
    ASSERT_TRUE(PropertyList::writeToFile(Dictionary{{"a", 1}}, file));
    ASSERT_TRUE(PropertyList::writeToFile(Dictionary{{"a", 2}}, file));
    EXPECT_EQ(PropertyList::readFromFile(file), Value(Dictionary{{"a", 2}}));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(PropertyList::writeToFile(Dictionary{{"a", 3}}, file, 0644));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::vector<std::string> names;
    // Only the fixture's Documents and the plist remain, so the replacing write leaves no other
    // file behind.
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "settings.plist"}));

    std::string error;
    // A write into a missing directory fails, and its message names the path.
    EXPECT_FALSE(
        PropertyList::writeToFile(Dictionary{}, path("missing/dir/x.plist"), 0600, &error));
    EXPECT_NE(error.find("missing/dir/x.plist"), std::string::npos) << error;
}

// A plist as another program writes it: its own layout, a comment, entities, wrapped data.
constexpr const char* kForeignXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
  <!-- written by hand -->
  <dict>
    <key>Host Name</key>    <string>mail.example.com &amp; more</string>
    <key>Port</key><integer>-5</integer>
    <key>Ratio</key><real>2.5</real>
    <key>Enable</key><true/>
    <key>Use SSL</key><false/>
    <key>When</key><date>2009-02-13T23:31:30Z</date>
    <key>Blob</key><data>
      AAEC
      /w==
    </data>
    <key>Folders</key>
    <array>
      <string>INBOX</string>
      <string>日本語</string>
      <dict><key>empty</key><array/></dict>
    </array>
  </dict>
</plist>
)";

TEST_F(PropertyListTest, ReadsForeignXmlAndItsBinaryConversion) {
    const Value expected = Dictionary{
        {"Host Name", "mail.example.com & more"},
        {"Port", -5},
        {"Ratio", 2.5},
        {"Enable", true},
        {"Use SSL", false},
        {"When", Date{1234567890}},
        {"Blob", Bytes{0, 1, 2, 0xFF}},
        {"Folders",
         Array{"INBOX", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", Dictionary{{"empty", Array{}}}}},
    };
    // Entities are decoded, and the comment and layout between elements are ignored. The two
    // base64 lines of Blob join into four bytes once whitespace is dropped.
    EXPECT_EQ(PropertyList::fromData(kForeignXml), expected);

    const std::string xmlFile = path("foreign.plist");
    const std::string binFile = path("foreign-bin.plist");
    test::writeFile(xmlFile, kForeignXml);
    // The same file, converted to binary by plistutil, must read back to the same value. The test
    // fails when the tool is not installed.
    const std::string command =
        "plistutil -i '" + xmlFile + "' -o '" + binFile + "' -f bin >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "plistutil (libplist-utils) is needed";
    EXPECT_EQ(test::readFile(binFile).substr(0, 8), "bplist00");
    EXPECT_EQ(PropertyList::readFromFile(binFile), expected);
}

TEST_F(PropertyListTest, DamagedOrHostileInputYieldsNothing) {
    const auto xml = PropertyList::xmlData(everyType());
    const auto bin = PropertyList::binaryData(everyType());
    ASSERT_TRUE(xml && bin);
    const std::string binary = asText(*bin);
    std::string badTrailer = binary;
    // The last trailer field says where the offset table starts, and all FF bytes put it past the
    // end.
    badTrailer.replace(badTrailer.size() - 8, 8, 8, '\xFF'); // offset table beyond the file
    std::string badReference = nestedBinary(3);
    // Traced: object 0 takes bytes 8 to 12 (0xA1 and a four-byte reference), and object 1 starts
    // at 13. Byte 17 is the last byte of object 1's reference, now 9, while only objects 0 to 2
    // exist.
    badReference[8 + 5 + 4] = '\x09'; // the middle array refers to object 9 of 3

    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"empty", ""},
        {"garbage text", "this is not a property list"},
        {"binary magic only", "bplist00"},
        {"XML cut in half", xml->substr(0, xml->size() / 2)},
        {"binary cut in half", binary.substr(0, binary.size() / 2)},
        {"binary without its last byte", binary.substr(0, binary.size() - 1)},
        {"binary with a bad trailer", badTrailer},
        {"binary with a reference out of range", badReference},
        {"unclosed XML", "<plist><dict><key>a</key><string>b</string>"},
        {"mismatched closing tag", "<plist><dict><key>a</key><string>b</array></dict></plist>"},
        {"XML nested too deeply", nestedXml(PropertyList::kMaxDepth + 1)},
        {"XML nested deep enough to break a recursive parser", nestedXml(1000000)},
        {"binary nested too deeply", nestedBinary(PropertyList::kMaxDepth + 1)},
        {"binary nested deep enough to break a recursive parser", nestedBinary(200000)},
        {"binary reference cycle", nestedBinary(5, true)},
    };
    // Every case must come back as no value. This includes a million XML levels, 200000 binary
    // levels, and a cycle back to the outermost array.
    for (const auto& c : cases) {
        EXPECT_FALSE(PropertyList::fromData(c.data)) << c.name;
    }

    // The depth guard must not refuse what we may write ourselves.
    const Value deepest = nested(PropertyList::kMaxDepth);
    // Exactly kMaxDepth levels are still read in both forms, so the bound refuses only what lies
    // beyond it.
    EXPECT_EQ(PropertyList::fromData(nestedXml(PropertyList::kMaxDepth)), deepest);
    EXPECT_EQ(PropertyList::fromData(nestedBinary(PropertyList::kMaxDepth)), deepest);

    EXPECT_FALSE(PropertyList::readFromFile(path("no-such.plist")));
    EXPECT_FALSE(PropertyList::readFromFile(home.path())); // a directory
}

// One of the trailer's eight-byte fields: 8 the object count, 16 the top object, 24 the offset
// of the offset table.
std::uint64_t trailerField(const std::string& plist, std::size_t at) {
    // Reads eight big-endian bytes starting at offset at within the trailer, which begins 32 bytes
    // from the end.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = value << 8 | static_cast<std::uint8_t>(plist[plist.size() - 32 + at + i]);
    }
    return value;
}

// A preferences file that made libplist assert: dictionary keys that are UTF-16 strings holding
// a NUL, one of them also a value.
const std::string kKeysWithNul(
    "bplist00\xD3\x01\x05\x04\x02\x05\x07\x51\x41\xA2\x03\x08\xD2\x04\x06\x05\x07\x51\x4E\x64\x69"
    "\x63\x00\x00\x00\x03\x51\x78\x09\x08\x0F\x11\x14\x19\x1B\x1D\x24\x22\x00\x00\x00\x00\x00\x00"
    "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x25",
    78);

// A dictionary of one entry whose key is the string that `key` adds.
template <class AddKey> std::string dictionaryWithKey(AddKey addKey) {
    // The key is object 0. The dictionary is added after its value and is the top object.
    BinaryPlist plist;
    const auto key = addKey(plist);
    return plist.build(plist.dictionary({key}, {plist.boolean(true)}));
}

TEST_F(PropertyListTest, BinaryStringsEndAtTheirFirstNul) {
    const std::string kanji = "\xE6\xA5\xA3"; // U+6963
    BinaryPlist shared;
    // One ASCII object serves as both key and value. All eleven bytes are given, so the NUL and
    // the text after it stay in the string.
    const auto both = shared.ascii(std::string("both\0hidden", 11));
    const std::string sharedKeyAndValue = shared.build(shared.dictionary({both}, {both}));

    struct Case {
        const char* name;
        std::string data;
        Value expected;
    };
    const Case cases[] = {
        {"UTF-16 keys holding a NUL", kKeysWithNul,
         Dictionary{
             {"A", Array{Dictionary{{"N", kanji}, {"", true}}, "x"}}, {kanji, kanji}, {"N", true}}},
        {"ASCII key",
         dictionaryWithKey([](BinaryPlist& p) { return p.ascii(std::string("ab\0c", 4)); }),
         Dictionary{{"ab", true}}},
        {"UTF-16 key", dictionaryWithKey([](BinaryPlist& p) { return p.utf16(u"k\0ey"); }),
         Dictionary{{"k", true}}},
        {"key with a long count", dictionaryWithKey([](BinaryPlist& p) {
             return p.ascii(std::string("a-key-of-twenty-char\0and more", 29));
         }),
         Dictionary{{"a-key-of-twenty-char", true}}},
        {"key that begins with a NUL",
         dictionaryWithKey([](BinaryPlist& p) { return p.utf16(std::u16string(3, u'\0')); }),
         Dictionary{{"", true}}},
        {"one string as key and value", sharedKeyAndValue, Dictionary{{"both", "both"}}},
    };
    for (const auto& c : cases) {
        // Each string is cut at its first NUL. ab\0c reads as ab, and a key of three NULs reads as
        // the empty string. The 29-character key, whose count needs the long header, reads as its
        // first 20 characters.
        const auto value = PropertyList::fromData(c.data);
        EXPECT_EQ(value, c.expected) << c.name;
        // What was read can be written again.
        EXPECT_TRUE(value && PropertyList::xmlData(*value)) << c.name;
    }

    // The file the program read at start.
    test::writeFile(path("preferences.plist"), kKeysWithNul);
    // Read from a file, the same bytes give the same value as when read from memory.
    EXPECT_EQ(PropertyList::readFromFile(path("preferences.plist")), cases[0].expected);
}

// `levels` arrays, each holding two references to the next; the last one's go to a string.
std::string laughs(int levels) {
    // Each level is an array of two references to the level below, so laughs(n) expands to 2^n
    // copies of lol from only n + 1 objects. 30 levels give over a billion copies, and 15 levels
    // give 32768.
    BinaryPlist plist;
    auto next = plist.ascii("lol");
    for (int i = 0; i < levels; ++i) {
        next = plist.array({next, next});
    }
    return plist.build(next);
}

// An array of `count` references to one object that `add` makes.
template <class Add> std::string manyReferences(std::size_t count, int refSize, Add add) {
    // The data stores count references but only the objects add makes plus the array, so expansion
    // multiplies those objects count times.
    BinaryPlist plist(refSize);
    const auto shared = add(plist);
    return plist.build(plist.array(std::vector<std::uint64_t>(count, shared)));
}

TEST_F(PropertyListTest, BinaryExpansionIsBounded) {
    const auto smallDictionary = [](BinaryPlist& p) {
        return p.dictionary({p.ascii("key")}, {p.ascii("value")});
    };
    const auto yes = [](BinaryPlist& p) { return p.boolean(true); };
    const auto megabyte = [](BinaryPlist& p) { return p.data(1 << 20); };
    // These are the reader's bounds on the number of values and bytes after shared references are
    // expanded.
    const auto nodes = static_cast<std::size_t>(PropertyList::kMaxExpandedNodes);
    const auto bytes = static_cast<std::size_t>(PropertyList::kMaxExpandedBytes);

    struct Refused {
        const char* name;
        std::string data;
    };
    // Counting the array itself, kMaxExpandedNodes references give one value past the bound, while
    // nodes - 1 below reach it exactly. The megabyte case uses one MiB more than fits in
    // kMaxExpandedBytes.
    const Refused refused[] = {
        {"30 levels of two references each", laughs(30)},
        {"3 million references to one dictionary", manyReferences(3000000, 4, smallDictionary)},
        {"one value more than the bound", manyReferences(nodes, 1, yes)},
        {"one shared megabyte past the byte bound",
         manyReferences(bytes / (1 << 20) + 1, 1, megabyte)},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(PropertyList::fromData(c.data)) << c.name;
        // The same data must be refused when read from a file as well as from memory.
        test::writeFile(path("account1.plist"), c.data);
        EXPECT_FALSE(PropertyList::readFromFile(path("account1.plist"))) << c.name;
    }

    // Real settings share values too, and whatever stays within the bounds loads whole.
    Value laughed = "lol";
    for (int i = 0; i < 15; ++i) {
        laughed = Array{laughed, laughed};
    }
    Dictionary settings;
    for (int i = 0; i < 2000; ++i) {
        settings["Folder " + std::to_string(i)] =
            Dictionary{{"Enabled", true}, {"Sort", "Date"}, {"Count", 0}};
    }
    // Traced: without sharing, 2000 folders would need 1 top dictionary, 2000 name keys, and 7
    // objects per folder (the dictionary with its three keys and three values). That is 16,001
    // objects in all, and sharing equal values keeps the count under 5000.
    const auto sharedSettings = PropertyList::binaryData(settings);
    ASSERT_TRUE(sharedSettings);
    const auto objects = trailerField(asText(*sharedSettings), 8);
    EXPECT_LT(objects, 5000u) << "the writer shares equal values among 16,001";
    struct Loaded {
        const char* name;
        std::string data;
        Value expected;
    };
    // Bytes(1 << 20, 'd') matches the filler that data() writes, so the loaded value compares
    // equal.
    const Loaded loaded[] = {
        {"15 levels of two references each", laughs(15), laughed},
        {"values up to the bound", manyReferences(nodes - 1, 1, yes),
         Array(nodes - 1, Value(true))},
        {"a shared megabyte within the byte bound", manyReferences(8, 1, megabyte),
         Array(8, Value(Bytes(1 << 20, 'd')))},
        {"settings written with shared values", asText(*sharedSettings), settings},
    };
    for (const auto& c : loaded) {
        EXPECT_EQ(PropertyList::fromData(c.data), c.expected) << c.name;
    }
}

TEST_F(PropertyListTest, BinaryStructureIsCheckedBeforeReading) {
    BinaryPlist selfHolding;
    const auto key = selfHolding.ascii("self");
    // The key is object 0 and the dictionary object 1, and the dictionary's value reference 1
    // points at the dictionary itself.
    const std::string holdsItself = selfHolding.build(selfHolding.dictionary({key}, {1}));

    BinaryPlist good;
    // valid holds the string a as object 0, false as object 1, and the array as object 2, the top.
    // Each patch below damages one field of it.
    const std::string valid = good.build(good.array({good.ascii("a"), good.boolean(false)}));
    ASSERT_EQ(PropertyList::fromData(valid), Value(Array{"a", false}));
    const std::size_t table = trailerField(valid, 24);
    // Overwrites bytes at offset at in a copy of valid, and replace returns that copy.
    const auto patched = [&](std::size_t at, std::string bytes) {
        std::string out = valid;
        return out.replace(at, bytes.size(), bytes);
    };

    // In the raw objects, 0x15 marks an integer of 2^5 = 32 bytes. A string header counting 40
    // characters is followed by none, so its text would run into the offset table. In 0x5F 0x20,
    // the long count carries no integer marker.
    struct Case {
        const char* name;
        std::string data;
    };
    // Traced on valid: table + 8 is the third offset, pointed into the table itself. table + 3 is
    // the last byte of the first offset, now 2, inside the magic. Counting from the end, -24
    // zeroes the object count, -25 is the reference size and -26 the offset size. -9 is the last
    // byte of the top object, now 3, past object 2. -17 is the last byte of the count, now 9,
    // whose offsets of four bytes each run into the trailer.
    const Case cases[] = {
        {"a dictionary key that is an array",
         dictionaryWithKey([](BinaryPlist& p) { return p.array({}); })},
        {"a dictionary key that is a number",
         dictionaryWithKey([](BinaryPlist& p) { return p.raw("\x10\x01"); })},
        {"a dictionary that holds itself", holdsItself},
        {"a string running into the offset table",
         dictionaryWithKey([](BinaryPlist& p) { return p.raw(BinaryPlist::header(0x5, 40)); })},
        {"a count that is no integer",
         dictionaryWithKey([](BinaryPlist& p) { return p.raw("\x5F\x20\x00\x00\x00\x01"); })},
        {"an integer of 32 bytes",
         manyReferences(1, 1,
                        [](BinaryPlist& p) { return p.raw("\x15" + std::string(32, '\x01')); })},
        {"an unknown object type",
         manyReferences(1, 1, [](BinaryPlist& p) { return p.raw("\x70"); })},
        {"an object offset inside the offset table",
         patched(table + 2 * 4, {'\0', '\0', '\0', static_cast<char>(table)})},
        {"an object offset inside the magic", patched(table + 3, "\x02")},
        {"no objects", patched(valid.size() - 24, std::string(8, '\0'))},
        {"references of nine bytes", patched(valid.size() - 25, "\x09")},
        {"offsets of no bytes", patched(valid.size() - 26, std::string(1, '\0'))},
        {"a top object past the last", patched(valid.size() - 9, "\x03")},
        {"an offset table that runs into the trailer", patched(valid.size() - 17, "\x09")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(PropertyList::fromData(c.data)) << c.name;
    }
}

TEST_F(PropertyListTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = path("preferences.plist");
    ASSERT_TRUE(test::makeFifo(fifo));
    // Opening a FIFO for reading waits for a writer, so the read must give nothing instead of
    // blocking the test.
    EXPECT_FALSE(
        test::readWithoutWaitingOnFifo(fifo, [&] { return PropertyList::readFromFile(fifo); }));
}

TEST_F(PropertyListTest, BinaryValidityCheckExplainsFailures) {
    struct Case {
        const char* name;
        Value value;
        const char* why; // nothing when valid
    };
    const Case cases[] = {
        {"ordinary settings", everyType(), nullptr},
        {"NUL inside a string", Dictionary{{"Password", std::string("pa\0ss", 5)}}, "NUL"},
        {"NUL inside a key", Dictionary{{std::string("k\0ey", 4), 1}}, "NUL"},
        {"date beyond 2069", Array{Date{4.0e9}}, "date"},
        {"nesting beyond the limit", nested(PropertyList::kMaxDepth + 1), "nested"},
        {"nesting at the limit", nested(PropertyList::kMaxDepth), nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        // When a value is refused, error must name the reason through the word in why.
        const bool valid = PropertyList::isValidForBinary(c.value, &error);
        EXPECT_EQ(valid, c.why == nullptr) << c.name;
        if (c.why) {
            EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
            // The file writer refuses the same values and leaves nothing behind.
            EXPECT_FALSE(PropertyList::writeToFile(c.value, path("refused.plist")));
            EXPECT_FALSE(std::filesystem::exists(path("refused.plist"))) << c.name;
        }
    }
}

TEST_F(PropertyListTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
    ASSERT_TRUE(PropertyList::writeToFile(Dictionary{{"Name", "Ta\xFFro"}}, path("utf8.plist")));
    // The byte 0xFF is not valid UTF-8, so it is written as U+FFFD, whose UTF-8 is EF BF BD.
    EXPECT_EQ(PropertyList::readFromFile(path("utf8.plist")),
              Value(Dictionary{{"Name", "Ta\xEF\xBF\xBDro"}}));
}

TEST(PropertyListValue, IntegersComeFromNumbersThatFit) {
    struct Case {
        const char* name;
        Value value;
        std::optional<std::int64_t> integer;
    };
    // integerValue truncates reals towards zero and takes true as 1. It gives nothing for reals
    // outside int64 (1e19 exceeds its maximum of about 9.22e18), for NaN, strings and dates.
    const Case cases[] = {
        {"integer", 7, 7},
        {"real truncates towards zero", -2.9, -2},
        {"true", true, 1},
        {"real too large", 1e19, std::nullopt},
        {"real too small", -1e19, std::nullopt},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"string", "5", std::nullopt},
        {"date", Date{5}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.integerValue(), c.integer) << c.name;
    }
    // numberValue turns false into 0 but gives nothing for a string, even one holding digits.
    EXPECT_EQ(Value(false).numberValue(), 0.0);
    EXPECT_FALSE(Value("5").numberValue());
}

} // namespace
} // namespace quilm
