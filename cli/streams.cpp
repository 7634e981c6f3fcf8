#include "cli/streams.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/signals.hpp"
#include "cli/status.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#endif

namespace varnok {

bool file_source::rewind() { return std::fseek(f_, 0, SEEK_SET) == 0; }

long file_source::read(std::uint8_t* dst, std::size_t cap) {
    std::size_t got = std::fread(dst, 1, cap, f_);
    if (got == 0 && std::ferror(f_)) return -1;
    return static_cast<long>(got);
}

bool regular_file(std::FILE* stream, std::uint64_t& size) {
#ifdef _WIN32
    struct _stati64 st;
    bool regular = _fstati64(_fileno(stream), &st) == 0 && (st.st_mode & _S_IFREG) != 0;
#else
    struct stat st;
    bool regular = fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
#endif
    size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return regular;
}

int output_to_watch() {
#ifdef _WIN32
    return -1;
#else
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? STDOUT_FILENO : -1;
#endif
}

stream_sink::stream_sink(std::FILE* f) : f_(f) {
#ifndef _WIN32
    struct stat st;
    int fd = fileno(f_);
    // Opened to append, every write goes to the end, wherever the offset
    // stands before the first.
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags != -1)
        start_ = (flags & O_APPEND) != 0 ? static_cast<std::int64_t>(st.st_size) : lseek(fd, 0, SEEK_CUR);
#endif
}

bool stream_sink::take_back(std::uint64_t from) {
#ifdef _WIN32
    (void)from;
    return false;
#else
    if (start_ < 0 || from > written_ || failed_) return false;
    int fd = fileno(f_);
    off_t at = static_cast<off_t>(start_ + static_cast<std::int64_t>(from));
    if (ftruncate(fd, at) != 0 || lseek(fd, at, SEEK_SET) != at) return false;
    written_ = from;
    return true;
#endif
}

bool stream_sink::write(const char* data, std::size_t len) {
#ifdef _WIN32
    std::size_t put = std::fwrite(data, 1, len, f_);
    if (put == len && std::fflush(f_) == 0) return true;
    failure_ = {put, false, errno};
#else
    // Straight to the descriptor: stdio would retry a write that a signal
    // cut short, and a stop could then never end a blocked write.
    // A signal ends a waiting write early, short or with EINTR. Once the
    // grace after a stop is over, only what can go at once is written.
    int fd = fileno(f_);
    for (std::size_t done = 0; done < len;) {
        if (stop_requested()) start_stop_deadline();
        std::size_t n = len - done;
        bool given_up = false;
        if (stop_deadline_passed()) {
            pollfd ready{fd, POLLOUT, 0};
            given_up = poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0;
            n = std::min<std::size_t>(n, PIPE_BUF);  // a free pipe slot takes it whole
        }
        ssize_t put = given_up ? 0 : ::write(fd, data + done, n);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            written_ += static_cast<std::size_t>(put);
        } else if (given_up || errno != EINTR) {
            failure_ = {done, given_up, given_up ? 0 : errno};
            failed_ = true;
            return false;
        }
    }
    return true;
#endif
    failed_ = true;
    return false;
}

stream_sink& stderr_sink() {
    static stream_sink sink(stderr);
    return sink;
}

bool is_terminal(std::FILE* f) {
#ifdef _WIN32
    return _isatty(_fileno(f)) != 0;
#else
    return isatty(fileno(f)) == 1;
#endif
}

chart_style chart_style_for(std::FILE* f) {
    chart_style style;
#ifndef _WIN32
    // A terminal's own width, and its blocks where its locale's characters
    // are UTF-8 (the first of LC_ALL, LC_CTYPE and LANG that is set says);
    // elsewhere 60 columns of '#', which any reader shows alike. (A
    // Windows console keeps to these too: its code page is its own.)
    if (!is_terminal(f)) return style;
    struct winsize size {};
    if (ioctl(fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) style.width = size.ws_col;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string v = value;
        for (char& c : v) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        style.blocks = v.find("UTF-8") != std::string::npos || v.find("UTF8") != std::string::npos;
        break;
    }
#else
    (void)f;
#endif
    return style;
}

error_sink& stderr_errors() {
    static error_sink errors(stderr_sink(), is_terminal(stderr));
    return errors;
}

int close_stdout(bool write_failed, int status) {
    // Some errors show only when the stream is closed (a full disk over
    // NFS, for one); a write error already reported is not repeated. A
    // standard output that was never open fails its close with EBADF:
    // with nothing pending, nothing was lost.
    bool flushed = std::fflush(stdout) == 0;
    errno = 0;
    bool closed = std::fclose(stdout) == 0 || (flushed && errno == EBADF);
    if (!(flushed && closed) && !write_failed) {
        stderr_errors().write_error();
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    return status;
}

}  // namespace varnok
