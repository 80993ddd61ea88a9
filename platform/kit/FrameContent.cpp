/*
 * Turns mail HTML into a self-contained document for a frame, and checks such a document
 * afterwards. sanitizeHtml first caps the nesting with a light scan of the tags, then parses with
 * Gumbo inside a memory and time budget; if that fails, only the text is kept. A Writer walks the
 * tree and keeps elements by policyFor and only listed attributes. It turns links into routes
 * through linkRoute, limits image sources to raster data: or cid: URLs, and keeps only CSS that
 * isInertCss accepts. findUnsafeMarkup parses a cleaned document again and names the first node or
 * attribute outside these rules.
 */
#include "platform/kit/FrameContent.h"

#include "platform/foundation/Utf8.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quilm::kit {

namespace {

// Goes through unsigned char so that bytes above 0x7F are not passed to tolower as negative
// values.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// HTML's white space: space, tab, LF, CR and form feed. Vertical tab is not one of them.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// prefix must already be lower case, since only the text side is lowered. Returns false when fewer
// than prefix.size() bytes follow at.
bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& c : result) {
        c = lower(c);
    }
    return result;
}

// Encodes a code point in one to four bytes; NUL, surrogates and anything past U+10FFFF become
// U+FFFD. For example, 0xE9 is below 0x800, so it gives 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        out += "\xEF\xBF\xBD";
    } else if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// ---- text out ----

// Appends `text` as UTF-8: a byte that does not start or continue a valid sequence, and NUL,
// become U+FFFD, so the document is valid UTF-8 whatever came in and no text around a bad byte
// is lost. `escape` escapes & < > (and " for attribute values).
enum class Escape { None, Text, Attribute };

void appendText(std::string& out, std::string_view text, Escape escape) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Plain ASCII goes out in runs; the bytes are looked at one by one anyway.
        std::size_t run = i;
        // The run stops at any byte that needs its own look: a byte of 0x80 or above, NUL, or one
        // of the four escapable characters. It stops even when escape is None.
        while (run < size && bytes[run] < 0x80 && bytes[run] != 0 && bytes[run] != '&' &&
               bytes[run] != '<' && bytes[run] != '>' && bytes[run] != '"') {
            ++run;
        }
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            continue;
        }
        // Reached only for a byte the run could not take: NUL, an escapable ASCII character, or a
        // byte of 0x80 or above.
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c == 0) {
                out += "\xEF\xBF\xBD";
            } else if (escape != Escape::None && c == '&') {
                out += "&amp;";
            } else if (escape != Escape::None && c == '<') {
                out += "&lt;";
            } else if (escape != Escape::None && c == '>') {
                out += "&gt;";
            } else if (escape == Escape::Attribute && c == '"') {
                out += "&quot;";
            } else {
                // A character that the current mode leaves unescaped, such as '"' in text or any
                // of the four under None.
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // For example, the bytes 'a', 0xC3, 'b' give 'a', U+FFFD, 'b', because 0xC3 followed by
        // 'b' starts no valid sequence.
        const std::size_t length = utf8SequenceAt(text, i);
        const bool valid = length != 0;
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Only one byte is replaced, so a following byte that does start a valid sequence is
            // still kept.
            ++i;
            continue;
        }
        // A valid sequence goes out unchanged, so text that is already UTF-8 keeps its bytes.
        out.append(text.data() + i, length);
        i += length;
    }
}

// ---- parsing within a budget ----

// Gumbo allocates from this arena, which frees everything at once: the parser's own destruction
// recurses once per level of nesting, and a tree can be deep. The arena also bounds the parse:
// past its memory budget or its deadline it jumps back out of the parser (longjmp), which skips
// only the parser's C frames and this allocator, none of which own anything.
struct Arena {
    // Each chunk begins with this header and the blocks handed out follow it. next links the
    // chunks newest first for the destructor.
    struct Chunk {
        Chunk* next;
        std::size_t size;
    };
    // The header rounded up to a multiple of 16, so every block keeps 16-byte alignment; a 16-byte
    // header stays 16.
    static constexpr std::size_t kHeader = (sizeof(Chunk) + 15) & ~std::size_t{15};
    // Chunks start at 64 KB and double each time up to 16 MB, so a large parse needs few mallocs.
    static constexpr std::size_t kFirstChunk = std::size_t{64} * 1024;
    static constexpr std::size_t kLargestChunk = std::size_t{16} * 1024 * 1024;

    // Set by the setjmp in parseInArena; every failure inside the allocator jumps back here.
    std::jmp_buf escape;
    Chunk* chunks = nullptr;
    char* cursor = nullptr;
    std::size_t left = 0;
    // total counts whole chunks, headers included, against limit.
    std::size_t total = 0;
    std::size_t limit = 0;
    std::size_t nextChunk = kFirstChunk;
    // Counts allocations so that the clock is read only on every 1024th one.
    std::uint32_t calls = 0;
    std::chrono::steady_clock::time_point deadline;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    // Frees every chunk at once. The nodes Gumbo built inside are never destroyed one by one, so
    // there is no recursion over the tree's depth.
    ~Arena() {
        while (chunks) {
            Chunk* next = chunks->next;
            std::free(chunks);
            chunks = next;
        }
    }
};

