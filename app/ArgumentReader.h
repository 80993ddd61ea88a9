#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

// Walks the words of one command line after its command names, for the commands' own options.
class ArgumentReader {
public:
    explicit ArgumentReader(std::vector<std::string> args) : args_(std::move(args)) {}

    bool done() const { return next_ >= args_.size(); }
    const std::string& peek() const { return args_[next_]; }
    std::string take() { return args_[next_++]; }

    // The value after the option just taken; nothing (and `error` says why) when it is
    // missing or is itself an option.
    std::optional<std::string> value(const std::string& option, std::string& error);
    // The value as a whole decimal number in [low, high].
    std::optional<std::int64_t> integer(const std::string& option, std::int64_t low,
                                        std::int64_t high, std::string& error);

    // A whole decimal number, nothing for anything else (signs other than a leading "-",
    // spaces, trailing text, overflow).
    static std::optional<std::int64_t> parseInteger(const std::string& text);

private:
    std::vector<std::string> args_;
    std::size_t next_ = 0;
};

} // namespace quilm
