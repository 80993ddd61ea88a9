#pragma once

#include "app/CommandIo.h"

#include <optional>
#include <string>
#include <vector>

namespace quilm {

// `quilmmail account add|list|show|delete|set-smtp`: mail accounts, registered and removed
// through the same account and server operations as the settings screens use.
class AccountCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);

    // "cram-md5" 0, "digest-md5" 1, "plain" 2; nothing for any other name.
    static std::optional<int> authenticationType(const std::string& name);
    static std::string authenticationName(int type);
    // Text that goes into a protocol command or a header line must not break it.
    static bool hasLineBreak(const std::string& text);
};

} // namespace quilm
