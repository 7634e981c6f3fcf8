// run_core driven in-process on captures in memory: packet assembly, the
// selection by MAN, repeats, the lines a run writes around its packets, and
// the failures. Each case names the packets its capture must assemble, byte
// for byte, and their marks (repeat, bad CRC); the expected output is those
// packets as the real report_packet writes them, between the run's own lines
// written out here. The report's own format is held elsewhere (report_test,
// the golden files). Every capture is also fed through sources that hand out
// 1, 7 or 4096 bytes a read, which must not change anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/run.hpp"
#include "packet_fixture.hpp"
#include "report/report.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

using bytes = std::vector<std::uint8_t>;
using test::header_block;
using test::step_source;
using test::string_sink;

// ---- building captures ----

bytes txt(const char* s) {
    bytes b(s, s + std::strlen(s));
    EXPECT_EQ(b.size(), 18u) << s;
    return b;
}

bytes zeros(std::size_t blocks) { return bytes(blocks * 18, 0); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The bytes of b from..from+n.
bytes part(const bytes& b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// 36 upper-case digits a block, no line feed.
std::string hex(const bytes& b) { return test::hex_line(b); }

// The lines of a whole packet, each ended by "\n", then its closing line.
std::string lines(const bytes& packet, const std::string& closing = "\n") {
    return test::capture_lines(packet, closing);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string crlf(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\n') o += '\r';
        o += c;
    }
    return o;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// ---- the expected output ----

// The run's own lines, written out.
const std::string SEP = "\n\n" + std::string(75, '=') + "\n";
const std::string BAD = "\n\nMPAK contains bad CRC.\n";
const std::string READ_ERROR = "\nRead error.\n";

std::string filter_line(std::int32_t man) {
    return "\nOnly parsing Mobitex Access Number (MAN): " + std::to_string(man);
}

// A packet as assembly must leave it in the buffer (its data_blocks blocks;
// nothing is decoded past them here), with its separator and bad-CRC
// notice, in full or as a repeat.
std::string reported(const bytes& p, report_mode mode, bool bad_crc) {
    EXPECT_EQ(p.size(), p[DATA_BLOCKS] * BLOCK_SIZE) << "the expected packet must hold data_blocks blocks";
    packet_buffer_t buffer{};
    std::copy(p.begin(), p.end(), buffer.begin());
    return SEP + (bad_crc ? BAD : "") +
           test::render([&](out_buffer& out) { report_packet(out, packet_view(buffer), mode); });
}

std::string full(const bytes& p) { return reported(p, report_mode::FULL, false); }
std::string full_bad(const bytes& p) { return reported(p, report_mode::FULL, true); }
std::string repeat(const bytes& p) { return reported(p, report_mode::REPEAT, false); }
std::string repeat_bad(const bytes& p) { return reported(p, report_mode::REPEAT, true); }

// ---- running ----

// Accepts the first `accept` writes, fails every later one.
struct failing_sink final : byte_sink {
    explicit failing_sink(int accept_writes) : accept(accept_writes) {}
    bool write(const char* data, std::size_t len) override {
        if (writes++ >= accept) return false;
        text.append(data, len);
        return true;
    }
    int accept;
    int writes = 0;
    std::string text;
};

struct run_result {
    int status = -1;
    std::string out, err;
};

run_result run_on(byte_source& src, std::int32_t filter) {
    string_sink out, err;
    run_result r;
    r.status = run_core(filter, src, out, err);
    r.out = out.text;
    r.err = err.text;
    return r;
}

// The capture from memory, and again in small reads: all must agree.
run_result run(const std::string& capture, std::int32_t filter = 0) {
    memory_source mem(capture);
    run_result r = run_on(mem, filter);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        step_source src(capture, step);
        run_result s = run_on(src, filter);
        EXPECT_EQ(s.status, r.status) << "reads of " << step;
        EXPECT_EQ(s.out, r.out) << "reads of " << step;
        EXPECT_EQ(s.err, r.err) << "reads of " << step;
    }
    return r;
}

// ---- the packets ----

// 258 -> 700, "Hello, radio world".
const bytes HELLO_H = header_block({258, 3, 7, 2, 258, 700, 0xA5, 1, 0, 42});
const bytes HELLO_B = txt("Hello, radio world");
const bytes HELLO = cat({HELLO_H, HELLO_B});

const bytes SECOND_H = header_block({700, 1, 2, 2, 700, 258, 0x23, 2, 1, 43});
const bytes SECOND_B = txt("second packet body");  // byte 5 is 'd': 100 blocks
const bytes SECOND = cat({SECOND_H, SECOND_B});

const bytes THREE_A = cat({header_block({1000, 0, 0, 3, 2000, 1000, 0xE3, 3, 1439, 1}), txt("first body block 1"),
                           txt("first body block 2")});
const bytes THREE_B = cat({header_block({1000, 1, 1, 3, 1000, 1000, 0x03, 4, 16777215, 2}),
                           txt("other body block 1"), txt("other body block 2")});

// A frame, not a packet: data_blocks below 2.
bytes frame(std::uint8_t blocks) { return header_block({258, 9, 9, blocks, 258, 700, 0, 1, 0, 42}); }

// A two-block packet of the given MAN and ID.
bytes packet(std::uint32_t man, std::uint8_t id, const char* body) {
    return cat({header_block({man, 0, 0, 2, man, 1, 0, 1, 0, id}), txt(body)});
}

TEST(WorkedExample, ThreeLineCaptureGivesTheFullReport) {
    // capture and report both written out by hand
    const std::string capture =
        "0001020307020001020002BCA5010000002A\n"
        "48656C6C6F2C20726164696F20776F726C64\n"
        "\n";
    run_result r = run(capture);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, SEP + test::WORKED_EXAMPLE_REPORT + "\n");
    EXPECT_EQ(lines(HELLO), capture) << "HELLO, which the cases below build on, is not this packet";
}

// ---- the table: captures that end normally ----

struct run_case {
    std::string name;
    std::string capture;
    std::int32_t filter;
    std::string out;
};

void PrintTo(const run_case& c, std::ostream* os) { *os << c.name; }

std::vector<run_case> run_cases() {
    std::vector<run_case> v;
    auto add = [&v](std::string name, std::string capture, std::string out, std::int32_t filter = 0) {
        v.push_back({std::move(name), std::move(capture), filter, std::move(out)});
    };
    const std::string hello = lines(HELLO);
    const std::string hello_full = full(HELLO);

    // -- the end of the input --
    add("empty_capture", "", "\n");
    add("only_empty_lines", "\n\n\n", "\n");
    add("only_crlf_empty_lines", "\r\n\r\n", "\n");
    add("closed_by_empty_line", hello, hello_full + "\n");
    add("closed_by_end_of_input", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n", hello_full + "\n");
    add("no_final_line_feed", hex(HELLO_H) + "\n" + hex(HELLO_B), hello_full + "\n");
    add("end_mid_packet", lines(part(THREE_A, 0, 36), ""), full(cat({part(THREE_A, 0, 36), zeros(1)})) + "\n");
    add("end_after_header", hex(HELLO_H) + "\n\n\n", full(cat({HELLO_H, zeros(1)})) + "\n");
    // blocks that never came keep what an earlier packet left there
    add("end_mid_packet_keeps_leftovers", lines(THREE_A) + lines(part(THREE_B, 0, 36), ""),
        full(THREE_A) + full(cat({part(THREE_B, 0, 36), part(THREE_A, 36, 18)})) + "\n");

    // -- assembling --
    add("closing_line_with_text", lines(HELLO, "not a block at all\n") + lines(SECOND),
        hello_full + full(SECOND) + "\n");
    add("two_three_block_packets", lines(THREE_A) + lines(THREE_B), full(THREE_A) + full(THREE_B) + "\n");
    add("empty_lines_skipped",
        "\n\n\n" + hex(part(THREE_A, 0, 18)) + "\n\n" + hex(part(THREE_A, 18, 18)) + "\n\n\n" +
            hex(part(THREE_A, 36, 18)) + "\n\n\n\n\n",
        full(THREE_A) + "\n");
    add("lower_case_digits", lower(hello), hello_full + "\n");
    add("text_after_36_digits_ignored", hex(HELLO_H) + "FFFF" + "\n" + hex(HELLO_B) + "0102 remark\n\n",
        hello_full + "\n");
    // The header line of the second packet closes the first and is lost; its
    // body line is taken as a header ('d' at byte 5: 100 blocks), whose
    // block 1 still holds the first packet's body.
    add("back_to_back_packets", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n" + hex(SECOND_H) + "\n" +
                                    hex(SECOND_B) + "\n\n",
        hello_full + full(cat({SECOND_B, HELLO_B, zeros(98)})) + "\n");
    add("back_to_back_body_below_2_blocks",
        hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n" + hex(SECOND_H) + "\n" + hex(frame(1)) + "\n" + lines(THREE_A),
        hello_full + full(THREE_A) + "\n");

    // -- frames below 2 blocks --
    add("frame_replaced", hex(frame(1)) + "\n" + hello, hello_full + "\n");
    add("frame_of_0_blocks_replaced", hex(frame(0)) + "\n" + hex(frame(1)) + "\n\n" + hello, hello_full + "\n");
    add("frame_alone", hex(frame(1)) + " BAD CRC\n\n", "\n");
    add("frame_bad_crc_cleared", hex(frame(1)) + " BAD CRC\n" + hello, hello_full + "\n");
    // a frame is not assembled, so it does not make the packet a repeat
    add("frame_not_seen", hex(frame(1)) + "\n" + hello + hex(frame(1)) + "\n" + hello,
        hello_full + repeat(HELLO) + "\n");
    // A 36-character line cut by a zero byte takes the rest of its header
    // from the frame before it, although it is stored in that frame's block.
    add("frame_then_line_cut_at_36",
        lines(SECOND) + hex(frame(1)) + "\n" + "000102030402" + std::string(1, '\0') + std::string(23, 'F') + "\n" +
            hex(HELLO_B) + "\n\n",
        full(SECOND) + full(cat({header_block({258, 3, 4, 2, 258, 700, 0, 1, 0, 42}), HELLO_B})) + "\n");

    // -- the bad-CRC marker --
    add("bad_crc_on_header_line", hex(HELLO_H) + " BAD CRC\n" + hex(HELLO_B) + "\n\n", full_bad(HELLO) + "\n");
    add("bad_crc_on_body_line", hex(HELLO_H) + "\n" + hex(HELLO_B) + "  BAD CRC\n\n", full_bad(HELLO) + "\n");
    add("bad_crc_right_after_digits", hex(HELLO_H) + "BAD CRC\n" + hex(HELLO_B) + "\n\n", full_bad(HELLO) + "\n");
    add("bad_crc_on_closing_line", lines(HELLO, "BAD CRC\n"), full_bad(HELLO) + "\n");
    add("bad_crc_only_for_its_packet", lines(HELLO, "x BAD CRC\n") + lines(SECOND),
        full_bad(HELLO) + full(SECOND) + "\n");
    add("bad_crc_on_end_of_input", hex(HELLO_H) + "\n" + hex(HELLO_B) + " BAD CRC", full_bad(HELLO) + "\n");
    add("bad_crc_on_repeat", hello + lines(HELLO, "BAD CRC\n"), hello_full + repeat_bad(HELLO) + "\n");
    add("bad_crc_case_matters", lines(HELLO, "bad crc Bad Crc BAD crc\n"), hello_full + "\n");
    add("bad_crc_needs_one_blank", lines(HELLO, "BADCRC BAD  CRC\n"), hello_full + "\n");
    // The marker one blank after the 36 digits, the receiver's own form,
    // on every kind of line, and where it does not quite come so.
    add("marked_body_line", hex(HELLO_H) + "\n" + hex(HELLO_B) + " BAD CRC\n\n", full_bad(HELLO) + "\n");
    add("marked_closing_line",
        hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n" + hex(SECOND_H) + " BAD CRC\n" + lines(SECOND),
        full_bad(HELLO) + full(SECOND) + "\n");
    // The area a short line keeps is the marked line's, not the last
    // common line's before it.
    add("marked_header_then_short_line", lines(SECOND) + hex(HELLO_H) + " BAD CRC\n4142\n\n",
        full(SECOND) + full_bad(cat({HELLO_H, bytes{0x41, 0x42}, part(HELLO_H, 2, 16)})) + "\n");
    bytes stranger_b = HELLO_B;
    stranger_b[0] &= 0x0F;  // 'g' counts as 0
    add("marked_line_with_a_stranger", hex(HELLO_H) + "\ng" + hex(HELLO_B).substr(1) + " BAD CRC\n\n",
        full_bad(cat({HELLO_H, stranger_b})) + "\n");
    add("marked_line_with_crlf", hex(HELLO_H) + "\r\n" + hex(HELLO_B) + " BAD CRC\r\n\r\n", full_bad(HELLO) + "\n");
    add("marked_lines_back_to_back", hex(HELLO_H) + " BAD CRC\n" + hex(HELLO_B) + " BAD CRC\n" + "\n" + lines(SECOND),
        full_bad(HELLO) + full(SECOND) + "\n");
    add("bad_crc_after_zero_byte", hex(HELLO_H) + "\n" + hex(HELLO_B) + std::string(" \0 BAD CRC\n", 11) + "\n",
        hello_full + "\n");

    // -- short lines reuse the conversion area --
    add("short_body_line", hex(HELLO_H) + "\n4142\n\n",
        full(cat({HELLO_H, bytes{0x41, 0x42}, part(HELLO_H, 2, 16)})) + "\n");
    // before any line of 36 digits the area is zero bytes
    add("short_lines_first", "000000000003\n41\n",
        full(cat({bytes{0, 0, 0, 0, 0, 3}, bytes(12, 0), bytes{0x41, 0, 0, 0, 0, 3}, bytes(12, 0), zeros(1)})) +
            "\n");
    {
        // A closing line supplies bytes; an empty line supplies none.
        bytes b1 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x02, 0x16, 0x17, 0x18,
                    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21};
        bytes p1 = cat({HELLO_H, b1});
        bytes h2 = cat({bytes{0xAA, 0xBB, 0xCC, 0x44, 0x55}, part(b1, 5, 13)});
        add("closing_line_supplies_bytes",
            lines(p1, "1122334455\n") + "\nAABBCC\n" + hex(SECOND_B) + "\n\n",
            full(p1) + full(cat({h2, SECOND_B})) + "\n");
    }
    add("blank_and_line_feed_as_digits", hex(HELLO_H) + "\n0102 03\n\n",
        full(cat({HELLO_H, bytes{0x01, 0x02, 0x00, 0x30}, part(HELLO_H, 4, 14)})) + "\n");

    // -- pieces of 99 characters --
    add("header_line_of_99", hex(HELLO_H) + spaces(63) + "\n" + hex(HELLO_B) + "\n\n", hello_full + "\n");
    // The line feed alone closes the packet, so the next line is a header.
    add("last_line_of_99", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(63) + "\n" + lines(SECOND),
        hello_full + full(SECOND) + "\n");
    // One character less: the next header closes the packet and is lost.
    add("last_line_of_98", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(62) + "\n" + lines(SECOND),
        hello_full + full(cat({SECOND_B, HELLO_B, zeros(98)})) + "\n");
    // The second piece "X\n" is a line of its own: the body block 00, then
    // bytes 1 to 17 of the header; the real body line closes the packet.
    add("header_line_of_100", hex(HELLO_H) + spaces(63) + "X\n" + hex(HELLO_B) + "\n\n",
        full(cat({HELLO_H, bytes{0x00}, part(HELLO_H, 1, 17)})) + "\n");
    add("last_line_of_198", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(162) + "\n" + lines(SECOND),
        hello_full + full(SECOND) + "\n");
    add("bad_crc_in_second_piece", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(63) + "BAD CRC\n",
        full_bad(HELLO) + "\n");
    add("bad_crc_split_across_pieces", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(60) + "BAD CRC\n",
        hello_full + "\n");
    // translation first: the dropped CR does not count towards the 99
    add("crlf_line_of_98", crlf(hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(62) + "\n" + lines(SECOND)),
        hello_full + full(cat({SECOND_B, HELLO_B, zeros(98)})) + "\n");
    add("crlf_line_of_99", crlf(hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(63) + "\n" + lines(SECOND)),
        hello_full + full(SECOND) + "\n");

    // -- zero bytes --
    add("zero_byte_inside_line", hex(HELLO_H) + "\n" + std::string("4865\0", 5) + hex(HELLO_B) + "\n\n",
        full(cat({HELLO_H, bytes{0x48, 0x65}, part(HELLO_H, 2, 16)})) + "\n");
    // a piece starting with a zero byte is not empty: it stores the area unchanged
    add("zero_byte_first", hex(HELLO_H) + "\n" + std::string("\0", 1) + hex(HELLO_B) + "\n\n",
        full(cat({HELLO_H, HELLO_H})) + "\n");

    // -- carriage returns and 0x1A --
    add("crlf_everywhere", crlf(hello + lines(SECOND)), hello_full + full(SECOND) + "\n");
    // A lone CR is text: the header line runs on, the body is never stored.
    add("lone_cr_is_text", hex(HELLO_H) + "\r" + hex(HELLO_B) + "\n\n", full(cat({HELLO_H, zeros(1)})) + "\n");
    // CR CR LF: the first CR stays and makes a line that is not empty.
    add("cr_before_crlf_stays", hex(HELLO_H) + "\n\r\r\n\n",
        full(cat({HELLO_H, bytes{0x00}, part(HELLO_H, 1, 17)})) + "\n");
    add("crlf_alone_is_empty", hex(HELLO_H) + "\n\r\n\n", full(cat({HELLO_H, zeros(1)})) + "\n");
    add("sub_after_packet", hello + "\x1A" + lines(SECOND), hello_full + "\n");
    add("sub_inside_line", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\x1A" + " BAD CRC\n" + lines(SECOND),
        hello_full + "\n");
    add("sub_mid_packet", hex(HELLO_H) + "\n\x1A" + hex(HELLO_B) + "\n\n", full(cat({HELLO_H, zeros(1)})) + "\n");
    add("sub_first", "\x1A" + hello, "\n");
    add("sub_after_cr", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\r\x1A", hello_full + "\n");

    // -- a packet of 255 blocks is stored and dumped whole --
    {
        bytes big = header_block({5000, 9, 9, 255, 5000, 1, 0x07, 2, 60, 200});
        for (int i = 1; i < 255; ++i)
            for (int j = 0; j < 18; ++j) big.push_back(static_cast<std::uint8_t>(i + j));
        bytes again = big;
        again[3] = 10;
        add("packet_of_255_blocks", lines(big) + hello + lines(again), full(big) + hello_full + repeat(again) + "\n");
    }

    // -- the MAN filter --
    add("filter_empty_capture", "", filter_line(700) + "\n", 700);
    add("filter_no_match", hello + lines(THREE_A), filter_line(700) + "\n", 700);
    add("filter_match", lines(SECOND) + hello + lines(THREE_A), filter_line(258) + hello_full + "\n", 258);
    add("filter_negative", hello, filter_line(-5) + "\n", -5);
    add("filter_above_24_bits", hello, filter_line(16777216 + 258) + "\n", 16777216 + 258);
    add("filter_int_min", hello, filter_line(INT32_MIN) + "\n", INT32_MIN);

    // -- repeats by (MAN, packet ID) --
    {
        // Two packets of MAN 700 with the same ID around one of MAN 258 with
        // that ID: the second of MAN 700 is a repeat, with -m 700 or without,
        // and the one of MAN 258 is not.
        bytes a = packet(700, 5, "first of MAN 700 .");
        bytes b = packet(258, 5, "another MAN's body");
        bytes c = packet(700, 5, "again MAN 700 ....");
        add("same_id_around_another_man_filtered", lines(a) + lines(b) + lines(c),
            filter_line(700) + full(a) + repeat(c) + "\n", 700);
        add("same_id_around_another_man", lines(a) + lines(b) + lines(c), full(a) + full(b) + repeat(c) + "\n");
    }
    {
        bytes a = packet(700, 5, "MAN 700 with ID 5 ");
        bytes b = packet(700, 6, "MAN 700 with ID 6 ");
        bytes c = packet(701, 5, "MAN 701 with ID 5 ");
        bytes d = packet(5, 700 & 0xFF, "MAN 5 with ID 188 ");
        add("repeats_by_man_and_id",
            lines(a) + lines(b) + lines(c) + lines(d) + lines(c) + lines(b) + lines(a) + lines(a),
            full(a) + full(b) + full(c) + full(d) + repeat(c) + repeat(b) + repeat(a) + repeat(a) + "\n");
    }
    {
        // Packets filtered out still enter the seen set (their MAN is never
        // reported under this filter, so they change nothing here).
        bytes x = packet(258, 9, "filtered out .....");
        bytes y = packet(700, 9, "selected .........");
        add("repeats_with_filtered_packets", lines(x) + lines(y) + lines(x) + lines(y),
            filter_line(700) + full(y) + repeat(y) + "\n", 700);
    }
    {
        // A repeat dumps its own length, not the first packet's.
        bytes a = packet(700, 5, "two blocks .......");
        bytes b = cat({header_block({700, 0, 0, 3, 1, 1, 0, 1, 0, 5}), txt("three blocks ....."),
                       txt("second body block ")});
        add("repeat_dumps_its_own_length", lines(a) + lines(b), full(a) + repeat(b) + "\n");
    }
    {
        // The packet ended by the input counts as assembled, and a repeat
        // shows what the buffer holds.
        bytes a = cat({header_block({700, 0, 0, 3, 1, 1, 0, 1, 0, 5}), txt("first body block 1"),
                       txt("first body block 2")});
        add("repeat_of_incomplete_packet", lines(a) + hex(part(a, 0, 18)) + "\n", full(a) + repeat(a) + "\n");
    }
    return v;
}

class RunCore : public ::testing::TestWithParam<run_case> {};

TEST_P(RunCore, WritesTheWholeReport) {
    const run_case& c = GetParam();
    run_result r = run(c.capture, c.filter);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunCore, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<run_case>& p) { return p.param.name; });

// ---- random captures: what must hold whatever the capture ----

std::string run_json(const std::string& capture, std::int32_t filter) {
    memory_source in(capture);
    string_sink out, err;
    run_options o;
    o.man_filter = filter;
    o.format = output_format::JSON;
    EXPECT_EQ(run_core(o, in, out, err), EXIT_OK);
    EXPECT_EQ(err.text, "");
    return out.text;
}

// The JSON lines whose packet has the given MAN (the first "man" key of a
// line is the packet's; a quote inside a string is always escaped).
std::string json_lines_of_man(const std::string& json, std::int32_t man) {
    const std::string key = ",\"man\":" + std::to_string(man) + ",";
    std::string kept;
    for (std::size_t at = 0; at < json.size();) {
        std::size_t end = json.find('\n', at);
        if (end == std::string::npos) end = json.size() - 1;
        std::string line = json.substr(at, end + 1 - at);
        if (line.compare(line.find(",\"man\":"), key.size(), key) == 0) kept += line;
        at = end + 1;
    }
    return kept;
}

TEST(RunCoreRandom, ReadsLineEndsEndMarkAndFilterAgree) {
    // Captures of headers of MAN 1 to 3, frames, empty, short, long and
    // lower-case lines, zero bytes, lone CRs and bad-CRC markers, with only
    // "\n" line ends and no 0x1A. Whatever they assemble to:
    // - reads of 1, 7 or 4096 bytes give the same run (run() checks it);
    // - "\r\n" line ends give the same run;
    // - a 0x1A ends the input: what follows it changes nothing;
    // - -m M reports exactly the packets of MAN M that the run without a
    //   filter reports, with the same marks;
    // - the text report and JSON Lines show the same number of packets.
    std::mt19937 rng(7);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_block = [&]() {
        bytes b(18);
        for (auto& v : b) v = static_cast<std::uint8_t>(rng());
        // mostly few blocks when taken as a header, so that packets end often
        if (pick(16) != 0) b[5] = static_cast<std::uint8_t>(pick(7));
        return b;
    };
    for (int round = 0; round < 300; ++round) {
        std::string capture;
        int n = 20 + pick(150);
        for (int i = 0; i < n; ++i) {
            std::string line;
            switch (pick(13)) {
                case 0: case 1: case 2: case 3: {  // a header of a few blocks
                    bytes h = random_block();
                    h[0] = h[6] = 0;
                    h[1] = h[7] = 0;
                    h[2] = h[8] = static_cast<std::uint8_t>(1 + pick(3));
                    h[5] = static_cast<std::uint8_t>(pick(5));
                    h[17] = static_cast<std::uint8_t>(pick(2));
                    line = hex(h);
                    break;
                }
                case 4: case 5: case 6: {  // a body block, often a frame where a header is due
                    bytes b = random_block();
                    if (pick(2) != 0) b[5] = static_cast<std::uint8_t>(pick(2));
                    line = hex(b);
                    break;
                }
                case 7: line = ""; break;
                case 8: line = hex(random_block()) + (pick(2) ? " BAD CRC" : "BAD CRC tail"); break;
                case 9: line = hex(random_block()).substr(0, static_cast<std::size_t>(pick(36))); break;
                case 10: line = lower(hex(random_block())); break;
                case 11: {  // a zero byte or a lone CR somewhere before the line's end
                    line = hex(random_block());
                    line.insert(static_cast<std::size_t>(pick(36)), 1, pick(2) ? '\0' : '\r');
                    break;
                }
                case 12: line = hex(random_block()) + spaces(static_cast<std::size_t>(60 + pick(80))); break;
            }
            capture += line + "\n";
        }
        const std::int32_t filters[] = {0, 0, 0, 1, 2, 3};
        std::int32_t filter = filters[pick(6)];
        SCOPED_TRACE("round " + std::to_string(round) + ", -m " + std::to_string(filter));

        run_result r = run(capture, filter);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(run(crlf(capture), filter).out, r.out) << "with CR LF line ends";
        std::string tail = lines(packet(1, 0, "after the end mark"));
        ASSERT_EQ(run(capture + "\x1A" + tail, filter).out, r.out) << "with bytes after a 0x1A";

        std::string json = run_json(capture, filter);
        EXPECT_EQ(test::count_of(json, "\n"), test::count_of(r.out, SEP));
        if (filter != 0) {
            EXPECT_EQ(json, json_lines_of_man(run_json(capture, 0), filter));
        }
    }
}

// ---- failures ----

TEST(RunCoreFailure, SeekFailureKeepsTheFilterLine) {
    const std::string capture = lines(HELLO);
    struct seek_case {
        std::int32_t filter;
        std::string out;
    };
    for (const seek_case& c : {seek_case{0, ""}, seek_case{700, filter_line(700)}}) {
        memory_source src(capture, false);
        run_result r = run_on(src, c.filter);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "\nFile seek failed.\n");
    }
}

