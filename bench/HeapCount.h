#pragma once

#include <cstddef>

namespace quilm::bench {

// Bytes the program holds through operator new (every container allocates through it), and
// the most it held since the last resetPeak. The allocator of this benchmark binary counts.
std::size_t heapLive();
std::size_t heapPeak();
void resetHeapPeak();

} // namespace quilm::bench
