#pragma once

#include <string>

namespace quilm {

// Texts from mail may hold control characters; never pass them to a terminal raw. The text in
// double quotes, with control characters, quotes and backslashes escaped.
std::string quoted(const std::string& text);

} // namespace quilm
