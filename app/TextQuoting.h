#pragma once

#include <string>

namespace quilm {

// Texts from mail may hold control characters; never pass them to a terminal raw. The text in
// double quotes, with control characters, quotes and backslashes escaped.
std::string quoted(const std::string& text);

// Seconds since 1970 as an ISO 8601 UTC time, to the second.
std::string isoUtcDate(double seconds);

} // namespace quilm
