// A run with several outputs: each output's bytes are those of a run with
// its format alone, a failing output fails alone, and an output that is
// not a renderer is handed every reported packet and its JSON object.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "report/output.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

std::vector<output_format> every_format() {
    std::vector<output_format> v;
    for (const format_info& f : FORMATS) v.push_back(f.format);
    return v;
}

std::string format_name(output_format f) { return std::string(format_of(f).name); }

std::string read_capture(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

const std::vector<std::string>& captures() {
    static const std::vector<std::string> all = {
        read_capture(EXAMPLE_CAPTURE), read_capture(GOLDEN_DIR "/body_messages.txt"),
        read_capture(GOLDEN_DIR "/cap_filter_repeat.txt"), read_capture(GOLDEN_DIR "/cap_bad_crc.txt")};
    return all;
}

struct outcome {
    int status;
    std::vector<std::string> out;
    std::string err;
};

// Each format's output into a sink of its own, in one run; a sink's limit
// makes its writes fail past it.
outcome run_list(run_options o, const std::string& capture, const std::vector<output_format>& formats,
                 const std::vector<std::size_t>& limits = {}, std::size_t fail_read_at = SIZE_MAX,
                 run_stats* stats = nullptr) {
    o.page = {"capture.txt", "", o.station_lead};
    failing_source in(capture, fail_read_at);
    std::vector<limited_sink> sinks(formats.size());
    std::vector<std::unique_ptr<rendered_output>> outputs;
    std::vector<run_output*> list;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (i < limits.size()) sinks[i].limit = limits[i];
        outputs.push_back(std::make_unique<rendered_output>(formats[i], sinks[i], "out" + std::to_string(i),
                                                            render_context{false, &o.page, o.station_lead}));
        list.push_back(outputs.back().get());
    }
    limited_sink err;
    int status = run_core(o, in, list, err, stats);
    outcome r{status, {}, err.data};
    for (limited_sink& s : sinks) r.out.push_back(s.data);
    return r;
}

outcome run_alone(run_options o, const std::string& capture, output_format format,
                  std::size_t fail_read_at = SIZE_MAX) {
    o.format = format;
    o.page = {"capture.txt", "", o.station_lead};
    failing_source in(capture, fail_read_at);
    limited_sink out, err;
    int status = run_core(o, in, out, err);
    return {status, {out.data}, err.data};
}

// Selections that change what every output is handed.
std::vector<std::pair<std::string, run_options>> selections() {
    std::vector<std::pair<std::string, run_options>> v(4);
    v[0].first = "all";
    v[1].first = "no repeats, at most 3";
    v[1].second.select.no_repeats = true;
    v[1].second.select.count = 3;
    v[2].first = "--stats";
    v[2].second.stats = true;
    v[3].first = "--station";
    v[3].second.station_lead = "\"station\":\"north\",";
    return v;
}

TEST(Outputs, EveryPairGivesEachFormatsOwnBytes) {
    for (const auto& [name, o] : selections()) {
        for (std::size_t c = 0; c < captures().size(); ++c) {
            for (output_format a : every_format()) {
                for (output_format b : every_format()) {
                    SCOPED_TRACE(name + ", capture " + std::to_string(c) + ": " + format_name(a) + " and " +
                                 format_name(b));
                    outcome both = run_list(o, captures()[c], {a, b});
                    outcome first = run_alone(o, captures()[c], a);
                    outcome second = run_alone(o, captures()[c], b);
                    EXPECT_EQ(both.status, EXIT_OK);
                    EXPECT_TRUE(both.out[0] == first.out[0]);
                    EXPECT_TRUE(both.out[1] == second.out[0]);
                    // The summary with --stats is the run's, once.
                    EXPECT_EQ(both.err, run_alone(o, captures()[c], output_format::TEXT).err);
                }
            }
        }
    }
}

TEST(Outputs, TheStatsOutputIsTheJsonSummary) {
    for (const auto& [name, o] : selections()) {
        for (std::size_t c = 0; c < captures().size(); ++c) {
            SCOPED_TRACE(name + ", capture " + std::to_string(c));
            run_options with_stats = o;
            with_stats.stats = true;
            std::string summary = run_alone(with_stats, captures()[c], output_format::JSON).err;
            ASSERT_FALSE(summary.empty());
            EXPECT_EQ(run_alone(o, captures()[c], output_format::STATS).out[0], summary);
        }
    }
}

