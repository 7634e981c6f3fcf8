// Runs the built program on every case named in golden/TESTLIST and compares
// its standard output, standard error and exit status byte for byte.
//
// TESTLIST: one case a line, "name status arg...", '#' starts a comment.
// The program runs in the golden folder with argv[0] "varnok"; name.out and
// name.err (absent means empty) hold the expected streams.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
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

test::result run_program(const golden_case& c) {
    test::launch l{c.args};
    l.dir = GOLDEN_DIR;
    return test::run(l);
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
    test::result r = run_program(c);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, want_out);
    EXPECT_EQ(r.err, want_err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<golden_case>& p) { return p.param.name; });

}  // namespace
