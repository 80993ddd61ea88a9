#include "net/ScriptedImapServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace quilm::test {

namespace {

constexpr int kSliceMs = 100;        // how often waiting threads look at the stop flag
constexpr int kWriteWaitMs = 5000;   // a client that reads nothing for this long is gone
constexpr double kSilenceLimit = 60; // seconds; ends sessions a test forgot
constexpr std::size_t kMaxLine = 1 << 16;
constexpr std::size_t kMaxLiteral = std::size_t{64} << 20;
constexpr std::uint32_t kStar = std::numeric_limits<std::uint32_t>::max();

using Message = ScriptedImapServer::Message;

// A command the server does not understand; answered with BAD.
struct BadCommand : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && upper(a) == upper(b);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    return upper(haystack).find(upper(needle)) != std::string::npos;
}

std::string canonicalName(std::string name) {
    if (equalsIgnoringCase(name, "INBOX")) {
        return "INBOX";
    }
    if (name.size() > 6 && equalsIgnoringCase(name.substr(0, 6), "INBOX/")) {
        name.replace(0, 5, "INBOX");
    }
    return name;
}

std::string canonicalFlag(const std::string& flag) {
    for (const char* known :
         {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"}) {
        if (equalsIgnoringCase(flag, known)) {
            return known;
        }
    }
    return flag;
}

std::string flagList(const std::set<std::string>& flags) {
    std::string text = "(";
    for (const auto& flag : flags) {
        text += (text.size() > 1 ? " " : "") + flag;
    }
    return text + ")";
}

// Quoted where IMAP allows it, a literal otherwise.
std::string imapString(std::string_view value) {
    const bool needsLiteral = std::any_of(value.begin(), value.end(), [](char c) {
        return c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (needsLiteral) {
        return "{" + std::to_string(value.size()) + "}\r\n" + std::string(value);
    }
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text + "\"";
}

std::string nstring(const std::optional<std::string>& value) {
    return value ? imapString(*value) : "NIL";
}

// Reads the arguments of one command; literals are inline, after their "{n}\r\n" marker.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    char get() {
        if (atEnd()) {
            throw BadCommand("Missing arguments");
        }
        return text_[pos_++];
    }
    void expect(char c) {
        if (get() != c) {
            throw BadCommand(std::string("Expected '") + c + "'");
        }
    }
    void space() { expect(' '); }
    bool skip(char c) {
        if (peek() == c && !atEnd()) {
            ++pos_;
            return true;
        }
        return false;
    }
    void end() const {
        if (!atEnd()) {
            throw BadCommand("Unexpected arguments");
        }
    }
    std::size_t position() const { return pos_; }
    void rewind(std::size_t position) { pos_ = position; }

    std::string atom() {
        const std::size_t start = pos_;
        while (!atEnd() && std::string_view(" (){\"\r\n").find(text_[pos_]) == std::string::npos) {
            ++pos_;
        }
        if (pos_ == start) {
            throw BadCommand("Missing argument");
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string astring() {
        if (peek() == '"') {
            return quoted();
        }
        if (peek() == '{') {
            return literal();
        }
        return atom();
    }

    std::string quoted() {
        expect('"');
        std::string value;
        for (;;) {
            char c = get();
            if (c == '"') {
                return value;
            }
            if (c == '\\') {
                c = get();
            }
            if (c == '\r' || c == '\n') {
                throw BadCommand("Line break in quoted string");
            }
            value += c;
        }
    }

    std::string literal() {
        expect('{');
        std::size_t size = 0;
        bool digits = false;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            size = size * 10 + static_cast<std::size_t>(get() - '0');
            digits = true;
        }
        skip('+');
        expect('}');
        skip('\r');
        expect('\n');
        if (!digits || text_.size() - pos_ < size) {
            throw BadCommand("Broken literal");
        }
        std::string value(text_.substr(pos_, size));
        pos_ += size;
        return value;
    }

    // "(a b c)" or, where allowed, a single atom.
    std::vector<std::string> atomList(bool bareAllowed) {
        std::vector<std::string> items;
        if (!skip('(')) {
            if (!bareAllowed) {
                throw BadCommand("Expected a list");
            }
            items.push_back(atom());
            return items;
        }
        while (!skip(')')) {
            if (!items.empty()) {
                space();
            }
            items.push_back(peek() == '"' || peek() == '{' ? astring() : atom());
        }
        return items;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Message sets: "*" is stored as kStar and stands for `star` when tested.
struct Range {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};
using NumberSet = std::vector<Range>;

std::optional<std::uint32_t> setNumber(std::string_view text) {
    if (text == "*") {
        return kStar;
    }
    if (text.empty() || text.size() > 10 || text.front() == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(std::string(text));
    if (value >= kStar) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool isSetText(std::string_view text) {
    return !text.empty() &&
           (std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '*');
}

NumberSet parseSet(std::string_view text) {
    NumberSet set;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            comma = text.size();
        }
        const std::string_view piece = text.substr(start, comma - start);
        const std::size_t colon = piece.find(':');
        const auto low = setNumber(piece.substr(0, colon));
        const auto high =
            colon == std::string_view::npos ? low : setNumber(piece.substr(colon + 1));
        if (!low || !high) {
            throw BadCommand("Invalid message set");
        }
        set.push_back({*low, *high});
        start = comma + 1;
    }
    return set;
}

bool inSet(const NumberSet& set, std::uint32_t value, std::uint32_t star) {
    for (const auto& range : set) {
        std::uint32_t low = range.low == kStar ? star : range.low;
        std::uint32_t high = range.high == kStar ? star : range.high;
        if (low > high) {
            std::swap(low, high);
        }
        if (value >= low && value <= high) {
            return true;
        }
    }
    return false;
}

std::uint32_t largestNumber(const NumberSet& set) {
    std::uint32_t largest = 0;
    for (const auto& range : set) {
        largest = std::max({largest, range.low, range.high});
    }
    return largest;
}

// "1:3,5" in the given order, as COPYUID pairs source and destination position by position.
std::string compactSet(const std::vector<std::uint32_t>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ",") + std::to_string(numbers[i]);
        if (j > i) {
            text += ":" + std::to_string(numbers[j]);
        }
        i = j + 1;
    }
    return text;
}

// Header and body of a message or part; the header keeps its blank line.
std::size_t headerLength(std::string_view message) {
    if (message.starts_with("\r\n")) {
        return 2;
    }
    if (message.starts_with("\n")) {
        return 1;
    }
    const std::size_t crlf = message.find("\r\n\r\n");
    const std::size_t lf = message.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf + 1)) {
        return crlf + 4;
    }
    if (lf != std::string_view::npos) {
        return lf + 2;
    }
    return message.size();
}

struct Field {
    std::string name;
    std::string lines; // as received, continuation lines included
};

std::vector<Field> headerFields(std::string_view header) {
    std::vector<Field> fields;
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find('\n', pos);
        end = end == std::string_view::npos ? header.size() : end + 1;
        const std::string_view line = header.substr(pos, end - pos);
        pos = end;
        if (line == "\r\n" || line == "\n") {
            break;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
            fields.back().lines += line;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            fields.push_back({std::string(line.substr(0, colon)), std::string(line)});
        }
    }
    return fields;
}

std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::optional<std::string> fieldValue(std::string_view header, std::string_view name) {
    for (const auto& field : headerFields(header)) {
        if (equalsIgnoringCase(trim(field.name), name)) {
            std::string value;
            for (const char c : field.lines.substr(field.lines.find(':') + 1)) {
                if (c != '\r' && c != '\n') {
                    value += c;
                }
            }
            return trim(value);
        }
    }
    return std::nullopt;
}

// Dates: the Date: header stands in for the internal date.
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    std::string time = "00:00:00";
    std::string zone = "+0000";

    int dayNumber() const { return (year * 12 + month) * 32 + day; }
};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthNumber(std::string_view name) {
    for (int i = 0; i < 12; ++i) {
        if (equalsIgnoringCase(name, kMonths[i])) {
            return i + 1;
        }
    }
    return 0;
}

std::optional<int> smallNumber(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(text);
}

