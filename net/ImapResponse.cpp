#include "net/ImapResponse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace quilm {

namespace {

using Value = ImapResponse::Value;

// Literal room reserved when the literal is announced; a larger one grows as its bytes arrive.
constexpr std::uint64_t kLiteralReserve = 1u << 20;

// ASCII only and independent of locale: bytes outside a to z, 8-bit ones included, come back
// unchanged.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Gives the response name and code their stored form, so callers compare against upper-case
// literals such as "FETCH".
std::string upperCased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

// The size check comes first, so std::equal never reads past the end of b.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

// Matches the five status words in any case; any other word, such as "EXISTS" or "FETCH", gives
// None, which readInto takes as a data response.
ImapResponse::Status statusNamed(std::string_view word) {
    using Status = ImapResponse::Status;
    const struct {
        std::string_view name;
        Status status;
    } names[] = {{"OK", Status::Ok},
                 {"NO", Status::No},
                 {"BAD", Status::Bad},
                 {"BYE", Status::Bye},
                 {"PREAUTH", Status::Preauth}};
    for (const auto& n : names) {
        if (equalsIgnoringCase(word, n.name)) {
            return n.status;
        }
    }
    return Status::None;
}

// The decimal value of `digits` (all digits, at least one); nothing past 64 bits.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    // An empty run is no number; readInto relies on this when the word after "*" is missing.
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        // Only ASCII digits; a sign or space rejects the whole run, while leading zeros pass
        // ("007" is 7).
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Stops before value * 10 + digit wraps. With the maximum 18446744073709551615, a value of
        // 1844674407370955161 may take digit 5, since (max - 5) / 10 equals it, but digit 6 gives
        // (max - 6) / 10 = 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The bytes from `from` up to the next space, or to the line's end when there is none; a `from` at
// or past the end gives an empty view, which endLine relies on for a one-word line.
std::string_view firstToken(std::string_view line, std::size_t from = 0) {
    if (from >= line.size()) {
        return {};
    }
    const auto end = line.find(' ', from);
    return line.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

// A line that ends in a literal header "{n}" (or "~{n}", "{n+}"): the announced count, or
// nothing (also for one too large for 64 bits, which `overflow` tells apart).
std::optional<std::uint64_t> trailingLiteral(std::string_view line, bool& overflow) {
    overflow = false;
    // Three bytes is the shortest header, "{0}".
    if (line.size() < 3 || line.back() != '}') {
        return std::nullopt;
    }
    std::size_t end = line.size() - 1;
    // Steps over the "+" of a non-synchronizing literal, so "{5+}" reads as 5.
    if (line[end - 1] == '+') {
        --end;
    }
    std::size_t start = end;
    // Collects the digits backwards from the "}"; a "~" before the "{" needs no handling because
    // only the "{" is checked. Example: "* 1 FETCH (BODY[] {12}" gives start at the "1" and the
    // count 12.
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') {
        --start;
    }
    // start == end means no digits, as in "{}"; start == 0 means the line is all digits with no
    // "{" before them.
    if (start == end || start == 0 || line[start - 1] != '{') {
        return std::nullopt;
    }
    const auto count = decimal(line.substr(start, end - start));
    // The digits are all valid here, so a failed decimal can only mean more than 64 bits; endLine
    // still treats that as a literal, so the size cap reports it.
    if (!count) {
        overflow = true;
    }
    return count;
}

// Reads one complete response from its lines and literals.
class Parser {
public:
    // Borrows the Reader's vectors; parsing moves the first line and each literal's bytes out of
    // them, so the Reader must reset both after each parse, which finish does.
    Parser(std::vector<std::string>& lines, std::vector<std::string>& literals)
        : lines_(lines), literals_(literals) {}