// Bump allocation: each request, rounded up to 16 bytes, is cut from the current chunk. When it
// does not fit, a new chunk of max(nextChunk, size plus header) is taken, and the rest of the old
// chunk goes unused. For example, a 100-byte request takes 112 bytes.
void* arenaAllocate(void* userdata, std::size_t size) {
    auto& arena = *static_cast<Arena*>(userdata);
    // A single request above the whole budget jumps out at once, so the rounding below never works
    // on a size larger than limit.
    if (size > arena.limit) {
        std::longjmp(arena.escape, 1);
    }
    // A zero-byte request still gets 16 bytes, so every block has its own address.
    size = (std::max<std::size_t>(size, 1) + 15) & ~std::size_t{15};
    // Reading the clock costs more than an allocation; once every thousand is often enough, as
    // every element and attribute the parser makes allocates.
    if ((++arena.calls & 1023) == 0 && std::chrono::steady_clock::now() > arena.deadline) {
        std::longjmp(arena.escape, 1);
    }
    if (size > arena.left) {
        // A request bigger than nextChunk gets a chunk of exactly its size plus the header.
        const std::size_t chunkSize = std::max(arena.nextChunk, size + Arena::kHeader);
        // Compared as a subtraction so that total plus chunkSize cannot wrap. total never exceeds
        // limit, because every chunk added has passed this test.
        if (chunkSize > arena.limit - arena.total) {
            std::longjmp(arena.escape, 1);
        }
        auto* chunk = static_cast<Arena::Chunk*>(std::malloc(chunkSize));
        // A failed malloc ends the parse the same way an exhausted budget does, instead of handing
        // Gumbo a null.
        if (!chunk) {
            std::longjmp(arena.escape, 1);
        }
        chunk->next = arena.chunks;
        chunk->size = chunkSize;
        arena.chunks = chunk;
        // The first block starts right after the header, at a 16-byte offset from what malloc
        // returned.
        arena.cursor = reinterpret_cast<char*>(chunk) + Arena::kHeader;
        arena.left = chunkSize - Arena::kHeader;
        arena.total += chunkSize;
        // nextChunk doubles even when this chunk was sized by a large request.
        arena.nextChunk = std::min(arena.nextChunk * 2, Arena::kLargestChunk);
    }
    void* block = arena.cursor;
    arena.cursor += size;
    arena.left -= size;
    return block;
}

// Nothing is freed one block at a time; the arena releases all memory when its ParsedHtml goes
// away.
void arenaFree(void*, void*) {}

// Kept apart so that nothing with a destructor lives in the frame the arena jumps back to.
GumboOutput* parseInArena(Arena& arena, const GumboOptions& options, std::string_view html) {
    // setjmp returns 0 on the first pass. A longjmp from the allocator makes it return 1 here, and
    // the partial tree is left in the arena to be freed with it.
    if (setjmp(arena.escape) != 0) {
        return nullptr;
    }
    // Gumbo gets the bytes together with their length, so the input needs no terminating NUL.
    return gumbo_parse_with_options(&options, html.data(), html.size());
}

// A parse tree and the memory it lives in.
class ParsedHtml {
public:
    // Nothing when the parser ran out of its budget: memory of 64 MB and 48 times the input
    // (a tree of small elements takes about 30 times its text), at most 1.5 GB, and time of 2 s
    // and 0.5 s per MB, far above what real mail takes.
    static std::unique_ptr<ParsedHtml> parse(std::string_view html) {
        // new is used because the constructor is private, which make_unique cannot reach.
        auto parsed = std::unique_ptr<ParsedHtml>(new ParsedHtml());
        constexpr std::size_t kMB = std::size_t{1024} * 1024;
        const std::size_t cap = std::size_t{1536} * kMB;
        // For example, 1 MB of HTML gives 64 MB + 48 MB = 112 MB. Above 32 MB of input (1536 /
        // 48), the 1.5 GB cap applies directly, which also keeps 48 * size from growing past it.
        parsed->arena_.limit =
            html.size() > cap / 48 ? cap : std::min(cap, 64 * kMB + 48 * html.size());
        // For example, 1 MB of input adds 512 ms (1048576 / 2 / 1024) to the 2 s.
        parsed->arena_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2) +
                                  std::chrono::milliseconds(html.size() / 2 / 1024);
        GumboOptions options = kGumboDefaultOptions;
        options.allocator = arenaAllocate;
        options.deallocator = arenaFree;
        options.userdata = &parsed->arena_;
        // Errors are never read; recording them only costs memory.
        options.max_errors = 0;
        parsed->output_ = parseInArena(parsed->arena_, options, html);
        // A parse cut short gives null from parseInArena. A missing document or root is treated
        // the same way, and the arena is freed along with parsed.
        if (!parsed->output_ || !parsed->output_->document || !parsed->output_->root) {
            return nullptr;
        }
        // The arena lives inside the returned object, so the tree stays valid for as long as that
        // object does.
        return parsed;
    }

    const GumboNode& document() const { return *output_->document; }
    const GumboNode& root() const { return *output_->root; }

private:
    ParsedHtml() = default;

    Arena arena_;
    GumboOutput* output_ = nullptr;
};

// ---- bounding the nesting before the parse ----

// The tree builder looks through the stack of open elements for most tags, so its time grows
// with depth times tags: 30,000 nested divs take seconds. Before the parse, start tags that
// would open past kParseDepth elements are left out (with their end tags), so their text joins
// the element around them. The depth is estimated with a light reading of the tags: it follows
// end tags and the usual implied ends (p, li, td...), and errs towards deeper when it cannot
// tell; the arena's deadline catches what it misjudges.
constexpr std::size_t kParseDepth = 1024;
// How far down the stack an end tag looks for its element, so that each tag costs a bounded
// time even at full depth.
constexpr std::size_t kEndTagReach = 128;

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Tags with no end tag and no content, so they are never pushed on the open stack. The list also
// holds legacy names such as image and isindex.
bool isVoidName(std::string_view name) {
    return isOneOf(name, {"area",  "base",     "basefont", "bgsound", "br",     "col",     "embed",
                          "frame", "hr",       "image",    "img",     "input",  "isindex", "keygen",
                          "link",  "menuitem", "meta",     "param",   "source", "track",   "wbr"});
}

// The formatting names whose end tag removes only that element from the stack, not the elements
// opened after it.
bool isFormattingName(std::string_view name) {
    return isOneOf(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small",
                          "strike", "strong", "tt", "u"});
}