TEST(Outputs, AFailingOutputFailsAloneAndIsNamed) {
    const std::string& capture = captures()[0];
    for (output_format failing : every_format()) {
        for (output_format other : every_format()) {
            for (std::size_t limit : {std::size_t{0}, std::size_t{100}}) {
                SCOPED_TRACE(format_name(failing) + " fails at " + std::to_string(limit) + ", " + format_name(other) +
                             " goes on");
                outcome r = run_list({}, capture, {failing, other}, {limit, SIZE_MAX});
                EXPECT_EQ(r.status, EXIT_FAILURE_RUN);
                EXPECT_TRUE(r.out[1] == run_alone({}, capture, other).out[0]);
                EXPECT_EQ(r.out[0].size(), limit);
                EXPECT_EQ(r.err, "\nvarnok: out0: write error\n");
            }
        }
    }
}

TEST(Outputs, EveryOutputFailingEndsTheRunEarly) {
    // A capture so long that its report fills the buffer many times over.
    std::string capture;
    while (capture.size() < (std::size_t{4} << 20)) capture += captures()[0];
    run_stats one_failing, both_failing;
    run_list({}, capture, {output_format::TEXT, output_format::JSON}, {0, SIZE_MAX}, SIZE_MAX, &one_failing);
    outcome r = run_list({}, capture, {output_format::TEXT, output_format::JSON}, {0, 0}, SIZE_MAX, &both_failing);
    EXPECT_LT(both_failing.packets, one_failing.packets);
    EXPECT_EQ(r.status, EXIT_FAILURE_RUN);
    EXPECT_EQ(r.err, "\nvarnok: out0: write error\n\nvarnok: out1: write error\n");
}

TEST(Outputs, AReadErrorIsToldOnceWhereAnOutputHasNoPlaceForIt) {
    const std::string& capture = captures()[0];
    std::size_t at = capture.size() / 2;
    for (output_format a : every_format()) {
        for (output_format b : every_format()) {
            SCOPED_TRACE(format_name(a) + " and " + format_name(b));
            outcome both = run_list({}, capture, {a, b}, {}, at);
            outcome first = run_alone({}, capture, a, at);
            outcome second = run_alone({}, capture, b, at);
            EXPECT_EQ(both.status, EXIT_FAILURE_RUN);
            EXPECT_TRUE(both.out[0] == first.out[0]);
            EXPECT_TRUE(both.out[1] == second.out[0]);
            EXPECT_EQ(both.err, first.err.empty() ? second.err : first.err);
        }
    }
}

// An output of its own: every packet's JSON object, as asked for.
struct json_collector final : run_output {
    std::string objects;
    int ends = 0;
    std::string_view name() const override { return "collector"; }
    bool uses_body(const packet_marks&) const override { return false; }
    void packet(const reported_packet& p) override {
        objects += p.json();
    }
    bool end(bool) override {
        ++ends;
        return true;
    }
};

TEST(Outputs, AnOutputOfItsOwnGetsEachPacketsJsonObject) {
    for (std::size_t c = 0; c < captures().size(); ++c) {
        SCOPED_TRACE("capture " + std::to_string(c));
        run_options o;
        o.station_lead = "\"station\":\"north\",";
        o.page = {"capture.txt", "", o.station_lead};
        for (bool with_text : {false, true}) {
            failing_source in(captures()[c]);
            limited_sink text, err;
            rendered_output report(output_format::TEXT, text, "-", render_context{false, &o.page, o.station_lead});
            json_collector collector;
            std::vector<run_output*> list = {&collector};
            if (with_text) list.insert(list.begin(), &report);
            EXPECT_EQ(run_core(o, in, list, err), EXIT_OK);
            EXPECT_TRUE(collector.objects == run_alone(o, captures()[c], output_format::JSON).out[0]);
            EXPECT_EQ(collector.ends, 1);
            if (with_text) {
                EXPECT_TRUE(text.data == run_alone(o, captures()[c], output_format::TEXT).out[0]);
            }
        }
    }
}

}  // namespace
}  // namespace varnok
