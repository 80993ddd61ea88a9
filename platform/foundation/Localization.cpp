/*
 * Loads string tables written in the old-style property list format, caches them, and answers
 * lookups by key. A lookup asks Bundle for the languages to search, and for each one tableFor
 * returns the cached table or reads Localizable.strings, turns it into UTF-8 and parses it with
 * StringsParser. The first table holding the key supplies the text; otherwise the key itself is
 * returned. The cache is shared by all threads under one mutex, and reload empties it. fillFormat
 * then puts arguments into the looked-up text.
 */
#include "platform/foundation/Localization.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace quilm {

namespace {

// Characters an unquoted word of an old-style property list may hold.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_$+/:.-").find(c) != std::string_view::npos;
}

int hexValue(char c) {
    // Lowercases first, so 'B' and 'b' both give 11; -1 for anything that is not a hex digit,
    // which is how the escape readers below know where the digits end.
    const auto digit = std::string_view("0123456789abcdef")
                           .find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return digit == std::string_view::npos ? -1 : static_cast<int>(digit);
}

// The one-letter escapes and the characters they stand for.
constexpr std::string_view kEscapeLetters = "ntrabfv";
// Matches kEscapeLetters position by position: the letter at index i stands for the character at
// index i here, so 't' at index 1 becomes a tab.
constexpr std::string_view kEscapedCharacters = "\n\t\r\a\b\f\v";

// UTF-8 with invalid bytes repaired; UTF-16 with a byte-order mark converted.
std::string normalizedText(std::string_view data) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    // FF FE marks little-endian and FE FF big-endian UTF-16; the loop starts after the mark and
    // drops an odd trailing byte. For example FF FE 41 00 gives the unit 0x0041, 'A'.
    if (data.size() >= 2 &&
        ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        const bool little = byte(0) == 0xFF;
        std::u16string units;
        units.reserve(data.size() / 2);
        for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
            units.push_back(little ? static_cast<char16_t>(byte(i) | byte(i + 1) << 8)
                                   : static_cast<char16_t>(byte(i) << 8 | byte(i + 1)));
        }
        return Text::utf16ToUtf8(units);
    }
    // Without a UTF-16 mark the text is taken as UTF-8, and a UTF-8 byte-order mark is dropped.
    if (data.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
        data.remove_prefix(3);
    }
    return Text::utf16ToUtf8(Text::utf8ToUtf16(data));
}

// Walks text_ with one cursor, pos_, reading entries of the form key = value; or key; into a
// table. Only the first error is reported; after any error parsing goes on from the next line, so
// one broken entry costs at most its own line.
class StringsParser {
public:
    explicit StringsParser(std::string_view text) : text_(text) {}

