#pragma once
// Zeroed memory for tables whose slots are empty when all zero, had from
// the system in the way that costs least to fill: where the system has
// them, blocks of whole huge pages are mapped as such, and other large
// blocks are mapped with their pages made at once. A table is touched all
// over as it fills, and a page fault costs as much as filling thousands of
// slots (one made with the mapping, about half as much; a huge page takes
// the place of 512).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace varnok {

// Freed as it was had: a mapping of `mapped` bytes, or from calloc (0).
struct zeroed_free {
    std::size_t mapped = 0;
    void operator()(void* p) const;
};

// `bytes` of zeroed memory, and how it is to be freed. pages_now: false
// for memory touched only here and there, whose pages are made as they
// are first written. Throws std::bad_alloc.
void* zeroed_bytes(std::size_t bytes, zeroed_free& how, bool pages_now = true);

// The pages of a stretch of zeroed memory had from zeroed_bytes made now,
// where the system can (else they come as they are first written): for
// memory made ready a piece at a time before it is used.
void make_pages(void* at, std::size_t bytes);

template <class T> using zeroed = std::unique_ptr<T[], zeroed_free>;
template <class T> zeroed<T> zeroed_array(std::size_t n, bool pages_now = true) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    zeroed_free how;
    void* p = zeroed_bytes(n * sizeof(T), how, pages_now);
    return zeroed<T>(static_cast<T*>(p), how);
}

}  // namespace varnok
