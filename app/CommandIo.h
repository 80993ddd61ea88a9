#pragma once

#include <chrono>
#include <iosfwd>
#include <ostream>
#include <string>

namespace quilm {

// Exit statuses of the command line; scripts rely on them, so they never change meaning.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,        // anything else: a missing account, a store write that failed
    kExitUsage = 2,          // bad usage: unknown command or option, a missing or bad value
    kExitConnectFailed = 3,  // a server could not be reached (nothing was received or sent)
    kExitLoginFailed = 4,    // a server refused the log-in (nothing was received or sent)
    kExitPartialFailure = 5, // some messages or servers failed, others went through
    kExitHomeInUse = 6,      // another process writes the home
    kExitInterrupted = 130,  // a receive or send stopped by SIGINT or SIGTERM
};

// Where a command reads and writes; the terminal flags choose prompts and live progress.
struct CommandIo {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool inIsTerminal = false;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
};

// Options that come before or after any command's own.
struct GlobalOptions {
    std::string home;                          // resolved application home
    std::chrono::milliseconds lockWait{10000}; // how long to wait for another writer
};

inline int usageError(CommandIo& io, const std::string& message) {
    io.err << "quilmmail: " << message << "\n(quilmmail --help lists the commands and options)\n";
    return kExitUsage;
}

} // namespace quilm