struct read_error_case {
    const char* name;
    std::string capture;
    std::int32_t filter;
    // Each packet reported once this many bytes are read, and its report.
    std::vector<std::pair<std::size_t, std::string>> reports;
};

void PrintTo(const read_error_case& c, std::ostream* os) { *os << c.name; }

std::vector<read_error_case> read_error_cases() {
    // HELLO is closed by the first 99 characters of a 120-character line,
    // SECOND by its empty closing line.
    const std::string remark = std::string(120, 'x') + "\n";
    const std::string two = lines(HELLO, remark) + lines(SECOND);
    const std::string hello = lines(HELLO);
    return {
        {"two_packets", two, 0, {{2 * 37 + 99, full(HELLO)}, {two.size(), full(SECOND)}}},
        {"two_packets_crlf", crlf(two), 0, {{2 * 38 + 99, full(HELLO)}, {crlf(two).size(), full(SECOND)}}},
        {"two_packets_filtered", two, 700, {{two.size(), full(SECOND)}}},
        // the packet under way when the input fails is not reported: only
        // the end of the input ends it
        {"packet_under_way", hello + hex(SECOND_H) + "\n" + hex(SECOND_B) + "\n", 0, {{hello.size(), full(HELLO)}}},
    };
}

class RunCoreReadError : public ::testing::TestWithParam<read_error_case> {};

