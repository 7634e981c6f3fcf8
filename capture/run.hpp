#pragma once
// The whole run: read the capture, assemble packets, select and report them.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "capture/reader.hpp"
#include "report/out.hpp"

namespace varnok {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_USAGE = 2;

enum class output_format { TEXT, JSON };

// Lets a source that is about to wait for more input first hand out the
// report made so far; run_core points it at its output while it runs.
struct wait_hook {
    out_buffer* out = nullptr;
    // False once the output has failed: waiting on would be for nothing.
    bool before_wait() {
        if (out == nullptr) return true;
        out->flush();
        return !out->failed();
    }
};

struct run_options {
    std::int32_t man_filter = 0;  // 0: every packet
    output_format format = output_format::TEXT;
    bool stats = false;  // the summary on err at the end
    bool escape_controls = false;  // text fields' control bytes as \xNN
    wait_hook* hook = nullptr;  // for sources that may block
};

// What a run met, for the summary.
struct run_stats {
    std::uint64_t lines = 0, hex_lines = 0, empty_lines = 0, other_lines = 0;
    std::uint64_t packets = 0, reported = 0, repeats = 0, bad_crc = 0, distinct_mans = 0;
    std::uint32_t first_time = 0, last_time = 0;  // 0: no time stamp reported
};
// "Lines: N" and the rest, one line each.
std::string stats_text(const run_stats& s);

// Reads the capture from in, writes the report to out and any failure
// message to err; returns the exit status. Never ends the process.
int run_core(const run_options& options, byte_source& in, byte_sink& out, byte_sink& err,
             run_stats* stats = nullptr);
inline int run_core(std::int32_t man_filter, byte_source& in, byte_sink& out, byte_sink& err) {
    run_options o;
    o.man_filter = man_filter;
    return run_core(o, in, out, err);
}

// run_core on an open capture file and the standard streams; ends the
// process with its status.
[[noreturn]] void run_capture(const run_options& options, std::FILE* stream);
// The same on any source; stream (if not null) is closed at a normal end.
[[noreturn]] void run_source(const run_options& options, byte_source& in, std::FILE* stream);

// Closes standard output at the end of the run: a failure there is a
// write error, unless one was reported already. Returns the status.
int close_stdout(bool write_failed, int status);

// Sources and sinks over memory, for tests, the fuzzer and the benchmark.
class memory_source final : public byte_source {
  public:
    explicit memory_source(std::string_view bytes, bool seekable = true) : bytes_(bytes), seekable_(seekable) {}
    bool rewind() override;
    long read(std::uint8_t* dst, std::size_t cap) override;

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool seekable_;
};

}  // namespace varnok
