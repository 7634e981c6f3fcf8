// Runs the built program on every case named in golden/TESTLIST and compares
// its standard output, standard error and exit status byte for byte.
//
// TESTLIST: one case a line, "name status arg...", '#' starts a comment.
// The program runs in the golden folder with argv[0] "varnok"; name.out and
// name.err (absent means empty) hold the expected streams.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct golden_case {
    std::string name;
    int status = 0;
    std::vector<std::string> args;
};

std::string read_file(const std::string& path, bool* found = nullptr) {
    std::ifstream f(path, std::ios::binary);
    if (found) *found = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<golden_case> load_cases() {
    std::vector<golden_case> cases;
    std::istringstream list(read_file(GOLDEN_DIR "/TESTLIST"));
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        golden_case c;
        if (!(words >> c.name >> c.status)) continue;
        for (std::string a; words >> a;) c.args.push_back(a == "''" ? std::string() : a);
        cases.push_back(c);
    }
    return cases;
}

struct run_result {
    int status = -1;
    std::string out, err;
};

run_result run_program(const golden_case& c) {
    std::string dir = ::testing::TempDir();
    std::string out_path = dir + "varnok_golden_" + c.name + ".out";
    std::string err_path = dir + "varnok_golden_" + c.name + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(GOLDEN_DIR) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("varnok"));
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VARNOK_BINARY, argv.data());
        _exit(127);
    }
    run_result r;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

// Shown by name in failure messages instead of as raw bytes.
void PrintTo(const golden_case& c, std::ostream* os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<golden_case> {};

TEST_P(Golden, MatchesExpectedStreamsAndStatus) {
    const golden_case& c = GetParam();
    bool have_out = false;
    std::string want_out = read_file(GOLDEN_DIR "/" + c.name + ".out", &have_out);
    ASSERT_TRUE(have_out) << "missing " << c.name << ".out";
    std::string want_err = read_file(GOLDEN_DIR "/" + c.name + ".err");
    run_result r = run_program(c);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, want_out);
    EXPECT_EQ(r.err, want_err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<golden_case>& p) { return p.param.name; });

}  // namespace
