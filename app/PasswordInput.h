#pragma once

#include "app/CommandIo.h"

#include <optional>
#include <string>

namespace quilm {

// Where a command gets a password: a file named by an option, else one line of standard input
// when that is not a terminal, else a prompt on the terminal with echo off. The password is
// never echoed, printed or logged.
class PasswordInput {
public:
    // Nothing (with the reason on io.err) when the file cannot be read, input ended, or the
    // password holds a line break or NUL (it goes into a protocol command line).
    static std::optional<std::string> read(const std::optional<std::string>& file,
                                           const std::string& prompt, CommandIo& io);
    // The first line of `text` without its line end.
    static std::string firstLine(const std::string& text);
};

} // namespace quilm
