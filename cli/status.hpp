#pragma once
// The exit statuses of every run.

namespace varnok {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_RUN = 1;  // the run failed: open, read, write, memory
constexpr int EXIT_USAGE = 2;  // the command line asks for nothing that can run

}  // namespace varnok
