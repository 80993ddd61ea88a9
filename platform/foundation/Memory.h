#pragma once

#include <cstddef>

namespace quilm {

// Memory a large buffer is about to be filled into. Fresh pages of a large allocation cost a
// trap each on first write, which on virtual machines takes longer than copying the page;
// megabytes of mail text would spend most of their time there.
class Memory {
public:
    // Buffers smaller than this are left alone: they come from pages already in use.
    static constexpr std::size_t kLargeBuffer = 2 * 1024 * 1024;

    // Asks the kernel for huge pages under [data, data + size) and to fault it in at once. Only
    // advice: where the kernel declines, the buffer works the same, only slower to fill.
    static void prepareForWriting(void* data, std::size_t size);
};

} // namespace quilm
