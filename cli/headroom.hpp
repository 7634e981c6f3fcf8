#pragma once
// Whether there is room to start a thread, decided before it starts. Under
// an address-space limit (ulimit -v) a thread takes far more than it seems
// to: its stack, and the allocator's own arena for it, are mapped whole,
// and a joined thread's stack stays mapped to be used again. A thread
// started where the run then runs short would make the run fail at limits
// where one without the thread passes; so a thread (and what it will
// hold) starts only where the process may still map all of that and
// what the run itself may need besides. Elsewhere the work stays on the
// run's thread, with the same report.

#include <cstdint>

namespace varnok {

// What a thread maps: its stack, and with allocates, an arena of its own.
std::uint64_t thread_space(bool allocates);

// The process may still map bytes more, and the headroom of the run on
// top: what a run on one thread may need besides its threads (more for a
// larger capture, whose tables grow with it).
bool room_for(std::uint64_t bytes);

// The size of the capture the run reads, for its headroom; 0 for a
// stream.
void set_capture_size(std::uint64_t size);

}  // namespace varnok
