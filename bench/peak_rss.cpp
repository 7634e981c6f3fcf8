// peak_rss COMMAND [ARGUMENT...]: the command's peak memory. Stands in for
// /usr/bin/time -v where that is missing; itself small, so that its own
// pages before the exec stay below what it measures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/args.hpp"

namespace {

constexpr char USAGE[] =
    "usage: peak_rss COMMAND [ARGUMENT...]\n"
    "Runs COMMAND with its standard output on /dev/null, prints its peak\n"
    "resident set size in kB and exits with its status.\n";

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument can ask for help: the rest are the command's.
    if (argc >= 2 && bench_args::is_help(argv[1])) return bench_args::usage(USAGE, true);
    if (argc < 2) return bench_args::usage(USAGE, false);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "peak_rss: cannot start a process: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "peak_rss: cannot run %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::fprintf(stderr, "peak_rss: cannot wait for %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
