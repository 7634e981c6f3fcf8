#include "base/pipe.hpp"

#include <algorithm>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace varnok {

void widen_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    long size = WIDE_PIPE;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        long limit = 0;
        if (std::fscanf(f, "%ld", &limit) == 1 && limit > 0) size = std::min(size, limit);
        std::fclose(f);
    }
    // A pipe made larger by its other end is not made smaller.
    int now = fcntl(fd, F_GETPIPE_SZ);
    if (now >= 0 && now < size) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
#else
    (void)fd;
#endif
}

}  // namespace varnok
