#pragma once
// A larger pipe between the tool and its neighbours: the kernel's 64 KiB
// default makes writer and reader wait for each other every 64 KiB, and
// the report moves through a pipe at a fraction of its speed to a file.

#include <cstddef>

namespace varnok {

// The size asked for.
constexpr std::size_t WIDE_PIPE = std::size_t{1} << 20;

// When fd is a pipe or a FIFO smaller than WIDE_PIPE, asks the kernel for
// WIDE_PIPE bytes, or for the most it gives an unprivileged process
// (/proc/sys/fs/pipe-max-size) where that is less. Anything else, or a
// refusal (the user's pipes are over their share), leaves it as it is.
void widen_pipe(int fd);

}  // namespace varnok
