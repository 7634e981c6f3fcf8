// A capture read at any offset, in parts: where a part may start, and a
// part read as a byte source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/ranges.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

// The reads a part makes of its source, each as its offset and length.
struct logged final : range_source {
    memory_ranges& in;
    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    explicit logged(memory_ranges& src) : in(src) {}
    long read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t cap) override {
        long got = in.read_at(offset, dst, cap);
        if (got > 0) reads.push_back({offset, static_cast<std::size_t>(got)});
        return got;
    }
};

std::string read_part(range_part& part, std::size_t cap, long& last) {
    std::string got;
    std::vector<std::uint8_t> buf(cap);
    while ((last = part.read(buf.data(), cap)) > 0) got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(last));
    return got;
}

TEST(RangePart, ReadsItsBytesOnlyTheFirstReadUpToAPage) {
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes += static_cast<char>('a' + i % 26);
    memory_ranges in(bytes);
    logged src(in);
    range_part part(src, 1000, 15000);
    long last = 0;
    EXPECT_EQ(read_part(part, 8192, last), bytes.substr(1000, 14000));
    EXPECT_EQ(last, 0);
    EXPECT_FALSE(part.ended_early());
    // From 1000 to the page at 4096, then whole reads from page starts.
    ASSERT_GE(src.reads.size(), 2u);
    EXPECT_EQ(src.reads[0], (std::pair<std::uint64_t, std::size_t>{1000, 3096}));
    for (std::size_t i = 1; i < src.reads.size(); ++i) EXPECT_EQ(src.reads[i].first % 4096, 0u);
    // Again from the start.
    EXPECT_TRUE(part.rewind());
    EXPECT_EQ(read_part(part, 100, last), bytes.substr(1000, 14000));
}

TEST(RangePart, TellsASourceThatEndsEarlyAndPassesAReadErrorOn) {
    memory_ranges in("abc\ndef\n");
    range_part past(in, 4, 100);
    long last = 0;
    EXPECT_EQ(read_part(past, 64, last), "def\n");
    EXPECT_TRUE(past.ended_early());
    range_part to_end(in, 4, range_part::NO_END);
    EXPECT_EQ(read_part(to_end, 64, last), "def\n");
    EXPECT_FALSE(to_end.ended_early());
    memory_ranges failing("abc\ndef\n", 6);
    range_part broken(failing, 4, range_part::NO_END);
    EXPECT_EQ(read_part(broken, 64, last), "de");
    EXPECT_EQ(last, -1);
}

TEST(PartStart, AfterTheFirstEmptyLineElseTheFirstLineFeed) {
    struct start_case {
        std::string text;
        std::uint64_t at;
        std::size_t look;
        std::uint64_t want;
    };
    const std::uint64_t NONE = range_part::NO_END;
    const start_case cases[] = {
        {"abc\ndef\n\nghi", 0, 100, 9},   // the empty line wins over the first line feed
        {"abc\ndef\nghi", 0, 100, 4},     // no empty line: after the first line feed
        {"abc\n\n", 1, 100, 5},           // from `at` on
        {"\n\nabc", 0, 100, 2},
        {"\n\nabc", 1, 100, 2},           // a line feed right at `at` and one after
        {"abc", 0, 100, NONE},            // none at all
        {"abcdef\n\n", 0, 4, NONE},       // none within the look
        {"ab\ncdefgh\n\n", 0, 5, 3},      // an empty line past the look does not count
        {"abc\n", 10, 100, NONE},         // past the end
        {std::string(5000, 'x') + "\n\n", 0, 8000, 5002},  // across the reads
    };
    for (const start_case& c : cases) {
        memory_ranges in(c.text);
        EXPECT_EQ(part_start(in, c.at, c.look), c.want) << "\"" << c.text.substr(0, 20) << "\" from " << c.at;
    }
    // A read error there is no start either.
    memory_ranges failing("abc\n\n", 2);
    EXPECT_EQ(part_start(failing, 0, 100), NONE);
}

}  // namespace
}  // namespace varnok
