#include "cli/streams.hpp"

#include "cli/signals.hpp"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#endif

namespace varnok {
namespace {

class file_source final : public byte_source {
  public:
    explicit file_source(std::FILE* f) : f_(f) {}
    bool rewind() override { return std::fseek(f_, 0, SEEK_SET) == 0; }
    long read(std::uint8_t* dst, std::size_t cap) override {
        std::size_t got = std::fread(dst, 1, cap, f_);
        if (got == 0 && std::ferror(f_)) return -1;
        return static_cast<long>(got);
    }

  private:
    std::FILE* f_;
};

// The run on any source; stream (if not null) is closed at a normal end.
[[noreturn]] void run_source(const run_options& options, byte_source& in, std::FILE* stream) {
    // The report is buffered in large blocks already; stdio's own buffers
    // would only add a copy.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stream_sink out(stdout);
    int status = run_core(options, in, out, stderr_sink());
    if (status == EXIT_OK && stream != nullptr) std::fclose(stream);
    std::exit(close_stdout(out.failed(), status));
}

}  // namespace

bool stream_sink::write(const char* data, std::size_t len) {
#ifdef _WIN32
    std::size_t put = std::fwrite(data, 1, len, f_);
    if (put == len && std::fflush(f_) == 0) return true;
    failure_ = {put, false};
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
        } else if (given_up || errno != EINTR) {
            failure_ = {done, given_up};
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

void run_capture(const run_options& options, std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    file_source in(stream);
    run_source(options, in, stream);
}

namespace {

// Standard output when its reader can go away while the input is idle: a
// pipe or a socket. -1 otherwise.
int output_to_watch() {
#ifdef _WIN32
    return -1;
#else
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? STDOUT_FILENO : -1;
#endif
}

}  // namespace

void run_stdin(const run_options& options) {
    live_hook hook;
    stdin_source in(hook, output_to_watch());
    run_options o = options;
    o.hook = &hook;
    run_source(o, in, nullptr);
}

void run_follow(const run_options& options, std::FILE* stream, const std::string& path) {
    install_stop_handlers();
    live_hook hook;
    // The stream is not read again: its descriptor is the follow's from
    // here on, to close for the next file at the name.
    follow_source in(stream == nullptr ? -1 : fileno(stream), path, hook, output_to_watch());
    run_options o = options;
    o.hook = &hook;
    run_source(o, in, nullptr);
}

}  // namespace varnok
