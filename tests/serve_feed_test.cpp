// The server's store of packets, apart from the network: what a stream
// that fell behind or resumes is given, and the query's decoding.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "serve/feed.hpp"

namespace varnok {
namespace {

// Packets of the lines 10, 20, ... added to a feed that keeps `keep`.
void add_lines(packet_feed& feed, int count) {
    std::array<std::uint8_t, BLOCK_SIZE> head{};
    for (int i = 1; i <= count; ++i) {
        auto k = std::make_shared<kept_packet>();
        k->line = static_cast<std::uint64_t>(10 * i);
        std::string json = "{\"n\":" + std::to_string(i) + "}";
        k->event = "id: " + std::to_string(k->line) + "\ndata: ";
        k->json_at = k->event.size();
        k->json_size = json.size();
        k->event += json + "\n\n";
        packet_fields f = k->fields;
        std::uint64_t line = k->line;
        feed.add(packet_view(head.data(), head.size()), f, line, std::move(k));
    }
}

TEST(ServeFeed, AStreamBehindTheKeptPacketsIsToldWhatItSkipped) {
    packet_feed feed(3);
    add_lines(feed, 7);  // 1 to 4 gone, 5 to 7 kept
    struct take_case {
        std::uint64_t from;
        std::size_t max;
        std::uint64_t skipped;
        std::vector<std::uint64_t> lines;
        std::uint64_t next;
    };
    const take_case cases[] = {
        {1, 10, 4, {50, 60, 70}, 8}, {4, 10, 1, {50, 60, 70}, 8}, {5, 10, 0, {50, 60, 70}, 8},
        {6, 1, 0, {60}, 7},          {8, 10, 0, {}, 8},           {1, 2, 4, {50, 60}, 7},
    };
    for (const take_case& c : cases) {
        std::uint64_t from = c.from, skipped = 99;
        std::vector<kept_ptr> got = feed.take(from, c.max, skipped);
        std::vector<std::uint64_t> lines;
        for (const kept_ptr& k : got) lines.push_back(k->line);
        EXPECT_EQ(skipped, c.skipped) << c.from;
        EXPECT_EQ(lines, c.lines) << c.from;
        EXPECT_EQ(from, c.next) << c.from;
    }
    ASSERT_EQ(feed.all().size(), 3u);
    EXPECT_EQ(feed.all()[0]->event, "id: 50\ndata: {\"n\":5}\n\n");
    EXPECT_EQ(feed.all()[0]->json(), "{\"n\":5}");
}

TEST(ServeFeed, LastEventIdResumesAfterItsLine) {
    packet_feed feed(3);
    add_lines(feed, 7);
    // (line, the sequence number a stream goes on from: 8 is the next to
    // come, one below 5 counts as skipped.)
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1}, {10, 2}, {25, 3}, {40, 5}, {45, 5}, {50, 6}, {69, 7}, {70, 8}, {1000, 8},
    };
    for (auto [line, seq] : cases) EXPECT_EQ(feed.resume_after(line), seq) << line;
}

// A packet of `blocks` blocks whose header block says so.
std::vector<std::uint8_t> packet_of(std::uint8_t type, std::size_t blocks, std::uint8_t fill) {
    std::vector<std::uint8_t> p(blocks * BLOCK_SIZE, fill);
    std::fill(p.begin(), p.begin() + BLOCK_SIZE, std::uint8_t{0});
    p[PACKET_TYPE] = type;
    p[DATA_BLOCKS] = static_cast<std::uint8_t>(blocks);
    return p;
}