std::optional<DateTime> parseHeaderDate(std::string value) {
    std::replace(value.begin(), value.end(), ',', ' ');
    std::vector<std::string> words;
    std::size_t pos = 0;
    while ((pos = value.find_first_not_of(" \t", pos)) != std::string::npos) {
        const std::size_t end = std::min(value.find_first_of(" \t", pos), value.size());
        words.push_back(value.substr(pos, end - pos));
        pos = end;
    }
    if (!words.empty() && std::isalpha(static_cast<unsigned char>(words[0][0]))) {
        words.erase(words.begin()); // day of the week
    }
    if (words.size() < 3) {
        return std::nullopt;
    }
    DateTime date;
    const auto day = smallNumber(words[0]);
    const auto year = smallNumber(words[2]);
    date.month = monthNumber(words[1]);
    if (!day || !year || date.month == 0) {
        return std::nullopt;
    }
    date.day = *day;
    date.year = *year < 50 ? *year + 2000 : *year < 1000 ? *year + 1900 : *year;
    if (words.size() > 3 && words[3].size() == 8) {
        date.time = words[3];
    } else if (words.size() > 3 && words[3].size() == 5) {
        date.time = words[3] + ":00";
    }
    if (words.size() > 4 && words[4].size() == 5 && (words[4][0] == '+' || words[4][0] == '-')) {
        date.zone = words[4];
    }
    return date;
}

DateTime now() {
    const std::time_t seconds = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    DateTime date;
    date.year = parts.tm_year + 1900;
    date.month = parts.tm_mon + 1;
    date.day = parts.tm_mday;
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    date.time = time;
    return date;
}

// A message without a usable Date: counts as arrived now, as its internal date would say.
DateTime messageDate(const std::string& rfc822) {
    const auto value = fieldValue(std::string_view(rfc822).substr(0, headerLength(rfc822)), "Date");
    if (value) {
        if (auto date = parseHeaderDate(*value)) {
            return *date;
        }
    }
    return now();
}

std::string internalDate(const std::string& rfc822) {
    const DateTime date = messageDate(rfc822);
    char text[64];
    std::snprintf(text, sizeof text, "\"%02d-%s-%04d %s %s\"", date.day, kMonths[date.month - 1],
                  date.year, date.time.c_str(), date.zone.c_str());
    return text;
}

DateTime searchDate(const std::string& text) {
    const std::size_t first = text.find('-');
    const std::size_t second = text.find('-', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        throw BadCommand("Invalid search date");
    }
    DateTime date;
    const auto day = smallNumber(text.substr(0, first));
    const auto year = smallNumber(text.substr(second + 1));
    date.month = monthNumber(text.substr(first + 1, second - first - 1));
    if (!day || !year || date.month == 0) {
        throw BadCommand("Invalid search date");
    }
    date.day = *day;
    date.year = *year;
    return date;
}

// MIME structure, best effort.
using Parameters = std::vector<std::pair<std::string, std::string>>;

struct Part {
    std::string header;
    std::string body;
    std::string type = "TEXT";
    std::string subtype = "PLAIN";
    Parameters parameters;
    std::optional<std::string> id;
    std::optional<std::string> description;
    std::string encoding = "7BIT";
    std::string disposition;
    Parameters dispositionParameters;
    std::vector<Part> children;

    bool isMultipart() const { return type == "MULTIPART" && !children.empty(); }
};

// "main; a=b; c="d"" -> "main" and the parameters (names upper-cased).
std::string splitParameters(const std::string& value, Parameters& parameters) {
    std::vector<std::string> pieces(1);
    bool inQuotes = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == '\\' && inQuotes && i + 1 < value.size()) {
            pieces.back() += value[++i];
            continue;
        } else if (c == ';' && !inQuotes) {
            pieces.emplace_back();
            continue;
        }
        if (c != '"') {
            pieces.back() += c;
        }
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t equals = pieces[i].find('=');
        if (equals != std::string::npos) {
            parameters.emplace_back(upper(trim(pieces[i].substr(0, equals))),
                                    trim(pieces[i].substr(equals + 1)));
        }
    }
    return trim(pieces[0]);
}

std::optional<std::string> parameter(const Parameters& parameters, const std::string& name) {
    for (const auto& [key, value] : parameters) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> splitMultipart(std::string_view body, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    std::vector<std::string> parts;
    std::size_t partStart = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t lineEnd = body.find('\n', pos);
        const std::size_t next = lineEnd == std::string_view::npos ? body.size() : lineEnd + 1;
        std::string_view line = body.substr(pos, next - pos);
        if (line.starts_with(delimiter)) {
            const std::string rest = trim(line.substr(delimiter.size()));
            if (rest.empty() || rest == "--") {
                if (partStart != std::string_view::npos) {
                    // The line break before a delimiter belongs to the delimiter.
                    std::size_t end = pos;
                    if (end >= partStart + 2 && body.substr(end - 2, 2) == "\r\n") {
                        end -= 2;
                    } else if (end >= partStart + 1 && body[end - 1] == '\n') {
                        end -= 1;
                    }
                    parts.emplace_back(body.substr(partStart, end - partStart));
                }
                partStart = rest == "--" ? std::string_view::npos : next;
                if (rest == "--") {
                    return parts;
                }
            }
        }
        pos = next;
    }
    if (partStart != std::string_view::npos) {
        parts.emplace_back(body.substr(partStart));
    }
    return parts;
}

Part parsePart(std::string_view text, int depth, int maxDepth) {
    Part part;
    const std::size_t length = headerLength(text);
    part.header = std::string(text.substr(0, length));
    part.body = std::string(text.substr(length));
    if (const auto type = fieldValue(part.header, "Content-Type")) {
        const std::string media = upper(splitParameters(*type, part.parameters));
        const std::size_t slash = media.find('/');
        if (slash != std::string::npos && slash > 0 && slash + 1 < media.size()) {
            part.type = trim(media.substr(0, slash));
            part.subtype = trim(media.substr(slash + 1));
        }
    }
    if (const auto encoding = fieldValue(part.header, "Content-Transfer-Encoding")) {
        part.encoding = upper(*encoding);
    }
    if (const auto disposition = fieldValue(part.header, "Content-Disposition")) {
        part.disposition = upper(splitParameters(*disposition, part.dispositionParameters));
    }
    part.id = fieldValue(part.header, "Content-ID");
    part.description = fieldValue(part.header, "Content-Description");
    if (part.type == "MULTIPART") {
        const auto boundary = parameter(part.parameters, "BOUNDARY");
        if (boundary && !boundary->empty() && depth < maxDepth) {
            for (const auto& child : splitMultipart(part.body, *boundary)) {
                part.children.push_back(parsePart(child, depth + 1, maxDepth));
            }
        }
        if (part.children.empty()) {
            part.type = "TEXT";
            part.subtype = "PLAIN";
            part.parameters.clear();
        }
    }
    if (part.type == "MESSAGE" && part.subtype == "RFC822") {
        // Its structure would need an envelope; an opaque part is good enough here.
        part.type = "APPLICATION";
        part.subtype = "OCTET-STREAM";
    }
    if (part.type == "TEXT" && !parameter(part.parameters, "CHARSET")) {
        part.parameters.emplace_back("CHARSET", "us-ascii");
    }
    return part;
}

std::string parameterList(const Parameters& parameters) {
    if (parameters.empty()) {
        return "NIL";
    }
    std::string text = "(";
    for (const auto& [name, value] : parameters) {
        text += (text.size() > 1 ? " " : "") + imapString(name) + " " + imapString(value);
    }
    return text + ")";
}

std::string dispositionOf(const Part& part) {
    if (part.disposition.empty()) {
        return "NIL";
    }
    return "(" + imapString(part.disposition) + " " + parameterList(part.dispositionParameters) +
           ")";
}

// BODYSTRUCTURE with extension data, BODY without.
std::string structure(const Part& part, bool extensions) {
    if (part.isMultipart()) {
        std::string text = "(";
        for (const auto& child : part.children) {
            text += structure(child, extensions);
        }
        text += " " + imapString(part.subtype);
        if (extensions) {
            Parameters parameters;
            for (const auto& entry : part.parameters) {
                parameters.push_back(entry);
            }
            text += " " + parameterList(parameters) + " " + dispositionOf(part) + " NIL NIL";
        }
        return text + ")";
    }
    std::string text = "(" + imapString(part.type) + " " + imapString(part.subtype) + " " +
                       parameterList(part.parameters) + " " + nstring(part.id) + " " +
                       nstring(part.description) + " " + imapString(part.encoding) + " " +
                       std::to_string(part.body.size());
    if (part.type == "TEXT") {
        text += " " + std::to_string(std::count(part.body.begin(), part.body.end(), '\n'));
    }
    if (extensions && !part.disposition.empty()) {
        text += " NIL " + dispositionOf(part) + " NIL NIL";
    }
    return text + ")";
}

