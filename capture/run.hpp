#pragma once
// The whole run: read the capture, assemble packets, select and report them.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "capture/reader.hpp"
#include "report/out.hpp"

namespace varnok {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_USAGE = 2;

// Reads the capture from in, writes the report to out and any failure
// message to err; returns the exit status. Never ends the process.
int run_core(std::int32_t man_filter, byte_source& in, byte_sink& out, byte_sink& err);

// run_core on an open capture file and the standard streams; ends the
// process with its status.
[[noreturn]] void run_capture(std::int32_t man_filter, std::FILE* stream);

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
