/*
 * Serves reads of one open file by offset and cuts the file into parts that begin just after a
 * line feed. part_start probes for a cut; a range_part then walks its own stretch through read_at.
 * Since each call brings its offset, the parts share no read position.
 */
#include "capture/ranges.hpp"

#include <cerrno>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace varnok {
namespace {

// Reads go to page-aligned buffers; starting each at a page of the file
// too keeps the kernel's copy on its fast path.
constexpr std::uint64_t PAGE = 4096;

}  // namespace

file_ranges::file_ranges(std::FILE* f) : fd_(fileno(f)) {}

long file_ranges::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t cap) {
#ifdef _WIN32
    std::lock_guard<std::mutex> lock(seek_);
    if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    // _read returns an int, so a request is held to 1 GiB and its count always fits.
    unsigned n = cap > (1u << 30) ? (1u << 30) : static_cast<unsigned>(cap);
    return _read(fd_, dst, n);
#else
    for (;;) {
        ssize_t got = pread(fd_, dst, cap, static_cast<off_t>(offset));
        // A signal that lands before any byte is read is no error: the same read is made again.
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
#endif
}

long range_part::read(std::uint8_t* dst, std::size_t cap) {
    if (at_ >= to_) return 0;
    std::uint64_t n = to_ - at_ < cap ? to_ - at_ : cap;
    // From 5000 with a large cap, n becomes 3192, so that the next read starts at 8192.
    if (at_ % PAGE != 0 && n > PAGE - at_ % PAGE) n = PAGE - at_ % PAGE;
    long got = src_.read_at(at_, dst, static_cast<std::size_t>(n));
    if (got > 0) at_ += static_cast<std::uint64_t>(got);
    // With NO_END a zero is the ordinary end, so only a bounded part is marked.
    if (got == 0 && to_ != NO_END) ended_early_ = true;
    return got;
}

std::uint64_t part_start(range_source& src, std::uint64_t at, std::size_t look) {
    constexpr std::size_t STEP = 4096;
    auto buf = std::make_unique<std::uint8_t[]>(STEP + 1);
    std::uint64_t first_line_end = range_part::NO_END;
    bool after_line_feed = false;  // the byte before the stretch was one
    for (std::size_t done = 0; done < look;) {
        long got = src.read_at(at + done, buf.get(), STEP < look - done ? STEP : look - done);
        if (got <= 0) break;
        auto n = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                after_line_feed = false;
                continue;
            }
            // With at = 1000 and "ab\n\ncd", the first line feed records 1003 as the fallback and
            // the second returns 1004. The flag outlives a step, so a pair split between two reads
            // still counts.
            if (after_line_feed) return at + done + i + 1;
            if (first_line_end == range_part::NO_END) first_line_end = at + done + i + 1;
            after_line_feed = true;
        }
        done += n;
    }
    return first_line_end;
}

}  // namespace varnok