    Localization::ParseResult parse() {
        Localization::ParseResult result;
        while (true) {
            if (!skipSpaceAndComments(result)) {
                break;
            }
            if (pos_ >= text_.size()) {
                break;
            }
            const std::size_t start = pos_;
            std::string failure;
            if (!readEntry(result.strings, failure)) {
                if (!result.errorOffset) {
                    result.error = failure;
                    // readQuoted moves pos_ back to the opening quote of an unclosed string, so
                    // the offset points at that quote; the start of the entry is used only when
                    // pos_ has run off the end.
                    result.errorOffset = pos_ < text_.size() ? pos_ : start;
                }
                // Skips from the line the entry began on, not from pos_, so an entry that consumed
                // several lines still moves the cursor forward without losing more than needed.
                skipLine(start);
            }
        }
        return result;
    }

private:
    // False when a comment never ends (the rest of the text is that comment).
    bool skipSpaceAndComments(Localization::ParseResult& result) {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (text_.compare(pos_, 2, "//") == 0) {
                const std::size_t end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.compare(pos_, 2, "/*") == 0) {
                const std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) {
                    if (!result.errorOffset) {
                        result.error = "comment without an end";
                        result.errorOffset = pos_;
                    }
                    pos_ = text_.size();
                    return false;
                }
                pos_ = end + 2;
            } else {
                return true;
            }
        }
        return true;
    }

    // Inside an entry, an unclosed comment is not reported: it moves pos_ to the end, and the
    // entry then fails for its missing token or ';'.
    void skipSpaceAndCommentsInEntry() {
        Localization::ParseResult ignored;
        skipSpaceAndComments(ignored);
    }

    // To the line after the one the broken entry started on: always onwards, and an entry that
    // lost its ';' does not take the next one with it.
    void skipLine(std::size_t start) {
        const std::size_t lineEnd = text_.find('\n', start);
        pos_ = lineEnd == std::string_view::npos ? text_.size() : lineEnd + 1;
    }

    bool readEntry(Localization::Table& strings, std::string& failure) {
        std::string key;
        if (!readToken(key, failure)) {
            return false;
        }
        skipSpaceAndCommentsInEntry();
        std::string value;
        if (pos_ < text_.size() && text_[pos_] == '=') {
            ++pos_;
            skipSpaceAndCommentsInEntry();
            if (!readToken(value, failure)) {
                return false;
            }
            skipSpaceAndCommentsInEntry();
        } else {
            // A key with no '=' maps to itself, so "Cancel"; gives "Cancel" → "Cancel".
            value = key;
        }
        if (pos_ >= text_.size() || text_[pos_] != ';') {
            failure = "expected ';' after the entry for \"" + key + "\"";
            return false;
        }
        ++pos_;
        // A key that appears twice keeps its later value.
        strings[std::move(key)] = std::move(value);
        return true;
    }

    bool readToken(std::string& out, std::string& failure) {
        if (pos_ < text_.size() && text_[pos_] == '"') {
            return readQuoted(out, failure);
        }
        const std::size_t start = pos_;
        // An unquoted word ends at the first character outside isWordCharacter; an empty word is
        // an error.
        while (pos_ < text_.size() && isWordCharacter(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == start) {
            failure = "expected a quoted string or a word";
            return false;
        }
        out.assign(text_.substr(start, pos_ - start));
        return true;
    }

    // Consecutive \U escapes collect in pendingUnits and are converted together, so a surrogate
    // pair written as two escapes becomes one character. Any other character flushes them first.
    bool readQuoted(std::string& out, std::string& failure) {
        const std::size_t start = pos_;
        ++pos_;
        std::u16string pendingUnits;
        const auto flushUnits = [&] {
            if (!pendingUnits.empty()) {
                Text::appendUtf16AsUtf8(pendingUnits, out);
                pendingUnits.clear();
            }
        };
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                flushUnits();
                return true;
            }
            if (c != '\\') {
                flushUnits();
                out.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) {
                break;
            }
            const char e = text_[pos_++];
            if (e == 'U' || e == 'u') {
                // Up to four hex digits, one UTF-16 unit; pairs of them form surrogate pairs.
                unsigned unit = 0;
                int digits = 0;
                while (digits < 4 && pos_ < text_.size() && hexValue(text_[pos_]) >= 0) {
                    unit = unit * 16 + static_cast<unsigned>(hexValue(text_[pos_++]));
                    ++digits;
                }
                if (digits == 0) {
                    flushUnits();
                    out.push_back(e);
                } else {
                    pendingUnits.push_back(static_cast<char16_t>(unit));
                }
                continue;
            }
            flushUnits();
            if (e >= '0' && e <= '7') {
                unsigned value = static_cast<unsigned>(e - '0');
                // Up to three octal digits: \101 gives 65, 'A'. The largest, \777, is 511 and fits
                // in one UTF-16 unit.
                for (int digits = 1;
                     digits < 3 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
                     ++digits) {
                    value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                }
                // An octal escape names a character, not a byte.
                Text::appendUtf16AsUtf8(std::u16string(1, static_cast<char16_t>(value)), out);
                continue;
            }
            // \" \\ \' and unknown escapes keep the character.
            const std::size_t letter = kEscapeLetters.find(e);
            out.push_back(letter == std::string_view::npos ? e : kEscapedCharacters[letter]);
        }
        pos_ = start;
        failure = "string without a closing quote";
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Reads in 64 KiB chunks and gives up as soon as the text read so far exceeds kMaxFileSize. A
// stream error gives nothing, while an empty file gives an empty string.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string data;
    char buffer[65536];
    // The last, short read makes read() false, but gcount() is still above zero, so those bytes
    // are appended. The next pass reads nothing and the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (data.size() > Localization::kMaxFileSize) {
            return std::nullopt;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return data;
}

