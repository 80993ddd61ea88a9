#pragma once

#include "app/CommandIo.h"

#include <string>
#include <vector>

namespace quilm {

// `quilmmail smtp add|list|set|delete`: outgoing servers, registered, changed and removed
// through the same server operations, and changed under the same rules, as the settings screens.
class SmtpCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);
};

} // namespace quilm
