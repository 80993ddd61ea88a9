#pragma once

#include "app/CommandIo.h"

#include <string>
#include <vector>

namespace quilm {

// `quilmmail serve`: the application with its screens, drawn by a page served on 127.0.0.1.
// Runs until SIGINT or SIGTERM, then ends as the application does (the connection stopped, the
// state saved).
class ServeCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);
};

} // namespace quilm