// Part "1.2": a part that is not multipart is its own part 1.
const Part* partAt(const Part& root, std::string_view path) {
    const Part* part = &root;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t dot = path.find('.', start);
        dot = dot == std::string_view::npos ? path.size() : dot;
        const auto number = setNumber(path.substr(start, dot - start));
        if (!number || *number == kStar) {
            return nullptr;
        }
        if (part->isMultipart()) {
            if (*number > part->children.size()) {
                return nullptr;
            }
            part = &part->children[*number - 1];
        } else if (*number != 1) {
            return nullptr;
        }
        start = dot + 1;
    }
    return part;
}

std::string selectedFields(std::string_view header, const std::vector<std::string>& names,
                           bool exclude) {
    std::string text;
    for (const auto& field : headerFields(header)) {
        const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return equalsIgnoringCase(trim(field.name), name);
        });
        if (listed != exclude) {
            text += field.lines;
        }
    }
    return text + "\r\n";
}

// The text of BODY[section] of a message; nothing where the message has no such part.
std::optional<std::string> sectionText(const std::string& rfc822, const std::string& section,
                                       int maxDepth) {
    const std::size_t length = headerLength(rfc822);
    const std::string_view header = std::string_view(rfc822).substr(0, length);
    Cursor cursor(section);
    std::string path;
    while (std::isdigit(static_cast<unsigned char>(cursor.peek()))) {
        path += cursor.get();
        if (cursor.peek() == '.') {
            cursor.get();
            if (!std::isdigit(static_cast<unsigned char>(cursor.peek()))) {
                break;
            }
            path += '.';
        }
    }
    const std::string rest = upper(section.substr(cursor.position()));
    if (!path.empty()) {
        const Part root = parsePart(rfc822, 0, maxDepth);
        const Part* part = partAt(root, path);
        if (!part) {
            return std::nullopt;
        }
        if (rest.empty()) {
            return part->body;
        }
        if (rest == "MIME") {
            return part->header;
        }
        return std::nullopt; // HEADER/TEXT of an enclosed message: not modelled
    }
    if (rest.empty()) {
        return rfc822;
    }
    if (rest == "HEADER") {
        return std::string(header);
    }
    if (rest == "TEXT") {
        return rfc822.substr(length);
    }
    for (const bool exclude : {false, true}) {
        const std::string keyword = exclude ? "HEADER.FIELDS.NOT " : "HEADER.FIELDS ";
        if (rest.starts_with(keyword)) {
            Cursor list(std::string_view(section).substr(keyword.size()));
            const auto names = list.atomList(false);
            list.end();
            return selectedFields(header, names, exclude);
        }
    }
    throw BadCommand("Unknown section " + section);
}

bool globMatch(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) {
        return name.empty();
    }
    if (pattern.front() == '*' || pattern.front() == '%') {
        for (std::size_t k = 0; k <= name.size(); ++k) {
            if (pattern.front() == '%' && k > 0 && name[k - 1] == '/') {
                return false;
            }
            if (globMatch(pattern.substr(1), name.substr(k))) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && name.front() == pattern.front() &&
           globMatch(pattern.substr(1), name.substr(1));
}

} // namespace

// ---------------------------------------------------------------------------------------------

class ScriptedImapServer::Session {
public:
    Session(ScriptedImapServer& server, int fd) : server_(server), fd_(fd) {}
    void run();

private:
    enum class Read { Ok, Closed, Idle };
    struct Selected {
        std::uint64_t identity = 0;
        std::uint32_t uidValidity = 0;
        bool readOnly = false;
        std::vector<std::uint32_t> uids; // what the client was told, in sequence order
    };
    struct Target {
        std::uint32_t sequence = 0;
        Message* message = nullptr;
    };
    using Predicate = std::function<bool(const Message&, std::uint32_t sequence)>;

    Read fill();
    Read readLine(std::string& line);
    Read readCommand(std::string& raw, std::string& text);
    bool send(std::string_view bytes);

    // Runs one command under the server's lock: what to send, and whether to hang up after.
    std::pair<std::string, bool> handle(const std::string& raw, const std::string& text);
    std::string dispatch(const std::string& name, Cursor& cursor, std::string& out);
    bool synchronise(std::string& out, bool expunges);
    Box& selectedBox();
    std::vector<Target> targets(const std::string& setText, bool byUid);

    std::string login(Cursor& cursor);
    std::string list(Cursor& cursor, std::string& out);
    std::string select(Cursor& cursor, std::string& out, bool readOnly);
    std::string status(Cursor& cursor, std::string& out);
    std::string create(Cursor& cursor);
    std::string remove(Cursor& cursor);
    std::string rename(Cursor& cursor);
    std::string append(Cursor& cursor);
    std::string expunge(Cursor& cursor, bool byUid);
    std::string close(bool quietly);
    std::string search(Cursor& cursor, std::string& out, bool byUid, const std::string& tag);
    Predicate searchKeys(Cursor& cursor, int depth);
    Predicate searchKey(Cursor& cursor, int depth);
    std::string fetch(Cursor& cursor, std::string& out, bool byUid);
    std::string store(Cursor& cursor, std::string& out, bool byUid);
    std::string copy(Cursor& cursor, std::string& out, bool byUid, bool move);

    ScriptedImapServer& server_;
    int fd_;
    std::string buffer_;
    std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
    bool authenticated_ = false;
    std::optional<Selected> selected_;
    std::string tag_;
};

void ScriptedImapServer::Session::run() {
    std::string greeting;
    {
        std::lock_guard lock(server_.mutex_);
        greeting =
            "* OK [CAPABILITY " + server_.capabilityLine() + "] Scripted IMAP server ready.\r\n";
    }
    bool open = send(greeting);
    while (open && !server_.stopping_) {
        std::string raw;
        std::string text;
        const Read read = readCommand(raw, text);
        if (read == Read::Idle) {
            send("* BYE Autologout; idle for too long\r\n");
        }
        if (read != Read::Ok) {
            return;
        }
        const auto [reply, hangUp] = handle(raw, text);
        open = send(reply) && !hangUp;
    }
}

ScriptedImapServer::Session::Read ScriptedImapServer::Session::fill() {
    for (;;) {
        if (server_.stopping_) {
            return Read::Closed;
        }
        double limit = kSilenceLimit;
        {
            std::lock_guard lock(server_.mutex_);
            if (server_.idleSeconds_ > 0) {
                limit = server_.idleSeconds_;
            }
        }
        const std::chrono::duration<double> silent = std::chrono::steady_clock::now() - lastHeard_;
        if (silent.count() > limit) {
            return Read::Idle;
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {server_.wake_[0], POLLIN, 0}};
        const int ready = ::poll(p, 2, kSliceMs);
        if (ready < 0 || p[1].revents != 0) {
            return Read::Closed;
        }
        if (ready == 0) {
            continue;
        }
        char bytes[16384];
        const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
        if (got <= 0) {
            return Read::Closed;
        }
        buffer_.append(bytes, static_cast<std::size_t>(got));
        lastHeard_ = std::chrono::steady_clock::now();
        return Read::Ok;
    }
}

ScriptedImapServer::Session::Read ScriptedImapServer::Session::readLine(std::string& line) {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) {
        if (buffer_.size() > kMaxLine) {
            return Read::Closed;
        }
        if (const Read read = fill(); read != Read::Ok) {
            return read;
        }
    }
    line = buffer_.substr(0, end + 1);
    buffer_.erase(0, end + 1);
    return Read::Ok;
}