struct Tables {
    std::mutex mutex;
    // By resources directory and language; nothing for a language without a readable table.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Localization::Table>>
        byLanguage;
};

Tables& tables() {
    static Tables instance;
    return instance;
}

// The cache key includes the resources directory, so a different bundle root does not reuse
// tables. A missing directory or unreadable file is cached as null and is not tried again until
// reload. A table with a parse error still keeps every entry that parsed.
std::shared_ptr<const Localization::Table> tableFor(const std::string& language) {
    Tables& all = tables();
    const auto root = Bundle::resourcePath();
    auto cacheKey = std::pair(root.value_or(std::string()), language);
    {
        std::lock_guard guard(all.mutex);
        auto found = all.byLanguage.find(cacheKey);
        if (found != all.byLanguage.end()) {
            return found->second;
        }
    }
    // The file is read and parsed without the mutex held, so two threads may both read the same
    // table.
    std::shared_ptr<const Localization::Table> table;
    if (const auto directory = Bundle::localizationPath(language)) {
        const std::string path = *directory + "/Localizable.strings";
        if (const auto data = readWholeFile(path)) {
            auto parsed = Localization::parseStrings(*data);
            if (parsed.errorOffset) {
                Diagnostics::warning(Diagnostics::Area::App,
                                     "string table " + path + ": " + parsed.error +
                                         "; the entry was skipped",
                                     static_cast<std::int64_t>(*parsed.errorOffset));
            }
            table = std::make_shared<const Localization::Table>(std::move(parsed.strings));
        } else {
            Diagnostics::warning(Diagnostics::Area::App,
                                 "string table " + path + " cannot be read or is too large");
        }
    }
    std::lock_guard guard(all.mutex);
    // Another thread may have read it meanwhile; both copies are the same.
    return all.byLanguage.emplace(std::move(cacheKey), std::move(table)).first->second;
}

} // namespace

Localization::ParseResult Localization::parseStrings(std::string_view data) {
    const std::string text = normalizedText(data);
    return StringsParser(text).parse();
}

std::string Localization::localizedString(const std::string& key,
                                          const std::vector<std::string>& languages) {
    // Languages are tried in the order searchLanguages returns them. A language without a table,
    // or whose table lacks the key, passes on to the next one.
    for (const std::string& language : Bundle::searchLanguages(languages)) {
        if (const auto table = tableFor(language)) {
            auto found = table->find(key);
            if (found != table->end()) {
                return found->second;
            }
        }
    }
    return key;
}

std::string Localization::localizedString(const std::string& key) {
    return localizedString(
        key, UserDefaults::standardUserDefaults()->stringArrayForKey("AppleLanguages"));
}

// Tables already returned stay valid through their shared_ptr. Only later lookups read the files
// again.
void Localization::reload() {
    std::lock_guard guard(tables().mutex);
    tables().byLanguage.clear();
}

std::string L(const std::string& key) {
    return Localization::localizedString(key);
}

} // namespace quilm

namespace quilm {

// Each of %@, %d and %i takes the next argument in order, whatever its type, and missing arguments
// become empty. %% gives '%', and any other '%' is copied as it is, including one at the end.
// Example: "%d of %@ (100%%)" with {"3", "7"} gives "3 of 7 (100%)".
std::string fillFormat(const std::string& format, const std::vector<std::string>& args) {
    std::string result;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == '@' || format[i + 1] == 'd' || format[i + 1] == 'i')) {
            result += next < args.size() ? args[next++] : std::string();
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            result += '%';
            ++i;
        } else {
            result += format[i];
        }
    }
    return result;
}

// Looks up the key in the user's languages, then fills its placeholders with args. A key without a
// table entry is used as the format itself.
std::string LF(const std::string& key, const std::vector<std::string>& args) {
    return fillFormat(L(key), args);
}

} // namespace quilm