    ImapResponse parse() {
        ImapResponse r;
        readInto(r);
        // pastLimit is reported only for a response that also has an error, and failPastLimit sets
        // it only when the cap was the first fault.
        r.pastLimit = pastLimit_ && !error_.empty();
        r.error = std::move(error_);
        // The first line is moved only after readInto, which reads it through views.
        r.line = std::move(lines_.front());
        return r;
    }

private:
    void readInto(ImapResponse& r) {
        const std::string_view first = lines_.front();
        if (first.empty()) {
            fail("empty line");
            return;
        }
        // "+ idle" gives the text "idle"; "+" alone gives empty text; "+x" gives "x".
        if (first.front() == '+') {
            r.kind = ImapResponse::Kind::Continuation;
            r.text = first.substr(first.size() > 1 && first[1] == ' ' ? 2 : 1);
            return;
        }
        const auto token = firstToken(first);
        // The cursor now rests on the space after the tag or "*".
        position_ = token.size();
        if (token == "*") {
            r.kind = ImapResponse::Kind::Untagged;
        } else {
            r.kind = ImapResponse::Kind::Tagged;
            // An empty token means the line starts with a space. On a failed tag r.tag stays
            // empty, so the line ends no command.
            if (token.empty() || !isTag(token)) {
                fail("bad tag");
                return;
            }
            r.tag = token;
        }
        if (!skipOneSpace()) {
            fail("nothing after the first word");
            return;
        }
        auto word = atomRun();
        if (r.kind == ImapResponse::Kind::Untagged) {
            // "* 5 EXISTS": the number is taken and the name read after it. A number wider than 64
            // bits fails decimal and then, since it starts with a digit, counts as a bad number
            // rather than a name.
            if (const auto number = decimal(word)) {
                r.number = number;
                if (!skipOneSpace()) {
                    fail("no name after the number");
                    return;
                }
                word = atomRun();
            } else if (!word.empty() && word.front() >= '0' && word.front() <= '9') {
                fail("bad number");
                return;
            }
        }
        if (word.empty()) {
            fail("no response name");
            return;
        }
        r.name = upperCased(word);
        // The status word is looked for only without a number, so "* 5 OK" is a data response
        // named OK.
        if (!r.number) {
            r.status = statusNamed(word);
        }
        // A tagged line ends a command only with OK, NO or BAD; BYE, PREAUTH or a data name there
        // is an error, while the tag stays set so the command is still known to be over.
        if (r.kind == ImapResponse::Kind::Tagged && r.status != ImapResponse::Status::Ok &&
            r.status != ImapResponse::Status::No && r.status != ImapResponse::Status::Bad) {
            r.status = ImapResponse::Status::None;
            fail("tagged response without OK, NO or BAD");
            return;
        }
        // Data responses read their values; the result is dropped because any fault is already
        // kept in error_.
        if (r.status != ImapResponse::Status::None) {
            statusText(r);
        } else {
            (void)values(r.values, false);
        }
    }

    // [code values] text, after the status word.
    void statusText(ImapResponse& r) {
        // No space after the status word means no code and no text, as in "A1 OK".
        if (!skipOneSpace()) {
            return;
        }
        if (peek() == '[') {
            ++position_;
            // The name runs to a space or "]", so "[UIDNEXT 5]" gives UIDNEXT and "[READ-WRITE]"
            // stops at its "]".
            const auto name = codeNameRun();
            if (name.empty()) {
                fail("empty response code");
                return;
            }
            r.code = upperCased(name);
            if (peek() == ' ') {
                const auto segment = segment_;
                const auto position = position_;
                // Arguments are first read as values inside the code; text with an unmatched "("
                // or an unterminated quote fails this and falls back below.
                if (!values(r.codeValues, true) || peek() != ']') {
                    // Arguments that are no values (free text) leave just the code's name.
                    r.codeValues.clear();
                    // error_ was empty on entry, since readInto returns at its first fault, so
                    // clearing it drops only the code's own fault.
                    error_.clear();
                    pastLimit_ = false;
                    segment_ = segment;
                    // Resumes at the first "]" after the code name on the code's line; with no "]"
                    // there the cursor goes to the end and the check below reports an unterminated
                    // code.
                    position_ = line().find(']', position);
                    if (position_ == std::string::npos) {
                        position_ = line().size();
                    }
                }
            }
            if (peek() != ']') {
                fail("unterminated response code");
                return;
            }
            ++position_;
            (void)skipOneSpace();
        }
        // The human text is the rest of whichever line the cursor is on (after a literal in the
        // code, the line that follows it); min guards a cursor past the end.
        r.text = std::string_view(line()).substr(std::min(position_, line().size()));
        position_ = line().size();
    }

    // Values separated by spaces up to the end of the response (or the "]" of a code).
    bool values(std::vector<Value>& out, bool inCode) {
        for (;;) {
            skipSpaces();
            if (atLineEnd()) {
                // A later line exists only where the Reader framed a literal at this line's end;
                // reaching the end here means that literal's header was never read as one.
                if (segment_ + 1 < lines_.size()) {
                    return fail("line break outside a literal");
                }
                return true;
            }
            // In a code the "]" is left for statusText to consume.
            if (inCode && peek() == ']') {
                return true;
            }
            out.emplace_back();
            if (!value(out.back(), 0, inCode)) {
                // What was read of a broken value is no value.
                out.pop_back();
                return false;
            }
        }
    }