TEST(ServeFeed, RecordsComeOverWithEveryMarkTheObjectIsRenderedFrom) {
    packet_handoff h;
    std::vector<std::uint8_t> a = packet_of(2, 3, 0x41), b = packet_of(3, 1, 0);
    std::array<std::uint8_t, 3> own{18, 18, 7};
    std::array<std::string_view, 2> names{"texts", "a-rule_2"};
    packet_marks ma;
    ma.line = 12;
    ma.received_ms = 1234567;
    ma.repeat = true;
    ma.own = own;
    ma.watching = true;
    ma.watch = names;
    packet_marks mb;
    mb.line = 99;
    mb.bad_crc = true;
    mb.all_own = true;
    mb.watching = true;
    // Each packet's bytes as far as its body was read: a plain body to
    // the end of its blocks.
    a.resize(a.size() + 40, 0x42);
    h.put(packet_view(a.data(), a.size()), ma, decode_body(packet_view(a.data(), a.size())));
    h.put(packet_view(b.data(), b.size()), mb, decode_body(packet_view(b.data(), b.size())));
    a.resize(a.size() - 40);
    EXPECT_EQ(h.staged(), 2u);
    run_stats counts;
    counts.lines = 77;
    h.end(counts, true);
    EXPECT_EQ(h.staged(), 0u);
    packet_handoff::taken t;
    ASSERT_TRUE(h.take(t));
    EXPECT_EQ(t.packets, 2u);
    EXPECT_EQ(t.counts.lines, 77u);
    EXPECT_TRUE(t.ended && t.read_failed);
    std::vector<packet_handoff::record> got;
    std::vector<std::vector<std::string>> got_names;
    std::vector<std::vector<std::uint8_t>> got_bytes, got_own;
    for (const packet_handoff::block& block : t.blocks)
        packet_handoff::each(block.records(), [&](const packet_handoff::record& r) {
            got.push_back(r);
            got_names.emplace_back(r.marks.watch.begin(), r.marks.watch.end());
            got_bytes.emplace_back(r.packet.begin(), r.packet.end());
            got_own.emplace_back(r.marks.own.begin(), r.marks.own.end());
        });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got_bytes[0], a);
    EXPECT_EQ(got_bytes[1], b);
    EXPECT_EQ(got[0].marks.line, 12u);
    EXPECT_EQ(got[0].marks.received_ms, 1234567);
    EXPECT_TRUE(got[0].marks.repeat && !got[0].marks.bad_crc && !got[0].marks.all_own && got[0].marks.watching);
    EXPECT_EQ(got_own[0], std::vector<std::uint8_t>(own.begin(), own.end()));
    EXPECT_EQ(got_names[0], (std::vector<std::string>{"texts", "a-rule_2"}));
    EXPECT_EQ(got[1].marks.line, 99u);
    EXPECT_EQ(got[1].marks.received_ms, packet_marks::NOT_RECEIVED);
    EXPECT_TRUE(!got[1].marks.repeat && got[1].marks.bad_crc && got[1].marks.all_own && got[1].marks.watching);
    EXPECT_TRUE(got_own[1].empty() && got_names[1].empty());
    // The end is taken once.
    EXPECT_FALSE(h.take(t));
}

TEST(ServeFeed, ABlockOfMoreThanAreKeptIsCountedWholeAndKeepsItsLast) {
    packet_feed feed(3);
    packet_handoff h;
    std::vector<std::uint8_t> p = packet_of(2, 1, 0);
    for (std::uint64_t line = 10; line <= 70; line += 10) {
        packet_marks m;
        m.line = line;
        h.put(packet_view(p.data(), p.size()), m, decoded_body{});
    }
    h.end(run_stats{}, false);
    feed.serve_from(h);
    EXPECT_EQ(feed.reported(), 7u);
    EXPECT_EQ(feed.kept(), 3u);
    EXPECT_TRUE(feed.ended());
    std::vector<std::uint64_t> lines;
    for (const kept_ptr& k : feed.all()) lines.push_back(k->line);
    EXPECT_EQ(lines, (std::vector<std::uint64_t>{50, 60, 70}));
    EXPECT_EQ(feed.all()[0]->event.substr(0, 15), "id: 50\ndata: {\"");
    // Those only counted are gone as the pushed out are.
    EXPECT_EQ(feed.resume_after(10), 2u);
    EXPECT_EQ(feed.resume_after(45), 5u);
    std::string m = feed.metrics();
    EXPECT_NE(m.find("\nvarnok_packets_total 7\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nvarnok_type_packets_total{code=\"2\",type=\"Data\"} 7\n"), std::string::npos) << m;
}

TEST(ServeFeed, QueryPartsDecode) {
    const std::pair<std::string, std::string> cases[] = {
        {"hp+data", "hp data"}, {"hp%20data", "hp data"}, {"%2e%2E", ".."}, {"%", "%"}, {"%4", "%4"},
        {"%zz", "%zz"},         {"a%00b", std::string("a\0b", 3)},           {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_decoded(in), out) << in;
}

}  // namespace
}  // namespace varnok
