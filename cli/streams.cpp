#include "cli/streams.hpp"

#include "capture/read_ahead.hpp"

#include "cli/signals.hpp"
#include "cli/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <sys/ioctl.h>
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

// Output to a regular file, where the kernel's copy into the file takes
// longer than making the report: a thread of its own writes one block
// while the next is filled. The first failed write ends the writing; it
// shows at the next block handed over, or when the run drains its output.
class file_writer final : public byte_sink {
  public:
    // Throws std::bad_alloc, or std::system_error when no thread can be had.
    explicit file_writer(stream_sink& out)
        : out_(out), blocks_{std::make_unique<char[]>(BLOCK), std::make_unique<char[]>(BLOCK)},
          thread_([this] { loop(); }) {}
    ~file_writer() {
        drain();
        quit_ = true;
        asked_.release();
        thread_.join();
    }
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;

    bool write(const char* data, std::size_t len) override {
        while (len != 0) {
            if (failed_) return false;
            std::size_t n = std::min(len, BLOCK - fill_);
            std::memcpy(blocks_[current_].get() + fill_, data, n);
            fill_ += n;
            data += n;
            len -= n;
            if (fill_ == BLOCK) hand_over();
        }
        return !failed_;
    }
    bool drain() override {
        if (fill_ != 0) hand_over();
        idle_.acquire();  // the block under way is written
        idle_.release();
        return !failed_;
    }

  private:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;

    void hand_over() {
        idle_.acquire();
        if (!failed_) {
            job_ = blocks_[current_].get();
            job_size_ = fill_;
            asked_.release();
            current_ ^= 1;
        } else {
            idle_.release();
        }
        fill_ = 0;
    }
    void loop() {
        for (;;) {
            asked_.acquire();
            if (quit_) return;
            if (!out_.write(job_, job_size_)) failed_ = true;
            idle_.release();
        }
    }

    stream_sink& out_;
    std::unique_ptr<char[]> blocks_[2];
    int current_ = 0;  // the block being filled
    std::size_t fill_ = 0;
    const char* job_ = nullptr;  // the block being written
    std::size_t job_size_ = 0;
    std::binary_semaphore asked_{0}, idle_{1};
    std::atomic<bool> failed_{false};
    bool quit_ = false;
    std::thread thread_;
};

