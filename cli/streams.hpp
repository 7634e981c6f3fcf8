#pragma once
// The process's own streams as the run's sources and sinks: a capture
// file, standard output and standard error, and what the system says of
// them (a terminal, a regular file and its size, a pipe whose reader may
// go away).

#include <cstdint>
#include <cstdio>

#include "base/out.hpp"
#include "capture/reader.hpp"
#include "cli/messages.hpp"
#include "report/summary.hpp"

namespace varnok {

// A capture file read from where it stands.
class file_source final : public byte_source {
  public:
    explicit file_source(std::FILE* f) : f_(f) {}
    bool rewind() override;
    long read(std::uint8_t* dst, std::size_t cap) override;

  private:
    std::FILE* f_;
};

// A standard stream as a sink; a failed write is remembered. A stop
// signal gives up a write that waits (a reader that does not read).
// Where the stream is a regular file, what it took can be taken back:
// the file is cut to where it stood when the sink was made, and what was
// written since up to the point given.
class stream_sink final : public byte_sink {
  public:
    explicit stream_sink(std::FILE* f);
    bool write(const char* data, std::size_t len) override;
    failure last_failure() const override { return failure_; }
    bool take_back(std::uint64_t from) override;
    bool failed() const { return failed_; }

  private:
    std::FILE* f_;
    bool failed_ = false;
    failure failure_;
    std::int64_t start_ = -1;  // the file's offset when made; -1: none
    std::uint64_t written_ = 0;
};

bool is_terminal(std::FILE* f);
// How a summary written to f draws its chart.
chart_style chart_style_for(std::FILE* f);
// Whether the stream is a regular file, and then its size.
bool regular_file(std::FILE* stream, std::uint64_t& size);
// Standard output when its reader can go away while the input is idle: a
// pipe or a socket. -1 otherwise.
int output_to_watch();

// The process's standard error, and the one error sink over it.
stream_sink& stderr_sink();
error_sink& stderr_errors();

// Closes standard output at the end of the process: a failure there is a
// write error, unless one was reported already. Returns the status.
int close_stdout(bool write_failed, int status);

}  // namespace varnok
