#pragma once
// The built program as a child process, shared by the end-to-end tests:
// run it to completion and collect what it left, or start it and talk to
// it while it runs. Also the small file helpers those tests share.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace varnok::test {

std::string read_file(const std::string& path, bool* found = nullptr);
void write_file(const std::string& path, const std::string& bytes);
void append_file(const std::string& path, const std::string& bytes);

// Long outputs: say where they part instead of printing both whole.
::testing::AssertionResult same(const std::string& got, const std::string& want);

// A fresh folder for each test, removed with all it holds at the end.
// Others may enter it, so that a program run as nobody reaches its files.
class temp_folder_test : public ::testing::Test {
  protected:
    explicit temp_folder_test(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

  private:
    std::string prefix_;
};

// null: /dev/null. bytes: launch::in_bytes through a pipe, all written and
// closed before the start (they must fit the pipe's buffer, as the program
// may exit without reading them). fd: launch::in_fd. pipe: a pipe whose
// write end process::in() hands to the test.
enum class in_mode { null, bytes, fd, pipe };

// file: truncated, or a temporary file when launch::out_path is empty;
// append: appended to launch::out_path; pty: a pseudo-terminal in raw mode,
// read back through process::pty(); pipe: a pipe whose read end
// process::out() hands to the test.
enum class out_mode { file, append, dev_full, dev_null, closed, pty, pipe };

// The program this suite was built with.
const std::string& built_program();

struct launch {
    std::vector<std::string> args;  // after argv[0]
    out_mode out = out_mode::file;
    in_mode in = in_mode::null;
    std::string in_bytes = {};
    int in_fd = -1;  // stays the caller's to close
    std::string out_path = {};
    std::string err_path = {};             // empty: a temporary file
    bool err_to_pty = false;               // with out_mode::pty, standard error there too
    std::string dir = {};                  // working directory; empty keeps the test's
    bool as_nobody = false;                // drop root before exec (runs a copy that nobody can reach)
    rlim_t address_space = RLIM_INFINITY;  // bytes the program may map
    rlim_t file_size = RLIM_INFINITY;      // bytes a file may grow to
    rlim_t open_files = RLIM_INFINITY;     // descriptors the program may have
    std::vector<int> processors = {};      // the only ones it may run on; empty: as the test
    std::vector<std::string> env = {};     // added to the environment
    std::string program = built_program();
    std::string argv0 = "varnok";
};

// A child that could not be set up or started ends with this status.
constexpr int START_FAILED = 126;

struct result {
    int status = -1;  // 128 + the signal when one ended it; -1 while running
    std::string out, err;
    std::string pty;  // what reached the pseudo-terminal
    long peak_rss_kb = 0;
    double cpu_seconds = 0;
};

class process {
  public:
    explicit process(const launch& l);
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    // A child still running is killed; temporary files are removed.
    ~process();

    pid_t pid() const { return pid_; }
    int in() const { return in_; }
    void close_in();
    int out() const { return out_; }
    void close_out();
    int pty() const { return pty_; }
    const std::string& out_path() const { return out_path_; }
    const std::string& err_path() const { return err_path_; }

    bool signal(int sig) const;
    // True once the child has ended; polls until the limit.
    bool wait(std::chrono::milliseconds limit);
    // Waits without a limit.
    void wait();
    bool ended() const { return ended_; }
    // The status and usage so far, the streams as they are now.
    result collect() const;

  private:
    void reaped(int wstatus, const rusage& usage);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, pty_ = -1;
    bool read_out_ = false;
    std::string out_path_, err_path_;
    std::vector<std::string> temporary_;
    bool ended_ = false;
    int status_ = -1;
    long peak_rss_kb_ = 0;
    double cpu_seconds_ = 0;
};

// Starts the program, reads the pseudo-terminal (if any) until its last
// holder is gone, waits for the end and collects everything.
result run(const launch& l);

}  // namespace varnok::test