    // `depth` is the number of lists around this value.
    bool value(Value& out, int depth, bool inCode) {
        // The count runs over the whole response, code values and list items included; kMaxValues
        // + 1 values in any mix trips it.
        if (++valueCount_ > ImapResponse::kMaxValues) {
            return failPastLimit("more values than allowed in one response");
        }
        const char c = peek();
        if (c == '(') {
            // depth is 0 for a top-level list, so lists at depths 0 to 99 pass and the 101st
            // nested "(" fails, matching kMaxDepth = 100 levels.
            if (depth >= ImapResponse::kMaxDepth) {
                return failPastLimit("lists nested deeper than allowed");
            }
            ++position_;
            out.type = Value::Type::List;
            for (;;) {
                skipSpaces();
                // A list ends with its line unless a literal inside it moved the cursor to the
                // next line, which literal() does.
                if (atLineEnd()) {
                    return fail("unterminated list");
                }
                if (peek() == ')') {
                    ++position_;
                    return true;
                }
                out.items.emplace_back();
                if (!value(out.items.back(), depth + 1, inCode)) {
                    return false;
                }
            }
        }
        if (c == '"') {
            return quoted(out);
        }
        // "~{" is the binary literal header; both forms end in literal().
        if (c == '{' || (c == '~' && peekAt(1) == '{')) {
            return literal(out);
        }
        const auto run = atomRun(inCode);
        // Nothing of an atom at the cursor: a stray ")", a control byte, or inside a list in a
        // code a "]".
        if (run.empty()) {
            return fail(std::string("unexpected character '") + c + "'");
        }
        out.text = run;
        // NIL in any case is Nil with empty text; a digit run that fits 64 bits is a Number
        // keeping its digits in text; anything else, a 21-digit run included, is an Atom.
        if (equalsIgnoringCase(run, "NIL")) {
            out.type = Value::Type::Nil;
            out.text.clear();
        } else if (const auto number = decimal(run)) {
            out.type = Value::Type::Number;
            out.number = *number;
        } else {
            out.type = Value::Type::Atom;
        }
        return true;
    }

    // Reads from the opening quote to the closing one on the current line only, so a quoted string
    // cannot span a literal's line break. Runs between quotes and backslashes are appended whole;
    // the input "x\"y" yields x"y.
    bool quoted(Value& out) {
        out.type = Value::Type::String;
        const std::string& text = line();
        ++position_;
        for (;;) {
            const auto stop = text.find_first_of("\"\\", position_);
            if (stop == std::string::npos) {
                position_ = text.size();
                return fail("unterminated quoted string");
            }
            out.text.append(text, position_, stop - position_);
            position_ = stop + 1;
            if (text[stop] == '"') {
                return true;
            }
            // A backslash takes the next byte as it is (\\ and \" are the ones servers send).
            if (position_ >= text.size()) {
                return fail("unterminated quoted string");
            }
            out.text.push_back(text[position_++]);
        }
    }

    // Takes the literal the Reader stored after this line. Example: a line ending "{5}" with the
    // stored bytes hello gives a String hello marked literal, and the cursor moves to the start of
    // the next line.
    bool literal(Value& out) {
        const std::string& text = line();
        if (text[position_] == '~') {
            ++position_;
        }
        // The first "}" after the "{" must be the line's last byte.
        const auto close = text.find('}', position_);
        // The framing took the header's count only when "}" ends the line.
        if (close != text.size() - 1 || segment_ + 1 >= lines_.size()) {
            return fail("bad literal header");
        }
        std::string_view digits =
            std::string_view(text).substr(position_ + 1, close - position_ - 1);
        if (!digits.empty() && digits.back() == '+') {
            digits.remove_suffix(1);
        }
        const auto count = decimal(digits);
        // The announced count must also equal the bytes the Reader stored for this segment, a
        // second check that this header is the one the Reader framed.
        if (!count || *count != literals_[segment_].size()) {
            return fail("bad literal header");
        }
        out.type = Value::Type::String;
        out.literal = true;
        // The bytes are moved, not copied; literals_[segment_] is left empty.
        out.text = std::move(literals_[segment_]);
        ++segment_;
        position_ = 0;
        return true;
    }

