#include "process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace varnok::test {

std::string read_file(const std::string& path, bool* found) {
    std::ifstream f(path, std::ios::binary);
    // Lets a caller tell a file that could not be opened from an empty one, as both give an empty
    // string.
    if (found) *found = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << bytes;
}

::testing::AssertionResult same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // A difference at byte 100 shows both texts from byte 60. When one text is a prefix of the
    // other, `at` is the shorter size, so substr() still starts within both.
    std::size_t from = at < 40 ? 0 : at - 40;
    return ::testing::AssertionFailure()
           << "sizes " << got.size() << " and " << want.size() << ", first difference at byte " << at
           << "\n got: ..." << ::testing::PrintToString(got.substr(from, 120))
           << "\nwant: ..." << ::testing::PrintToString(want.substr(from, 120));
}

const std::string& built_program() {
    static const std::string path = VARNOK_BINARY;
    return path;
}

void temp_folder_test::SetUp() {
    // mkdtemp() replaces the X's in place, so the string then holds the real name.
    std::string tmpl = ::testing::TempDir() + prefix_ + "_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
}

void temp_folder_test::TearDown() {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

namespace {

std::string temporary_file(const char* what) {
    std::string tmpl = ::testing::TempDir() + "varnok_" + what + "_XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file for " << what;
        return "/dev/null";
    }
    close(fd);
    return tmpl;
}

// The program as another user can run it: the build tree may lie in a
// folder that only its owner may enter, so a copy goes to a folder of its
// own beside the tests' files, made once for each program and removed at
// the end.
class reachable_copies {
  public:
    ~reachable_copies() {
        std::error_code ec;
        for (const auto& [program, dir] : dirs_) std::filesystem::remove_all(dir, ec);
    }
    std::string of(const std::string& program) {
        if (auto it = copies_.find(program); it != copies_.end()) return it->second;
        std::string tmpl = ::testing::TempDir() + "varnok_program_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "no folder for a copy of " << program;
            return program;
        }
        dirs_[program] = tmpl;
        std::string copy = tmpl + "/" + std::filesystem::path(program).filename().string();
        std::error_code ec;
        std::filesystem::copy_file(program, copy, ec);
        if (ec || chmod(tmpl.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot copy " << program << " to " << copy;
            return program;
        }
        return copies_[program] = copy;
    }

  private:
    std::map<std::string, std::string> copies_, dirs_;
};

std::string reachable_copy(const std::string& program) {
    static reachable_copies copies;
    return copies.of(program);
}

// In the child, between fork and exec: only system calls from here on.
[[noreturn]] void start_child(const launch& l, const char* program, const char* out_path, const char* err_path,
                              int in_pipe, int out_pipe, int master, const char* terminal, char* const* argv,
                              char* const* env) {
    int in = -1;
    switch (l.in) {
        case in_mode::null: in = open("/dev/null", O_RDONLY); break;
        case in_mode::bytes:
        case in_mode::pipe: in = in_pipe; break;
        case in_mode::fd: in = l.in_fd; break;
    }
    int err = l.out == out_mode::pty && l.err_to_pty ? open(terminal, O_RDWR | O_NOCTTY)
                                                      : open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int out = -1;
    switch (l.out) {
        case out_mode::file: out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666); break;
        case out_mode::append: out = open(out_path, O_WRONLY | O_APPEND); break;
        case out_mode::dev_full: out = open("/dev/full", O_WRONLY); break;
        case out_mode::dev_null: out = open("/dev/null", O_WRONLY); break;
        case out_mode::closed: break;
        case out_mode::pipe: out = out_pipe; break;
        case out_mode::pty: {
            out = open(terminal, O_RDWR | O_NOCTTY);
            termios raw{};
            if (out < 0 || tcgetattr(out, &raw) != 0) _exit(START_FAILED);
            cfmakeraw(&raw);  // no line-feed translation
            if (tcsetattr(out, TCSANOW, &raw) != 0) _exit(START_FAILED);
            close(master);
            break;
        }
    }
    if (in < 0 || err < 0 || (out < 0 && l.out != out_mode::closed)) _exit(START_FAILED);
    dup2(in, 0);
    dup2(err, 2);
    if (out >= 0) dup2(out, 1);
    else close(1);
    for (int fd : {in, err, out})
        if (fd > 2) close(fd);
    if (!l.dir.empty() && chdir(l.dir.c_str()) != 0) _exit(START_FAILED);
    if (l.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(START_FAILED);
    rlimit as{l.address_space, l.address_space};
    if (l.address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &as) != 0) _exit(START_FAILED);
    rlimit fsize{l.file_size, l.file_size};
    if (l.file_size != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(START_FAILED);
    if (l.open_files != RLIM_INFINITY) {
        // Descriptors this process inherited (from ctest, say) would count.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        rlimit files{l.open_files, l.open_files};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(START_FAILED);
    }
    if (!l.processors.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : l.processors) CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(START_FAILED);
    }
    for (char* const* e = env; *e; ++e) putenv(*e);
    execv(program, argv);
    _exit(START_FAILED);
}

}  // namespace

