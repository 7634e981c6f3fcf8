#include "base/zeroed.hpp"

#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace varnok {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t MAPPED_FROM = std::size_t{64} << 10;

}  // namespace

void zeroed_free::operator()(void* p) const {
#ifdef __linux__
    if (mapped != 0) {
        munmap(p, mapped);
        return;
    }
#endif
    std::free(p);
}

void* zeroed_bytes(std::size_t bytes, zeroed_free& how, bool pages_now) {
    how.mapped = 0;
#ifdef __linux__
    if (bytes >= HUGE_PAGE && bytes % HUGE_PAGE == 0) {
        // Mapped on a huge page's boundary.
        void* m = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        auto at = reinterpret_cast<std::uintptr_t>(m);
        auto from = (at + HUGE_PAGE - 1) & ~(std::uintptr_t{HUGE_PAGE} - 1);
        if (from != at) munmap(m, from - at);
        if (std::uintptr_t end = at + bytes + HUGE_PAGE; end != from + bytes)
            munmap(reinterpret_cast<void*>(from + bytes), end - from - bytes);
        madvise(reinterpret_cast<void*>(from), bytes, MADV_HUGEPAGE);
        how.mapped = bytes;
        if (pages_now) make_pages(reinterpret_cast<void*>(from), bytes);
        return reinterpret_cast<void*>(from);
    }
    if (!pages_now && bytes >= MAPPED_FROM) {
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        how.mapped = bytes;
        return m;
    }
    if (bytes >= MAPPED_FROM) {
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        how.mapped = bytes;
        return m;
    }
#else
    (void)pages_now;
#endif
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void make_pages(void* at, std::size_t bytes) {
#ifdef __linux__
#ifdef MADV_POPULATE_WRITE
    if (madvise(at, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
    // Where the system cannot, the pages come at the first touch.
    (void)at;
    (void)bytes;
#else
    (void)at;
    (void)bytes;
#endif
}

}  // namespace varnok