    // A run of atom characters. A "[" takes everything up to its "]" along, spaces and
    // parentheses included, as in BODY[HEADER.FIELDS (DATE FROM)] and BODY[]<0>; outside a
    // response code a "]" is an ordinary character, as in the mailbox name [Gmail]/Sent.
    std::string_view atomRun(bool inCode = false) {
        const std::string& text = line();
        const auto start = std::min(position_, text.size());
        auto p = start;
        while (p < text.size()) {
            // Read as unsigned so 8-bit bytes pass every test below and count as atom characters.
            const auto c = static_cast<unsigned char>(text[p]);
            if (c == '[') {
                const auto close = closingBracket(p);
                // A "[" with no "]" on the line counts as one ordinary character and the run goes
                // on.
                p = close == std::string::npos ? p + 1 : close + 1;
                continue;
            }
            // Spaces, controls, DEL, parentheses, quote and "{" end an atom; "%", "*", backslash
            // and, outside codes, "]" do not, so "\Seen" and "[Gmail]/Sent" are single atoms.
            if (c <= ' ' || c == 0x7f || c == '(' || c == ')' || c == '"' || c == '{' ||
                (inCode && c == ']')) {
                break;
            }
            ++p;
        }
        // The cursor ends on the stopping byte, which the caller inspects next.
        position_ = p;
        return std::string_view(text).substr(start, p - start);
    }

    // The first "]" after the "[" at `open` on the current line. The last search is kept: a
    // line of many "[" and no "]" would otherwise be searched to its end once per "[".
    std::size_t closingBracket(std::size_t open) {
        // The kept result is reused when on the same line, `open` is at or after the last search
        // start, and either no "]" was found or `open` still lies before it. Example: on "[a[b[c"
        // the search from 0 finds none, and the "[" at 2 and at 4 reuse that answer.
        if (bracketSegment_ != segment_ || open < bracketFrom_ ||
            (bracketAt_ != std::string::npos && open >= bracketAt_)) {
            bracketSegment_ = segment_;
            bracketFrom_ = open;
            bracketAt_ = line().find(']', open + 1);
        }
        return bracketAt_;
    }

    // Unlike atomRun, stops only at a space or "]", so a code name may hold parentheses or quotes.
    std::string_view codeNameRun() {
        const std::string& text = line();
        const auto start = std::min(position_, text.size());
        auto p = start;
        while (p < text.size() && text[p] != ' ' && text[p] != ']') {
            ++p;
        }
        position_ = p;
        return std::string_view(text).substr(start, p - start);
    }

    // A tag may not hold controls, DEL, parentheses, "{", quote, backslash or "+"; a lone "*" was
    // already taken as untagged.
    static bool isTag(std::string_view token) {
        return std::none_of(token.begin(), token.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c < ' ' || c == 0x7f || c == '(' || c == ')' || c == '{' || c == '"' ||
                   c == '\\' || c == '+';
        });
    }

    const std::string& line() const { return lines_[segment_]; }
    bool atLineEnd() const { return position_ >= line().size(); }
    char peek() const { return peekAt(0); }
    // Past the line's end yields NUL, which matches none of the delimiters the callers test for.
    char peekAt(std::size_t ahead) const {
        return position_ + ahead < line().size() ? line()[position_ + ahead] : '\0';
    }
    bool skipOneSpace() {
        if (peek() != ' ') {
            return false;
        }
        ++position_;
        return true;
    }
    void skipSpaces() {
        while (peek() == ' ') {
            ++position_;
        }
    }
    // Keeps the first fault only; the false return lets callers unwind with return fail(...).
    bool fail(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why);
        }
        return false;
    }
    // A cap of ours, not a fault of the grammar; only when it is the response's first fault.
    bool failPastLimit(std::string why) {
        if (error_.empty()) {
            pastLimit_ = true;
        }
        return fail(std::move(why));
    }

    std::vector<std::string>& lines_;
    std::vector<std::string>& literals_;
    // Index of the line being read; literals_[segment_] is the literal after it, consumed by
    // literal().
    std::size_t segment_ = 0;
    // Byte offset in that line; it may reach the line's size, and the helpers guard reads past it.
    std::size_t position_ = 0;
    std::size_t valueCount_ = 0;
    // npos on a fresh parser forces the first closingBracket call to search.
    std::size_t bracketSegment_ = std::string::npos;
    std::size_t bracketFrom_ = 0;
    std::size_t bracketAt_ = std::string::npos;
    std::string error_;
    bool pastLimit_ = false;
};

} // namespace

