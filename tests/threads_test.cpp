// The run on several threads against the run on one: the same report,
// messages, summary and status, byte for byte, with parts so small that a
// part starts at nearly every line, and with reports so small a part may
// hold that each part writes itself in its turn. Then the read and write
// faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/threads.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

struct outcome {
    int status;
    std::string out, err;
};

outcome one_thread(const run_options& o, std::string_view capture, std::size_t fail_at = SIZE_MAX,
                   std::size_t limit = SIZE_MAX) {
    failing_source in(capture, fail_at);
    limited_sink out, err;
    out.limit = limit;
    int status = run_core(o, in, out, err);
    return {status, out.data, err.data};
}

outcome threads(const run_options& o, std::string_view capture, const thread_plan& plan,
                std::size_t fail_at = SIZE_MAX, std::size_t limit = SIZE_MAX) {
    memory_ranges in(capture, fail_at);
    limited_sink out, err;
    out.limit = limit;
    int status = run_threaded(o, in, plan, out, err);
    return {status, out.data, err.data};
}

std::string what(const thread_plan& plan) {
    return std::to_string(plan.threads) + " threads, parts of " + std::to_string(plan.part_size) + ", holding " +
           std::to_string(plan.held);
}

// The same outcome; after a failed write, the same bytes out and status,
// and the message (a summary there counts what was assembled by then, and
// a read error a single thread would still meet is not).
void expect_same(const outcome& one, const outcome& many, const std::string& context) {
    EXPECT_EQ(many.status, one.status) << context;
    EXPECT_TRUE(many.out == one.out) << context << ": report differs (" << many.out.size() << " bytes against "
                                     << one.out.size() << ")";
    if (one.err.find("\nWrite error.\n") != std::string::npos) {
        EXPECT_NE(many.err.find("\nWrite error.\n"), std::string::npos) << context << ": " << many.err;
    } else {
        EXPECT_EQ(many.err, one.err) << context;
    }
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<run_options> every_format() {
    std::vector<run_options> v;
    for (const format_info& f : FORMATS) {
        v.emplace_back();
        v.back().format = f.format;
        v.back().stats = true;
    }
    return v;
}

TEST(ThreadsAgree, OnEveryGoldenCaptureInEveryFormat) {
    std::vector<std::string> files = {EXAMPLE_CAPTURE};
    for (const char* name : {"body_leftover_tag", "body_messages", "cap_bad_crc", "cap_filter_repeat", "cap_repeats",
                             "cap_text_mode", "cli_capture", "empty", "hello", "rep_headers", "stats_days"})
        files.push_back(std::string(GOLDEN_DIR) + "/" + name + ".txt");
    for (const std::string& file : files) {
        std::string capture = read_all(file);
        for (run_options o : every_format()) {
            for (std::int32_t filter : {0, 700}) {
                o.man_filter = filter;
                outcome one = one_thread(o, capture);
                for (std::size_t part : {1, 3, 17, 64, 1000}) {
                    for (std::size_t held : {std::size_t{1}, std::size_t{0}}) {
                        thread_plan plan{static_cast<unsigned>(2 + part % 3), part, held};
                        expect_same(one, threads(o, capture, plan), file + ", " + what(plan));
                    }
                }
            }
        }
    }
}

// Captures with everything that can stand at a part's start: packets cut
// by it, short lines that keep the last line's bytes, lines past 99
// characters, CR LF, zero bytes, frames, bad CRCs, a 0x1A, a last line
// without its line feed.
std::string hex_digits(std::mt19937& rng, int n) {
    static const char digits[] = "0123456789abcdefABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rng() % 22];
    return s;
}

// With common_only, only the lines a part's quick framing takes: headers,
// frames, body lines, empty lines and lines with the receiver's marker,
// each ending in its line feed.
std::string hostile_capture(std::mt19937& rng, bool common_only = false) {
    std::string s;
    const std::uint32_t mans[] = {0x000102, 700, static_cast<std::uint32_t>(rng() & 0xFFFFFF)};
    for (int k = 0, packets = static_cast<int>(rng() % 8 == 0 ? 100 : rng() % 40); k < packets; ++k) {
        switch (common_only ? 15 : rng() % 16) {
            case 0: s += std::string(rng() % 250, 'x') + "\n"; continue;
            case 1: s += hex_digits(rng, static_cast<int>(rng() % 40)) + "\n"; continue;
            case 2: s += "\r\n"; continue;
            case 3: s += std::string(1, '\0') + hex_digits(rng, 35) + "\n"; continue;
            default: break;
        }
        auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
        unsigned blocks = below(8) == 0 ? below(3) : 2 + below(8);
        std::uint32_t man = mans[below(3)];
        std::uint32_t sender = below(2) ? man : mans[below(3)], addressee = below(2) ? man : mans[below(3)];
        char head[40];
        std::snprintf(head, sizeof head, "%06X%02X%02X%02X%06X%06X%02X%02X%06X%02X", man, below(256),
                      static_cast<unsigned>(k & 255), blocks, sender, addressee, below(256), 1 + below(5),
                      below(3) ? below(0x1000000) : 0u, below(4));
        std::string line = head;
        const char* end = !common_only && rng() % 6 == 0 ? "\r\n" : "\n";
        if (!common_only && rng() % 10 == 0) line = line.substr(0, rng() % 36);
        s += line + (rng() % 20 == 0 ? " BAD CRC" : "") + end;
        for (unsigned b = 1; b < blocks; ++b) {
            unsigned kind = common_only ? 1 + rng() % 2 * 2 : rng() % 30;
            s += (kind == 0   ? hex_digits(rng, static_cast<int>(rng() % 36))
                  : kind == 1 ? "434D494D45" + hex_digits(rng, 26)
                  : kind == 2 ? std::string(120, '4')
                              : hex_digits(rng, 36)) +
                 (common_only && rng() % 25 == 0 ? " BAD CRC" : "") + end;
        }
        if (rng() % 5 != 0) s += end;
    }
    if (common_only) return s;
    if (rng() % 12 == 0) s.insert(rng() % (s.size() + 1), "\x1A");
    if (rng() % 4 == 0 && !s.empty()) s.pop_back();
    return s;
}

TEST(ThreadsAgree, OnHostileCapturesWithSelectionsAndFaults) {
    std::mt19937 rng(19);
    for (int round = 0; round < 600; ++round) {
        std::string capture = hostile_capture(rng);
        run_options o = every_format()[rng() % std::size(FORMATS)];
        o.stats = rng() % 2 == 0;
        o.escape_controls = o.format == output_format::TEXT && rng() % 3 == 0;
        if (rng() % 4 == 0) o.man_filter = rng() % 2 ? 700 : 0x000102;
        if (rng() % 4 == 0) o.select.count = 1 + rng() % 8;
        if (rng() % 5 == 0) o.select.no_repeats = true;
        if (rng() % 6 == 0) o.select.bodies = 1u << (rng() % 3);
        if (rng() % 8 == 0) o.select.mans = {700, 0x000102};
        if (rng() % 8 == 0) o.select.parties = {700};
        if (rng() % 8 == 0) {
            o.select.by_type = true;
            o.select.types.set(1 + rng() % 5);
        }
        if (rng() % 8 == 0) {
            o.select.by_time = true;
            o.select.since = static_cast<std::int64_t>(rng() % 0x800000) * 60;
            o.select.until = o.select.since + static_cast<std::int64_t>(rng() % 0x800000) * 60;
        }
        std::size_t fail_at = rng() % 6 == 0 ? rng() % (capture.size() + 1) : SIZE_MAX;
        std::size_t limit = rng() % 6 == 0 ? rng() % (4 * capture.size() + 1) : SIZE_MAX;
        thread_plan plan;
        plan.threads = 2 + static_cast<unsigned>(rng() % 3);
        plan.part_size = 1 + rng() % 300;
        plan.held = rng() % 2 ? 1 + rng() % 2000 : 0;
        // Parts held in memory up to a few bytes only: longer ones are read
        // from the capture for their framing and again for their rendering.
        if (rng() % 3 == 0) plan.in_memory = rng() % 400;
        outcome a = one_thread(o, capture, fail_at, limit), b = threads(o, capture, plan, fail_at, limit);
        expect_same(a, b, "round " + std::to_string(round) + ", " + what(plan));
    }
}

TEST(ThreadsAgree, OnCapturesOfCommonLinesFramedTheQuickWay) {
    // Parts framed from their header lines alone, cut inside packets, by
    // marked lines, frames and the lines that close a packet, and repeats
    // in later parts; now and then a part too long to be held in memory.
    std::mt19937 rng(29);
    for (int round = 0; round < 200; ++round) {
        std::string capture = hostile_capture(rng, true);
        run_options o = every_format()[rng() % std::size(FORMATS)];
        o.stats = rng() % 2 == 0;
        if (rng() % 5 == 0) o.select.no_repeats = true;
        outcome one = one_thread(o, capture);
        for (std::size_t part : {std::size_t{37}, std::size_t{100}, std::size_t{1} + rng() % 2000}) {
            thread_plan plan{static_cast<unsigned>(2 + rng() % 3), part, rng() % 2 ? std::size_t{0} : 1 + rng() % 500};
            if (rng() % 4 == 0) plan.in_memory = 1 + rng() % 300;
            expect_same(one, threads(o, capture, plan), "round " + std::to_string(round) + ", " + what(plan));
        }
    }
}

TEST(ThreadsAgree, AShortLineTakesTheAreaFromPartsBefore) {
    // A packet's last full line fills the conversion area; parts of empty
    // lines leave it as it is; a short line then takes the rest of its
    // block from it, as the header of a packet of 2 blocks (byte 5 of the
    // area is 02).
    std::string capture = "0001020307020001020002BCA5010000002A\n"
                          "48656C6C6F02726164696F20776F726C6421\n"
                          "\n" +
                          std::string(40, '\n') +
                          "0A\n"
                          "48656C6C6F2C20726164696F20776F726C64\n"
                          "\n";
    for (run_options o : every_format()) {
        outcome one = one_thread(o, capture);
        for (std::size_t part = 1; part < 60; ++part) {
            thread_plan plan{2, part, 0};
            expect_same(one, threads(o, capture, plan), what(plan));
        }
    }
}

TEST(ThreadsFaults, AReadErrorAtEveryOffset) {
    // Before, inside and after each packet: the report up to the error and
    // its message, as a single thread gives them.
    std::string capture = read_all(EXAMPLE_CAPTURE);
    for (run_options o : every_format()) {
        for (std::size_t at = 0; at <= capture.size(); at += 7) {
            thread_plan plan{3, 1 + at % 97, at % 2};
            expect_same(one_thread(o, capture, at), threads(o, capture, plan, at),
                        "read error at " + std::to_string(at) + ", " + what(plan));
        }
    }
}

TEST(ThreadsFaults, AFailedWriteAtEveryLength) {
    std::string capture = read_all(EXAMPLE_CAPTURE);
    run_options o;
    std::size_t whole = one_thread(o, capture).out.size();
    for (std::size_t limit = 0; limit < whole; limit += 53) {
        thread_plan plan{3, 1 + limit % 89, limit % 2};
        outcome many = threads(o, capture, plan, SIZE_MAX, limit);
        EXPECT_EQ(many.status, 1) << limit;
        EXPECT_EQ(many.out, one_thread(o, capture).out.substr(0, limit)) << limit;
        EXPECT_EQ(many.err, "\nWrite error.\n") << limit;
    }
}

// The packets of the summary's types, which its tally counted.
std::uint64_t typed_packets(const std::string& summary) {
    std::size_t from = summary.find("\"types\":["), to = summary.find(']', from);
    std::uint64_t n = 0;
    for (std::size_t at = summary.find("\"packets\":", from); at < to; at = summary.find("\"packets\":", at + 1))
        n += std::stoull(summary.substr(at + 10));
    return n;
}

TEST(ThreadsFaults, ASummaryAfterAFailedWriteCountsAtLeastWhatWasWritten) {
    // One thread; parts that hold their report until their turn; parts
    // given so small a share that they write themselves in it: whichever
    // write fails, the summary counts every packet that went out, and its
    // tables count exactly the packets it says were reported (none of a
    // part rendered but never written).
    std::string capture = read_all(EXAMPLE_CAPTURE);
    std::string many_times;
    for (int i = 0; i < 40; ++i) many_times += capture;
    run_options o;
    o.format = output_format::JSON;
    o.stats = true;
    std::size_t whole = one_thread(o, many_times).out.size();
    auto field = [](const std::string& summary, const std::string& key) -> std::uint64_t {
        std::size_t at = summary.find("\"" + key + "\":");
        return at == std::string::npos ? 0 : std::stoull(summary.substr(at + key.size() + 3));
    };
    enum class way { one_thread, held, direct };
    for (way w : {way::one_thread, way::held, way::direct}) {
        for (std::size_t limit = 0; limit < whole; limit += whole / 37) {
            thread_plan plan{3, 1 + limit % 500, w == way::direct ? std::size_t{1} : 0};
            outcome got = w == way::one_thread ? one_thread(o, many_times, SIZE_MAX, limit)
                                               : threads(o, many_times, plan, SIZE_MAX, limit);
            std::string context = "limit " + std::to_string(limit) + (w == way::one_thread ? "" : ", " + what(plan));
            std::uint64_t written = std::count(got.out.begin(), got.out.end(), '\n');
            EXPECT_EQ(got.status, 1) << context;
            EXPECT_EQ(got.err.rfind("\nWrite error.\n", 0), 0u) << context << ": " << got.err;
            EXPECT_GE(field(got.err, "reported"), written) << context << ": " << got.err;
            EXPECT_GE(field(got.err, "packets"), written) << context << ": " << got.err;
            EXPECT_EQ(typed_packets(got.err), field(got.err, "reported")) << context << ": " << got.err;
        }
    }
}

}  // namespace
}  // namespace varnok
