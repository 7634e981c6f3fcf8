// The server's store of packets, apart from the network: what a stream
// that fell behind or resumes is given, and the query's decoding.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "serve/feed.hpp"

namespace varnok {
namespace {

// Packets of the lines 10, 20, ... added to a feed that keeps `keep`.
void add_lines(packet_feed& feed, int count) {
    std::array<std::uint8_t, BLOCK_SIZE> head{};
    decoded_body body;
    run_stats counts;
    for (int i = 1; i <= count; ++i) {
        packet_marks marks;
        marks.line = static_cast<std::uint64_t>(10 * i);
        ++counts.reported;
        feed.add(packet_view(head.data(), head.size()), marks, body, "{\"n\":" + std::to_string(i) + "}", counts);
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

TEST(ServeFeed, QueryPartsDecode) {
    const std::pair<std::string, std::string> cases[] = {
        {"hp+data", "hp data"}, {"hp%20data", "hp data"}, {"%2e%2E", ".."}, {"%", "%"}, {"%4", "%4"},
        {"%zz", "%zz"},         {"a%00b", std::string("a\0b", 3)},           {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_decoded(in), out) << in;
}

}  // namespace
}  // namespace varnok
