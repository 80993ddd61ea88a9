/*
 * Reads option values and whole numbers from the words of a command line, turning a missing or
 * malformed value into the message for a usage error. integer builds on value, and value consumes
 * the next word only when it accepts it.
 */
#include "app/ArgumentReader.h"

#include <cctype>
#include <charconv>

namespace quilm {

// The next word counts as an option only when it is "--" followed by a letter, so "--", "--5" and
// "-x" are all taken as values.
std::optional<std::string> ArgumentReader::value(const std::string& option, std::string& error) {
    // "--to --subject" forgot a value; "-- Bob" (a signature) is a value.
    const bool looksLikeOption = !done() && peek().size() > 2 && peek().rfind("--", 0) == 0 &&
                                 std::isalpha(static_cast<unsigned char>(peek()[2]));
    if (done() || looksLikeOption) {
        error = option + " needs a value";
        return std::nullopt;
    }
    return take();
}

std::optional<std::int64_t> ArgumentReader::integer(const std::string& option, std::int64_t low,
                                                    std::int64_t high, std::string& error) {
    const auto text = value(option, error);
    if (!text) {
        return std::nullopt;
    }
    const auto number = parseInteger(*text);
    if (!number || *number < low || *number > high) {
        error = option + " needs a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not \"" + *text + "\"";
        return std::nullopt;
    }
    return number;
}

// Empty text and a leading '+' are refused first. from_chars then fails on overflow past int64 or
// a non-digit start, and the end check refuses trailing text such as "12a" or "12 ".
std::optional<std::int64_t> ArgumentReader::parseInteger(const std::string& text) {
    std::int64_t number = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text[0] == '+') {
        return std::nullopt;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), end, number);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return number;
}

} // namespace quilm
