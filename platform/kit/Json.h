#pragma once

#include <nlohmann/json.hpp>

namespace quilm::kit {

// Snapshots and events are JSON documents (see README.md for their shape).
using Json = nlohmann::json;

} // namespace quilm::kit
