#pragma once

#include <cstddef>

namespace quilm {

// Unpredictable bytes for nonces. The source is OpenSSL's generator unless a test has put in
// one that fails; every caller must give up when it gets none, never go on with what it has.
using RandomSource = bool (*)(unsigned char* out, std::size_t length);

// Fills `out` from the current source; false when it could not.
[[nodiscard]] bool randomBytes(unsigned char* out, std::size_t length);
// Installs `source` (nullptr for OpenSSL's) and returns the one it replaces.
RandomSource setRandomSource(RandomSource source);

} // namespace quilm