// A command with its literals: `raw` keeps them after their markers, `text` leaves them out.
ScriptedImapServer::Session::Read ScriptedImapServer::Session::readCommand(std::string& raw,
                                                                           std::string& text) {
    for (int piece = 0; piece < 1000; ++piece) {
        std::string line;
        if (const Read read = readLine(line); read != Read::Ok) {
            return read;
        }
        const std::size_t breakLength = line.ends_with("\r\n") ? 2 : 1;
        const std::string bare = line.substr(0, line.size() - breakLength);
        raw += line;
        text += bare;
        std::optional<std::size_t> size;
        bool synchronising = true;
        const std::size_t open = bare.rfind('{');
        if (bare.ends_with('}') && open != std::string::npos) {
            std::string inside = bare.substr(open + 1, bare.size() - open - 2);
            if (inside.ends_with('+')) {
                synchronising = false;
                inside.pop_back();
            }
            if (!inside.empty() && inside.size() <= 10 &&
                std::all_of(inside.begin(), inside.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                size = static_cast<std::size_t>(std::stoull(inside));
            }
        }
        if (!size) {
            raw.resize(raw.size() - breakLength);
            return Read::Ok;
        }
        if (*size > kMaxLiteral) {
            return Read::Closed;
        }
        if (synchronising && !send("+ go ahead\r\n")) {
            return Read::Closed;
        }
        while (buffer_.size() < *size) {
            if (const Read read = fill(); read != Read::Ok) {
                return read;
            }
        }
        raw += buffer_.substr(0, *size);
        buffer_.erase(0, *size);
    }
    return Read::Closed;
}

bool ScriptedImapServer::Session::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {server_.wake_[0], POLLIN, 0}};
        if (::poll(p, 2, kWriteWaitMs) <= 0 || p[1].revents != 0) {
            return false;
        }
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::pair<std::string, bool> ScriptedImapServer::Session::handle(const std::string& raw,
                                                                 const std::string& text) {
    if (trim(raw).empty()) {
        return {"", false};
    }
    const std::size_t space = raw.find(' ');
    tag_ = raw.substr(0, space);
    if (tag_.find_first_of("+(){\"*%\\\r\n") != std::string::npos) {
        return {"* BAD Invalid tag\r\n", false};
    }
    if (space == std::string::npos) {
        return {tag_ + " BAD Missing command\r\n", false};
    }
    const std::string command = text.substr(std::min(text.size(), tag_.size() + 1));

    std::lock_guard lock(server_.mutex_);
    server_.log_.push_back(command);
    for (const bool drops : {true, false}) {
        for (auto fault = server_.faults_.begin(); fault != server_.faults_.end(); ++fault) {
            if (fault->drop != drops || !std::regex_search(command, fault->pattern)) {
                continue;
            }
            const std::string response = fault->response;
            if (fault->remaining > 0 && --fault->remaining == 0) {
                server_.faults_.erase(fault);
            }
            if (drops) {
                return {"", true};
            }
            return {tag_ + " NO " + response + "\r\n", false};
        }
    }

    std::string out;
    try {
        Cursor cursor(std::string_view(raw).substr(space + 1));
        std::string name = upper(cursor.atom());
        if (name == "UID") {
            cursor.space();
            name += " " + upper(cursor.atom());
        }
        // Leaving a mailbox needs nothing from it; everything else first learns what changed.
        const bool leaves = name == "SELECT" || name == "EXAMINE" || name == "LOGOUT" ||
                            name == "UNSELECT" || name == "CLOSE";
        // EXPUNGE responses are not allowed during FETCH, STORE and SEARCH by sequence number.
        const bool expunges = name != "FETCH" && name != "STORE" && name != "SEARCH";
        if (selected_ && !leaves && !synchronise(out, expunges)) {
            return {out + "* BYE Selected mailbox was deleted or changed its UIDVALIDITY\r\n",
                    true};
        }
        const std::string done = dispatch(name, cursor, out);
        if (name == "LOGOUT") {
            return {out + tag_ + " " + done + "\r\n", true};
        }
        if (selected_ && !synchronise(out, expunges)) {
            return {out + "* BYE Selected mailbox was deleted or changed its UIDVALIDITY\r\n",
                    true};
        }
        return {out + tag_ + " " + done + "\r\n", false};
    } catch (const BadCommand& error) {
        return {out + tag_ + " BAD " + error.what() + "\r\n", false};
    }
}

std::string ScriptedImapServer::Session::dispatch(const std::string& name, Cursor& cursor,
                                                  std::string& out) {
    const auto need = [&](const char* capability) {
        if (!server_.hasCapability(capability)) {
            throw BadCommand("Unknown command " + name);
        }
    };
    if (name == "CAPABILITY" || name == "NOOP" || name == "LOGOUT") {
        cursor.end();
        if (name == "CAPABILITY") {
            out += "* CAPABILITY " + server_.capabilityLine() + "\r\n";
        } else if (name == "LOGOUT") {
            out += "* BYE Logging out\r\n";
        }
        return "OK " + name + " completed";
    }
    if (name == "LOGIN" || name == "AUTHENTICATE") {
        if (authenticated_) {
            throw BadCommand("Already logged in");
        }
        return name == "LOGIN" ? login(cursor) : "NO Only LOGIN is supported";
    }
    if (!authenticated_) {
        throw BadCommand("Log in first");
    }
    if (name == "LIST") {
        return list(cursor, out);
    }
    if (name == "SELECT" || name == "EXAMINE") {
        return select(cursor, out, name == "EXAMINE");
    }
    if (name == "STATUS") {
        return status(cursor, out);
    }
    if (name == "CREATE") {
        return create(cursor);
    }
    if (name == "DELETE") {
        return remove(cursor);
    }
    if (name == "RENAME") {
        return rename(cursor);
    }
    if (name == "APPEND") {
        return append(cursor);
    }
    const bool byUid = name.starts_with("UID ");
    const std::string verb = byUid ? name.substr(4) : name;
    if (name == "UNSELECT") {
        need("UNSELECT");
    } else if (name == "UID EXPUNGE") {
        need("UIDPLUS");
    } else if (verb == "MOVE") {
        need("MOVE");
    }
    const bool known = name == "CLOSE" || name == "UNSELECT" || name == "EXPUNGE" ||
                       name == "UID EXPUNGE" || verb == "SEARCH" || verb == "FETCH" ||
                       verb == "STORE" || verb == "COPY" || verb == "MOVE";
    if (!known) {
        throw BadCommand("Unknown command " + name);
    }
    if (!selected_) {
        throw BadCommand("No mailbox selected");
    }
    if (name == "CLOSE" || name == "UNSELECT") {
        cursor.end();
        return close(name == "UNSELECT");
    }
    if (verb == "EXPUNGE") {
        return expunge(cursor, byUid);
    }
    cursor.space();
    if (verb == "SEARCH") {
        return search(cursor, out, byUid, tag_);
    }
    if (verb == "FETCH") {
        return fetch(cursor, out, byUid);
    }
    if (verb == "STORE") {
        return store(cursor, out, byUid);
    }
    return copy(cursor, out, byUid, verb == "MOVE");
}

