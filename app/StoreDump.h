#pragma once

#include <ostream>
#include <string>

namespace quilm {

// Read-only dump of a home's Documents tree, as text or JSON.
class StoreDump {
public:
    static int run(const std::string& home, bool json, std::ostream& out, std::ostream& err);
};

} // namespace quilm
