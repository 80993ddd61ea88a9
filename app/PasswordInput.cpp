/*
 * Gets one password from one of three sources, tried in order: the named file, one line of
 * standard input when it is not a terminal, else a prompt on /dev/tty with echo off. Whatever the
 * source, the result is refused if a CR, LF or NUL is left in it. Each failure writes its reason
 * to io.err and returns nothing.
 */
#include "app/PasswordInput.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <sstream>

namespace quilm {

namespace {

// The file is read up to one byte past this, so that one byte shows the file is too large.
constexpr std::size_t kMaxPasswordFile = 64 * 1024;

// Reads one line from the controlling terminal with echo off; the terminal's settings are
// put back whatever happens.
std::optional<std::string> prompt(const std::string& text, CommandIo& io) {
    // The prompt uses the controlling terminal, not io.in or io.out, so it works even when
    // standard output is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        io.err << "quilmmail: no terminal to ask for the password on; use a password file\n";
        return std::nullopt;
    }
    const std::string question = text + ": ";
    (void)!::write(fd, question.data(), question.size());
    termios saved{};
    // If tcgetattr fails, reading goes on with echo unchanged, and the settings are restored only
    // when they were saved.
    const bool haveTerminal = ::tcgetattr(fd, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the final newline, so later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool ended = false;
    for (;;) {
        char c = 0;
        // One byte at a time, so nothing after the newline is consumed.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    if (haveTerminal) {
        (void)::tcsetattr(fd, TCSAFLUSH, &saved);
    }
    ::close(fd);
    // End of input or a read error before a newline yields no password, even when some bytes came.
    if (!ended) {
        io.err << "quilmmail: no password was entered\n";
        return std::nullopt;
    }
    return PasswordInput::firstLine(line);
}

} // namespace

std::string PasswordInput::firstLine(const std::string& text) {
    // With no newline, find returns npos and the whole text is kept.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::optional<std::string> PasswordInput::read(const std::optional<std::string>& file,
                                               const std::string& promptText, CommandIo& io) {
    std::optional<std::string> password;
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
            io.err << "quilmmail: cannot read the password file " << *file << ": "
                   << std::strerror(errno) << "\n";
            return std::nullopt;
        }
        std::string text;
        text.resize(kMaxPasswordFile + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxPasswordFile) {
            io.err << "quilmmail: the password file " << *file << " is too large\n";
            return std::nullopt;
        }
        // A trailing line end is how editors save a file, not part of the password.
        std::string line = firstLine(text);
        // Trailing line ends are allowed: "abc\n" and "abc\r\n" give "abc", while "abc\nx" is
        // refused.
        if (text.find('\n') != std::string::npos &&
            text.find_first_not_of("\r\n", text.find('\n')) != std::string::npos) {
            io.err << "quilmmail: the password file " << *file << " holds more than one line\n";
            return std::nullopt;
        }
        password = std::move(line);
    } else if (!io.inIsTerminal) {
        std::string line;
        if (!std::getline(io.in, line)) {
            io.err << "quilmmail: standard input ended before the password\n";
            return std::nullopt;
        }
        password = firstLine(line);
    } else {
        password = prompt(promptText, io);
        if (!password) {
            return std::nullopt;
        }
    }
    // The explicit length of 3 puts the NUL in the search set. Without it the literal would stop
    // at the NUL.
    if (password->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        io.err << "quilmmail: a password must not hold a line break or NUL\n";
        return std::nullopt;
    }
    return password;
}

} // namespace quilm
