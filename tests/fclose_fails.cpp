// Preloaded by the fault tests: closing a stream whose file's name ends in
// ".fails-at-close" fails (standard output's too), as it can on a file
// system that reports a lost write only then.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int fclose(std::FILE* f) {
    constexpr std::string_view MARK = ".fails-at-close";
    char path[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fileno(f));
    ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n >= static_cast<ssize_t>(MARK.size()) && std::string_view(path, static_cast<std::size_t>(n)).ends_with(MARK)) {
        errno = EIO;
        return EOF;
    }
    // Other streams are left open: the process is about to end.
    return 0;
}
