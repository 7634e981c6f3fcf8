// The run plan: the knobs as the environment gives them, and what a run
// of a capture file is planned to be from the options and the file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/run_plan.hpp"

namespace varnok {
namespace {

struct knob_case {
    const char* writer;  // null: unset
    const char* ahead;
    const char* part;
    bool writer_thread;
    run_knobs::ahead read_ahead;
    std::size_t thread_part;
};

class Knobs : public ::testing::TestWithParam<knob_case> {};

void set_or_unset(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

TEST_P(Knobs, ReadFromTheEnvironment) {
    const knob_case& c = GetParam();
    set_or_unset("VARNOK_WRITER_THREAD", c.writer);
    set_or_unset("VARNOK_READ_AHEAD", c.ahead);
    set_or_unset("VARNOK_THREAD_PART", c.part);
    run_knobs k = knobs_from_environment();
    unsetenv("VARNOK_WRITER_THREAD");
    unsetenv("VARNOK_READ_AHEAD");
    unsetenv("VARNOK_THREAD_PART");
    EXPECT_EQ(k.writer_thread, c.writer_thread);
    EXPECT_EQ(k.read_ahead, c.read_ahead);
    EXPECT_EQ(k.thread_part, c.thread_part);
}

using A = run_knobs::ahead;
INSTANTIATE_TEST_SUITE_P(Cases, Knobs,
                         ::testing::Values(knob_case{nullptr, nullptr, nullptr, true, A::AUTO, 0},
                                           knob_case{"off", "off", "4096", false, A::OFF, 4096},
                                           knob_case{"on", "on", "1", true, A::ON, 1},
                                           // Anything else is as unset.
                                           knob_case{"OFF", "yes", "0", true, A::AUTO, 0},
                                           knob_case{"", "", "12x", true, A::AUTO, 0},
                                           knob_case{"off ", " on", "-5", true, A::AUTO, 0}));

// A capture file of `bytes` bytes, removed at the end.
struct temp_capture {
    std::FILE* f = std::tmpfile();
    explicit temp_capture(std::size_t bytes) {
        std::string line(bytes, '\n');
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
    }
    ~temp_capture() { std::fclose(f); }
};

struct plan_case {
    const char* name;
    unsigned threads;
    bool given;
    bool other_outputs;  // --output beside the report
    std::size_t part;  // VARNOK_THREAD_PART
    std::size_t file_bytes;
    bool on_threads;
    std::optional<error_sink::one_thread> note;
};

class Plans : public ::testing::TestWithParam<plan_case> {};

TEST_P(Plans, OfACaptureFile) {
    const plan_case& c = GetParam();
    temp_capture capture(c.file_bytes);
    run_options options;
    options.threads = c.threads;
    options.threads_given = c.given;
    options.report = !c.other_outputs;
    run_knobs knobs;
    knobs.thread_part = c.part;
    run_plan plan = plan_capture(options, capture.f, knobs);
    EXPECT_EQ(plan.on_threads, c.on_threads);
    EXPECT_EQ(plan.one_thread, c.note);
    if (c.on_threads) {
        EXPECT_EQ(plan.threads.threads, c.threads);
        if (c.part != 0) {
            EXPECT_EQ(plan.threads.part_size, c.part);
        }
    }
}

using O = error_sink::one_thread;
constexpr std::size_t LARGE = std::size_t{5} << 20;  // past the size from which --threads is followed
INSTANTIATE_TEST_SUITE_P(Cases, Plans,
                         ::testing::Values(plan_case{"one", 1, false, false, 0, LARGE, false, std::nullopt},
                                           plan_case{"large", 4, true, false, 0, LARGE, true, std::nullopt},
                                           plan_case{"small", 4, true, false, 0, 1000, false, O::SMALL},
                                           // Not asked for on the command line: no note.
                                           plan_case{"small_unasked", 4, false, false, 0, 1000, false, std::nullopt},
                                           plan_case{"forced_parts", 3, true, false, 64, 1000, true, std::nullopt},
                                           plan_case{"outputs", 4, true, true, 0, LARGE, false, O::OUTPUTS}),
                         [](const ::testing::TestParamInfo<plan_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnok
