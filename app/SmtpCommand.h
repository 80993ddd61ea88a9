#pragma once

#include "app/CommandIo.h"

#include <string>
#include <vector>

namespace quilm {

// `quilmmail smtp add|list|delete`: outgoing servers, registered and removed through the same
// server operations as the settings screens use.
class SmtpCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);
};

} // namespace quilm
