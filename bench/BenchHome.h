#pragma once

#include <string>

namespace quilm::bench {

// One temporary application home for the whole benchmark run.
const std::string& home();

} // namespace quilm::bench