// Numbers come back as their digits and strings with escapes resolved; Nil and List give nothing.
std::optional<std::string_view> ImapResponse::Value::string() const {
    if (type == Type::Atom || type == Type::Number || type == Type::String) {
        return std::string_view(text);
    }
    return std::nullopt;
}

// Steps over the items in pairs from index 0, so in (UID 7 FLAGS (\Seen)) find("flags") returns
// the list after FLAGS. A name must be an Atom at an even index; an odd last item is never taken
// as a name.
const ImapResponse::Value* ImapResponse::Value::find(std::string_view name) const {
    if (type != Type::List) {
        return nullptr;
    }
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].type == Type::Atom && equalsIgnoringCase(items[i].text, name)) {
            return &items[i + 1];
        }
    }
    return nullptr;
}

// Drops one trailing space only; an empty tag never matches.
bool ImapResponse::hasTag(std::string_view wanted) const {
    if (kind != Kind::Tagged) {
        return false;
    }
    if (!wanted.empty() && wanted.back() == ' ') {
        wanted.remove_suffix(1);
    }
    return !wanted.empty() && tag == wanted;
}

// Needs "* n FETCH" with at least one value; the items are in the first value, which find requires
// to be a list.
const ImapResponse::Value* ImapResponse::fetchItem(std::string_view item) const {
    if (kind != Kind::Untagged || name != "FETCH" || !number || values.empty()) {
        return nullptr;
    }
    return values.front().find(item);
}

// "[UIDNEXT 5]" gives 5; no arguments, or a first argument that is no Number, gives nothing.
std::optional<std::uint64_t> ImapResponse::codeNumber() const {
    if (codeValues.empty() || !codeValues.front().isNumber()) {
        return std::nullopt;
    }
    return codeValues.front().number;
}

// lines_ is never empty: its last entry is the line now being received.
ImapResponse::Reader::Reader(std::size_t maxResponse) : maxResponse_(maxResponse) {
    lines_.emplace_back();
}

// Begun means bytes on the first line or a line already finished by a literal header; a failed
// reader reports false.
bool ImapResponse::Reader::isInsideResponse() const {
    return !failed_ && (lines_.size() > 1 || !lines_.front().empty());
}

// Responses leave in the order they completed.
std::optional<ImapResponse> ImapResponse::Reader::next() {
    if (ready_.empty()) {
        return std::nullopt;
    }
    auto response = std::move(ready_.front());
    ready_.pop_front();
    return response;
}

void ImapResponse::Reader::append(std::string_view bytes) {
    std::size_t i = 0;
    while (!failed_ && i < bytes.size()) {
        // In literal mode bytes are taken by count, whatever they hold, CR and LF included; line
        // reading resumes only once the count is used up.
        if (literalLeft_ > 0) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(literalLeft_, bytes.size() - i));
            std::string& literal = literals_.back();
            // Example: a literal announced at 5 MiB starts with 1 MiB reserved; a piece that does
            // not fit then reserves max(size + piece, 2 MiB), never past 5 MiB.
            if (literal.capacity() - literal.size() < take) {
                // Room grows with what arrives, never past the announced size.
                const std::size_t whole = literal.size() + static_cast<std::size_t>(literalLeft_);
                literal.reserve(
                    std::min(whole, std::max(literal.size() + take, 2 * literal.capacity())));
            }
            literal.append(bytes.data() + i, take);
            literalLeft_ -= take;
            i += take;
            continue;
        }
        const void* lineFeed = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
        const std::size_t end =
            lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - bytes.data())
                     : bytes.size();
        // Line bytes, the LF included, are charged before they are kept, so a line that never ends
        // fails once it passes the cap instead of growing without bound.
        responseBytes_ += end - i + (lineFeed ? 1 : 0);
        if (responseBytes_ > maxResponse_) {
            fail("IMAP response past the limit of " + std::to_string(maxResponse_) + " bytes");
            return;
        }
        lines_.back().append(bytes.data() + i, end - i);
        i = end;
        if (lineFeed) {
            ++i;
            endLine();
        }
    }
}

