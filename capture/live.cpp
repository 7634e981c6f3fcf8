#include "capture/live.hpp"

#include "base/pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace varnok {
namespace {

// How often a waiting follow looks at the file when nothing wakes it.
constexpr int CHECK_MS = 250;

// A name that holds something other than a regular file.
constexpr int NOT_REGULAR = -1;

#ifdef _WIN32
using file_stat = struct _stati64;
int stat_path(const std::string& path, file_stat* st) { return _stati64(path.c_str(), st); }
int stat_fd(int fd, file_stat* st) { return _fstati64(fd, st); }
// An open file cannot be renamed over or removed there.
bool same_file(const file_stat&, const file_stat&) { return true; }
bool is_regular(const file_stat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
bool is_folder(const file_stat& st) { return (st.st_mode & _S_IFMT) == _S_IFDIR; }
int open_read(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }
void close_fd(int fd) { _close(fd); }
long read_fd(int fd, std::uint8_t* dst, std::size_t cap) {
    unsigned n = cap > (1u << 30) ? (1u << 30) : static_cast<unsigned>(cap);
    return _read(fd, dst, n);
}
bool seek_start(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }
long read_at_start(int fd, std::uint8_t* dst, std::size_t n) {
    __int64 at = _lseeki64(fd, 0, SEEK_CUR);
    if (at < 0 || !seek_start(fd)) return -1;
    long got = read_fd(fd, dst, n);
    _lseeki64(fd, at, SEEK_SET);
    return got;
}
#else
using file_stat = struct stat;
int stat_path(const std::string& path, file_stat* st) { return stat(path.c_str(), st); }
int stat_fd(int fd, file_stat* st) { return fstat(fd, st); }
bool same_file(const file_stat& a, const file_stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
bool is_regular(const file_stat& st) { return S_ISREG(st.st_mode); }
bool is_folder(const file_stat& st) { return S_ISDIR(st.st_mode); }
// Non-blocking, so that a FIFO put at the name in the meantime cannot
// hold the open.
int open_read(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }
void close_fd(int fd) { close(fd); }
long read_fd(int fd, std::uint8_t* dst, std::size_t cap) { return static_cast<long>(::read(fd, dst, cap)); }
bool seek_start(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }
long read_at_start(int fd, std::uint8_t* dst, std::size_t n) { return static_cast<long>(pread(fd, dst, n, 0)); }

// The output's reader has gone (a pipe or a socket): poll shows it as an
// error or a hang-up, whatever else is asked.
bool reader_gone(const pollfd& p) { return (p.revents & (POLLERR | POLLHUP)) != 0; }
#endif

}  // namespace

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

stdin_source::stdin_source(live_events& events, int output_fd, int fifo, std::string path)
    : events_(events), output_fd_(output_fd), fd_(fifo >= 0 ? fifo : 0), path_(std::move(path)) {
#ifdef _WIN32
    (void)output_fd_;
    _setmode(_fileno(stdin), _O_BINARY);
#else
    struct stat st;
    may_block_ = !(fstat(fd_, &st) == 0 && S_ISREG(st.st_mode));
    // A larger pipe lets the writer run further ahead: fewer waits, each
    // read a whole chunk.
    if (may_block_) widen_pipe(fd_);
#endif
}

stdin_source::~stdin_source() {
    if (fd_ != 0) close_fd(fd_);
}

long stdin_source::read(std::uint8_t* dst, std::size_t cap) {
    if (events_.stop_requested()) {
        stopped_ = true;
        return 0;
    }
#ifdef _WIN32
    // No cheap look at a pipe here: after a short read, the next one is
    // likely to wait.
    if (short_read_ && !events_.before_wait()) return 0;
    long got = read_fd(0, dst, cap);
    short_read_ = got >= 0 && static_cast<std::size_t>(got) < cap;
    if (got > 0) received_ms_ = now_ms();
    return got;
#else
    // Before a read that would wait, the run has its say; a signal that
    // ends the wait early gives it another, and the wait is cut into
    // checks so that a stop that came just before it is seen. While it
    // waits, the output's reader may go.
    while (may_block_) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {output_fd_, 0, 0}};
        if (poll(p, 1, 0) != 0) break;
        if (!events_.before_wait()) return 0;
        if (!path_.empty() && received_ms_ < 0 && !told_) {
            told_ = true;
            events_.notice(follow_event::NO_WRITER, path_, 0);
        }
        if (events_.stop_requested()) {
            stopped_ = true;
            return 0;
        }
        int woken = poll(p, output_fd_ >= 0 ? 2 : 1, CHECK_MS);
        if (woken > 0 && output_fd_ >= 0 && reader_gone(p[1])) {
            events_.output_closed();
            return 0;
        }
        if (woken >= 0 ? p[0].revents != 0 : errno != EINTR) break;
    }
    for (;;) {
        long got = read_fd(fd_, dst, cap);
        if (got > 0) received_ms_ = now_ms();
        if (got >= 0 || errno != EINTR) return got;
        if (events_.stop_requested()) {
            stopped_ = true;
            return 0;
        }
    }
#endif
}

