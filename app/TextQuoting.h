#pragma once

#include <string>

namespace quilm {

// Texts from mail and store files may hold control characters; never pass them to a terminal
// raw. The text in double quotes, with quotes and backslashes escaped, C0 controls and DEL as
// \xHH, C1 controls and the bidirectional controls (which reorder what follows on screen) as
// \uHHHH, and every byte that is not part of valid UTF-8 as \xHH.
std::string quoted(const std::string& text);

// A JSON document as nlohmann's dump writes it (with invalid UTF-8 already replaced), with DEL,
// C1 and bidirectional controls written as \u escapes: the same values, safe on a terminal.
std::string terminalSafeJson(const std::string& dumped);

// Seconds since 1970 as an ISO 8601 UTC time, to the second.
std::string isoUtcDate(double seconds);

} // namespace quilm
