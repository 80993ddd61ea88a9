#include "platform/foundation/Memory.h"

#include <cstdint>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it, which is harmless
#endif

namespace quilm {

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;

// The part of [start, end) made of whole blocks of `block` bytes.
bool wholeBlocks(std::uintptr_t start, std::uintptr_t end, std::uintptr_t block,
                 std::uintptr_t& first, std::uintptr_t& last) {
    first = (start + block - 1) & ~(block - 1);
    last = end & ~(block - 1);
    return last > first;
}

} // namespace

void Memory::prepareForWriting(void* data, std::size_t size) {
    if (!data || size < kLargeBuffer) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    // Advice only: a refusal (no huge pages configured, an older kernel) changes no result.
    if (wholeBlocks(start, start + size, kHugePage, first, last)) {
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    if (wholeBlocks(start, start + size, kPage, first, last)) {
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
}

} // namespace quilm