// Tells the client what others changed in its mailbox; false if the mailbox it selected is gone.
bool ScriptedImapServer::Session::synchronise(std::string& out, bool expunges) {
    Box* box = server_.findIdentity(selected_->identity);
    if (!box || box->mailbox.uidValidity != selected_->uidValidity) {
        selected_.reset();
        return false;
    }
    const auto& messages = box->mailbox.messages;
    auto& uids = selected_->uids;
    const auto present = [&](std::uint32_t uid) {
        return std::binary_search(messages.begin(), messages.end(), Message{uid, {}, {}},
                                  [](const Message& a, const Message& b) { return a.uid < b.uid; });
    };
    if (expunges) {
        for (std::size_t i = 0; i < uids.size();) {
            if (present(uids[i])) {
                ++i;
                continue;
            }
            out += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
            uids.erase(uids.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    const std::uint32_t known = uids.empty() ? 0 : uids.back();
    bool grown = false;
    for (const auto& message : messages) {
        if (message.uid > known) {
            uids.push_back(message.uid);
            grown = true;
        }
    }
    if (grown) {
        out += "* " + std::to_string(uids.size()) + " EXISTS\r\n";
    }
    return true;
}

ScriptedImapServer::Box& ScriptedImapServer::Session::selectedBox() {
    Box* box = server_.findIdentity(selected_->identity);
    if (!box) {
        throw BadCommand("Selected mailbox is gone");
    }
    return *box;
}

// The messages a set names, in sequence order. Sequence numbers must exist; UIDs need not.
std::vector<ScriptedImapServer::Session::Target>
ScriptedImapServer::Session::targets(const std::string& setText, bool byUid) {
    const NumberSet set = parseSet(setText);
    auto& messages = selectedBox().mailbox.messages;
    const auto& uids = selected_->uids;
    if (!byUid && largestNumber(set) != kStar && largestNumber(set) > uids.size()) {
        throw BadCommand("Invalid message sequence number");
    }
    const std::uint32_t star = byUid ? (messages.empty() ? 0 : messages.back().uid)
                                     : static_cast<std::uint32_t>(uids.size());
    std::vector<Target> found;
    std::size_t m = 0;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        while (m < messages.size() && messages[m].uid < uids[i]) {
            ++m;
        }
        if (m == messages.size() || messages[m].uid != uids[i]) {
            continue; // expunged, not yet reported
        }
        const auto sequence = static_cast<std::uint32_t>(i + 1);
        if (inSet(set, byUid ? uids[i] : sequence, star)) {
            found.push_back({sequence, &messages[m]});
        }
    }
    return found;
}

std::string ScriptedImapServer::Session::login(Cursor& cursor) {
    cursor.space();
    const std::string user = cursor.astring();
    cursor.space();
    const std::string password = cursor.astring();
    cursor.end();
    if (user != kUser || password != kPassword) {
        return "NO [AUTHENTICATIONFAILED] Authentication failed.";
    }
    authenticated_ = true;
    return "OK [CAPABILITY " + server_.capabilityLine() + "] Logged in";
}

std::string ScriptedImapServer::Session::list(Cursor& cursor, std::string& out) {
    cursor.space();
    const std::string reference = cursor.astring();
    cursor.space();
    const std::string pattern = cursor.astring();
    cursor.end();
    if (pattern.empty()) {
        out += "* LIST (\\Noselect) \"/\" \"\"\r\n";
        return "OK List completed";
    }
    const std::string wanted = canonicalName(reference + pattern);
    // Parents that exist only as a path to a child are listed as \Noselect.
    std::map<std::string, const Box*> names;
    for (const auto& box : server_.boxes_) {
        names[box.mailbox.name] = &box;
        for (std::size_t slash = box.mailbox.name.find('/'); slash != std::string::npos;
             slash = box.mailbox.name.find('/', slash + 1)) {
            names.emplace(box.mailbox.name.substr(0, slash), nullptr);
        }
    }
    const bool specialUse = server_.hasCapability("SPECIAL-USE");
    for (const auto& [name, box] : names) {
        if (!globMatch(wanted, name)) {
            continue;
        }
        const auto after = names.upper_bound(name + "/");
        const bool children = after != names.end() && after->first.starts_with(name + "/");
        std::string attributes;
        if (!box || !box->mailbox.selectable) {
            attributes += "\\Noselect ";
        }
        attributes += children ? "\\HasChildren" : "\\HasNoChildren";
        if (box && specialUse && !box->mailbox.specialUse.empty()) {
            attributes += " " + box->mailbox.specialUse;
        }
        out += "* LIST (" + attributes + ") " + imapString(server_.listedSeparator_) + " " +
               imapString(name) + "\r\n";
    }
    return "OK List completed";
}

std::string ScriptedImapServer::Session::select(Cursor& cursor, std::string& out, bool readOnly) {
    cursor.space();
    const std::string name = canonicalName(cursor.astring());
    cursor.end();
    selected_.reset();
    const Box* box = server_.find(name);
    if (!box || !box->mailbox.selectable) {
        return "NO [NONEXISTENT] Mailbox doesn't exist: " + name;
    }
    Selected selected{box->identity, box->mailbox.uidValidity, readOnly, {}};
    for (const auto& message : box->mailbox.messages) {
        selected.uids.push_back(message.uid);
    }
    out += "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
    out += "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags "
           "permitted.\r\n";
    out += "* " + std::to_string(selected.uids.size()) + " EXISTS\r\n";
    out += "* 0 RECENT\r\n";
    out += "* OK [UIDVALIDITY " + std::to_string(box->mailbox.uidValidity) + "] UIDs valid\r\n";
    out += "* OK [UIDNEXT " + std::to_string(box->mailbox.uidNext) + "] Predicted next UID\r\n";
    selected_ = std::move(selected);
    return readOnly ? "OK [READ-ONLY] Examine completed" : "OK [READ-WRITE] Select completed";
}

std::string ScriptedImapServer::Session::status(Cursor& cursor, std::string& out) {
    cursor.space();
    const std::string name = canonicalName(cursor.astring());
    cursor.space();
    const auto items = cursor.atomList(false);
    cursor.end();
    const Box* box = server_.find(name);
    if (!box || !box->mailbox.selectable) {
        return "NO [NONEXISTENT] Mailbox doesn't exist: " + name;
    }
    const auto& mailbox = box->mailbox;
    std::string values;
    for (const auto& item : items) {
        const std::string key = upper(item);
        std::size_t value = 0;
        if (key == "MESSAGES") {
            value = mailbox.messages.size();
        } else if (key == "UIDNEXT") {
            value = mailbox.uidNext;
        } else if (key == "UIDVALIDITY") {
            value = mailbox.uidValidity;
        } else if (key == "UNSEEN") {
            value = static_cast<std::size_t>(std::count_if(
                mailbox.messages.begin(), mailbox.messages.end(),
                [](const Message& message) { return !message.flags.contains("\\Seen"); }));
        } else if (key != "RECENT") {
            throw BadCommand("Unknown status item " + item);
        }
        values += (values.empty() ? "" : " ") + key + " " + std::to_string(value);
    }
    out += "* STATUS " + imapString(name) + " (" + values + ")\r\n";
    return "OK Status completed";
}

std::string ScriptedImapServer::Session::create(Cursor& cursor) {
    cursor.space();
    std::string name = cursor.astring();
    cursor.end();
    while (name.size() > 1 && name.ends_with('/')) {
        name.pop_back();
    }
    name = canonicalName(name);
    if (name.empty() || name.find("//") != std::string::npos || name.front() == '/') {
        return "NO Invalid mailbox name";
    }
    if (server_.find(name)) {
        return "NO [ALREADYEXISTS] Mailbox already exists";
    }
    server_.create(name, 0);
    return "OK Create completed";
}

std::string ScriptedImapServer::Session::remove(Cursor& cursor) {
    cursor.space();
    const std::string name = canonicalName(cursor.astring());
    cursor.end();
    if (name == "INBOX") {
        return "NO INBOX can't be deleted.";
    }
    if (!server_.find(name)) {
        return "NO [NONEXISTENT] Mailbox doesn't exist: " + name;
    }
    std::erase_if(server_.boxes_, [&](const Box& box) { return box.mailbox.name == name; });
    return "OK Delete completed";
}

std::string ScriptedImapServer::Session::rename(Cursor& cursor) {
    cursor.space();
    const std::string from = canonicalName(cursor.astring());
    cursor.space();
    const std::string to = canonicalName(cursor.astring());
    cursor.end();
    if (!server_.find(from)) {
        return "NO [NONEXISTENT] Mailbox doesn't exist: " + from;
    }
    if (to == "INBOX" || to.empty() || to.starts_with(from + "/")) {
        return "NO Invalid new name";
    }
    for (const auto& box : server_.boxes_) {
        const auto& name = box.mailbox.name;
        if (name == to ||
            (name.starts_with(from + "/") && server_.find(to + name.substr(from.size())))) {
            return "NO [ALREADYEXISTS] Mailbox already exists";
        }
    }
    if (from == "INBOX") {
        // INBOX stays; its messages move to a new mailbox.
        auto messages = std::move(server_.existing("INBOX").mailbox.messages);
        server_.existing("INBOX").mailbox.messages.clear();
        Box& target = server_.create(to, 0);
        target.mailbox.messages = std::move(messages);
        target.mailbox.uidNext = server_.existing("INBOX").mailbox.uidNext;
    } else {
        server_.renameLocked(from, to);
    }
    return "OK Rename completed";
}

std::string ScriptedImapServer::Session::append(Cursor& cursor) {
    cursor.space();
    const std::string name = canonicalName(cursor.astring());
    cursor.space();
    std::set<std::string> flags;
    if (cursor.peek() == '(') {
        for (const auto& flag : cursor.atomList(false)) {
            if (canonicalFlag(flag) != "\\Recent") {
                flags.insert(canonicalFlag(flag));
            }
        }
        cursor.space();
    }
    if (cursor.peek() == '"') {
        cursor.quoted(); // the internal date; the Date: header stands in for it
        cursor.space();
    }
    if (cursor.peek() != '{') {
        throw BadCommand("Message literal expected");
    }
    std::string rfc822 = cursor.literal();
    cursor.end();
    Box* box = server_.find(name);
    if (!box || !box->mailbox.selectable) {
        return "NO [TRYCREATE] Mailbox doesn't exist: " + name;
    }
    const std::uint32_t uid = box->mailbox.uidNext++;
    box->mailbox.messages.push_back({uid, std::move(rfc822), std::move(flags)});
    if (!server_.hasCapability("UIDPLUS")) {
        return "OK Append completed";
    }
    return "OK [APPENDUID " + std::to_string(box->mailbox.uidValidity) + " " + std::to_string(uid) +
           "] Append completed";
}

std::string ScriptedImapServer::Session::expunge(Cursor& cursor, bool byUid) {
    std::optional<NumberSet> set;
    if (byUid) {
        cursor.space();
        set = parseSet(cursor.atom());
    }
    cursor.end();
    if (selected_->readOnly) {
        return "NO Mailbox is read-only";
    }
    auto& messages = selectedBox().mailbox.messages;
    const std::uint32_t star = messages.empty() ? 0 : messages.back().uid;
    std::erase_if(messages, [&](const Message& message) {
        return message.flags.contains("\\Deleted") && (!set || inSet(*set, message.uid, star));
    });
    return "OK Expunge completed";
}

std::string ScriptedImapServer::Session::close(bool quietly) {
    Box* box = server_.findIdentity(selected_->identity);
    if (!quietly && box && box->mailbox.uidValidity == selected_->uidValidity &&
        !selected_->readOnly) {
        std::erase_if(box->mailbox.messages,
                      [](const Message& message) { return message.flags.contains("\\Deleted"); });
    }
    selected_.reset();
    return quietly ? "OK Unselect completed" : "OK Close completed";
}

std::string ScriptedImapServer::Session::search(Cursor& cursor, std::string& out, bool byUid,
                                                const std::string& tag) {
    // Looks ahead for an optional keyword and consumes it only if it is there.
    const auto nextWordIs = [&](const char* word) {
        const std::size_t at = cursor.position();
        if (cursor.atEnd() || std::string_view("(\"{").find(cursor.peek()) != std::string::npos) {
            return false;
        }
        const bool is = upper(cursor.atom()) == word;
        if (!is) {
            cursor.rewind(at);
        }
        return is;
    };
    std::optional<std::vector<std::string>> returns;
    if (nextWordIs("RETURN")) {
        if (!server_.hasCapability("ESEARCH")) {
            throw BadCommand("Unknown search key RETURN");
        }
        cursor.space();
        returns.emplace();
        for (const auto& option : cursor.atomList(false)) {
            returns->push_back(upper(option));
        }
        if (returns->empty()) {
            returns->push_back("ALL");
        }
        cursor.space();
    }
    if (nextWordIs("CHARSET")) {
        cursor.space();
        cursor.astring();
        cursor.space();
    }
    const Predicate matches = searchKeys(cursor, 0);
    cursor.end();
    std::vector<std::uint32_t> found;
    for (const auto& target : targets("1:*", true)) {
        if (matches(*target.message, target.sequence)) {
            found.push_back(byUid ? target.message->uid : target.sequence);
        }
    }
    if (!returns) {
        out += "* SEARCH";
        for (const auto number : found) {
            out += " " + std::to_string(number);
        }
        out += "\r\n";
        return "OK Search completed";
    }
    out += "* ESEARCH (TAG " + imapString(tag) + ")" + (byUid ? " UID" : "");
    for (const auto& option : *returns) {
        if (option == "MIN" && !found.empty()) {
            out += " MIN " + std::to_string(found.front());
        } else if (option == "MAX" && !found.empty()) {
            out += " MAX " + std::to_string(found.back());
        } else if (option == "COUNT") {
            out += " COUNT " + std::to_string(found.size());
        } else if (option == "ALL" && !found.empty()) {
            out += " ALL " + compactSet(found);
        } else if (option != "MIN" && option != "MAX" && option != "ALL") {
            throw BadCommand("Unknown search return option " + option);
        }
    }
    out += "\r\n";
    return "OK Search completed";
}

ScriptedImapServer::Session::Predicate ScriptedImapServer::Session::searchKeys(Cursor& cursor,
                                                                               int depth) {
    std::vector<Predicate> keys{searchKey(cursor, depth)};
    while (cursor.peek() == ' ') {
        cursor.space();
        keys.push_back(searchKey(cursor, depth));
    }
    return [keys](const Message& message, std::uint32_t sequence) {
        return std::all_of(keys.begin(), keys.end(),
                           [&](const Predicate& key) { return key(message, sequence); });
    };
}

ScriptedImapServer::Session::Predicate ScriptedImapServer::Session::searchKey(Cursor& cursor,
                                                                              int depth) {
    if (depth > 20) {
        throw BadCommand("Search nested too deeply");
    }
    if (cursor.skip('(')) {
        Predicate inner = searchKeys(cursor, depth + 1);
        cursor.expect(')');
        return inner;
    }
    const std::string word = cursor.atom();
    const std::string key = upper(word);
    const auto& messages = selectedBox().mailbox.messages;
    if (isSetText(word)) {
        // A bare set counts sequence numbers, not UIDs.
        const NumberSet set = parseSet(word);
        const auto star = static_cast<std::uint32_t>(selected_->uids.size());
        return [set, star](const Message&, std::uint32_t sequence) {
            return inSet(set, sequence, star);
        };
    }
    const auto flagKey = [](const std::string& flag, bool wanted) -> Predicate {
        return [flag, wanted](const Message& message, std::uint32_t) {
            return message.flags.contains(flag) == wanted;
        };
    };
    for (const char* flag : {"Answered", "Deleted", "Draft", "Flagged", "Seen"}) {
        if (key == upper(flag)) {
            return flagKey(std::string("\\") + flag, true);
        }
        if (key == "UN" + upper(flag)) {
            return flagKey(std::string("\\") + flag, false);
        }
    }
    if (key == "ALL" || key == "OLD") {
        return [](const Message&, std::uint32_t) { return true; };
    }
    if (key == "NEW" || key == "RECENT") {
        return [](const Message&, std::uint32_t) { return false; };
    }
    if (key == "NOT") {
        cursor.space();
        Predicate inner = searchKey(cursor, depth + 1);
        return [inner](const Message& m, std::uint32_t s) { return !inner(m, s); };
    }
    if (key == "OR") {
        cursor.space();
        Predicate left = searchKey(cursor, depth + 1);
        cursor.space();
        Predicate right = searchKey(cursor, depth + 1);
        return
            [left, right](const Message& m, std::uint32_t s) { return left(m, s) || right(m, s); };
    }
    cursor.space();
    if (key == "UID") {
        const NumberSet set = parseSet(cursor.atom());
        const std::uint32_t star = messages.empty() ? 0 : messages.back().uid;
        return [set, star](const Message& message, std::uint32_t) {
            return inSet(set, message.uid, star);
        };
    }
    if (key == "KEYWORD" || key == "UNKEYWORD") {
        return flagKey(canonicalFlag(cursor.atom()), key == "KEYWORD");
    }
    if (key == "LARGER" || key == "SMALLER") {
        const auto size = setNumber(cursor.atom());
        if (!size || *size == kStar) {
            throw BadCommand("Invalid size");
        }
        const bool larger = key == "LARGER";
        return [size = *size, larger](const Message& message, std::uint32_t) {
            return larger ? message.rfc822.size() > size : message.rfc822.size() < size;
        };
    }
    for (const char* prefix : {"", "SENT"}) {
        for (const char* relation : {"SINCE", "BEFORE", "ON"}) {
            if (key != std::string(prefix) + relation) {
                continue;
            }
            const int day = searchDate(cursor.astring()).dayNumber();
            const std::string how = relation;
            return [day, how](const Message& message, std::uint32_t) {
                const int own = messageDate(message.rfc822).dayNumber();
                return how == "SINCE" ? own >= day : how == "BEFORE" ? own < day : own == day;
            };
        }
    }
    std::string field;
    if (key == "HEADER") {
        field = cursor.astring();
        cursor.space();
    } else if (key == "SUBJECT" || key == "FROM" || key == "TO" || key == "CC" || key == "BCC") {
        field = key;
    }
    if (!field.empty()) {
        const std::string value = cursor.astring();
        return [field, value](const Message& message, std::uint32_t) {
            const auto found = fieldValue(
                std::string_view(message.rfc822).substr(0, headerLength(message.rfc822)), field);
            return found && containsIgnoringCase(*found, value);
        };
    }
    if (key == "BODY" || key == "TEXT") {
        const std::string value = cursor.astring();
        const bool bodyOnly = key == "BODY";
        return [value, bodyOnly](const Message& message, std::uint32_t) {
            const std::string_view text =
                bodyOnly ? std::string_view(message.rfc822).substr(headerLength(message.rfc822))
                         : std::string_view(message.rfc822);
            return containsIgnoringCase(text, value);
        };
    }
    throw BadCommand("Unknown search key " + word);
}

std::string ScriptedImapServer::Session::fetch(Cursor& cursor, std::string& out, bool byUid) {
    struct Item {
        std::string name;     // upper case; BODY.PEEK[...] is BODY with `peek`
        bool bracket = false; // BODY[...], as opposed to the structure item BODY
        std::string section;  // as sent
        bool peek = false;
        std::optional<std::pair<std::size_t, std::size_t>> partial;
    };
    const std::string setText = cursor.atom();
    cursor.space();
    const bool listed = cursor.skip('(');
    std::vector<Item> items;
    do {
        if (!items.empty()) {
            cursor.space();
        }
        Item item;
        while (!cursor.atEnd() &&
               std::string_view(" ()[").find(cursor.peek()) == std::string::npos) {
            item.name += cursor.get();
        }
        item.name = upper(item.name);
        if (cursor.skip('[')) {
            if (item.name != "BODY" && item.name != "BODY.PEEK") {
                throw BadCommand("Unknown fetch item " + item.name);
            }
            item.bracket = true;
            item.peek = item.name == "BODY.PEEK";
            item.name = "BODY";
            for (int depth = 0; cursor.peek() != ']' || depth > 0;) {
                const char c = cursor.get();
                depth += c == '(' ? 1 : c == ')' ? -1 : 0;
                item.section += c;
            }
            cursor.expect(']');
            if (cursor.skip('<')) {
                std::string origin;
                std::string length;
                while (cursor.peek() != '.') {
                    origin += cursor.get();
                }
                cursor.expect('.');
                while (cursor.peek() != '>') {
                    length += cursor.get();
                }
                cursor.expect('>');
                const auto first =
                    origin == "0" ? std::optional<std::uint32_t>(0) : setNumber(origin);
                const auto count = setNumber(length);
                if (!first || !count || *first == kStar || *count == kStar) {
                    throw BadCommand("Invalid partial fetch");
                }
                item.partial = std::make_pair(std::size_t{*first}, std::size_t{*count});
            }
            items.push_back(item);
            continue;
        }
        if (item.name == "FAST") {
            for (const char* macro : {"FLAGS", "INTERNALDATE", "RFC822.SIZE"}) {
                items.push_back({macro, false, {}, false, {}});
            }
            continue;
        }
        static const std::set<std::string> simple{"UID",           "FLAGS",         "RFC822.SIZE",
                                                  "INTERNALDATE",  "BODYSTRUCTURE", "BODY",
                                                  "RFC822.HEADER", "RFC822.TEXT",   "RFC822"};
        if (!simple.contains(item.name)) {
            throw BadCommand("Unknown fetch item " + item.name);
        }
        items.push_back(item);
    } while (listed && cursor.peek() != ')');
    if (listed) {
        cursor.expect(')');
    }
    cursor.end();
    const bool marksSeen = std::any_of(items.begin(), items.end(), [](const Item& item) {
        return (item.bracket && !item.peek) || item.name == "RFC822" || item.name == "RFC822.TEXT";
    });
    for (const auto& target : targets(setText, byUid)) {
        Message& message = *target.message;
        const std::size_t headerEnd = headerLength(message.rfc822);
        std::optional<Part> mime;
        const auto structureOf = [&]() -> const Part& {
            if (!mime) {
                mime = parsePart(message.rfc822, 0, server_.maxPartDepth_);
            }
            return *mime;
        };
        std::vector<std::string> parts;
        if (byUid) {
            parts.push_back("UID " + std::to_string(message.uid));
        }
        for (const auto& item : items) {
            if (item.bracket) {
                std::optional<std::string> text =
                    sectionText(message.rfc822, item.section, server_.maxPartDepth_);
                std::string name = "BODY[" + item.section + "]";
                if (item.partial) {
                    name += "<" + std::to_string(item.partial->first) + ">";
                    if (text) {
                        text = item.partial->first < text->size()
                                   ? text->substr(item.partial->first, item.partial->second)
                                   : std::string();
                    }
                }
                parts.push_back(name + " " + nstring(text));
            } else if (item.name == "UID") {
                if (!byUid) {
                    parts.push_back("UID " + std::to_string(message.uid));
                }
            } else if (item.name == "FLAGS") {
                parts.push_back("FLAGS"); // filled in below: a body fetch may set \\Seen
            } else if (item.name == "RFC822.SIZE") {
                parts.push_back("RFC822.SIZE " + std::to_string(message.rfc822.size()));
            } else if (item.name == "INTERNALDATE") {
                parts.push_back("INTERNALDATE " + internalDate(message.rfc822));
            } else if (item.name == "BODYSTRUCTURE") {
                parts.push_back("BODYSTRUCTURE " + structure(structureOf(), true));
            } else if (item.name == "BODY") {
                parts.push_back("BODY " + structure(structureOf(), false));
            } else if (item.name == "RFC822.HEADER") {
                parts.push_back("RFC822.HEADER " +
                                imapString(std::string_view(message.rfc822).substr(0, headerEnd)));
            } else if (item.name == "RFC822.TEXT") {
                parts.push_back("RFC822.TEXT " +
                                imapString(std::string_view(message.rfc822).substr(headerEnd)));
            } else if (item.name == "RFC822") {
                parts.push_back("RFC822 " + imapString(message.rfc822));
            }
        }
        const bool flagsChanged =
            marksSeen && !selected_->readOnly && message.flags.insert("\\Seen").second;
        const auto flagsItem = std::find(parts.begin(), parts.end(), "FLAGS");
        if (flagsItem != parts.end()) {
            *flagsItem = "FLAGS " + flagList(message.flags);
        } else if (flagsChanged) {
            parts.push_back("FLAGS " + flagList(message.flags));
        }
        std::string line = "* " + std::to_string(target.sequence) + " FETCH (";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            line += (i > 0 ? " " : "") + parts[i];
        }
        out += line + ")\r\n";
    }
    return "OK Fetch completed";
}

std::string ScriptedImapServer::Session::store(Cursor& cursor, std::string& out, bool byUid) {
    const std::string setText = cursor.atom();
    cursor.space();
    std::string operation = upper(cursor.atom());
    cursor.space();
    const bool silent = operation.ends_with(".SILENT");
    if (silent) {
        operation.resize(operation.size() - 7);
    }
    if (operation != "FLAGS" && operation != "+FLAGS" && operation != "-FLAGS") {
        throw BadCommand("Unknown store operation " + operation);
    }
    std::set<std::string> flags;
    if (cursor.peek() == '(') {
        for (const auto& flag : cursor.atomList(false)) {
            flags.insert(canonicalFlag(flag));
        }
    } else {
        flags.insert(canonicalFlag(cursor.atom()));
        while (cursor.skip(' ')) {
            flags.insert(canonicalFlag(cursor.atom()));
        }
    }
    cursor.end();
    flags.erase("\\Recent");
    if (selected_->readOnly) {
        return "NO Mailbox is read-only";
    }
    for (const auto& target : targets(setText, byUid)) {
        auto& own = target.message->flags;
        if (operation == "FLAGS") {
            own = flags;
        } else if (operation == "+FLAGS") {
            own.insert(flags.begin(), flags.end());
        } else {
            for (const auto& flag : flags) {
                own.erase(flag);
            }
        }
        if (!silent) {
            out += "* " + std::to_string(target.sequence) + " FETCH (" +
                   (byUid ? "UID " + std::to_string(target.message->uid) + " " : "") + "FLAGS " +
                   flagList(own) + ")\r\n";
        }
    }
    return "OK Store completed";
}

std::string ScriptedImapServer::Session::copy(Cursor& cursor, std::string& out, bool byUid,
                                              bool move) {
    const std::string setText = cursor.atom();
    cursor.space();
    const std::string name = canonicalName(cursor.astring());
    cursor.end();
    if (move && selected_->readOnly) {
        return "NO Mailbox is read-only";
    }
    Box* destination = server_.find(name);
    if (!destination || !destination->mailbox.selectable) {
        return "NO [TRYCREATE] Mailbox doesn't exist: " + name;
    }
    // Copied first: the source and the destination may be the same mailbox.
    std::vector<Message> copies;
    std::vector<std::uint32_t> sourceUids;
    for (const auto& target : targets(setText, byUid)) {
        copies.push_back(*target.message);
        sourceUids.push_back(target.message->uid);
    }
    std::vector<std::uint32_t> destinationUids;
    for (auto& message : copies) {
        message.uid = destination->mailbox.uidNext++;
        destinationUids.push_back(message.uid);
        destination->mailbox.messages.push_back(std::move(message));
    }
    const std::string code = copies.empty() || !server_.hasCapability("UIDPLUS")
                                 ? std::string()
                                 : "[COPYUID " + std::to_string(destination->mailbox.uidValidity) +
                                       " " + compactSet(sourceUids) + " " +
                                       compactSet(destinationUids) + "] ";
    if (!move) {
        return "OK " + code + "Copy completed";
    }
    if (!code.empty()) {
        out += "* OK " + code + "Moved UIDs.\r\n";
    }
    std::erase_if(selectedBox().mailbox.messages, [&](const Message& message) {
        return std::find(sourceUids.begin(), sourceUids.end(), message.uid) != sourceUids.end();
    });
    return "OK Move completed";
}

// ---------------------------------------------------------------------------------------------

ScriptedImapServer::ScriptedImapServer()
    : capabilities_{"IMAP4rev1", "UIDPLUS", "MOVE", "SPECIAL-USE"} {
    create("INBOX", 0);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::runtime_error("scripted IMAP server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("scripted IMAP server cannot make its wake-up pipe");
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedImapServer::~ScriptedImapServer() {
    stopping_ = true;
    // Wakes the waiting threads; should it fail, their 100 ms polls see `stopping_` anyway.
    static_cast<void>(::write(wake_[1], "x", 1));
    {
        std::lock_guard lock(mutex_);
        for (const int fd : liveSockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    acceptThread_.join();
    for (auto& thread : sessionThreads_) {
        thread.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ScriptedImapServer::acceptLoop() {
    while (!stopping_) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, kSliceMs) <= 0 || p[1].revents != 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            ++connections_;
            liveSockets_.insert(fd);
        }
        sessionThreads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedImapServer::serve(int fd) {
    Session(*this, fd).run();
    std::lock_guard lock(mutex_);
    liveSockets_.erase(fd);
    ::close(fd);
}

ScriptedImapServer::Box* ScriptedImapServer::find(const std::string& name) {
    const std::string wanted = canonicalName(name);
    for (auto& box : boxes_) {
        if (box.mailbox.name == wanted) {
            return &box;
        }
    }
    return nullptr;
}

const ScriptedImapServer::Box* ScriptedImapServer::find(const std::string& name) const {
    return const_cast<ScriptedImapServer*>(this)->find(name);
}

ScriptedImapServer::Box& ScriptedImapServer::existing(const std::string& name) {
    Box* box = find(name);
    if (!box) {
        throw std::invalid_argument("no mailbox " + name);
    }
    return *box;
}

ScriptedImapServer::Box* ScriptedImapServer::findIdentity(std::uint64_t identity) {
    for (auto& box : boxes_) {
        if (box.identity == identity) {
            return &box;
        }
    }
    return nullptr;
}

std::uint32_t ScriptedImapServer::freshUidValidity() {
    while (usedUidValidities_.contains(nextUidValidity_)) {
        ++nextUidValidity_;
    }
    return nextUidValidity_++;
}

ScriptedImapServer::Box& ScriptedImapServer::create(const std::string& name,
                                                    std::uint32_t uidValidity) {
    Box box;
    box.mailbox.name = canonicalName(name);
    box.mailbox.uidValidity = uidValidity != 0 ? uidValidity : freshUidValidity();
    box.identity = nextIdentity_++;
    usedUidValidities_.insert(box.mailbox.uidValidity);
    boxes_.push_back(std::move(box));
    return boxes_.back();
}

void ScriptedImapServer::renameLocked(const std::string& from, const std::string& to) {
    for (auto& box : boxes_) {
        auto& name = box.mailbox.name;
        if (name == from || name.starts_with(from + "/")) {
            name = to + name.substr(from.size());
        }
    }
}

bool ScriptedImapServer::hasCapability(const std::string& name) const {
    return capabilities_.contains(name);
}

std::string ScriptedImapServer::capabilityLine() const {
    std::string line = "IMAP4rev1";
    for (const auto& capability : capabilities_) {
        if (capability != "IMAP4rev1") {
            line += " " + capability;
        }
    }
    return line;
}

void ScriptedImapServer::addMailbox(const std::string& name, std::uint32_t uidValidity,
                                    const std::string& specialUse) {
    std::lock_guard lock(mutex_);
    if (find(name)) {
        throw std::invalid_argument("mailbox exists: " + name);
    }
    create(name, uidValidity).mailbox.specialUse = specialUse;
}

void ScriptedImapServer::setSelectable(const std::string& name, bool selectable) {
    std::lock_guard lock(mutex_);
    existing(name).mailbox.selectable = selectable;
}

std::uint32_t ScriptedImapServer::deliver(const std::string& mailbox, const std::string& rfc822,
                                          const std::set<std::string>& flags) {
    std::lock_guard lock(mutex_);
    auto& box = existing(mailbox).mailbox;
    const std::uint32_t uid = box.uidNext++;
    std::set<std::string> own;
    for (const auto& flag : flags) {
        own.insert(canonicalFlag(flag));
    }
    box.messages.push_back({uid, rfc822, std::move(own)});
    return uid;
}

void ScriptedImapServer::removeMailbox(const std::string& name) {
    std::lock_guard lock(mutex_);
    const std::string wanted = existing(name).mailbox.name;
    if (wanted == "INBOX") {
        throw std::invalid_argument("INBOX always exists");
    }
    std::erase_if(boxes_, [&](const Box& box) { return box.mailbox.name == wanted; });
}

void ScriptedImapServer::renameMailbox(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    const std::string source = existing(from).mailbox.name;
    const std::string target = canonicalName(to);
    if (source == "INBOX" || target == "INBOX" || find(target)) {
        throw std::invalid_argument("cannot rename " + from + " to " + to);
    }
    renameLocked(source, target);
}

void ScriptedImapServer::recreateMailbox(const std::string& name, std::uint32_t newUidValidity,
                                         const std::vector<std::string>& rfc822s) {
    std::lock_guard lock(mutex_);
    Box& box = existing(name);
    box.identity = nextIdentity_++;
    box.mailbox.uidValidity = newUidValidity != 0 ? newUidValidity : freshUidValidity();
    usedUidValidities_.insert(box.mailbox.uidValidity);
    box.mailbox.messages.clear();
    box.mailbox.uidNext = 1;
    for (const auto& rfc822 : rfc822s) {
        box.mailbox.messages.push_back({box.mailbox.uidNext++, rfc822, {}});
    }
}

void ScriptedImapServer::setUidValidity(const std::string& name, std::uint32_t uidValidity) {
    std::lock_guard lock(mutex_);
    existing(name).mailbox.uidValidity = uidValidity;
    usedUidValidities_.insert(uidValidity);
}

void ScriptedImapServer::setFlags(const std::string& mailbox, std::uint32_t uid,
                                  const std::set<std::string>& flags) {
    std::lock_guard lock(mutex_);
    for (auto& message : existing(mailbox).mailbox.messages) {
        if (message.uid == uid) {
            message.flags.clear();
            for (const auto& flag : flags) {
                message.flags.insert(canonicalFlag(flag));
            }
            return;
        }
    }
    throw std::invalid_argument("no message " + std::to_string(uid) + " in " + mailbox);
}

std::size_t ScriptedImapServer::expungeAll(const std::string& mailbox,
                                           const std::function<bool(const Message&)>& predicate) {
    std::lock_guard lock(mutex_);
    return std::erase_if(existing(mailbox).mailbox.messages, predicate);
}

std::vector<std::string> ScriptedImapServer::mailboxNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& box : boxes_) {
        names.push_back(box.mailbox.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<ScriptedImapServer::Mailbox>
ScriptedImapServer::mailbox(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Box* box = find(name);
    if (!box) {
        return std::nullopt;
    }
    return box->mailbox;
}

std::map<std::string, std::multiset<std::string>> ScriptedImapServer::subjects() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::multiset<std::string>> result;
    for (const auto& box : boxes_) {
        auto& subjects = result[box.mailbox.name];
        for (const auto& message : box.mailbox.messages) {
            const auto subject =
                fieldValue(std::string_view(message.rfc822).substr(0, headerLength(message.rfc822)),
                           "Subject");
            subjects.insert(subject.value_or("") +
                            (message.flags.contains("\\Deleted") ? " [deleted]" : ""));
        }
    }
    return result;
}

std::vector<std::string> ScriptedImapServer::commandLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void ScriptedImapServer::clearCommandLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

int ScriptedImapServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void ScriptedImapServer::setCapabilities(std::set<std::string> capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
}

void ScriptedImapServer::refuse(const std::string& commandRegex, const std::string& response) {
    std::lock_guard lock(mutex_);
    faults_.push_back({std::regex(commandRegex, std::regex::ECMAScript | std::regex::icase),
                       response, false, -1});
}

void ScriptedImapServer::refuseOnce(const std::string& commandRegex, const std::string& response) {
    std::lock_guard lock(mutex_);
    faults_.push_back(
        {std::regex(commandRegex, std::regex::ECMAScript | std::regex::icase), response, false, 1});
}

void ScriptedImapServer::dropOn(const std::string& commandRegex, int times) {
    if (times <= 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    faults_.push_back(
        {std::regex(commandRegex, std::regex::ECMAScript | std::regex::icase), {}, true, times});
}

void ScriptedImapServer::dropAfterIdleSeconds(double seconds) {
    std::lock_guard lock(mutex_);
    idleSeconds_ = seconds;
}

void ScriptedImapServer::setListedSeparator(const std::string& separator) {
    std::lock_guard lock(mutex_);
    listedSeparator_ = separator;
}

void ScriptedImapServer::setMaxPartDepth(int depth) {
    std::lock_guard lock(mutex_);
    maxPartDepth_ = depth;
}

void ScriptedImapServer::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

} // namespace quilm::test
