#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quilm::crash {

struct Finding {
    std::string kind;
    std::string detail;
};
using Findings = std::vector<Finding>;

// Where the valid list records are: (folder, message id) to the flags the journal follows.
using Placement = std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t>;

struct Observation {
    Placement placement;
};

// Reads the current home's files directly (never the cache) and reports every inconsistency
// among them: list files, records and the messages they point at, counters, scratch files.
Observation inspectStore(Findings& findings);

std::string flagNames(std::int32_t flags);

} // namespace quilm::crash
