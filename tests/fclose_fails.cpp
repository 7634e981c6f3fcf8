// Preloaded by a fault test: closing standard output fails, as it can on a
// file system that reports a lost write only then.
#include <cerrno>
#include <cstdio>

extern "C" int fclose(std::FILE* f) {
    if (f == stdout) {
        errno = EIO;
        return EOF;
    }
    // Other streams are left open: the process is about to end.
    return 0;
}