// VARNOK_WRITER_THREAD=off keeps the writes in line, for the benchmark's
// figure of what the thread gains.
bool writer_thread_wanted() {
#ifdef _WIN32
    return false;
#else
    const char* env = std::getenv("VARNOK_WRITER_THREAD");
    if (env != nullptr && std::string_view(env) == "off") return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

// Whether the stream is a regular file, and then its size.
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

// The processors this process may run on (its affinity mask where the
// system has one), at least 1.
unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// More than one processor to run on: else a second thread only takes
// turns with the first.
bool spare_processor() { return usable_processors() >= 2; }

// A regular file of a size worth a thread is read ahead. VARNOK_READ_AHEAD
// =off reads it in line, for the benchmark's figure of what reading ahead
// gains; =on reads any regular file ahead, on any processors, for the
// tests.
bool read_ahead_wanted(std::FILE* stream) {
    const char* env = std::getenv("VARNOK_READ_AHEAD");
    std::string_view asked = env != nullptr ? env : "";
    if (asked == "off") return false;
    // A smaller capture is read before the thread pays for its start and
    // its hand-overs (measured here: a loss at 8 MB, even at 32 MB, a gain
    // of about a tenth at 115 MB).
    std::uint64_t from = asked == "on" ? 0 : std::uint64_t{32} << 20;
    if (asked != "on" && !spare_processor()) return false;
    std::uint64_t size;
    return regular_file(stream, size) && size >= from;
}

// The run on any source; stream (if not null) is closed at a normal end.
// A run that is not live writes a regular file on a thread of its own,
// and reads a large file (in, over stream) ahead on another.
[[noreturn]] void run_source(const run_options& options, byte_source& in, std::FILE* stream) {
    // The report is buffered in large blocks already; stdio's own buffers
    // would only add a copy.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stream_sink out(stdout);
    std::unique_ptr<file_writer> writer;
    std::unique_ptr<read_ahead_source> ahead;
    if (options.hook == nullptr) {
        // No thread or no room for its blocks: the writes, or the reads,
        // stay in line.
        try {
            if (writer_thread_wanted()) writer = std::make_unique<file_writer>(out);
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
        try {
            if (stream != nullptr && read_ahead_wanted(stream)) ahead = std::make_unique<read_ahead_source>(in);
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
    }
    byte_source& source = ahead ? static_cast<byte_source&>(*ahead) : in;
    int status = writer ? run_core(options, source, *writer, stderr_sink()) : run_core(options, source, out, stderr_sink());
    // Its thread reads the stream: it is done before the stream is closed.
    ahead.reset();
    writer.reset();
    if (status == EXIT_OK && stream != nullptr) std::fclose(stream);
    std::exit(close_stdout(out.failed(), status));
}

}  // namespace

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

namespace {

// Below this size a capture is read on one thread: parts and threads
// would cost more than they gain.
constexpr std::uint64_t THREADS_FROM = std::uint64_t{4} << 20;

// The threads --threads asks for: 0 is one for each processor the
// process may use.
unsigned threads_wanted(const run_options& options) {
    return options.threads != 0 ? options.threads : usable_processors();
}

// The threaded run, which ends the process; it returns only when no
// thread could be started (nothing is written then).
void run_on_threads(const run_options& options, std::FILE* stream, const thread_plan& plan) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stream_sink out(stdout);
    file_ranges in(stream);
    int status;
    try {
        status = run_threaded(options, in, plan, out, stderr_sink());
    } catch (const std::system_error&) {
        return;
    }
    if (status == EXIT_OK) std::fclose(stream);
    std::exit(close_stdout(out.failed(), status));
}

// VARNOK_THREAD_PART=BYTES, for the tests: parts of that size, and no
// size below which a capture stays on one thread.
bool forced_part_size(std::size_t& size) {
    const char* env = std::getenv("VARNOK_THREAD_PART");
    if (env == nullptr || *env < '1' || *env > '9') return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(env, &end, 10);
    if (*end != '\0' || v == 0) return false;
    size = static_cast<std::size_t>(v);
    return true;
}

}  // namespace

void run_capture(const run_options& options, std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    thread_plan plan;
    plan.threads = threads_wanted(options);
    if (plan.threads > 1 && (!options.outputs.empty() || !options.report)) {
        // The outputs of --output are handed each packet in turn.
        if (options.threads_given) stderr_errors().threads_note(error_sink::one_thread::OUTPUTS);
    } else if (plan.threads > 1) {
        std::uint64_t from = THREADS_FROM;
        if (forced_part_size(plan.part_size)) from = 0;
        std::uint64_t size;
        bool regular = regular_file(stream, size);
        bool large = regular && size >= from;
        if (large) run_on_threads(options, stream, plan);
        if (options.threads_given && !large)
            stderr_errors().threads_note(regular ? error_sink::one_thread::SMALL : error_sink::one_thread::NOT_REGULAR);
    }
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
    if (options.threads_given && threads_wanted(options) > 1) stderr_errors().threads_note(error_sink::one_thread::STDIN);
    install_stop_handlers();
    if (options.watch != nullptr) install_reload_handler();
    live_hook hook;
    stdin_source in(hook, output_to_watch());
    run_options o = options;
    o.hook = &hook;
    run_source(o, in, nullptr);
}

void run_follow(const run_options& options, std::FILE* stream, const std::string& path) {
    if (options.threads_given && threads_wanted(options) > 1) stderr_errors().threads_note(error_sink::one_thread::FOLLOW);
    install_stop_handlers();
    if (options.watch != nullptr) install_reload_handler();
    live_hook hook;
#ifndef _WIN32
    // A FIFO is a stream: read as it comes, as standard input is, to its
    // writer's end. Its descriptor is the source's from here on.
    struct stat st;
    if (stream != nullptr && fstat(fileno(stream), &st) == 0 && S_ISFIFO(st.st_mode)) {
        stdin_source fifo(hook, output_to_watch(), fileno(stream), path);
        run_options o = options;
        o.hook = &hook;
        run_source(o, fifo, nullptr);
    }
#endif
    // The stream is not read again: its descriptor is the follow's from
    // here on, to close for the next file at the name.
    follow_source in(stream == nullptr ? -1 : fileno(stream), path, hook, output_to_watch());
    run_options o = options;
    o.hook = &hook;
    run_source(o, in, nullptr);
}

}  // namespace varnok
