// Live input in process: sources that stop and wait as standard input and
// a followed capture do, driven step by step through the run and its live
// hook, with the report and the error sink read from memory. What needs a
// process of its own (signals, pipes, terminals) is in live_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "cli/signals.hpp"
#include "tests/live_capture.hpp"
#include "tests/memory_source.hpp"
#include "tests/packet_fixture.hpp"

namespace varnok {
namespace {

using namespace varnok::test;

// The report of the bytes as a finished file, and its summary.
struct batch_run {
    std::string out, err;
};
batch_run batch_of(const std::string& bytes, output_format format, bool stats) {
    run_options o;
    o.format = format;
    o.stats = stats;
    memory_source in(bytes);
    string_sink out, err;
    EXPECT_EQ(run_core(o, in, out, err), 0);
    return {out.text, err.text};
}
std::string batch(const std::string& bytes, output_format format = output_format::TEXT) {
    return batch_of(bytes, format, false).out;
}
std::string summary_of(const std::string& bytes) { return batch_of(bytes, output_format::TEXT, true).err; }

// Hands the capture out up to one cut at a time and, as a live source
// does at the end of what has come, waits before the next: at each wait
// the test's at_wait sees the run. A cut listed twice waits twice.
class sliced_source final : public byte_source {
  public:
    sliced_source(std::string bytes, std::vector<std::size_t> cuts, live_events& events,
                  std::function<void(std::size_t at)> at_wait)
        : bytes_(std::move(bytes)), cuts_(std::move(cuts)), events_(events), at_wait_(std::move(at_wait)) {
        cuts_.push_back(bytes_.size());
    }
    bool rewind() override { return true; }
    long read(std::uint8_t* dst, std::size_t cap) override {
        while (next_ < cuts_.size() && cuts_[next_] <= pos_) {
            if (pos_ == bytes_.size()) return 0;
            if (!events_.before_wait()) return 0;
            at_wait_(pos_);
            ++next_;
        }
        std::size_t n = std::min(cap, cuts_[next_] - pos_);
        std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }
    std::int64_t received_ms() const override { return 1; }

  private:
    std::string bytes_;
    std::vector<std::size_t> cuts_;
    live_events& events_;
    std::function<void(std::size_t)> at_wait_;
    std::size_t pos_ = 0, next_ = 0;
};

// A batch JSON report as sliced_source's reads give it: each packet
// received at 1 ms past 1970.
std::string as_read(const std::string& report) {
    const std::string null = "\"received\":null", read = "\"received\":\"1970-01-01T00:00:00.001Z\"";
    std::string r;
    std::size_t from = 0;
    for (std::size_t i; (i = report.find(null, from)) != std::string::npos; from = i + null.size())
        r += report.substr(from, i - from) + read;
    return r + report.substr(from);
}

TEST(LiveRun, ReportIsCompleteAtEveryWaitAndTheSameAsABatchRun) {
    capture c = make_capture(3, 40);
    // Cuts after packets, inside lines, between CR and LF, and twice at
    // one place (a second wait with nothing new must add nothing).
    std::mt19937 rng(8);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < c.bytes.size(); at += 1 + rng() % 150) cuts.push_back(at);
    for (std::size_t k = 0; k < c.ends.size(); k += 3) cuts.push_back(c.ends[k]);
    cuts.push_back(c.ends[5]);
    std::sort(cuts.begin(), cuts.end());
    for (output_format format : {output_format::TEXT, output_format::JSON}) {
        SCOPED_TRACE(format == output_format::TEXT ? "text" : "json");
        live_hook hook;
        string_sink out, err;
        int waits = 0;
        sliced_source in(c.bytes, cuts, hook, [&](std::size_t at) {
            // The packets closed so far, exactly as a finished file of
            // them is reported: every line ended, nothing more.
            std::size_t closed = 0;
            for (std::size_t end : c.ends)
                if (end <= at) closed = end;
            std::string want = batch(c.bytes.substr(0, closed), format);
            ASSERT_EQ(out.text, as_read(want)) << "wait at byte " << at;
            ++waits;
        });
        run_options o;
        o.format = format;
        o.hook = &hook;
        EXPECT_EQ(run_core(o, in, out, err), 0);
        EXPECT_EQ(waits, std::count_if(cuts.begin(), cuts.end(), [&](std::size_t at) { return at < c.bytes.size(); }));
        EXPECT_EQ(out.text, as_read(batch(c.bytes, format)));
        EXPECT_EQ(err.text, "");
    }
}

// Hands out one packet a read, and raises SIGUSR1 after the given reads.
class signalling_source final : public byte_source {
  public:
    signalling_source(const capture& c, std::vector<std::size_t> after) : c_(c), after_(std::move(after)) {}
    bool rewind() override { return true; }
    long read(std::uint8_t* dst, std::size_t cap) override {
        if (k_ == c_.ends.size()) return 0;
        std::size_t from = k_ == 0 ? 0 : c_.ends[k_ - 1], n = c_.ends[k_] - from;
        EXPECT_LE(n, cap);
        std::memcpy(dst, c_.bytes.data() + from, n);
        if (std::find(after_.begin(), after_.end(), k_) != after_.end()) std::raise(SIGUSR1);
        ++k_;
        return static_cast<long>(n);
    }

  private:
    const capture& c_;
    std::vector<std::size_t> after_;
    std::size_t k_ = 0;
};

TEST(LiveRun, SummaryAskedForBySignalBetweenReads) {
    install_summary_handler();
    capture c = make_capture(17, 12);
    for (bool stats : {false, true}) {
        SCOPED_TRACE(stats ? "--stats" : "no --stats");
        signalling_source in(c, {2, 3, 9});
        string_sink out, err;
        run_options o;
        o.stats = stats;
        EXPECT_EQ(run_core(o, in, out, err), 0);
        // Each asked for at the next read: the packets handed out so far
        // are all assembled by then.
        std::string want = summary_of(c.bytes.substr(0, c.ends[2])) + summary_of(c.bytes.substr(0, c.ends[3])) +
                           summary_of(c.bytes.substr(0, c.ends[9]));
        if (stats) want += summary_of(c.bytes);
        EXPECT_EQ(err.text, want);
        EXPECT_EQ(out.text, batch(c.bytes));
    }
}

}  // namespace
}  // namespace varnok
