#pragma once

#include "app/CommandIo.h"

#include <string>
#include <vector>

namespace quilm {

// `quilmmail delete|move|flag` and `quilmmail folder add|rename|move|delete`: what a user does
// to messages and folders on the screens, through the same operations, so that for an IMAP
// account the change is made here at once and queued for the server (replayed at the next
// receive, also when it is made while the server cannot be reached).
class MessageCommand {
public:
    static bool handles(const std::string& command);
    static int run(const std::string& command, const std::vector<std::string>& args,
                   const GlobalOptions& global, CommandIo& io);
};

} // namespace quilm
