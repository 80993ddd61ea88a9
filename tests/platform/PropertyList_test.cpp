#include "platform/foundation/PropertyList.h"

#include "TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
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
    out += std::string(6, '\0');
    out += '\x04'; // offset size
    out += '\x04'; // reference size
    putBigEndian(out, static_cast<std::uint64_t>(depth), 8);
    putBigEndian(out, 0, 8);
    putBigEndian(out, table, 8);
    return out;
}

std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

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
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "settings.plist"}));

    std::string error;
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
    EXPECT_EQ(PropertyList::fromData(kForeignXml), expected);

    const std::string xmlFile = path("foreign.plist");
    const std::string binFile = path("foreign-bin.plist");
    test::writeFile(xmlFile, kForeignXml);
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
    badTrailer.replace(badTrailer.size() - 8, 8, 8, '\xFF'); // offset table beyond the file
    std::string badReference = nestedBinary(3);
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
    for (const auto& c : cases) {
        EXPECT_FALSE(PropertyList::fromData(c.data)) << c.name;
    }

    // The depth guard must not refuse what we may write ourselves.
    const Value deepest = nested(PropertyList::kMaxDepth);
    EXPECT_EQ(PropertyList::fromData(nestedXml(PropertyList::kMaxDepth)), deepest);
    EXPECT_EQ(PropertyList::fromData(nestedBinary(PropertyList::kMaxDepth)), deepest);

    EXPECT_FALSE(PropertyList::readFromFile(path("no-such.plist")));
    EXPECT_FALSE(PropertyList::readFromFile(home.path())); // a directory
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
    EXPECT_EQ(PropertyList::readFromFile(path("utf8.plist")),
              Value(Dictionary{{"Name", "Ta\xEF\xBF\xBDro"}}));
}

TEST(PropertyListValue, IntegersComeFromNumbersThatFit) {
    struct Case {
        const char* name;
        Value value;
        std::optional<std::int64_t> integer;
    };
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
    EXPECT_EQ(Value(false).numberValue(), 0.0);
    EXPECT_FALSE(Value("5").numberValue());
}

} // namespace
} // namespace quilm
