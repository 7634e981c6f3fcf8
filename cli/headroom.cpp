#include "cli/headroom.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>

#ifndef _WIN32
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace varnok {
namespace {

// What a run on one thread may map besides its threads: a small capture
// runs in about 12 MiB in all.
constexpr std::uint64_t HEADROOM = std::uint64_t{32} << 20;
// Past this, a capture adds no more to the headroom.
constexpr std::uint64_t HEADROOM_CAPTURE = std::uint64_t{1} << 30;

std::atomic<std::uint64_t> capture_size{0};

}  // namespace

std::uint64_t thread_space(bool allocates) {
    std::uint64_t stack = std::uint64_t{8} << 20;
#ifndef _WIN32
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size != 0) stack = size;
        pthread_attr_destroy(&attr);
    }
#endif
    // A guard page, and the thread's own data.
    stack += std::uint64_t{1} << 16;
    // The allocator's arena for a thread that allocates: 64 MiB of
    // address space where pointers are 64 bits.
    std::uint64_t arena = sizeof(void*) >= 8 ? std::uint64_t{64} << 20 : std::uint64_t{1} << 20;
    return stack + (allocates ? arena : 0);
}

bool room_for(std::uint64_t bytes) {
#ifdef _WIN32
    (void)bytes;
    return true;
#else
    std::uint64_t all = bytes + HEADROOM + std::min(capture_size.load(std::memory_order_relaxed), HEADROOM_CAPTURE);
    // Past what a pointer reaches, the mapping fails as it should.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(all, std::numeric_limits<std::size_t>::max()));
    // Mapped and given back at once: no page of it is ever touched, and
    // it is kept from nothing.
    void* p = mmap(nullptr, want, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, want);
    return true;
#endif
}

void set_capture_size(std::uint64_t size) { capture_size.store(size, std::memory_order_relaxed); }

}  // namespace varnok