// Elements whose content is read as text up to their own end tag, so tags inside them are not
// counted.
bool isRawTextName(std::string_view name) {
    return isOneOf(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript",
                          "textarea", "title"});
}

// The open elements that a start tag of `name` ends when they are near enough; empty for most.
std::span<const std::string_view> impliedEndsOf(std::string_view name) {
    // Static arrays, so the returned spans stay valid after the call returns.
    static constexpr std::string_view kLists[] = {"li"};
    static constexpr std::string_view kDefinitions[] = {"dt", "dd"};
    static constexpr std::string_view kCells[] = {"td", "th"};
    static constexpr std::string_view kRows[] = {"tr"};
    static constexpr std::string_view kSections[] = {"tbody", "thead", "tfoot"};
    static constexpr std::string_view kOptions[] = {"option"};
    static constexpr std::string_view kParagraphs[] = {"p"};
    if (name == "li") {
        return kLists;
    }
    if (name == "dt" || name == "dd") {
        return kDefinitions;
    }
    if (name == "td" || name == "th") {
        return kCells;
    }
    if (name == "tr") {
        return kRows;
    }
    if (name == "tbody" || name == "thead" || name == "tfoot") {
        return kSections;
    }
    if (name == "option") {
        return kOptions;
    }
    if (name == "p") {
        return kParagraphs;
    }
    // For any other name, the caller only closes a p that is on top of the stack.
    return {};
}

// The position after a start tag whose name ends at `at`: its ">" outside quoted values, or the
// end of the text.
std::size_t startTagEnd(std::string_view html, std::size_t at) {
    // Scans from the end of the name, and a '>' inside a quoted value after '=' does not end the
    // tag. For example, <a title="x>y"> ends after its last '>'.
    std::size_t i = at;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '>') {
            return i + 1;
        }
        if (c == '=') {
            ++i;
            while (i < html.size() && isSpace(html[i])) {
                ++i;
            }
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const std::size_t close = html.find(html[i], i + 1);
                // An unclosed quote makes the rest of the input part of the tag.
                if (close == std::string_view::npos) {
                    return html.size();
                }
                i = close + 1;
            }
            continue;
        }
        ++i;
    }
    return html.size();
}

// at is the '<' of '<!--'. The empty forms '<!-->' and '<!--->' are handled first; otherwise the
// comment ends at the first '-->' or '--!>', or at the end of the text. For example, '<!-- a -->'
// ends after its 10th byte.
std::size_t commentEnd(std::string_view html, std::size_t at) {
    std::size_t i = at + 4;
    if (i < html.size() && html[i] == '>') {
        return i + 1;
    }
    if (html.substr(i, 2) == "->") {
        return i + 2;
    }
    while (true) {
        const std::size_t dashes = html.find("--", i);
        if (dashes == std::string_view::npos) {
            return html.size();
        }
        if (html.substr(dashes + 2, 1) == ">") {
            return dashes + 3;
        }
        if (html.substr(dashes + 2, 2) == "!>") {
            return dashes + 4;
        }
        // Moves on by only one byte, so an overlapping run such as '--->' is still found.
        i = dashes + 1;
    }
}

// The name runs up to white space, '/' or '>' and is lowered; end receives the position where it
// stopped.
std::string tagName(std::string_view html, std::size_t at, std::size_t& end) {
    end = at;
    while (end < html.size() && !isSpace(html[end]) && html[end] != '/' && html[end] != '>') {
        ++end;
    }
    return lowered(html.substr(at, end - at));
}

