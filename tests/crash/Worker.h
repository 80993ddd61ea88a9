#pragma once

#include <cstdint>
#include <string>

namespace quilm::crash {

// One writer the harness kills: takes the home's writer lock, then runs random operations
// through the application's own store code, journaling each to standard output (see
// Journal.h). Returns the process's exit status.
int runWorker(const std::string& home, std::uint64_t seed, int operations);

} // namespace quilm::crash
