#include "capture/live.hpp"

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

#ifdef _WIN32
using file_stat = struct _stati64;
int stat_fd(int fd, file_stat* st) { return _fstati64(fd, st); }
long read_fd(int fd, std::uint8_t* dst, std::size_t cap) {
    unsigned n = cap > (1u << 30) ? (1u << 30) : static_cast<unsigned>(cap);
    return _read(fd, dst, n);
}
bool seek_start(int fd) { return _lseeki64(fd, 0, SEEK_SET) == 0; }
#else
using file_stat = struct stat;
int stat_fd(int fd, file_stat* st) { return fstat(fd, st); }
long read_fd(int fd, std::uint8_t* dst, std::size_t cap) { return static_cast<long>(::read(fd, dst, cap)); }
bool seek_start(int fd) { return lseek(fd, 0, SEEK_SET) == 0; }
#endif

}  // namespace

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

stdin_source::stdin_source(live_events& events) : events_(events) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#else
    struct stat st;
    may_block_ = !(fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode));
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the writer run further ahead: fewer waits, each
    // read a whole chunk.
    if (may_block_ && S_ISFIFO(st.st_mode)) fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
#endif
}

long stdin_source::read(std::uint8_t* dst, std::size_t cap) {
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
    // ends the wait early gives it another.
    while (may_block_) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) != 0) break;
        if (!events_.before_wait()) return 0;
        if (poll(&p, 1, -1) >= 0 || errno != EINTR) break;
    }
    for (;;) {
        long got = read_fd(STDIN_FILENO, dst, cap);
        if (got > 0) received_ms_ = now_ms();
        if (got >= 0 || errno != EINTR) return got;
    }
#endif
}

follow_source::follow_source(std::FILE* stream, std::string path, live_events& events)
    : fd_(fileno(stream)), path_(std::move(path)), events_(events) {
#ifdef __linux__
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0) {
        // The folder tells of a new file put in the capture's place.
        std::size_t slash = path_.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        inotify_add_watch(notify_fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
        watch();
    }
#endif
}

follow_source::~follow_source() {
#ifndef _WIN32
    if (notify_fd_ >= 0) close(notify_fd_);
#endif
}

bool follow_source::rewind() {
    pos_ = 0;
    return seek_start(fd_);
}

long follow_source::read(std::uint8_t* dst, std::size_t cap) {
    for (;;) {
        if (events_.stop_requested()) return 0;
        long got = read_fd(fd_, dst, cap);
        if (got > 0) {
            pos_ += got;
            received_ms_ = now_ms();
            return got;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // At the end of what is written so far. The old file was read to
        // its end once more before the new one takes its place.
        if (replace_pending_) {
            switch_to_new_file();
            continue;
        }
        if (!events_.before_wait()) return 0;  // ends the run with the write error
        if (truncated()) continue;
        if (replaced()) {
            replace_pending_ = true;
            continue;
        }
        wait();
    }
}

bool follow_source::truncated() {
    file_stat st;
    if (stat_fd(fd_, &st) != 0 || st.st_size >= pos_) return false;
    events_.notice(follow_event::TRUNCATED, path_);
    pos_ = 0;
    return seek_start(fd_);
}

bool follow_source::replaced() {
#ifdef _WIN32
    return false;  // an open file cannot be renamed over
#else
    struct stat now, open_file;
    return stat(path_.c_str(), &now) == 0 && fstat(fd_, &open_file) == 0 &&
           (now.st_dev != open_file.st_dev || now.st_ino != open_file.st_ino);
#endif
}

void follow_source::switch_to_new_file() {
    replace_pending_ = false;
#ifndef _WIN32
    int fresh = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fresh < 0) return;  // gone again: keep to the old one, look later
    // The new file takes the old descriptor, which the stream owns.
    bool moved = dup2(fresh, fd_) == fd_;
    close(fresh);
    if (!moved) return;
    pos_ = 0;
    watch();
    events_.notice(follow_event::REPLACED, path_);
#endif
}

void follow_source::watch() {
#ifdef __linux__
    if (notify_fd_ < 0) return;
    if (file_watch_ >= 0) inotify_rm_watch(notify_fd_, file_watch_);
    file_watch_ = inotify_add_watch(notify_fd_, path_.c_str(),
                                    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
#endif
}

void follow_source::wait() {
#ifdef _WIN32
    std::this_thread::sleep_for(std::chrono::milliseconds(CHECK_MS));
#else
    // Woken by a change (inotify), a signal, or the periodic check.
    if (notify_fd_ < 0) {
        poll(nullptr, 0, CHECK_MS);
        return;
    }
    pollfd p{notify_fd_, POLLIN, 0};
    if (poll(&p, 1, CHECK_MS) > 0) {
        alignas(8) char events[4096];
        while (::read(notify_fd_, events, sizeof events) > 0) {
        }
    }
#endif
}

}  // namespace varnok