// The input with the tags past kParseDepth left out; nothing when it needs no change.
std::optional<std::string> boundNesting(std::string_view html) {
    // The names of the elements estimated to be open, innermost last.
    std::vector<std::string> open;
    // For each name, how many of its start tags were left out; that many of its end tags are left
    // out too.
    std::map<std::string, std::size_t, std::less<>> leftOut;
    std::string out;
    // copied is where the next unchanged stretch of html starts. out is only built once something
    // has been left out.
    std::size_t copied = 0;
    bool changed = false;
    // Copies the text up to from, then skips ahead to to.
    auto leaveOut = [&](std::size_t from, std::size_t to) {
        out.append(html.substr(copied, from - copied));
        copied = to;
        changed = true;
    };
    // Closes the innermost element among names together with everything opened inside it, looking
    // no deeper than kEndTagReach. If no such element is found within reach, the stack stays
    // unchanged.
    auto popTo = [&](std::span<const std::string_view> names) {
        const std::size_t reach = std::min(open.size(), kEndTagReach);
        for (std::size_t k = 0; k < reach; ++k) {
            if (std::find(names.begin(), names.end(), open[open.size() - 1 - k]) != names.end()) {
                open.resize(open.size() - 1 - k);
                return;
            }
        }
    };
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        // Comments may hold '<' and '>' that are not tags.
        if (html.substr(i, 4) == "<!--") {
            i = commentEnd(html, i);
            continue;
        }
        const char next = i + 1 < html.size() ? html[i + 1] : '\0';
        // Doctypes, processing instructions and bogus comments end at the next '>'.
        if (next == '!' || next == '?') {
            const std::size_t close = html.find('>', i);
            i = close == std::string_view::npos ? html.size() : close + 1;
            continue;
        }
        // An end tag is '</' followed by a letter; other '</' forms are treated as text further
        // down.
        if (next == '/' && i + 2 < html.size() && isAsciiAlpha(html[i + 2])) {
            std::size_t nameEnd = 0;
            const std::string name = tagName(html, i + 2, nameEnd);
            const std::size_t close = html.find('>', nameEnd);
            const std::size_t end = close == std::string_view::npos ? html.size() : close + 1;
            // An end tag goes too as long as its name has left-out start tags still counted, one
            // end tag per left-out start tag. This way the parser never sees end tags whose start
            // tags were removed.
            if (auto found = leftOut.find(name); found != leftOut.end() && found->second > 0) {
                --found->second;
                leaveOut(i, end);
            } else if (isFormattingName(name)) {
                // A misnested formatting end tag closes its element but leaves the elements
                // opened inside it open (the parser clones the formatting element into them).
                const std::size_t reach = std::min(open.size(), kEndTagReach);
                for (std::size_t k = 0; k < reach; ++k) {
                    if (open[open.size() - 1 - k] == name) {
                        // Only that one entry is erased; the names above it stay open.
                        open.erase(open.end() - 1 - static_cast<std::ptrdiff_t>(k));
                        break;
                    }
                }
            } else {
                // Any other end tag pops its element and everything opened after it, if the
                // element is found within reach.
                const std::string_view view = name;
                popTo({&view, 1});
            }
            // The scan resumes after the end tag's '>', or at the end of the input when it has
            // none.
            i = end;
            continue;
        }
        // A '<' not followed by a letter is text, as in 'a < b'.
        if (!isAsciiAlpha(next)) {
            ++i;
            continue;
        }
        std::size_t nameEnd = 0;
        const std::string name = tagName(html, i + 1, nameEnd);
        const std::size_t end = startTagEnd(html, nameEnd);
        // After plaintext, everything up to the end of the input is text, so the scan stops.
        if (name == "plaintext") {
            break;
        }
        if (isRawTextName(name)) {
            // Its text runs to its own end tag, which is read past here.
            std::size_t close = end;
            // Looks for '</' followed by the same name in any case, so <script> ends at </SCRIPT>.
            // When there is no such end tag, the rest of the input is its text and the scan stops.
            while ((close = html.find("</", close)) != std::string_view::npos &&
                   !startsWithIgnoringCase(html, close + 2, name)) {
                close += 2;
            }
            if (close == std::string_view::npos) {
                break;
            }
            const std::size_t after = html.find('>', close);
            // The scan resumes after the end tag's '>' without touching the stack; raw-text
            // elements are never pushed.
            i = after == std::string_view::npos ? html.size() : after + 1;
            continue;
        }
        // Void elements neither open nor close anything here.
        if (!isVoidName(name)) {
            // An li, dd, td, tr, p and the like first closes an earlier one of its kind if found
            // within reach, so a list of unclosed items does not count as nesting. For example,
            // '<li>a<li>b' leaves a single li open.
            if (auto ends = impliedEndsOf(name); !ends.empty()) {
                popTo(ends);
            } else if (!open.empty() && open.back() == "p") {
                open.pop_back();
            }
            // Once kParseDepth elements are open, a start tag is cut out and counted by name and
            // the stack does not grow, so its content lands in the element around it. For example,
            // the 1025th nested div is left out together with its matching </div>.
            if (open.size() >= kParseDepth) {
                ++leftOut[name];
                leaveOut(i, end);
            } else {
                open.push_back(name);
            }
        }
        i = end;
    }
    // When nothing was left out, the caller parses the input as given, with no copy.
    if (!changed) {
        return std::nullopt;
    }
    // Everything after the last cut goes out unchanged.
    out.append(html.substr(copied));
    return out;
}

// ---- what is kept ----

enum class Policy {
    Keep,      // written with its allowed attributes
    KeepAsPre, // written as a pre element (its text is preformatted)
    Unwrap,    // left out, its content kept
    Drop,      // left out with its content
};

Policy policyFor(const GumboNode& node) {
    // A template is dropped together with everything it holds.
    if (node.type == GUMBO_NODE_TEMPLATE) {
        return Policy::Drop;
    }
    // Elements of other namespaces, such as those inside svg or math, are dropped with all their
    // content.
    if (node.v.element.tag_namespace != GUMBO_NAMESPACE_HTML) {
        return Policy::Drop;
    }
    switch (node.v.element.tag) {
    // Kept elements are written under their own name, with only the attributes that
    // writeAttributes allows.
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_TITLE:
    // Kept, but the writer sends style elements through writeStyle rather than the usual path.
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_P:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_A:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_S:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_TIME:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_VAR:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_I:
    case GUMBO_TAG_B:
    case GUMBO_TAG_U:
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_RUBY:
    case GUMBO_TAG_RT:
    case GUMBO_TAG_RP:
    case GUMBO_TAG_RB:
    case GUMBO_TAG_RTC:
    case GUMBO_TAG_BDI:
    case GUMBO_TAG_BDO:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_WBR:
    case GUMBO_TAG_INS:
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_ACRONYM:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_NOBR:
    case GUMBO_TAG_TT:
        return Policy::Keep;
    // Written as pre, so their text keeps its line breaks and spacing.
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_PLAINTEXT:
        return Policy::KeepAsPre;
    // What shows other documents, runs something, or is never shown.
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IMAGE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_MENUITEM:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_ISINDEX:
    case GUMBO_TAG_NEXTID:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_BASEFONT:
        return Policy::Drop;
    default:
        // Forms, buttons, labels, canvas, marquee, and every element the parser does not know
        // (a custom one, a namespaced one such as o:p): its text is part of the mail.
        return Policy::Unwrap;
    }
}

// The kept elements that are written self-closed with no end tag; the other void elements are all
// dropped by policyFor.
bool isVoid(GumboTag tag) {
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG ||
           tag == GUMBO_TAG_WBR || tag == GUMBO_TAG_COL;
}

