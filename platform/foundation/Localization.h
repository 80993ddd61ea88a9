#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// The user-visible texts, looked up by key in resources/<lang>.lproj/Localizable.strings when
// they are used. The languages are the user's preferred ones ("AppleLanguages"), then English;
// a key no table has stands for itself.
class Localization {
public:
    using Table = std::map<std::string, std::string>;

    struct ParseResult {
        Table strings;
        // The first fault, with its byte offset; the entries around it are still read.
        std::string error;
        std::optional<std::size_t> errorOffset;
    };

    // The text of `key` for the user's preferred languages.
    static std::string localizedString(const std::string& key);
    // The text of `key` in the first of `languages` (then English) whose table has it.
    static std::string localizedString(const std::string& key,
                                       const std::vector<std::string>& languages);

    // A string table: lines of "key" = "value"; with /* */ and // comments, the escapes
    // \" \\ \' \n \t \r \a \b \f \v, octal \ooo and \Uxxxx, unquoted words, and the short form
    // "key"; for a key that is its own text. UTF-8 (a byte-order mark is skipped) or UTF-16 with
    // a byte-order mark; invalid bytes become U+FFFD. An entry that cannot be read is skipped
    // up to the end of its line.
    static ParseResult parseStrings(std::string_view data);

    // Forgets the tables read so far (after the resources or languages changed).
    static void reload();

    // Files larger than this are not read.
    static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
};

// Localization::localizedString.
std::string L(const std::string& key);
// A localised format with its %@, %d and %i filled in order by `args` (missing ones empty).
std::string LF(const std::string& key, const std::vector<std::string>& args);
// The same for a format already looked up.
std::string fillFormat(const std::string& format, const std::vector<std::string>& args);

} // namespace quilm
