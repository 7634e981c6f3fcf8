// The broker's output in a run, against a publisher of the test's own:
// what it is handed, the summary, the end's drain and message, and a
// publisher that fails for good ending the run. No library or broker.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broker/output.hpp"
#include "broker/settings.hpp"
#include "cli/run.hpp"
#include "cli/watch_file.hpp"
#include "memory_source.hpp"
#include "packet_fixture.hpp"

namespace varnok {
namespace {

class fake_publisher final : public packet_publisher {
  public:
    bool publish_packet(std::string_view json) override {
        packets.emplace_back(json);
        if (fail_after != 0 && packets.size() >= fail_after) broken = true;
        return !broken;
    }
    bool publish(std::string_view leaf, std::string_view payload, bool) override {
        others.push_back(std::string(leaf) + " " + std::string(payload));
        return !broken;
    }
    void publish_summary(std::string_view json) override { summaries.emplace_back(json); }
    std::uint64_t finish(std::chrono::milliseconds timeout) override {
        finished_with = timeout;
        ++finishes;
        return not_published;
    }
    bool failed() const override { return broken; }
    std::uint64_t dropped() const override { return drops; }
    std::uint64_t queued() const override { return 0; }
    const std::string& address() const override { return address_; }

    std::vector<std::string> packets, others, summaries;
    std::chrono::milliseconds finished_with{-1};
    int finishes = 0;
    std::uint64_t not_published = 0, drops = 0;
    std::size_t fail_after = 0;
    bool broken = false;
    std::string address_ = "broker:1883";
};

struct run_result {
    int status;
    std::string out, err;
    std::vector<std::string> told;
};

// The run's report in text or JSON, its --station lead as given (empty:
// none), and the broker's output with the station "rx".
run_result run_with(fake_publisher& p, const std::string& capture, bool json, const std::string& lead) {
    run_options o;
    o.format = json ? output_format::JSON : output_format::TEXT;
    o.station_lead = lead;
    run_result r;
    broker_output out(p, {station_lead("rx"), !lead.empty(), 60, 7},
                      [&r](std::string_view t) { r.told.emplace_back(t); });
    o.outputs.push_back(&out);
    memory_source in(capture);
    test::string_sink sink, err;
    r.status = run_core(o, in, sink, err);
    r.out = sink.text;
    r.err = err.text;
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t nl = text.find('\n', from);
        v.push_back(text.substr(from, nl - from));
        from = nl == std::string::npos ? text.size() : nl + 1;
    }
    return v;
}

std::string golden(const char* name) {
    std::ifstream f(std::string(GOLDEN_DIR) + "/" + name + ".txt", std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(BrokerOutput, EveryObjectWithTheStationInOrderAndTheSummaryAtTheEnd) {
    std::string capture = golden("body_messages");
    // The run's own JSON, with and without --station: the publisher gets
    // the objects with the station either way.
    fake_publisher with, without;
    run_result a = run_with(with, capture, true, station_lead("rx"));
    run_result b = run_with(without, capture, true, "");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(with.packets, lines(a.out));
    EXPECT_EQ(without.packets, with.packets);
    for (const std::string& line : lines(b.out)) EXPECT_EQ(line.find("station"), std::string::npos);
    ASSERT_FALSE(with.summaries.empty());
    const std::string& last = with.summaries.back();
    EXPECT_EQ(last.rfind("{\"station\":\"rx\",\"lines\":", 0), 0u) << last;
    EXPECT_NE(last.find("\"reported\":" + std::to_string(with.packets.size())), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with(",\"dropped\":0}")) << last;
    EXPECT_EQ(with.finishes, 1);
    EXPECT_EQ(with.finished_with, std::chrono::seconds(7));
    EXPECT_TRUE(a.told.empty());
}

TEST(BrokerOutput, EachWatchMatchAlsoGoesToItsRulesTopic) {
    std::string capture = golden("body_messages");
    watch_list rules;
    watch_file_problem problem;
    ASSERT_TRUE(parse_watch_rules("from_258: --party=258 --type=text\nmail: --body=email\nnobody: --man=99\n",
                                  rules.rules, problem));
    fake_publisher p;
    run_options o;
    o.format = output_format::JSON;
    o.watch = &rules;
    broker_output out(p, {station_lead("rx"), false, 60, 7}, [](std::string_view) {});
    o.outputs.push_back(&out);
    memory_source in(capture);
    test::string_sink sink, err;
    ASSERT_EQ(run_core(o, in, sink, err), 0) << err.text;
    // For each packet, in order, a topic for each rule it matches, with the
    // object the packet's own topic got.
    std::vector<std::string> want;
    std::size_t k = 0;
    for (const std::string& line : lines(sink.text)) {
        if (line.empty()) continue;
        for (const char* rule : {"from_258", "mail", "nobody"})
            if (line.find("\"watch\":[") != std::string::npos &&
                line.find(std::string("\"") + rule + "\"", line.find("\"watch\":[")) != std::string::npos)
                want.push_back(std::string("watch/") + rule + " " + p.packets[k]);
        ++k;
    }
    EXPECT_EQ(p.others, want);
    EXPECT_FALSE(want.empty());
    for (const std::string& m : p.others) EXPECT_EQ(m.find("watch/nobody"), std::string::npos);
}

TEST(BrokerOutput, PacketsNotPublishedAreToldAndFailTheRun) {
    fake_publisher p;
    p.not_published = 3;
    p.drops = 2;
    run_result r = run_with(p, golden("body_messages"), false, "");
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.told.size(), 1u);
    EXPECT_EQ(r.told[0], "\nvarnok: 3 packets not published to broker:1883\n");
    EXPECT_TRUE(p.summaries.back().ends_with(",\"dropped\":2}"));
    // No second message names the output.
    EXPECT_EQ(r.err, "");
}

TEST(BrokerOutput, APublisherFailedForGoodEndsTheRun) {
    // Many packets: the run stops reading soon after the failure.
    std::string capture;
    for (int i = 0; i < 200; ++i) capture += golden("body_messages");
    fake_publisher p;
    p.fail_after = 3;
    run_result r = run_with(p, capture, true, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(p.packets.size(), 200u);
    EXPECT_EQ(p.finishes, 1);
}

}  // namespace
}  // namespace varnok