// Elements shown inline; the others break the line, so their text keeps a space from the text
// around it when their own markup is left out.
bool isInline(const GumboNode& node) {
    if (node.type != GUMBO_NODE_ELEMENT) {
        return false;
    }
    switch (node.v.element.tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_ACRONYM:
    case GUMBO_TAG_B:
    case GUMBO_TAG_BDI:
    case GUMBO_TAG_BDO:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_I:
    case GUMBO_TAG_INS:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_LABEL:
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_NOBR:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_TIME:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_U:
    case GUMBO_TAG_VAR:
    case GUMBO_TAG_WBR:
    // Unknown tags count as inline, so an unwrapped custom element adds no line break.
    case GUMBO_TAG_UNKNOWN:
        return true;
    default:
        return false;
    }
}

// Attributes that describe presentation or text and name nothing to fetch. href, src and style
// are judged by their value; id and name are left out, so mail cannot shadow names in the page.
bool isPlainAttribute(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "abbr",        "align",       "alink",    "alt",     "axis",    "bgcolor", "border",
        "cellpadding", "cellspacing", "char",     "charoff", "class",   "clear",   "color",
        "colspan",     "compact",     "datetime", "dir",     "face",    "frame",   "headers",
        "height",      "hspace",      "lang",     "link",    "noshade", "nowrap",  "open",
        "reversed",    "rowspan",     "rules",    "scope",   "size",    "span",    "start",
        "summary",     "text",        "title",    "type",    "valign",  "value",   "vlink",
        "vspace",      "width",
    };
    // An exact, case-sensitive match; HTML parsing gives attribute names in lower case.
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// A URL as a browser reads it from an attribute: tabs and line breaks anywhere are dropped, and
// spaces and controls at either end.
std::string browserUrl(std::string_view value) {
    std::string url;
    url.reserve(value.size());
    for (char c : value) {
        if (c != '\t' && c != '\n' && c != '\r') {
            url += c;
        }
    }
    std::size_t start = 0;
    // Every byte at or below space, which includes NUL and the C0 controls, is trimmed from both
    // ends.
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') {
        ++start;
    }
    std::size_t end = url.size();
    while (end > start && static_cast<unsigned char>(url[end - 1]) <= ' ') {
        --end;
    }
    return url.substr(start, end - start);
}

// data: of a raster image type, or cid: (a part of the same message).
bool isAllowedImageSource(std::string_view url) {
    if (startsWithIgnoringCase(url, 0, "cid:")) {
        return true;
    }
    if (!startsWithIgnoringCase(url, 0, "data:")) {
        return false;
    }
    // A data: URL needs its comma; without one it is refused.
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    // The media type is the text between 'data:' and whichever comes first of the first ';' and
    // the comma. For example, 'data:image/PNG;base64,...' gives 'image/PNG', which is lowered to a
    // listed type.
    std::string_view type = url.substr(5, std::min(url.find(';', 5), comma) - 5);
    while (!type.empty() && isSpace(type.front())) {
        type.remove_prefix(1);
    }
    while (!type.empty() && isSpace(type.back())) {
        type.remove_suffix(1);
    }
    // image/svg+xml is not listed, and neither is any non-image type.
    return isOneOf(lowered(type), {"image/png", "image/jpeg", "image/jpg", "image/pjpeg",
                                   "image/gif", "image/webp", "image/bmp", "image/x-png"});
}

// Must match the set that linkRoute leaves unencoded; otherwise linkOfRoute would refuse routes
// that linkRoute wrote.
bool isRouteChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '~';
}

// "../link?id=<view>&url=<link>", both percent-encoded as linkRoute writes them; the link
// decoded, or nothing.
std::optional<std::string> linkOfRoute(std::string_view href) {
    constexpr std::string_view kStart = "../link?id=";
    constexpr std::string_view kUrl = "&url=";
    if (!href.starts_with(kStart)) {
        return std::nullopt;
    }
    // An encoded id never holds '&', so the first '&url=' is the separator.
    const std::size_t urlAt = href.find(kUrl, kStart.size());
    if (urlAt == std::string_view::npos) {
        return std::nullopt;
    }
    auto decode = [](std::string_view encoded) -> std::optional<std::string> {
        std::string out;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (isRouteChar(encoded[i])) {
                out += encoded[i];
                continue;
            }
            // Any byte that is neither unreserved nor part of a complete %XX escape refuses the
            // whole route.
            if (encoded[i] != '%' || i + 2 >= encoded.size() ||
                !std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
                return std::nullopt;
            }
            // For example, '%3A' gives ':'.
            out += static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
        return out;
    };
    // The id is decoded only to check that it is well formed; its value is not returned.
    if (!decode(href.substr(kStart.size(), urlAt - kStart.size()))) {
        return std::nullopt;
    }
    // The decoded link is what findUnsafeMarkup then checks with isAllowedLink.
    return decode(href.substr(urlAt + kUrl.size()));
}

// ---- writing the document ----

class Writer {
public:
    // Keeps references to out and viewId, so both must outlive the writer.
    Writer(std::string& out, const std::string& viewId) : out_(out), viewId_(viewId) {}