process::process(const launch& l) : read_out_(l.out == out_mode::file || l.out == out_mode::append) {
    out_path_ = l.out_path;
    if (out_path_.empty() && l.out == out_mode::file) temporary_.push_back(out_path_ = temporary_file("out"));
    err_path_ = l.err_path;
    if (err_path_.empty()) temporary_.push_back(err_path_ = temporary_file("err"));

    // Pipes close on exec, so that no other child holds their ends.
    int feed[2] = {-1, -1};
    if (l.in == in_mode::bytes || l.in == in_mode::pipe) {
        if (pipe2(feed, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe for standard input";
    }
    int drain[2] = {-1, -1};
    if (l.out == out_mode::pipe && pipe2(drain, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe for standard output";
    if (l.in == in_mode::bytes && feed[1] >= 0) {
        EXPECT_EQ(write(feed[1], l.in_bytes.data(), l.in_bytes.size()), static_cast<ssize_t>(l.in_bytes.size()));
        close(feed[1]);
        feed[1] = -1;
    }
    std::string terminal;
    if (l.out == out_mode::pty) {
        pty_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(pty_, 0);
        EXPECT_EQ(grantpt(pty_), 0);
        EXPECT_EQ(unlockpt(pty_), 0);
        if (pty_ >= 0) fcntl(pty_, F_SETFD, FD_CLOEXEC);
        if (const char* name = pty_ >= 0 ? ptsname(pty_) : nullptr) terminal = name;
    }

    // Built before the fork: the child only makes system calls.
    std::vector<char*> argv{const_cast<char*>(l.argv0.c_str())};
    for (const std::string& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : l.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    std::string program = l.as_nobody ? reachable_copy(l.program) : l.program;
    pid_ = fork();
    if (pid_ == 0)
        start_child(l, program.c_str(), out_path_.c_str(), err_path_.c_str(), feed[0], drain[1], pty_, terminal.c_str(), argv.data(),
                    env.data());
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        ended_ = true;
    }
    if (feed[0] >= 0) close(feed[0]);
    if (drain[1] >= 0) close(drain[1]);
    in_ = feed[1];
    out_ = drain[0];
}

process::~process() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        // Reaps the killed child, which would otherwise stay behind as a zombie.
        waitpid(pid_, nullptr, 0);
    }
    close_in();
    close_out();
    if (pty_ >= 0) close(pty_);
    for (const std::string& p : temporary_) std::remove(p.c_str());
}

void process::close_in() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void process::close_out() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

// Once the child is reaped its pid may belong to another process, so nothing is sent after that.
bool process::signal(int sig) const { return !ended_ && kill(pid_, sig) == 0; }

void process::reaped(int wstatus, const rusage& usage) {
    ended_ = true;
    // A child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    peak_rss_kb_ = usage.ru_maxrss;
    // User and system time together: 1 s 250000 us and 0 s 500000 us give 1.75.
    cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool process::wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    rusage usage{};
    pid_t got = 0;
    // The child is asked before the clock, so a limit of zero still checks once. If it had ended
    // earlier, `got` stays 0 and reaped() is not called again.
    while (!ended_ && (got = wait4(pid_, &wstatus, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (got == pid_) reaped(wstatus, usage);
    return ended_;
}

void process::wait() {
    int wstatus = 0;
    rusage usage{};
    // wait4() rather than waitpid(), as it also gives the usage of this one child.
    if (!ended_ && wait4(pid_, &wstatus, 0, &usage) == pid_) reaped(wstatus, usage);
}

result process::collect() const {
    result r;
    r.status = status_;
    r.peak_rss_kb = peak_rss_kb_;
    r.cpu_seconds = cpu_seconds_;
    if (read_out_) r.out = read_file(out_path_);
    // A device given as the error stream (/dev/full) is not read back.
    std::error_code ec;
    if (std::filesystem::is_regular_file(err_path_, ec)) r.err = read_file(err_path_);
    return r;
}

result run(const launch& l) {
    process p(l);
    std::string pty;
    if (p.pty() >= 0) {
        // Read until the last holder of the terminal's other end is gone.
        char buf[4096];
        // On Linux this read fails with EIO once the other end is closed everywhere, so an error
        // ends the loop just as 0 does. It comes before the wait because a program that fills the
        // terminal's buffer would block and never end.
        for (ssize_t n; (n = read(p.pty(), buf, sizeof buf)) > 0;) pty.append(buf, static_cast<std::size_t>(n));
    }
    p.wait();
    result r = p.collect();
    r.pty = std::move(pty);
    return r;
}

}  // namespace varnok::test
