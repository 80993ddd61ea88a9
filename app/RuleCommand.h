#pragma once

#include "app/CommandIo.h"

#include <string>
#include <vector>

namespace quilm {

// `quilmmail rule list|add|delete|apply`: the filing rules of an account, changed through the
// same rule operations as the rule screens (one rule per folder; a message matching any of its
// conditions is filed there), and the account's mail re-filed after a change as they do.
class RuleCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);
};

} // namespace quilm
