#pragma once
// One regular file read on several threads (--threads): the capture is cut
// after line feeds into parts, and each part is assembled and rendered on
// a thread of its own, from the state assembly had at its start, into a
// report of its own that goes out in turn. The result is the report a
// single thread makes, byte for byte.
//
// A part's state at its start is known only once the part before it is
// assembled, which is what takes the time. So each part is first read
// into memory and framed there from a clean start, as if the capture began
// there: which packets it holds, and what it wrote of the packet buffer
// and conversion area. Common lines are framed by converting only the
// header lines; a part with any other line goes through the assembler. In
// capture order, each framing is then checked against the true state
// before it (a clean framing state, and no block stored with bytes of the
// area from before the part) and the true state after it follows; the rare
// part whose framing does not hold is framed again from the true state.
// The repeat marks come from the one seen set in the same pass. Then each
// part is assembled again from its true start, from the same bytes in
// memory, with its marks, and rendered. Whatever cannot be settled this
// way (a read error, memory running out, --count reached) goes on from
// that part on one thread.

#include <cstddef>
#include <cstdint>

#include "capture/ranges.hpp"
#include "cli/run.hpp"

namespace varnok {

struct thread_plan {
    unsigned threads = 2;  // workers
    // About how many bytes a part holds: each part starts after the first
    // empty line (or line feed) from a multiple of this on.
    std::size_t part_size = std::size_t{1} << 19;
    // How much of its report a part may hold before its turn; past it, it
    // waits for its turn and writes itself. 0: a share of the run's 48 MiB.
    std::size_t held = 0;
    // The most bytes of a part read into memory for its framing and its
    // rendering; a longer one (a stretch without line feeds carries a part
    // on) is read from the capture for each. 0: its size and the stretch
    // looked through for its start.
    std::size_t in_memory = 0;
};

// What the run's threads and the parts they hold may map, at most, besides
// what a run on one thread needs.
std::uint64_t threaded_space(const thread_plan& plan);

// The same report, messages and status as run_core on the same bytes, but
// for the summary after a failed write, which counts what assembly met by
// then. in is read from offset 0 on.
int run_threaded(const run_options& options, range_source& in, const thread_plan& plan, byte_sink& out,
                 byte_sink& err, run_stats* stats = nullptr);

}  // namespace varnok
