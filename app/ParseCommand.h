#pragma once

#include <ostream>
#include <string>

namespace quilm {

// `quilmmail parse FILE`: parses one raw message file as a received message and prints its
// header fields, the chosen message text and its part tree, as text or JSON. Nothing is
// stored.
class ParseCommand {
public:
    // 0 on success; 1 when the file cannot be read or the message is past a parse cap.
    static int run(const std::string& path, bool json, std::ostream& out, std::ostream& err);
};

} // namespace quilm