follow_source::follow_source(int fd, std::string path, live_events& events, int output_fd)
    : fd_(fd), path_(std::move(path)), events_(events), output_fd_(output_fd) {
    // A folder may open but cannot be read: its name is waited on as any
    // other that cannot be.
    file_stat st;
    if (fd_ >= 0 && stat_fd(fd_, &st) == 0 && is_folder(st)) {
        close_fd(fd_);
        fd_ = -1;
    }
#ifdef __linux__
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0) {
        // The folder tells of what is put at the name, taken from it, or
        // made readable; the open file of what is written to it.
        std::size_t slash = path_.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        inotify_add_watch(notify_fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB);
        watch_file();
    }
#endif
}

follow_source::~follow_source() {
    if (fd_ >= 0) close_fd(fd_);
    if (fresh_ >= 0) close_fd(fresh_);
#ifdef __linux__
    if (notify_fd_ >= 0) close(notify_fd_);
#endif
}

bool follow_source::rewind() {
    pos_ = 0;
    head_len_ = 0;
    return fd_ < 0 || seek_start(fd_);
}

long follow_source::read(std::uint8_t* dst, std::size_t cap) {
    for (;;) {
        if (events_.stop_requested()) {
            stopped_ = true;
            return 0;
        }
        if (pending_ != pending::NONE) return 0;  // this file's input ends here
        if (look_due_) {
            look_due_ = false;
            look();
            looked_ = true;
            continue;
        }
        if (fd_ >= 0) {
            long got = read_fd(fd_, dst, cap);
            // Rewritten under the reader (while it was behind, or stopped):
            // what was read from the old offset may be the new file's, so
            // it is dropped and the file read again from its start.
            if (got > 0 && pos_ > 0 && rewritten(pos_ + got)) continue;
            if (got > 0) {
                if (head_len_ < head_.size()) {
                    std::size_t n = std::min(static_cast<std::size_t>(got), head_.size() - head_len_);
                    std::memcpy(head_.data() + head_len_, dst, n);
                    head_len_ += n;
                }
                pos_ += got;
                received_ms_ = now_ms();
                looked_ = false;
                return got;
            }
            if (got < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
        }
        // At the end of what is there: a change while this was read? The
        // old file is read to its end before another takes its place.
        if (!looked_) {
            look();
            looked_ = true;
            continue;
        }
        if (fresh_ >= 0 || reopen_) {
            pending_ = pending::SWITCH;
            pending_event_ = problem_ == ENOENT ? follow_event::APPEARED
                             : problem_ != 0    ? follow_event::OPENED
                                                : follow_event::REPLACED;
            continue;
        }
        if (!events_.before_wait()) return 0;  // ends the run with the write error
        if (events_.stop_requested()) continue;
        if (!wait()) {
            events_.output_closed();
            return 0;
        }
        look_due_ = true;
    }
}

bool follow_source::next_file() {
    if (pending_ == pending::NONE) return false;
    bool restart = pending_ == pending::RESTART;
    pending_ = pending::NONE;
    pos_ = 0;
    head_len_ = 0;
    looked_ = false;
    if (restart) {
        // The open file again, whatever the name holds: another file
        // there is read after it.
        seek_start(fd_);
        events_.notice(pending_event_, path_, 0);
        return true;
    }
    {
        if (fd_ >= 0) close_fd(fd_);
        fd_ = fresh_;
        fresh_ = -1;
        if (reopen_) {
            reopen_ = false;
            int problem = open_fresh();
            fd_ = fresh_;
            fresh_ = -1;
            if (problem != 0) {
                // Gone again, or no file: the name is waited on.
                report(problem);
                watch_file();
                return true;
            }
        }
        watch_file();
    }
    events_.notice(pending_event_, path_, 0);
    problem_ = 0;
    return true;
}

// True, with the restart pending, when the open file is shorter than
// size or no longer starts with the bytes read from it.
bool follow_source::rewritten(std::int64_t size) {
    file_stat open_file{};
    if (stat_fd(fd_, &open_file) != 0) return false;  // shows at the next read
    if (open_file.st_size < size) {
        pending_event_ = follow_event::TRUNCATED;
    } else if (!same_bytes_at_start()) {
        pending_event_ = follow_event::REWRITTEN;
    } else {
        return false;
    }
    pending_ = pending::RESTART;
    return true;
}

void follow_source::look() {
    // The open file first, wherever its name has gone: rewritten and then
    // renamed or removed, it holds the new bytes all the same. The name
    // is looked at again once it is read from its start.
    if (fd_ >= 0 && rewritten(pos_)) return;
    file_stat at_name{}, open_file{};
    bool open_ok = fd_ >= 0 && stat_fd(fd_, &open_file) == 0;
    bool named = stat_path(path_, &at_name) == 0;
    int name_error = named ? 0 : errno;
    if (open_ok && named && same_file(at_name, open_file)) {
        // Back at the name after it was missing or held something else:
        // the last notice said otherwise. A file that was at the name
        // meanwhile is not read.
        if (fresh_ >= 0) close_fd(fresh_);
        fresh_ = -1;
        reopen_ = false;
        if (problem_ != 0) events_.notice(follow_event::BACK, path_, 0);
        problem_ = 0;
        return;
    }
    if (fresh_ >= 0 || reopen_) return;
    int problem = !named ? name_error : !is_regular(at_name) ? NOT_REGULAR : open_fresh();
    if ((problem == EMFILE || problem == ENFILE) && fd_ >= 0) {
        reopen_ = true;
        return;
    }
    if (problem != 0) report(problem);
}

bool follow_source::same_bytes_at_start() {
    if (head_len_ == 0) return true;
    std::array<std::uint8_t, sizeof head_> now;
    long got = read_at_start(fd_, now.data(), head_len_);
    // A failed read shows at the next read of the file.
    return got < 0 || (static_cast<std::size_t>(got) == head_len_ && std::memcmp(now.data(), head_.data(), head_len_) == 0);
}

// The file now at the name, kept in fresh_; 0, or why it cannot be.
int follow_source::open_fresh() {
    int fd = open_read(path_);
    if (fd < 0) return errno;
    file_stat opened{}, open_file{};
    if (stat_fd(fd, &opened) != 0 || !is_regular(opened)) {
        close_fd(fd);
        return NOT_REGULAR;
    }
    // Back at the name since it was looked at: nothing changed.
    if (fd_ >= 0 && stat_fd(fd_, &open_file) == 0 && same_file(opened, open_file)) {
        close_fd(fd);
        return 0;
    }
    fresh_ = fd;
    return 0;
}

// One notice for each state of a name that does not open.
void follow_source::report(int problem) {
    if (problem == problem_) return;
    problem_ = problem;
    follow_event event = problem == ENOENT        ? follow_event::MISSING
                         : problem == NOT_REGULAR ? follow_event::NOT_REGULAR
                                                  : follow_event::UNREADABLE;
    events_.notice(event, path_, problem > 0 ? problem : 0);
}

void follow_source::watch_file() {
#ifdef __linux__
    if (notify_fd_ < 0) return;
    if (file_watch_ >= 0) inotify_rm_watch(notify_fd_, file_watch_);
    file_watch_ = -1;
    if (fd_ < 0) return;
    // The open file itself, through its descriptor: the name may already
    // hold another.
    constexpr std::uint32_t EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
    file_watch_ = inotify_add_watch(notify_fd_, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), EVENTS);
    if (file_watch_ < 0) file_watch_ = inotify_add_watch(notify_fd_, path_.c_str(), EVENTS);
#endif
}

// Woken by a change (inotify), a signal, or the periodic check. False
// when the output's reader has gone.
bool follow_source::wait() {
#ifdef _WIN32
    std::this_thread::sleep_for(std::chrono::milliseconds(CHECK_MS));
    return true;
#else
    pollfd p[2];
    nfds_t n = 0;
    if (notify_fd_ >= 0) p[n++] = {notify_fd_, POLLIN, 0};
    if (output_fd_ >= 0) p[n++] = {output_fd_, 0, 0};
    if (poll(p, n, CHECK_MS) <= 0) return true;
    if (notify_fd_ >= 0 && (p[0].revents & POLLIN) != 0) {
        alignas(8) char events[4096];
        while (::read(notify_fd_, events, sizeof events) > 0) {
        }
    }
    return output_fd_ < 0 || !reader_gone(p[n - 1]);
#endif
}

}  // namespace varnok
