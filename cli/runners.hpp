#pragma once
// The run on the process's own streams: the capture file, standard input
// or a followed capture in, standard output and standard error out, as
// the run plan says. Each of these ends the process with the run's
// status.

#include <cstdio>
#include <string>

#include "cli/run.hpp"

namespace varnok {

[[noreturn]] void run_capture(const run_options& options, std::FILE* stream);
[[noreturn]] void run_stdin(const run_options& options);
// stream: the capture as opened, or null when it could not be (yet).
[[noreturn]] void run_follow(const run_options& options, std::FILE* stream, const std::string& path);

}  // namespace varnok