void ImapResponse::Reader::endLine() {
    std::string& line = lines_.back();
    // A CR before the LF is dropped; a bare LF ends a line too.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (lines_.size() == 1) {
        // The first line decides where literals may stand.
        const std::string_view text = line;
        const auto first = firstToken(text);
        codeOpen_ = false;
        if (!text.empty() && text.front() == '+') {
            shape_ = Shape::Continuation;
        } else {
            const auto second = firstToken(text, first.size() + 1);
            // A tagged line is always a status shape; an untagged one is status only when its
            // second word is a status name, so "* 3 EXISTS" is Data and "* OK [...]" is Status.
            const bool status = first != "*" || statusNamed(second) != Status::None;
            shape_ = status ? Shape::Status : Shape::Data;
            const auto textStart = first.size() + 1 + second.size() + 1;
            // textStart is the byte after the status word's space, and only a "[" there opens a
            // code. Example: "* OK [UIDNEXT 5] ready" has first "*", second "OK" and textStart 1 +
            // 1 + 2 + 1 = 5, the "[".
            if (status && textStart < text.size() && text[textStart] == '[') {
                codeOpen_ = true;
                scanCode(line, textStart + 1);
            }
        }
    } else if (codeOpen_) {
        // Later lines of a status response are scanned only while its code stays open.
        scanCode(line, 0);
    }
    bool overflow = false;
    // Continuations never carry literals.
    const auto count =
        shape_ == Shape::Continuation ? std::nullopt : trailingLiteral(line, overflow);
    // An overflowing header still counts here, so the check below rejects it instead of ending the
    // response. Data responses take a literal at any line end; status responses only inside an
    // open code.
    const bool literalHere = (count || overflow) && (shape_ == Shape::Data || codeOpen_);
    if (!literalHere) {
        finish();
        return;
    }
    // Each literal also costs two strings of bookkeeping, so that a response made of empty
    // literals cannot hold many times its size in memory.
    responseBytes_ += 2 * sizeof(std::string);
    // responseBytes_ is tested first so that maxResponse_ - responseBytes_ cannot wrap. Example:
    // with a cap of 100 and 40 bytes charged, a count of 61 fails and 60 passes.
    if (overflow || responseBytes_ > maxResponse_ || *count > maxResponse_ - responseBytes_) {
        fail("IMAP literal of " +
             (overflow ? std::string("more than 2^64") : std::to_string(*count)) +
             " bytes past the limit of " + std::to_string(maxResponse_) + " bytes");
        return;
    }
    responseBytes_ += static_cast<std::size_t>(*count);
    literals_.emplace_back();
    // Room for a usual literal at once, so its bytes are copied only from the appended pieces.
    // Not the whole announced count: a server may announce up to the cap and send nothing, and
    // reserving that much costs a large mapping per literal (and its shadow under ASan).
    literals_.back().reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*count, kLiteralReserve)));
    // A count of 0 leaves literalLeft_ at 0, so the next byte already goes to the line after an
    // empty literal.
    literalLeft_ = *count;
    // The text after the literal goes into a new line, keeping literal i between lines i and i +
    // 1.
    lines_.emplace_back();
}

// Skips quoted strings, honouring backslash escapes, so a "]" inside quotes does not close the
// code; the first other "]" does.
void ImapResponse::Reader::scanCode(const std::string& line, std::size_t from) {
    bool inQuote = false;
    for (auto p = from; p < line.size(); ++p) {
        const char c = line[p];
        if (inQuote) {
            if (c == '\\') {
                ++p;
            } else if (c == '"') {
                inQuote = false;
            }
        } else if (c == '"') {
            inQuote = true;
        } else if (c == ']') {
            codeOpen_ = false;
            return;
        }
    }
}

void ImapResponse::Reader::finish() {
    // The Parser moves bytes out of lines_ and literals_, so both are reset right after, ready for
    // the next response.
    ready_.push_back(Parser(lines_, literals_).parse());
    lines_.clear();
    lines_.emplace_back();
    literals_.clear();
    responseBytes_ = 0;
    literalLeft_ = 0;
    codeOpen_ = false;
    // Data is the default shape until the next first line is read.
    shape_ = Shape::Data;
}

void ImapResponse::Reader::fail(std::string why) {
    // With failed_ set, append ignores all later bytes and isInsideResponse reports false.
    failed_ = true;
    ImapResponse failure;
    failure.error = std::move(why);
    ready_.push_back(std::move(failure));
    // Nothing more will be read; let the held bytes go.
    lines_.clear();
    lines_.emplace_back();
    lines_.front().shrink_to_fit();
    literals_.clear();
    literals_.shrink_to_fit();
    literalLeft_ = 0;
    responseBytes_ = 0;
}

} // namespace quilm
