// leftover_bytes of the JSON Lines objects: which of the bytes a packet's
// report takes came from somewhere other than its own lines. Each capture
// is run whole through assembly and the JSON renderer; the expected counts
// are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "packet_fixture.hpp"
#include "report/decode.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

using namespace varnok::test;
using namespace std::literals;

std::string hex(const std::vector<std::uint8_t>& b) {
    std::string s;
    char two[3];
    for (std::uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02X", c);
        s += two;
    }
    return s;
}

// A header line: frame MAN, blocks, sender, addressee, packet ID; the rest
// fixed (frame 1, sequence 1, state 0, type 1, no time stamp).
std::string header(std::uint32_t man, int blocks, std::uint32_t sender, std::uint32_t addressee, int id) {
    auto m = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v)};
    };
    std::vector<std::uint8_t> h = m(man);
    h.insert(h.end(), {1, 1, static_cast<std::uint8_t>(blocks)});
    for (auto part : {m(sender), m(addressee)}) h.insert(h.end(), part.begin(), part.end());
    h.insert(h.end(), {0, 1, 0, 0, 0, static_cast<std::uint8_t>(id)});
    return hex(h) + "\n";
}

// A body line of 18 bytes, zero but for `text` at `at`.
std::string body(std::size_t at = 0, std::string_view text = {}) {
    std::vector<std::uint8_t> b(BLOCK_SIZE, 0);
    for (std::size_t i = 0; i < text.size(); ++i) b[at + i] = static_cast<std::uint8_t>(text[i]);
    return hex(b) + "\n";
}

// The leftover_bytes of each object the JSON run writes.
std::vector<unsigned> leftovers(const std::string& capture) {
    memory_source in(capture);
    string_sink out, err;
    run_options o;
    o.format = output_format::JSON;
    EXPECT_EQ(run_core(o, in, out, err), EXIT_OK);
    std::vector<unsigned> got;
    const std::string key = "\"leftover_bytes\":";
    for (std::size_t at = out.text.find(key); at != std::string::npos; at = out.text.find(key, at + 1))
        got.push_back(static_cast<unsigned>(std::stoul(out.text.substr(at + key.size()))));
    return got;
}

struct leftover_case {
    const char* name;
    std::string capture;
    std::vector<unsigned> want;
};

void PrintTo(const leftover_case& c, std::ostream* os) { *os << c.name; }

std::vector<leftover_case> leftover_cases() {
    const std::string hello = header(258, 2, 258, 700, 1) + "48656C6C6F2C20726164696F20776F726C64\n";
    return {
        {"whole_lines", hello + "\n" + hello + "\n", {0, 0}},
        // "4142" gives 2 bytes; the other 16 of the block are what the last
        // conversion (the header just before) left.
        {"short_body_line", hello + "\n" + header(258, 2, 258, 700, 2) + "4142\n\n", {0, 16}},
        // A header of 34 digits: its packet ID is the 'd' that the body line
        // before left in the conversion area.
        {"short_header_line",
         hello + "\n" + header(258, 2, 258, 700, 2).substr(0, 34) + "\n" + "48656C6C6F2C20726164696F20776F726C64\n\n",
         {0, 1}},
        // A line of "0102 03" converts 4 bytes: the blank and the line feed
        // count as digits.
        {"blank_and_line_feed_convert", hello + "\n" + header(258, 2, 258, 700, 2) + "0102 03\n\n", {0, 14}},
        // Announced 4 blocks, the input ends after 2: the dump's last 36
        // bytes never came.
        {"input_ends_early", hello + "\n" + header(258, 4, 258, 700, 2) + body(), {0, 36}},
        // A 4-block e-mail leaves CMIME at body offset 20 (packet 38); the
        // 2-block packet after it finds that tag (5 bytes, block 2), reads its
        // own empty destination field at 9 and the type byte at 27, packet
        // 45: another byte of block 2, 0 there, so encrypted, with nothing
        // left to dump.
        {"tag_past_own_blocks",
         header(700, 4, 258, 9, 1) + body() + body(2, "CMIME") + body() + "\n" + header(700, 2, 258, 9, 2) + body() +
             "\n",
         {0, 6}},
        // A 3-block original e-mail on the addressee's frame, its fields up to
        // the type byte at 33 within its own 36 body bytes; To, From, Subject
        // and the text (length bytes at 44, 46, 54, 70, all 0 in the buffer
        // no packet has filled) lie past them: 4 bytes.
        {"email_fields_past_own_blocks",
         header(700, 3, 258, 700, 1) + body(0, "CMIME\0\0\0\0\x02" "55\0\x02" "77"sv) + body(15, "\x54") + "\n",
         {4}},
        // The destination field announces 20 bytes from offset 10: 12 of them
        // past the packet's one body block, and the tag an earlier packet left
        // at 20 lies among them (counted once). The type byte at 47 is the
        // 13th.
        {"overlapping_ranges_count_once",
         header(700, 5, 258, 9, 1) + body() + body(2, "CMIME") + body() + body() + "\n" + header(700, 2, 258, 9, 2) +
             body(9, "\x14") + "\n",
         {0, 13}},
        // A frame of one block stands where the header is expected: the next
        // line replaces it, and the packet is whole.
        {"frame_replaced", header(258, 1, 258, 700, 5).substr(0, 20) + "\n" + hello + "\n", {0}},
    };
}

class Leftover : public ::testing::TestWithParam<leftover_case> {};

TEST_P(Leftover, CountsTheBytesNotFromTheOwnLines) { EXPECT_EQ(leftovers(GetParam().capture), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, Leftover, ::testing::ValuesIn(leftover_cases()),
                         [](const ::testing::TestParamInfo<leftover_case>& p) { return std::string(p.param.name); });

// The count from marks given by hand: bytes are own only up to each
// block's own count, and only in the blocks stored.
TEST(LeftoverBytes, OwnCountsPerBlock) {
    packet_buffer_t p = worked_email_packet();  // fields up to body offset 79
    decoded_body b = decode_body(packet_view(p));
    EXPECT_EQ(leftover_bytes(b, own_blocks(6)), 0u);
    // Nothing stored: the header, the tag and the eight fields' bytes.
    // Tag 5, source 3, destination 3, type 1, To 3, From 3, Subject 3,
    // text 4, header 18.
    EXPECT_EQ(leftover_bytes(b, packet_marks{}), 43u);
    // Blocks 0-3 stored (body offsets up to 53): To, From (44-50) are own,
    // Subject at 58 and the text at 76 are not: 7 bytes.
    EXPECT_EQ(leftover_bytes(b, own_blocks(4)), 7u);
    // Block 3 (body offsets 36-53) with only 10 own bytes: the last byte
    // of To (46) and all of From (48-50) lie past them as well.
    std::uint8_t own[4] = {18, 18, 18, 10};
    packet_marks m;
    m.own = own;
    EXPECT_EQ(leftover_bytes(b, m), 11u);
}

}  // namespace
}  // namespace varnok