    // Namespaced attributes are skipped. href is kept only on a and only for an allowed link,
    // turned into a route for viewId; src is kept only on img with an allowed image source. Both
    // are trimmed as a browser would before the check, and the trimmed value is what gets written.
    void writeAttributes(const GumboElement& element) {
        for (unsigned k = 0; k < element.attributes.length; ++k) {
            const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[k]);
            if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) {
                continue;
            }
            // Gumbo gives attribute values with their character references decoded, so an entity
            // cannot hide a scheme from the checks below.
            const std::string_view name = attribute.name;
            const std::string_view value = attribute.value;
            if (name == "href") {
                const std::string url = browserUrl(value);
                if (element.tag == GUMBO_TAG_A && FrameContent::isAllowedLink(url)) {
                    writeAttribute(name, FrameContent::linkRoute(viewId_, url));
                }
            } else if (name == "src") {
                const std::string url = browserUrl(value);
                if (element.tag == GUMBO_TAG_IMG && isAllowedImageSource(url)) {
                    writeAttribute(name, url);
                }
            } else if (name == "style") {
                // An accepted style value is written unchanged; only the check lowers and compacts
                // it.
                if (FrameContent::isInertCss(value)) {
                    writeAttribute(name, value);
                }
            } else if (isPlainAttribute(name)) {
                writeAttribute(name, value);
            }
        }
    }

    // The children of `parent`, in document order, with an explicit stack: the tree may be as
    // deep as its input allows.
    void writeChildren(const GumboNode& parent) {
        struct Frame {
            const GumboNode* node;
            std::size_t next;
            const char* endTag; // null when the element's own markup is left out
            bool separate;      // a left-out block: its text stays apart from what follows
        };
        // The stack replaces recursion: each frame holds a node and the index of its next child.
        std::vector<Frame> stack;
        // written counts the elements written with their own markup and still open. Once it
        // reaches FrameContent::kMaxDepth, further elements are unwrapped instead.
        std::size_t written = 0;
        // The parent's own tags are written by the caller, so its frame has no markup.
        stack.push_back({&parent, 0, nullptr, false});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            // A document node keeps its children in a different member than an element does.
            const GumboVector& children = frame.node->type == GUMBO_NODE_DOCUMENT
                                              ? frame.node->v.document.children
                                              : frame.node->v.element.children;
            // When all children are done, the element is closed, or a left-out block ends with a
            // line break, and control returns to the parent's next child.
            if (frame.next >= children.length) {
                if (frame.endTag) {
                    out_ += "</";
                    out_ += frame.endTag;
                    out_ += '>';
                    // Only frames with their own markup ever raised written, so only they lower
                    // it.
                    --written;
                } else if (frame.separate) {
                    out_ += '\n';
                }
                stack.pop_back();
                continue;
            }
            // The index advances before any push below, because growing the stack invalidates
            // frame.
            const auto& child = *static_cast<const GumboNode*>(children.data[frame.next++]);
            switch (child.type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                // Text is escaped and made valid UTF-8; CDATA content is written as plain text.
                appendText(out_, child.v.text.text, Escape::Text);
                continue;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                break;
            default:
                // Comments and other node types are not written.
                continue;
            }
            const Policy policy = policyFor(child);
            if (policy == Policy::Drop) {
                continue;
            }
            const GumboElement& element = child.v.element;
            // A kept style element has its text checked as a whole by writeStyle and never gets
            // its own frame.
            if (element.tag == GUMBO_TAG_STYLE) {
                writeStyle(child);
                continue;
            }
            // Unwrapped elements, and kept ones past kMaxDepth, lose their markup but keep their
            // content. A block element gets a line break before it and another when its frame
            // ends, so its text does not run into the words around it.
            if (policy == Policy::Unwrap || written >= FrameContent::kMaxDepth) {
                const bool separate = !isInline(child);
                if (separate) {
                    out_ += '\n';
                }
                // An unwrapped element's frame has no end tag, so it never counts in written.
                stack.push_back({&child, 0, nullptr, separate});
                continue;
            }
            // Every kept tag is known to the parser, so the name comes from its table rather than
            // from the input.
            const char* name =
                policy == Policy::KeepAsPre ? "pre" : gumbo_normalized_tagname(element.tag);
            out_ += '<';
            out_ += name;
            writeAttributes(element);
            // A kept void element closes at once and pushes no frame, so written is unchanged.
            if (isVoid(element.tag)) {
                out_ += " />";
                continue;
            }
            out_ += '>';
            // The parser drops a line break right after <pre>; one that is text must survive it.
            if ((element.tag == GUMBO_TAG_PRE || policy == Policy::KeepAsPre) &&
                element.children.length > 0) {
                const auto& first = *static_cast<const GumboNode*>(element.children.data[0]);
                if ((first.type == GUMBO_NODE_TEXT || first.type == GUMBO_NODE_WHITESPACE) &&
                    first.v.text.text[0] == '\n') {
                    out_ += '\n';
                }
            }
            // The element's end tag is written when its frame runs out of children.
            ++written;
            stack.push_back({&child, 0, name, false});
        }
    }

private:
    // Values are always double-quoted with '"' escaped, so a value cannot end the attribute early.
    void writeAttribute(std::string_view name, std::string_view value) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
        appendText(out_, value, Escape::Attribute);
        out_ += '"';
    }

    // Style text is not escaped in HTML; text that could end the element, or load anything,
    // leaves the whole element out.
    void writeStyle(const GumboNode& style) {
        // Only the text children are joined; anything else inside style is ignored.
        std::string css;
        for (unsigned k = 0; k < style.v.element.children.length; ++k) {
            const auto& child = *static_cast<const GumboNode*>(style.v.element.children.data[k]);
            if (child.type == GUMBO_NODE_TEXT || child.type == GUMBO_NODE_WHITESPACE) {
                css += child.v.text.text;
            }
        }
        // Text holding '</' anywhere is refused outright, so no end tag inside it can close the
        // element early.
        if (css.find("</") != std::string::npos || !FrameContent::isInertCss(css)) {
            return;
        }
        out_ += "<style>";
        // With Escape::None the CSS is written as it is; appendText still replaces NUL and bytes
        // that are not valid UTF-8.
        appendText(out_, css, Escape::None);
        out_ += "</style>";
    }

    std::string& out_;
    const std::string& viewId_;
};

// Returns the first direct child element with the tag, or null; the caller treats null as an empty
// head or body.
const GumboNode* childElement(const GumboNode& parent, GumboTag tag) {
    for (unsigned k = 0; k < parent.v.element.children.length; ++k) {
        const auto* child = static_cast<const GumboNode*>(parent.v.element.children.data[k]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == tag) {
            return child;
        }
    }
    return nullptr;
}

