#pragma once
// The run on the process's own streams: the capture file, standard input
// or a followed capture in, standard output and standard error out. Each
// of these ends the process with the run's status.

#include <cstdio>
#include <string>

#include "base/out.hpp"
#include "cli/run.hpp"

namespace varnok {

// A standard stream as a sink; a failed write is remembered. A stop
// signal gives up a write that waits (a reader that does not read).
class stream_sink final : public byte_sink {
  public:
    explicit stream_sink(std::FILE* f) : f_(f) {}
    bool write(const char* data, std::size_t len) override;
    failure last_failure() const override { return failure_; }
    bool failed() const { return failed_; }

  private:
    std::FILE* f_;
    bool failed_ = false;
    failure failure_;
};

bool is_terminal(std::FILE* f);
// How a summary written to f draws its chart.
chart_style chart_style_for(std::FILE* f);

// The process's standard error, and the one error sink over it.
stream_sink& stderr_sink();
error_sink& stderr_errors();

[[noreturn]] void run_capture(const run_options& options, std::FILE* stream);
[[noreturn]] void run_stdin(const run_options& options);
// stream: the capture as opened, or null when it could not be (yet).
[[noreturn]] void run_follow(const run_options& options, std::FILE* stream, const std::string& path);

// Closes standard output at the end of the process: a failure there is a
// write error, unless one was reported already. Returns the status.
int close_stdout(bool write_failed, int status);

}  // namespace varnok