TEST_P(RunCoreReadError, AtEveryPositionEndsTheReport) {
    // The reports of the packets closed before the failure, then the
    // message on standard output in place of the final line feed.
    const read_error_case& c = GetParam();
    for (std::size_t at = 0; at <= c.capture.size(); ++at) {
        std::string want = c.filter != 0 ? filter_line(c.filter) : "";
        for (const auto& [needed, report] : c.reports)
            if (at >= needed) want += report;
        want += READ_ERROR;
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 30}) {
            step_source src(c.capture, step, static_cast<long>(at));
            run_result r = run_on(src, c.filter);
            ASSERT_EQ(r.status, 1) << "error after " << at << " bytes, reads of " << step;
            ASSERT_EQ(r.out, want) << "error after " << at << " bytes, reads of " << step;
            ASSERT_EQ(r.err, "") << "error after " << at << " bytes, reads of " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunCoreReadError, ::testing::ValuesIn(read_error_cases()),
                         [](const ::testing::TestParamInfo<read_error_case>& p) { return std::string(p.param.name); });

TEST(RunCoreFailure, WriteFailure) {
    struct write_case {
        const char* name;
        std::string capture;
        std::int32_t filter;
        bool seekable;
        long read_error_at;  // -1: none
        std::string err;
    };
    const write_case cases[] = {
        {"empty_capture", "", 0, true, -1, "\nWrite error.\n"},
        {"one_packet", lines(HELLO), 0, true, -1, "\nWrite error.\n"},
        {"with_filter", lines(HELLO), 258, true, -1, "\nWrite error.\n"},
        {"read_error_too", lines(HELLO), 0, true, 10, "\nWrite error.\n"},
        {"seek_failure_too", lines(HELLO), 700, false, -1, "\nFile seek failed.\n\nWrite error.\n"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        failing_sink out(0);
        string_sink err;
        int status;
        if (c.read_error_at >= 0) {
            step_source src(c.capture, 7, c.read_error_at);
            status = run_core(c.filter, src, out, err);
        } else {
            memory_source src(c.capture, c.seekable);
            status = run_core(c.filter, src, out, err);
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.text, "");
        EXPECT_EQ(err.text, c.err);
    }
}

TEST(RunCoreFailure, WriteFailureLaterInALongRun) {
    // Enough packets to fill the output buffer many times: the first write
    // goes through, the second fails; the run stops early with status 1.
    std::string capture;
    for (int i = 0; i < 20000; ++i)
        capture += lines(packet(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(i), "a long capture ..."));
    failing_sink out(1);
    string_sink err;
    step_source src(capture, 4096);
    int status = run_core(0, src, out, err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.text, "\nWrite error.\n");
    EXPECT_EQ(out.writes, 2);
    ASSERT_FALSE(out.text.empty());
    // what did get through is the start of the full report
    string_sink all;
    string_sink all_err;
    memory_source again(capture);
    ASSERT_EQ(run_core(0, again, all, all_err), 0);
    EXPECT_EQ(all.text.compare(0, out.text.size(), out.text), 0);
    EXPECT_LT(src.pos(), capture.size());
}

TEST(RunCoreLong, ManyPacketsAcrossOutputFlushes) {
    // Output far beyond one buffer: nothing lost or doubled at the flushes.
    std::string capture;
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        // IDs 0, 1, 0 for the three rounds of 1000 MANs: the third repeats
        bytes p = packet(static_cast<std::uint32_t>(i % 1000), static_cast<std::uint8_t>(i / 1000 % 2),
                         "many packets .....");
        capture += lines(p);
        want += i < 2000 ? full(p) : repeat(p);
    }
    want += "\n";
    memory_source src(capture);
    string_sink out, err;
    EXPECT_EQ(run_core(0, src, out, err), 0);
    EXPECT_EQ(err.text, "");
    EXPECT_EQ(out.text, want);
}

}  // namespace
}  // namespace varnok
