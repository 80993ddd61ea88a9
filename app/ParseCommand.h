#pragma once

#include "mime/MessageComponent.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace quilm {

// `quilmmail parse FILE`: parses one raw message file as a received message and prints its
// header fields, the chosen message text, its part tree and what the parser had to repair
// ("warnings"), as text or JSON. Nothing is stored. The command reads plain message files; `--pop3`
// reads dot-stuffed POP3 data.
class ParseCommand {
public:
    // Received messages are capped at this size by the network layer too.
    static constexpr std::uintmax_t kMaxMessageSize = 256u * 1024 * 1024;

    // 0 on success; 1 when the file is not a regular file, is larger than kMaxMessageSize,
    // cannot be read or is past a parse cap. The command line passes Plain unless --pop3 is
    // given; callers that hold POP3 data keep the default.
    static int run(const std::string& path, bool json, std::ostream& out, std::ostream& err,
                   MessageFraming framing = MessageFraming::Pop3);
};

} // namespace quilm
