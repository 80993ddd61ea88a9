// Counts what operator new hands out, and fixes how the C library serves large blocks so that
// no figure depends on what an earlier benchmark left on the heap: without this, the C library
// raises its mapping threshold after the first large free, and later large buffers come from
// pages already touched, which made the same parse 8 ms or 183 ms depending on the order.
#include "HeapCount.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace quilm::bench {
namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

// Every block of 128 KiB or more is mapped afresh and returned when freed, as in a process that
// receives one large message: its pages are faulted in each time, which the figures include.
// A sanitizer's allocator has no such setting; only the counts matter there.
[[maybe_unused]] const bool heapFixed = [] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1 || mallopt(M_TRIM_THRESHOLD, 128 * 1024) != 1) {
        std::fputs("cannot fix the heap's mapping threshold; figures would not repeat\n", stderr);
        std::abort();
    }
#endif
    return true;
}();

void added(std::size_t n) {
    const std::size_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

} // namespace

std::size_t heapLive() {
    return live.load(std::memory_order_relaxed);
}

std::size_t heapPeak() {
    return peak.load(std::memory_order_relaxed);
}

void resetHeapPeak() {
    peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace quilm::bench

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) {
        throw std::bad_alloc();
    }
    quilm::bench::added(malloc_usable_size(p));
    return p;
}

void operator delete(void* p) noexcept {
    if (p) {
        quilm::bench::live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
        std::free(p);
    }
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

// The nothrow form (std::stable_sort's temporary buffer) must pair with the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p) {
        quilm::bench::added(malloc_usable_size(p));
    }
    return p;
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
