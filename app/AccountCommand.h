#pragma once

#include "app/CommandIo.h"
#include "ops/SettingsCheck.h"

#include <optional>
#include <string>
#include <vector>

namespace quilm {

// `quilmmail account add|list|show|delete|set|set-smtp`: mail accounts, registered, changed and
// removed through the same account and server operations, and changed under the same rules, as
// the settings screens.
class AccountCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);

    // "cram-md5" 0, "digest-md5" 1, "plain" 2; nothing for any other name.
    static std::optional<int> authenticationType(const std::string& name);
    static std::string authenticationName(int type);
    // Text that goes into a protocol command or a header line must not break it.
    static bool hasLineBreak(const std::string& text);
    // Why a value is refused, in terms of the option that gives it ("--host must not be empty",
    // "--password-file gives an empty password"); when the command line did not give it, the
    // stored value is at fault and the message names the option that changes it.
    static std::string refusal(const std::string& option, SettingsCheck::Problem problem,
                               bool given = true);
};

} // namespace quilm
