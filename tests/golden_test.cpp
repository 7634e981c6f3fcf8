// Runs the built program on every case named in golden/TESTLIST and compares
// its standard output, standard error and exit status byte for byte.
//
// TESTLIST: one case a line, "name status arg...", '#' starts a comment.
// The program runs in the golden folder with argv[0] "varnok"; name.out and
// name.err (absent means empty) hold the expected streams.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace {

namespace test = varnok::test;
using test::read_file;

struct golden_case {
    std::string name;
    int status = 0;
    std::vector<std::string> args;
};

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

// The case run with env added to the environment, against its expected
// streams and status.
void expect_golden(const golden_case& c, std::vector<std::string> env = {}) {
    bool have_out = false;
    std::string want_out = read_file(GOLDEN_DIR "/" + c.name + ".out", &have_out);
    ASSERT_TRUE(have_out) << "missing " << c.name << ".out";
    std::string want_err = read_file(GOLDEN_DIR "/" + c.name + ".err");
    test::launch l{c.args};
    l.dir = GOLDEN_DIR;
    l.env = std::move(env);
    test::result r = test::run(l);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, want_out);
    EXPECT_EQ(r.err, want_err);
}

// Shown by name in failure messages instead of as raw bytes.
void PrintTo(const golden_case& c, std::ostream* os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<golden_case> {};

TEST_P(Golden, MatchesExpectedStreamsAndStatus) { expect_golden(GetParam()); }

// The cases that end well and do not choose --threads themselves.
std::vector<golden_case> threadable_cases() {
    std::vector<golden_case> cases;
    for (golden_case& c : load_cases()) {
        bool threads = false;
        for (const std::string& a : c.args) threads = threads || a.rfind("--threads", 0) == 0;
        if (c.status == 0 && !threads) cases.push_back(std::move(c));
    }
    return cases;
}

class GoldenThreaded : public ::testing::TestWithParam<golden_case> {};

// Those cases read on three threads, the capture cut into parts of a few
// bytes, so that a part starts at nearly every line: the same streams.
// (VARNOK_THREAD_PART also lifts the size below which a capture stays on
// one thread.)
TEST_P(GoldenThreaded, SameOnThreadsWithTinyParts) {
    const golden_case& c = GetParam();
    std::string want_out = read_file(GOLDEN_DIR "/" + c.name + ".out");
    std::string want_err = read_file(GOLDEN_DIR "/" + c.name + ".err");
    for (const char* part : {"1", "5", "40"}) {
        golden_case threaded = c;
        threaded.args.insert(threaded.args.begin(), "--threads=3");
        test::launch l{threaded.args};
        l.dir = GOLDEN_DIR;
        l.env = {std::string("VARNOK_THREAD_PART=") + part};
        test::result r = test::run(l);
        EXPECT_EQ(r.status, 0) << "parts of " << part;
        EXPECT_EQ(r.out, want_out) << "parts of " << part;
        EXPECT_EQ(r.err, want_err) << "parts of " << part;
    }
}

// The same cases with the capture read ahead on a thread of its own
// (VARNOK_READ_AHEAD=on lifts the size below which it is read in line):
// the same streams and status, failures too.
TEST_P(Golden, SameReadAhead) { expect_golden(GetParam(), {"VARNOK_READ_AHEAD=on"}); }

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<golden_case>& p) { return p.param.name; });
INSTANTIATE_TEST_SUITE_P(Cases, GoldenThreaded, ::testing::ValuesIn(threadable_cases()),
                         [](const ::testing::TestParamInfo<golden_case>& p) { return p.param.name; });

}  // namespace
