#include "app/ParseCommand.h"
#include "app/StoreDump.h"
#include "platform/foundation/ApplicationHome.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* kUsage = R"(usage: quilmmail [--help] [--version] <command> [options]

commands:
  store [--home DIR] [--json]   print what a home's Documents tree holds (read-only)
  parse FILE [--json] [--pop3]  print what the parser makes of a raw message: header fields,
                                the body text and the tree of parts

options:
  --home DIR   the application home (default: $QUILM_HOME, else
               $XDG_DATA_HOME/quilmmail, else ~/.local/share/quilmmail)
  --json       machine-readable output
  --pop3       parse FILE as POP3 data: a leading ".." stands for "." and a lone "." line
               ends the message (by default FILE is a plain message file, where such lines
               are text)
  --help       this text
  --version    the program's version
)";

int usageError(const std::string& message) {
    std::cerr << "quilmmail: " << message << "\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> command;
    std::optional<std::string> file;
    std::optional<std::string> home;
    bool json = false;
    bool pop3 = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "quilmmail " << QUILM_VERSION << "\n";
            return 0;
        }
        if (a == "--home") {
            if (i + 1 >= args.size()) {
                return usageError("--home needs a directory");
            }
            home = args[++i];
        } else if (a == "--json") {
            json = true;
        } else if (a == "--pop3") {
            pop3 = true;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option " + a);
        } else if (!command) {
            command = a;
        } else if (*command == "parse" && !file) {
            file = a;
        } else {
            return usageError("unexpected argument " + a);
        }
    }
    if (!command) {
        return usageError("no command given");
    }
    if (*command == "store") {
        return quilm::StoreDump::run(quilm::ApplicationHome::resolve(home), json, std::cout,
                                     std::cerr);
    }
    if (*command == "parse") {
        if (!file) {
            return usageError("parse needs a message file");
        }
        return quilm::ParseCommand::run(*file, json, std::cout, std::cerr,
                                        pop3 ? quilm::MessageFraming::Pop3
                                             : quilm::MessageFraming::Plain);
    }
    return usageError("unknown command " + *command);
}