// Every output starts its head with this, so the document declares UTF-8 whatever the mail said.
// findUnsafeMarkup accepts this meta as the one element outside the kept policy.
constexpr std::string_view kHeadStart = "<head><meta charset=\"utf-8\">";

// The text of `html` without its markup, for input the parser could not take within its budget.
std::string textOnlyDocument(std::string_view html) {
    std::string text;
    text.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t open = html.find('<', i);
        if (open == std::string_view::npos) {
            text.append(html.substr(i));
            break;
        }
        text.append(html.substr(i, open - i));
        const char next = open + 1 < html.size() ? html[open + 1] : '\0';
        // Comments are skipped whole, as in boundNesting.
        if (html.substr(open, 4) == "<!--") {
            i = commentEnd(html, open);
        } else if (isAsciiAlpha(next) || next == '/' || next == '!' || next == '?') {
            const std::size_t close = html.find('>', open);
            i = close == std::string_view::npos ? html.size() : close + 1;
        } else {
            text += '<';
            i = open + 1;
        }
    }
    // The fallback has the same DOCTYPE and head start as a parsed document, with all its text in
    // the body.
    std::string out = "<!DOCTYPE html><html>";
    out += kHeadStart;
    out += "</head><body>";
    // Entities are decoded once the tags are gone and the text is then escaped again, so
    // '&lt;b&gt;' shows as '<b>' instead of becoming a tag.
    appendText(out, FrameContent::decodeEntities(text), Escape::Text);
    out += "</body></html>";
    return out;
}

void lowerWithoutSpaces(std::string_view css, std::string& out) {
    out.clear();
    for (char c : css) {
        // Vertical tab is removed too, even though isSpace does not count it.
        if (!isSpace(c) && c != '\v') {
            out += lower(c);
        }
    }
}

void withoutComments(std::string_view css, std::string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < css.size()) {
        const std::size_t open = css.find("/*", i);
        if (open == std::string_view::npos) {
            out.append(css.substr(i));
            break;
        }
        out.append(css.substr(i, open - i));
        const std::size_t close = css.find("*/", open + 2);
        i = close == std::string_view::npos ? css.size() : close + 2;
    }
}

} // namespace

// Escapes the four characters byte by byte; unlike appendText, it leaves invalid UTF-8 and NUL as
// they are.
std::string FrameContent::escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool FrameContent::isAllowedLink(std::string_view url) {
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') {
        ++start;
    }
    return startsWithIgnoringCase(url, start, "http:") ||
           startsWithIgnoringCase(url, start, "https:") ||
           startsWithIgnoringCase(url, start, "mailto:");
}

// Decodes only amp, lt, gt, quot, apos and numeric references, each of which needs its ';' within
// 12 bytes of the '&'. For anything else, the '&' stays as text and decoding goes on from the next
// byte.
std::string FrameContent::decodeEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        std::size_t semicolon = text.find(';', i);
        if (semicolon == std::string_view::npos || semicolon - i > 12) {
            out += text[i];
            continue;
        }
        // name is the text between '&' and ';', so '&amp;' gives 'amp'.
        std::string_view name = text.substr(i + 1, semicolon - i - 1);
        if (name == "amp") {
            out += '&';
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            bool valid = !digits.empty();
            for (char c : digits) {
                // In decimal only 0-9 count; in hex, a-f in either case count too. For example,
                // '&#x41;' gives 65, which is 'A'.
                int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                            : hex && std::isxdigit(static_cast<unsigned char>(c))
                                ? lower(c) - 'a' + 10
                                : -1;
                if (digit < 0) {
                    valid = false;
                    break;
                }
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                // A value past U+10FFFF is pinned to 0x110000, so further digits cannot wrap the
                // 32-bit sum; appendUtf8 then turns it into U+FFFD.
                if (code > 0x10FFFF) {
                    code = 0x110000;
                }
            }
            // A reference with no digits, such as '&#;' or '&#x;', or with a bad digit, is left as
            // text.
            if (!valid) {
                out += text[i];
                continue;
            }
            // '&#0;' and surrogate numbers also come out as U+FFFD.
            appendUtf8(out, code);
        } else {
            out += text[i];
            continue;
        }
        // Skips the reference; the loop's increment then passes the ';'.
        i = semicolon;
    }
    return out;
}

// Percent-encodes every byte other than letters, digits and '-_.~', in upper-case hex, for both
// the id and the URL. For example, 'a b' becomes 'a%20b'.
std::string FrameContent::linkRoute(const std::string& viewId, std::string_view url) {
    static const char* digits = "0123456789ABCDEF";
    auto encode = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 0xF];
            }
        }
        return out;
    };
    return "../link?id=" + encode(viewId) + "&url=" + encode(url);
}

bool FrameContent::isInertCss(std::string_view css) {
    // Read as written and again without comments, both lower case and without white space: a
    // browser's reading is never stricter than one of the two, so a name split by a comment or
    // a space in either is still seen.
    static constexpr std::string_view kBanned[] = {
        "url(",       "src(",    "image(",   "image-set", "cross-fade", "element(",
        "expression", "@import", "behavior", "binding",   "\\",         "//",
    };
    // A backslash is refused anywhere, since CSS escapes could spell a banned word in other
    // letters; '//' refuses anything naming a host.
    std::string compact;
    std::string uncommented;
    lowerWithoutSpaces(css, compact);
    withoutComments(compact, uncommented);
    for (const std::string* text : {&compact, &uncommented}) {
        for (std::string_view banned : kBanned) {
            if (text->find(banned) != std::string::npos) {
                return false;
            }
        }
    }
    return true;
}

