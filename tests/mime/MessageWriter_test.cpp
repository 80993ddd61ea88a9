// The outgoing message as the writer builds it for each language type: header lines,
// encoded words, charsets and transfer encodings, the DATA framing of the body, and how
// another reader (Python's email package) reads it.
#include "TestHome.h"
#include "codec/MimeString.h"
#include "mime/MessageWriter.h"
#include "mime/OutgoingMessage.h"
#include "platform/foundation/DateFormat.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace quilm {
namespace {

using test::decodedBody;
using test::field;
using test::messageWith;
using test::onlyCrLfLineEnds;
using test::unstuffed;

// Collects every encoded word, in order of appearance. The text between the third '?' and "?=" may
// not contain '?', so adjacent words on one line are found separately.
std::vector<std::string> encodedWordsOf(const std::string& value) {
    std::vector<std::string> words;
    const std::regex word(R"(=\?[^?]+\?[BbQq]\?[^?]*\?=)");
    for (auto it = std::sregex_iterator(value.begin(), value.end(), word);
         it != std::sregex_iterator(); ++it) {
        words.push_back(it->str());
    }
    return words;
}

// Undecodable input becomes a visible placeholder, so a failed decode shows up in the EXPECT_EQ
// message rather than as an empty optional.
std::string decodedHeader(const std::string& value) {
    return MimeString::stringByDecodingRFC2047MessageHeader(value).value_or("<undecodable>");
}

// Ten megabytes are built the same way; the real server test sends them.
TEST(MessageWriterLarge, TenMegabytesDecodeBackIdentical) {
    std::string body;
    // 10u << 20 is 10,485,760 bytes. Every chunk holds a lone "." line and a "From " line, so
    // framing and transfer encoding are stressed across the whole size.
    while (body.size() < 10u << 20) {
        body += "日本語の行 line " + std::to_string(body.size()) + "\r\n.\r\nFrom x\r\n";
    }
    // langType 0 is written with ISO-2022-JP, and 1 and 2 with UTF-8.
    for (int langType : {0, 1, 2}) {
        MessageWriter writer;
        writer.langType = langType;
        const MessageInformation m = messageWith(body);
        const StringEncoding encoding =
            langType == 0 ? StringEncoding::iso2022JP() : StringEncoding::utf8();
        const test::Arrived got = test::arrivedFrom(writer.createMailHeader(m, encoding) +
                                                    writer.createMailData(m, encoding));
        EXPECT_TRUE(got.crLfOnly) << langType;
        // 998 is RFC 5322's limit on the characters in one line.
        EXPECT_LE(got.longestLine, 998u) << langType;
        // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints only the size instead of ten
        // megabytes.
        EXPECT_TRUE(got.body == body) << langType << ": " << got.body.size() << " bytes";
    }
}

// ---- the body's framing ----

// Everything after the Date line, which the clock may make differ between two calls.
std::string afterDate(const std::string& message) {
    // The message must start with the Date line. If it has no CR LF at all, the text is returned
    // unchanged so the comparison still reports something.
    const auto end = message.find("\r\n");
    EXPECT_TRUE(message.starts_with("Date:") && end != std::string::npos) << message;
    return end == std::string::npos ? message : message.substr(end + 2);
}

// DATA is dot-stuffed and ends with the end-of-data line; the text a server folder keeps is
// neither, and both carry the same header.
TEST(MessageWriterFraming, DataIsDotStuffedAndTheStoredTextIsNot) {
    struct Case {
        const char* name;
        std::string body;
        std::string data;   // createMailData
        std::string stored; // the body of createMessageText
    };
    // For "a\n." the data is "a\r\n", the last line stuffed to "..\r\n", then the ".\r\n" end
    // line. An empty body gives only the end line. Bare CR and bare LF both become CR LF.
    const Case cases[] = {
        {"dots and bare line ends", ".\n..two dots\r\nFrom here\rbare CR\n.\n\nlast line\n",
         "..\r\n...two dots\r\nFrom here\r\nbare CR\r\n..\r\n\r\nlast line\r\n.\r\n",
         ".\r\n..two dots\r\nFrom here\r\nbare CR\r\n.\r\n\r\nlast line\r\n"},
        {"empty", "", ".\r\n", ""},
        {"no final line break", "end", "end\r\n.\r\n", "end\r\n"},
        {"dot as the unended last line", "a\n.", "a\r\n..\r\n.\r\n", "a\r\n.\r\n"},
    };
    MessageWriter writer;
    // A fixed domain and Message-ID local part make two header builds identical apart from the
    // Date line.
    writer.domain = "@example.com";
    writer.messageIdLocalPart = "fixed.id";
    const StringEncoding encoding = StringEncoding::iso2022JP();
    const double date = 1700000000;
    for (const auto& c : cases) {
        const MessageInformation m = messageWith(c.body);
        EXPECT_EQ(writer.createMailData(m, encoding), c.data) << c.name;
        const std::string header = writer.createMailHeader(m, encoding);
        // createMail must equal the header followed by the data, once the Date lines are dropped.
        EXPECT_EQ(afterDate(writer.createMail(m, encoding)),
                  afterDate(header) + writer.createMailData(m, encoding))
            << c.name;
        // The stored text takes its date from the argument: its first line is the Date field, and
        // that field parses back to the same seconds.
        const std::string text = writer.createMessageText(m, encoding, date);
        EXPECT_TRUE(text.starts_with("Date: " + field(text, "Date") + "\r\n")) << text;
        EXPECT_EQ(DateFormat::parseMailDate(field(text, "Date")), date) << text;
        const test::Split split = test::splitMessage(text);
        EXPECT_EQ(split.body, c.stored) << c.name;
        // The split header lacks the blank line that ends a header, so one CR LF is added before
        // comparing.
        EXPECT_EQ(afterDate(split.header) + "\r\n", afterDate(header)) << c.name;
    }
}

// ---- building the message ----

class MessageWriterHeader : public ::testing::Test {
protected:
    // langType is set before each build because a single writer serves every case.
    std::string buildHeader(const MessageInformation& m, int langType) {
        writer.langType = langType;
        return writer.createMailHeader(m, encodingFor(langType));
    }
    std::string buildData(const MessageInformation& m, int langType) {
        writer.langType = langType;
        return writer.createMailData(m, encodingFor(langType));
    }
    // Mirrors the writer's own choice: ISO-2022-JP for langType 0, UTF-8 otherwise.
    static StringEncoding encodingFor(int langType) {
        return langType == 0 ? StringEncoding::iso2022JP() : StringEncoding::utf8();
    }
    MessageWriter writer;
};

TEST_F(MessageWriterHeader, CharsetAndTransferEncodingFollowTheLanguageType) {
    struct Case {
        int langType;
        std::string body;
        const char* charset;
        const char* cte;
    };
    const Case cases[] = {
        {0, "日本語の本文です。\r\nASCII line\r\n二行目 mixed テキスト\r\n", "ISO-2022-JP", "7bit"},
        {1, "Grüße\r\n", "UTF-8", "quoted-printable"},
        {2, "你好\r\n", "UTF-8", "base64"},
        // What ISO-2022-JP cannot carry goes out as UTF-8 rather than losing characters.
        {0, "絵文字 😀 と Ü\r\n", "UTF-8", "base64"},
        // A line too long for 7bit keeps the charset and changes the transfer encoding.
        {0, std::string(1200, 'x') + "\r\n", "ISO-2022-JP", "base64"},
    };
    for (const auto& c : cases) {
        const MessageInformation m = messageWith(c.body, "件名 Subject");
        const std::string header = buildHeader(m, c.langType);
        EXPECT_EQ(field(header, "Content-Type"),
                  std::string("text/plain; charset=\"") + c.charset + "\"")
            << c.body;
        EXPECT_EQ(field(header, "Content-Transfer-Encoding"), c.cte) << c.body;
        const std::string data = buildData(m, c.langType);
        EXPECT_EQ(decodedBody(header, data), c.body);
        // Splits the data on CR LF. Any line that switches into a Japanese set with ESC must
        // switch back to ASCII with ESC ( B before its line end.
        if (std::string(c.cte) == "7bit") {
            // RFC 1468: every line ends back in ASCII.
            for (std::size_t start = 0; start < data.size();) {
                const auto end = data.find("\r\n", start);
                const std::string line = data.substr(start, end - start);
                EXPECT_TRUE(line.find('\x1b') == std::string::npos || line.ends_with("\x1b(B"))
                    << line;
                start = end + 2;
            }
        }
        // The subject has non-ASCII text, so encoded words must appear, and the first one names
        // the charset chosen for the language type.
        const auto words = encodedWordsOf(field(header, "Subject"));
        ASSERT_FALSE(words.empty());
        EXPECT_TRUE(words[0].starts_with(c.langType == 0 ? "=?ISO-2022-JP?B?" : "=?UTF-8?B?"))
            << words[0];
    }
}

TEST_F(MessageWriterHeader, HeaderLinesInOrderWithoutBcc) {
    MessageInformation m = messageWith("x\r\n");
    // The three address forms test bracket handling: a bare address, a display name with brackets,
    // and brackets alone.
    m.toArray = {"one@example.com", "Two <two@example.com>", "<three@example.com>"};
    m.ccArray = {"cc@example.com"};
    m.bccArray = {"blind@example.com"};
    writer.domain = "@example.com";
    const std::string header = buildHeader(m, 1);
    EXPECT_TRUE(onlyCrLfLineEnds(header));
    EXPECT_TRUE(header.ends_with("\r\n\r\n"));
    // Pins the exact field order and forms. Each recipient is bracketed, and each further
    // recipient goes on a continuation line beginning with a tab and a comma. The header ends with
    // one blank line.
    EXPECT_TRUE(std::regex_search(
        header,
        std::regex(
            "^Date:\\S[^\r]*\r\nMIME-Version: 1\\.0\r\nX-Mailer:quilmMail for iPhone "
            "ver\\.[^\r]+\r\nMessage-ID: <\\d+\\.\\d{6}@example\\.com>\r\nSubject: "
            "=\\?UTF-8\\?B\\?SGVsbG8=\\?=\r\nFrom: =\\?UTF-8\\?B\\?U2VuZGVy\\?= "
            "<sender@example\\.com>\r\nTo: <one@example\\.com>\r\n\t,=\\?UTF-8\\?B\\?VHdv\\?= "
            "<two@example\\.com>\r\n\t,<three@example\\.com>\r\nCc: "
            "<cc@example\\.com>\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n$")))
        << header;
    // A Bcc address must appear nowhere in the header.
    EXPECT_EQ(header.find("blind"), std::string::npos);
    // An empty subject stays an empty field.
    m.subject.clear();
    EXPECT_NE(buildHeader(m, 2).find("\r\nSubject: \r\n"), std::string::npos);
}

// The Date must be in the fixed RFC 5322 form with a numeric zone, and it must parse back to
// within 120 seconds of the current time.
TEST_F(MessageWriterHeader, DateIsOneEveryReaderParses) {
    const std::string date = field(buildHeader(messageWith("x"), 0), "Date");
    EXPECT_TRUE(std::regex_match(
        date,
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
        << date;
    const auto parsed = DateFormat::parseMailDate(date);
    ASSERT_TRUE(parsed.has_value()) << date;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(*parsed, now, 120);
}

TEST_F(MessageWriterHeader, LongTextIsFoldedIntoWordsThatDecodeBack) {
    struct Case {
        const char* name;
        std::string subject;
        std::string displayName;
    };
    const Case cases[] = {
        {"Japanese",
         "これはとても長い件名です。日本語の文字が多く含まれているので、一つの符号化語には収まりま"
         "せん。",
         "山田 太郎（営業部・東京本社）"},
        {"German",
         "Größenänderung der Übersichtsseite für Straßen- und Brückenbauprojekte im Überblick",
         "Müller, Jürgen \"Jü\""},
        {"emoji",
         "Party 🎉🎂🎈 tonight at 8 — bring 🍕 and 🥤, everyone is welcome! "
         "😀😀😀😀😀",
         "Emoji 😀 Person"},
        {"ASCII", std::string(200, 'a'), "Doe, John"},
    };
    for (int langType : {0, 1, 2}) {
        for (const auto& c : cases) {
            // Each display name is given both bare and inside quotes, so quoting and escaping are
            // checked alongside folding.
            MessageInformation m = messageWith("x\r\n", c.subject);
            m.toArray = {c.displayName + " <someone@example.com>",
                         "\"" + c.displayName + "\" <quoted@example.com>"};
            const std::string header = buildHeader(m, langType);
            const std::string label = std::string(c.name) + " " + std::to_string(langType);
            std::size_t start = 0;
            while (start < header.size()) {
                const auto end = header.find("\r\n", start);
                // Only the field name and one encoded word could make a line longer.
                EXPECT_LE(end - start, 78u) << label << ": " << header.substr(start, end - start);
                start = end + 2;
            }
            const std::string subject = field(header, "Subject");
            EXPECT_EQ(decodedHeader(subject), c.subject) << label;
            for (const auto& word : encodedWordsOf(header)) {
                // 75 is the longest encoded word RFC 2047 allows.
                EXPECT_LE(word.size(), 75u) << label << ": " << word;
                if (word.starts_with("=?ISO-2022-JP?")) {
                    // Every word is a whole ISO-2022-JP text: it ends back in ASCII.
                    const std::string payload = word.substr(16, word.size() - 18);
                    const Bytes bytes = MimeString::dataUsingBase64Decoding(payload);
                    const std::string raw(bytes.begin(), bytes.end());
                    if (raw.find('\x1b') != std::string::npos) {
                        EXPECT_TRUE(raw.ends_with("\x1b(B")) << label << ": " << word;
                    }
                }
            }
            const std::string to = field(header, "To");
            // The second recipient starts at the tab-and-comma continuation, so splitting there
            // gives one recipient per piece.
            const auto second = to.find("\t,");
            ASSERT_NE(second, std::string::npos) << label << ": " << to;
            const std::pair<std::string, std::string> parts[] = {
                {to.substr(0, second), "<someone@example.com>"},
                {to.substr(second + 2), "<quoted@example.com>"}};
            for (const auto& [one, address] : parts) {
                // The bare and the quoted form must both decode to the display name, a space, and
                // the bracketed address, with the user's quotes gone.
                EXPECT_EQ(decodedHeader(one), c.displayName + " " + address) << label;
            }
        }
    }
}

// CR LF inside a subject or a recipient must not start a new field line. After decoding, each line
// break shows up as a space, which is where the two spaces in "Subject  Bcc" come from.
TEST_F(MessageWriterHeader, LineBreaksInHeaderTextCannotStartAField) {
    MessageInformation m = messageWith("x\r\n", "Subject\r\nBcc: injected@evil.example");
    m.toArray = {"Name\r\nX-Evil: 1 <to@example.com>"};
    const std::string header = buildHeader(m, 1);
    EXPECT_EQ(header.find("\r\nBcc"), std::string::npos);
    EXPECT_EQ(header.find("\r\nX-Evil"), std::string::npos);
    EXPECT_EQ(decodedHeader(field(header, "Subject")), "Subject  Bcc: injected@evil.example");
}

// ---- another reader's view ----

namespace differential {

struct Person {
    std::string name; // display name as the user typed it, unquoted
    std::string address;
};

// An empty name gives the bare address. The quoted form puts a backslash before each '"' and '\\',
// so a name such as Jörg "der Große" Weiß stays one quoted string.
std::string typed(const Person& p, bool quoted) {
    if (p.name.empty()) {
        return p.address;
    }
    if (!quoted) {
        return p.name + " <" + p.address + ">";
    }
    std::string escaped;
    for (const char c : p.name) {
        if (c == '"' || c == '\\') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return "\"" + escaped + "\" <" + p.address + ">";
}

// Each person becomes a two-element JSON array [name, address], which is the form the expectation
// files use.
nlohmann::json people(const std::vector<Person>& list) {
    auto out = nlohmann::json::array();
    for (const auto& p : list) {
        out.push_back({p.name, p.address});
    }
    return out;
}

} // namespace differential

TEST(MessageWriterDifferential, PythonEmailReadsWhatWeWrote) {
    // The check needs a python3 on the PATH, so the test is skipped rather than failed when there
    // is none.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    using differential::Person;
    const std::string script = std::filesystem::path(__FILE__).parent_path().parent_path() /
                               "differential" / "check_outgoing.py";
    ASSERT_TRUE(std::filesystem::exists(script)) << script;
    // mkdtemp replaces the XXXXXX in this buffer with the name of the directory it creates.
    char pattern[] = "/tmp/quilm-writer-diff-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;

    struct Case {
        const char* label;
        std::string subject;
        std::vector<Person> to;
        std::string body;
    };
    const std::string longSubject =
        "A rather long subject line that goes on and on, well past the seventy-eight columns "
        "a header line should keep to, so that it must be folded";
    const Case cases[] = {
        {"Japanese",
         "会議の議事録（第３回）について・ご確認ください。よろしくお願いいたします。",
         {{"山田 太郎", "yamada@example.jp"}, {"鈴木, 花子", "suzuki@example.jp"}},
         "お世話になっております。\n議事録を送ります。\n.\nFrom 山田\n"},
        {"German",
         "Größenänderung: Übersicht für Straßen- und Brückenbau",
         {{"Müller, Jürgen", "jm@example.de"}, {"Jörg \"der Große\" Weiß", "jw@example.de"}},
         "Grüße aus Köln!\r\nÄÖÜ äöü ß\r\n"},
        {"emoji",
         "Party 🎉 tonight 🍕🥤 — everyone welcome 😀",
         {{"Emoji 😀 Fan", "fan@example.com"}, {"", "plain@example.com"}},
         "See you 🎈\nbye"},
        {"long ASCII",
         longSubject,
         {{"Doe, John (Sales; \"EMEA\")", "john@example.com"},
          {std::string(90, 'n'), "long@example.com"}},
         std::string(3000, 'x') + "\n"},
        {"empty", "", {{"", "only@example.com"}}, ""},
    };
    int written = 0;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int langType : {0, 1, 2}) {
        for (const auto& c : cases) {
            for (const bool quoted : {false, true}) {
                // The sender's name has a comma, non-ASCII letters and quotes, so the From field
                // is as hard to write as the recipients.
                const Person from{"Sender, Ünïcode \"S\"", "sender@example.org"};
                MessageInformation m;
                m.from = differential::typed(from, quoted);
                m.subject = c.subject;
                m.body = c.body;
                for (const auto& p : c.to) {
                    m.toArray.push_back(differential::typed(p, quoted));
                }
                m.ccArray = {differential::typed(c.to.front(), quoted)};
                m.bccArray = {"hidden@example.net"};
                MessageWriter writer;
                writer.langType = langType;
                writer.domain = "@example.org";
                const StringEncoding encoding =
                    langType == 0 ? StringEncoding::iso2022JP() : StringEncoding::utf8();
                const std::string data = writer.createMailData(m, encoding);
                // The data is unstuffed and its end line removed, so the file holds what a reader
                // receives rather than the SMTP DATA framing.
                const std::string message = writer.createMailHeader(m, encoding) + unstuffed(data);
                // Each message is written as a numbered .eml with a .json of the same number
                // holding what the reader should find.
                const std::string base = dir + "/" + std::to_string(++written);
                test::writeFile(base + ".eml", message);
                // Bcc is left out of the expectation because it must not appear in the written
                // header.
                const nlohmann::json given = {
                    {"label", std::string(c.label) + " langType " + std::to_string(langType) +
                                  (quoted ? " quoted" : "")},
                    {"subject", c.subject},
                    {"from", differential::people({from})},
                    {"to", differential::people(c.to)},
                    {"cc", differential::people({c.to.front()})},
                    {"body", c.body},
                    {"time", now},
                };
                test::writeFile(base + ".json", given.dump());
            }
        }
    }
    // The script checks every pair in the directory; stderr is merged so failures appear in the
    // captured output.
    FILE* pipe = ::popen(("python3 '" + script + "' '" + dir + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // Reads until fread returns 0, which covers both end of output and a read error.
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
        output.append(buf, n);
    }
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // The script's summary count must equal the number of files written: 3 language types × 5
    // cases × 2 quoting forms is 30.
    EXPECT_NE(output.find("checked " + std::to_string(written) + " messages, 0 differences"),
              std::string::npos)
        << output;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace quilm
