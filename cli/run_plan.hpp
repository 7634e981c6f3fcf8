#pragma once
// How a run on the process's own streams is made, decided once before it
// starts: whether the capture is read in parts on several threads and of
// what size, whether the report is written on a thread of its own, and
// whether the capture is read ahead. From the options, the capture and
// standard output as the system has them, and the knobs.
//
// The knobs are environment variables that the tests and the benchmark
// set to force one way or the other; a user needs none. Those that shape
// a run are read here, once (run_knobs). Two more are read where they are
// used, so that the programs without a run (the unit tests, the fuzzers
// and the benchmarks) honour them too:
//   VARNOK_SIMD=scalar|sse2|ssse3|avx2   a lower vector level (base/simd, before main)
//   VARNOK_SEEN_SEED=N                   the seen set's hash seed (capture/seen)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/messages.hpp"
#include "cli/run.hpp"
#include "cli/threads.hpp"

namespace varnok {

struct run_knobs {
    // VARNOK_WRITER_THREAD=off: the report written in line, for the
    // benchmark's figure of what the thread gains.
    bool writer_thread = true;
    // VARNOK_READ_AHEAD=off: a large capture read in line, for the
    // benchmark's figure of what reading ahead gains; =on: any regular
    // file read ahead, on any processors, for the tests.
    enum class ahead { AUTO, OFF, ON } read_ahead = ahead::AUTO;
    // VARNOK_THREAD_PART=BYTES: with --threads, parts of that size, and no
    // size below which a capture stays on one thread (for the tests); 0:
    // not set.
    std::size_t thread_part = 0;
    // VARNOK_MOSQUITTO_LIBRARY=SONAME: --mqtt loads that library instead
    // of libmosquitto's (for the test of one that cannot be loaded);
    // empty: not set.
    std::string mosquitto_library;
    // VARNOK_PAGE_LIMIT=BYTES: a page is refused once its packets pass
    // that many bytes rather than PAGE_PACKET_BYTES (for the tests of the
    // refusal); 0: not set.
    std::uint64_t page_limit = 0;
};
run_knobs knobs_from_environment();

struct run_plan {
    run_knobs knobs;
    // The capture read in parts on plan.threads threads (--threads; 0 is
    // one a core).
    bool on_threads = false;
    thread_plan threads;
    // Why the run is on one thread although --threads asked for more.
    std::optional<error_sink::one_thread> one_thread;
    bool writer_thread = false;  // the report to a regular file on a thread of its own
    bool read_ahead = false;  // the capture read ahead on a thread of its own
    std::uint64_t capture_size = 0;  // of a regular file
};

// The plan of a run of a capture file.
run_plan plan_capture(const run_options& options, std::FILE* stream, const run_knobs& knobs);
// The plan of a live run (standard input, or a followed capture): one
// thread, reading and writing in line.
run_plan plan_live(const run_options& options, error_sink::one_thread why, const run_knobs& knobs);

}  // namespace varnok