std::string FrameContent::sanitizeHtml(std::string_view html, const std::string& viewId) {
    // The bounded copy, when there is one, is what gets parsed; the original is kept for the
    // fallback.
    const std::optional<std::string> bounded = boundNesting(html);
    const auto parsed = ParsedHtml::parse(bounded ? std::string_view(*bounded) : html);
    if (!parsed) {
        // The text-only fallback reads the original html, not the bounded copy.
        return textOnlyDocument(html);
    }
    std::string out;
    // Leaves room for an eighth more, since escapes and link routes make the output longer.
    out.reserve(html.size() + html.size() / 8 + 128);
    // A document the mail wrote in quirks mode keeps it; its layout may depend on it.
    if (parsed->document().v.document.doc_type_quirks_mode != GUMBO_DOCTYPE_QUIRKS) {
        out += "<!DOCTYPE html>";
    }
    Writer writer(out, viewId);
    const GumboNode& root = parsed->root();
    // The attributes of html and body pass the same filter as any other element. The parser's own
    // head markup is replaced by kHeadStart followed by the filtered children.
    out += "<html";
    writer.writeAttributes(root.v.element);
    out += '>';
    out += kHeadStart;
    if (const GumboNode* head = childElement(root, GUMBO_TAG_HEAD)) {
        // Head content such as title and style goes through the same writer, while meta and link
        // are dropped by policy.
        writer.writeChildren(*head);
    }
    out += "</head><body";
    const GumboNode* body = childElement(root, GUMBO_TAG_BODY);
    if (body) {
        writer.writeAttributes(body->v.element);
    }
    out += '>';
    if (body) {
        writer.writeChildren(*body);
    }
    out += "</body></html>";
    return out;
}

// Parses again under the same budget and walks every node with a stack. The first node or
// attribute outside the writer's rules returns a message naming it; nothing means everything
// passed.
std::optional<std::string> FrameContent::findUnsafeMarkup(std::string_view cleaned) {
    const auto parsed = ParsedHtml::parse(cleaned);
    if (!parsed) {
        return "the document is too large to parse";
    }
    // Children are pushed in order and popped from the back, so siblings are visited last first;
    // this changes which problem is reported, not whether one is.
    std::vector<const GumboNode*> pending{&parsed->document()};
    while (!pending.empty()) {
        const GumboNode& node = *pending.back();
        pending.pop_back();
        if (node.type == GUMBO_NODE_DOCUMENT) {
            for (unsigned k = 0; k < node.v.document.children.length; ++k) {
                pending.push_back(static_cast<const GumboNode*>(node.v.document.children.data[k]));
            }
            continue;
        }
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
            continue;
        // The writer never writes comments, CDATA or templates, so any of them found here is
        // reported.
        case GUMBO_NODE_COMMENT:
            return "a comment";
        case GUMBO_NODE_CDATA:
            return "a CDATA section";
        case GUMBO_NODE_TEMPLATE:
            return "a template element";
        default:
            break;
        }
        const GumboElement& element = node.v.element;
        // Unknown tags are named as written in the input, since they have no normalized name.
        std::string name = element.tag == GUMBO_TAG_UNKNOWN
                               ? std::string(element.original_tag.data, element.original_tag.length)
                               : gumbo_normalized_tagname(element.tag);
        // Inside svg or math the parser puts elements in their own namespace, and any of them is
        // reported.
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML) {
            return "an element outside HTML: " + name;
        }
        // The one meta allowed has exactly one attribute, named charset, as kHeadStart writes it;
        // its value must be UTF-8 in any case.
        const bool isCharset =
            element.tag == GUMBO_TAG_META && element.attributes.length == 1 &&
            std::string_view(
                static_cast<const GumboAttribute*>(element.attributes.data[0])->name) == "charset";
        // Only Keep elements pass, including html, head and body; KeepAsPre ones must already have
        // become pre.
        if (policyFor(node) != Policy::Keep && !isCharset) {
            return "the element " + name;
        }
        for (unsigned k = 0; k < element.attributes.length; ++k) {
            const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[k]);
            const std::string_view attributeName = attribute.name;
            const std::string_view value = attribute.value;
            const std::string where =
                std::string(attributeName) + "=\"" + std::string(value) + "\" on " + name;
            if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) {
                return "a namespaced attribute " + where;
            }
            if (isCharset) {
                if (lowered(value) != "utf-8") {
                    return "a charset other than UTF-8: " + where;
                }
            } else if (attributeName == "href") {
                // href must be a route that decodes to an allowed link, and it must be on an a
                // element.
                const auto link = linkOfRoute(value);
                if (element.tag != GUMBO_TAG_A || !link || !isAllowedLink(*link)) {
                    return "a link that is not a link route: " + where;
                }
            } else if (attributeName == "src") {
                // The value is trimmed here as the writer trimmed it before its own check.
                if (element.tag != GUMBO_TAG_IMG || !isAllowedImageSource(browserUrl(value))) {
                    return "a source other than a raster data: or cid: URL: " + where;
                }
            } else if (attributeName == "style") {
                if (!isInertCss(value)) {
                    return "CSS that may load something: " + where;
                }
            } else if (!isPlainAttribute(attributeName)) {
                return "the attribute " + where;
            }
        }
        // Each text child of style is checked on its own, whereas writeStyle checked their joined
        // text.
        if (element.tag == GUMBO_TAG_STYLE) {
            for (unsigned k = 0; k < element.children.length; ++k) {
                const auto& child = *static_cast<const GumboNode*>(element.children.data[k]);
                if ((child.type == GUMBO_NODE_TEXT || child.type == GUMBO_NODE_WHITESPACE) &&
                    !isInertCss(child.v.text.text)) {
                    return std::string("a style element that may load something: ") +
                           child.v.text.text;
                }
            }
        }
        // An element's children are only visited once the element and its attributes have passed.
        for (unsigned k = 0; k < element.children.length; ++k) {
            pending.push_back(static_cast<const GumboNode*>(element.children.data[k]));
        }
    }
    return std::nullopt;
}

} // namespace quilm::kit
