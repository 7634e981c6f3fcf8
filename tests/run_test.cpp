// run_core driven in-process on captures in memory:
// packet assembly, selection, repeats, the framing lines and the failures.
// Every output is compared whole, byte for byte, against a text built here
// from the report's format strings (the reference formatter below is
// checked against the worked example of the report first). Every capture is also fed
// through sources that hand out 1, 7 or 4096 bytes a read, which must not
// change anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "packet_fixture.hpp"

namespace varnok {
namespace {

using bytes = std::vector<std::uint8_t>;

// ---- building captures ----

bytes hdr(std::uint32_t man, int frame, int seq, int blocks, std::uint32_t sender, std::uint32_t addressee,
          int state, int type, std::uint32_t stamp, int id) {
    auto b = [](std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    return {b(man >> 16),    b(man >> 8),    b(man),   b(frame),  b(seq),         b(blocks),
            b(sender >> 16), b(sender >> 8), b(sender), b(addressee >> 16), b(addressee >> 8), b(addressee),
            b(state),        b(type),        b(stamp >> 16), b(stamp >> 8), b(stamp), b(id)};
}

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

// 36 upper-case digits, no line feed.
std::string hex(const bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The lines of a whole packet, each ended by "\n", then its closing line.
std::string lines(const bytes& packet, const std::string& closing = "\n") {
    std::string s;
    for (std::size_t i = 0; i < packet.size(); i += 18) s += hex(part(packet, i, 18)) + "\n";
    return s + closing;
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

// ---- the expected report, from its format strings ----

std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

const std::string SEP = "\n\n" + std::string(75, '=') + "\n";
const std::string BAD = "\n\nMPAK contains bad CRC.\n";

std::string filter_line(std::int32_t man) { return fmt("\nOnly parsing Mobitex Access Number (MAN): %d", man); }

std::string dump(const std::uint8_t* d, std::size_t n) {
    std::string s = "\n";
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t k = std::min<std::size_t>(n - pos, 18);
        for (std::size_t i = 0; i < k; ++i) {
            s += fmt("%02X ", d[pos + i]);
            if (i == 8) s += " ";
        }
        if (k < 18) {
            if (k < 9) s += " ";
            s += spaces(3 * (18 - k));
        }
        s += "  ";
        for (std::size_t i = 0; i < k; ++i) {
            std::uint8_t c = d[pos + i];
            s += fmt("%c", (c >= 0x20 && c <= 0x7F) ? c : '.');
        }
        pos += k;
        if (pos < n) s += "\n";
    }
    return s;
}

int man_at(const bytes& p, std::size_t o) { return p[o] * 65536 + p[o + 1] * 256 + p[o + 2]; }

std::string stamp_text(std::uint32_t minutes) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::uint32_t days = minutes / 1440;
    int year = 1984;
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    while (days >= (leap(year) ? 366u : 365u)) days -= leap(year) ? 366u : 365u, ++year;
    const unsigned lengths[] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (days >= lengths[month]) days -= lengths[month++];
    return std::string(months[month]) + fmt(" %.2d %.2d:%.2d %.4d", static_cast<int>(days) + 1,
                                            static_cast<int>(minutes % 1440 / 60), static_cast<int>(minutes % 60),
                                            year);
}

// The packet as it stands in the buffer: exactly data_blocks blocks.
std::string repeat_report(const bytes& p) {
    EXPECT_EQ(p.size(), p[5] * 18u) << "the expected packet must hold data_blocks blocks";
    return dump(p.data() + 18, p.size() - 18);
}

std::string full_report(const bytes& p) {
    static const char* const states[] = {"OK",
                                         "Delivered from mailbox",
                                         "Could not be delivered, stored in mailbox",
                                         "Destination cannot be reached",
                                         "Bad message format",
                                         "Network congested",
                                         "Technical network error",
                                         "Busy (not implemented)"};
    static const char* const types[] = {"Unknown", "Text", "Data", "Status", "HP Data"};
    std::string s;
    s += "\nRadio Oriented Synchronous Information (ROSI) Header";
    s += "\n";
    s.append(52, '-');
    s += fmt("\nMobitex Access Number (MAN): %d", man_at(p, 0));
    s += fmt("\nFrame ID: %d", p[3]);
    s += fmt("\nSequence Number: %d", p[4]);
    s += fmt("\nData Blocks: %d", p[5]);
    s += "\n\nMobitex Packet (MPAK) Header";
    s += "\n";
    s.append(28, '-');
    s += fmt("\nSender MAN: %d", man_at(p, 6));
    s += fmt("\nAddressee MAN: %d", man_at(p, 9));
    s += "\nFlags: ";
    if (man_at(p, 0) == man_at(p, 6)) {
        if ((p[12] & 7) == 0) s += "None";
        if (p[12] & 1) s += "Store & forward mail; ";
        if (p[12] & 2) s += "Delivery confirmation; ";
        if (p[12] & 4) s += "Use address list";
    } else {
        s += "N/A";
    }
    s += "\nTraffic State: ";
    s += man_at(p, 0) == man_at(p, 9) ? states[p[12] >> 5] : "N/A";
    s += "\nPacket Type: ";
    s += p[13] >= 1 && p[13] <= 4 ? types[p[13]] : types[0];
    s += "\nTime Stamp: ";
    std::uint32_t stamp = static_cast<std::uint32_t>(man_at(p, 14));
    s += stamp == 0 ? std::string("N/A") : stamp_text(stamp);
    s += fmt("\nPacket ID: %d", p[17]);
    s += "\n\nMobitex Packet (MPAK) Body";
    s += "\n";
    s.append(26, '-');
    return s + repeat_report(p);
}

// ---- running ----

using test::string_sink;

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

using test::step_source;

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

// The worked example: 258 -> 700, "Hello, radio world".
const bytes HELLO_H = hdr(258, 3, 7, 2, 258, 700, 0xA5, 1, 0, 42);
const bytes HELLO_B = txt("Hello, radio world");
const bytes HELLO = cat({HELLO_H, HELLO_B});

const bytes SECOND_H = hdr(700, 1, 2, 2, 700, 258, 0x23, 2, 1, 43);
const bytes SECOND_B = txt("second packet body");  // byte 5 is 'd': 100 blocks
const bytes SECOND = cat({SECOND_H, SECOND_B});

const bytes THREE_A = cat({hdr(1000, 0, 0, 3, 2000, 1000, 0xE3, 3, 1439, 1), txt("first body block 1"),
                           txt("first body block 2")});
const bytes THREE_B = cat({hdr(1000, 1, 1, 3, 1000, 1000, 0x03, 4, 16777215, 2), txt("other body block 1"),
                           txt("other body block 2")});

// A frame, not a packet: data_blocks below 2.
bytes frame(int blocks) { return hdr(258, 9, 9, blocks, 258, 700, 0, 1, 0, 42); }

// A two-block packet of the given MAN and ID.
bytes packet(std::uint32_t man, int id, const char* body, int type = 1) {
    return cat({hdr(man, 0, 0, 2, man, 1, 0, type, 0, id), txt(body)});
}

TEST(ReferenceReport, IsTheWorkedExample) {
    EXPECT_EQ(full_report(HELLO), test::WORKED_EXAMPLE_REPORT);
    EXPECT_EQ(stamp_text(1), "Jan 01 00:01 1984");
    EXPECT_EQ(stamp_text(1439), "Jan 01 23:59 1984");
    EXPECT_EQ(stamp_text(16777215), "Nov 24 20:15 2015");  // 11650 days on
}

TEST(WorkedExample, ThreeLineCaptureGivesTheFullReport) {
    const std::string capture =
        "0001020307020001020002BCA5010000002A\n"
        "48656C6C6F2C20726164696F20776F726C64\n"
        "\n";
    run_result r = run(capture);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, SEP + full_report(HELLO) + "\n");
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
    const std::string hello_full = SEP + full_report(HELLO);

    // -- the end of the input --
    add("empty_capture", "", "\n");
    add("only_empty_lines", "\n\n\n", "\n");
    add("only_crlf_empty_lines", "\r\n\r\n", "\n");
    add("closed_by_empty_line", hello, hello_full + "\n");
    add("closed_by_end_of_input", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n", hello_full + "\n");
    add("no_final_line_feed", hex(HELLO_H) + "\n" + hex(HELLO_B), hello_full + "\n");
    add("end_mid_packet", lines(part(THREE_A, 0, 36), ""),
        SEP + full_report(cat({part(THREE_A, 0, 36), zeros(1)})) + "\n");
    add("end_after_header", hex(HELLO_H) + "\n\n\n", SEP + full_report(cat({HELLO_H, zeros(1)})) + "\n");
    // blocks that never came keep what an earlier packet left there
    add("end_mid_packet_keeps_leftovers", lines(THREE_A) + lines(part(THREE_B, 0, 36), ""),
        SEP + full_report(THREE_A) + SEP + full_report(cat({part(THREE_B, 0, 36), part(THREE_A, 36, 18)})) +
            "\n");

    // -- assembling --
    add("closing_line_with_text", lines(HELLO, "not a block at all\n") + lines(SECOND),
        hello_full + SEP + full_report(SECOND) + "\n");
    add("two_three_block_packets", lines(THREE_A) + lines(THREE_B),
        SEP + full_report(THREE_A) + SEP + full_report(THREE_B) + "\n");
    add("empty_lines_skipped",
        "\n\n\n" + hex(part(THREE_A, 0, 18)) + "\n\n" + hex(part(THREE_A, 18, 18)) + "\n\n\n" +
            hex(part(THREE_A, 36, 18)) + "\n\n\n\n\n",
        SEP + full_report(THREE_A) + "\n");
    add("lower_case_digits", lower(hello), hello_full + "\n");
    add("text_after_36_digits_ignored", hex(HELLO_H) + "FFFF" + "\n" + hex(HELLO_B) + "0102 remark\n\n",
        hello_full + "\n");
    // The header line of the second packet closes the first and is lost; its
    // body line is taken as a header ('d' at byte 5: 100 blocks), whose
    // block 1 still holds the first packet's body.
    add("back_to_back_packets", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n" + hex(SECOND_H) + "\n" +
                                    hex(SECOND_B) + "\n\n",
        hello_full + SEP + full_report(cat({SECOND_B, HELLO_B, zeros(98)})) + "\n");
    add("back_to_back_body_below_2_blocks",
        hex(HELLO_H) + "\n" + hex(HELLO_B) + "\n" + hex(SECOND_H) + "\n" + hex(frame(1)) + "\n" + lines(THREE_A),
        hello_full + SEP + full_report(THREE_A) + "\n");

    // -- frames below 2 blocks --
    add("frame_replaced", hex(frame(1)) + "\n" + hello, hello_full + "\n");
    add("frame_of_0_blocks_replaced", hex(frame(0)) + "\n" + hex(frame(1)) + "\n\n" + hello, hello_full + "\n");
    add("frame_alone", hex(frame(1)) + " BAD CRC\n\n", "\n");
    add("frame_bad_crc_cleared", hex(frame(1)) + " BAD CRC\n" + hello, hello_full + "\n");
    // a frame is not assembled, so it does not make the packet a repeat
    add("frame_not_seen", hex(frame(1)) + "\n" + hello + hex(frame(1)) + "\n" + hello,
        hello_full + SEP + repeat_report(HELLO) + "\n");
    // A 36-character line cut by a zero byte takes the rest of its header
    // from the frame before it, although it is stored in that frame's block.
    add("frame_then_line_cut_at_36",
        lines(SECOND) + hex(frame(1)) + "\n" + "000102030402" + std::string(1, '\0') + std::string(23, 'F') + "\n" +
            hex(HELLO_B) + "\n\n",
        SEP + full_report(SECOND) + SEP + full_report(cat({hdr(258, 3, 4, 2, 258, 700, 0, 1, 0, 42), HELLO_B})) +
            "\n");

    // -- the bad-CRC marker --
    add("bad_crc_on_header_line", hex(HELLO_H) + " BAD CRC\n" + hex(HELLO_B) + "\n\n",
        SEP + BAD + full_report(HELLO) + "\n");
    add("bad_crc_on_body_line", hex(HELLO_H) + "\n" + hex(HELLO_B) + "  BAD CRC\n\n",
        SEP + BAD + full_report(HELLO) + "\n");
    add("bad_crc_right_after_digits", hex(HELLO_H) + "BAD CRC\n" + hex(HELLO_B) + "\n\n",
        SEP + BAD + full_report(HELLO) + "\n");
    add("bad_crc_on_closing_line", lines(HELLO, "BAD CRC\n"), SEP + BAD + full_report(HELLO) + "\n");
    add("bad_crc_only_for_its_packet", lines(HELLO, "x BAD CRC\n") + lines(SECOND),
        SEP + BAD + full_report(HELLO) + SEP + full_report(SECOND) + "\n");
    add("bad_crc_on_end_of_input", hex(HELLO_H) + "\n" + hex(HELLO_B) + " BAD CRC",
        SEP + BAD + full_report(HELLO) + "\n");
    add("bad_crc_on_repeat", hello + lines(HELLO, "BAD CRC\n"), hello_full + SEP + BAD + repeat_report(HELLO) + "\n");
    add("bad_crc_case_matters", lines(HELLO, "bad crc Bad Crc BAD crc\n"), hello_full + "\n");
    add("bad_crc_needs_one_blank", lines(HELLO, "BADCRC BAD  CRC\n"), hello_full + "\n");
    add("bad_crc_after_zero_byte", hex(HELLO_H) + "\n" + hex(HELLO_B) + std::string(" \0 BAD CRC\n", 11) + "\n",
        hello_full + "\n");

    // -- short lines reuse the conversion area --
    add("short_body_line", hex(HELLO_H) + "\n4142\n\n",
        SEP + full_report(cat({HELLO_H, bytes{0x41, 0x42}, part(HELLO_H, 2, 16)})) + "\n");
    // before any line of 36 digits the area is zero bytes
    add("short_lines_first", "000000000003\n41\n",
        SEP + full_report(cat({bytes{0, 0, 0, 0, 0, 3}, bytes(12, 0), bytes{0x41, 0, 0, 0, 0, 3}, bytes(12, 0),
                               zeros(1)})) +
            "\n");
    {
        // A closing line supplies bytes; an empty line supplies none.
        bytes b1 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x02, 0x16, 0x17, 0x18,
                    0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21};
        bytes p1 = cat({HELLO_H, b1});
        bytes h2 = cat({bytes{0xAA, 0xBB, 0xCC, 0x44, 0x55}, part(b1, 5, 13)});
        add("closing_line_supplies_bytes",
            lines(p1, "1122334455\n") + "\nAABBCC\n" + hex(SECOND_B) + "\n\n",
            SEP + full_report(p1) + SEP + full_report(cat({h2, SECOND_B})) + "\n");
    }
    add("blank_and_line_feed_as_digits", hex(HELLO_H) + "\n0102 03\n\n",
        SEP + full_report(cat({HELLO_H, bytes{0x01, 0x02, 0x00, 0x30}, part(HELLO_H, 4, 14)})) + "\n");

    // -- pieces of 99 characters --
    add("header_line_of_99", hex(HELLO_H) + spaces(63) + "\n" + hex(HELLO_B) + "\n\n", hello_full + "\n");
    // The line feed alone closes the packet, so the next line is a header.
    add("last_line_of_99", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(63) + "\n" + lines(SECOND),
        hello_full + SEP + full_report(SECOND) + "\n");
    // One character less: the next header closes the packet and is lost.
    add("last_line_of_98", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(62) + "\n" + lines(SECOND),
        hello_full + SEP + full_report(cat({SECOND_B, HELLO_B, zeros(98)})) + "\n");
    // The second piece "X\n" is a line of its own: the body block 00, then
    // bytes 1 to 17 of the header; the real body line closes the packet.
    add("header_line_of_100", hex(HELLO_H) + spaces(63) + "X\n" + hex(HELLO_B) + "\n\n",
        SEP + full_report(cat({HELLO_H, bytes{0x00}, part(HELLO_H, 1, 17)})) + "\n");
    add("last_line_of_198", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(162) + "\n" + lines(SECOND),
        hello_full + SEP + full_report(SECOND) + "\n");
    add("bad_crc_in_second_piece", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(63) + "BAD CRC\n",
        SEP + BAD + full_report(HELLO) + "\n");
    add("bad_crc_split_across_pieces", hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(60) + "BAD CRC\n",
        hello_full + "\n");
    // translation first: the dropped CR does not count towards the 99
    add("crlf_line_of_98", crlf(hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(62) + "\n" + lines(SECOND)),
        hello_full + SEP + full_report(cat({SECOND_B, HELLO_B, zeros(98)})) + "\n");
    add("crlf_line_of_99", crlf(hex(HELLO_H) + "\n" + hex(HELLO_B) + spaces(63) + "\n" + lines(SECOND)),
        hello_full + SEP + full_report(SECOND) + "\n");

    // -- zero bytes --
    add("zero_byte_inside_line", hex(HELLO_H) + "\n" + std::string("4865\0", 5) + hex(HELLO_B) + "\n\n",
        SEP + full_report(cat({HELLO_H, bytes{0x48, 0x65}, part(HELLO_H, 2, 16)})) + "\n");
    // a piece starting with a zero byte is not empty: it stores the area unchanged
    add("zero_byte_first", hex(HELLO_H) + "\n" + std::string("\0", 1) + hex(HELLO_B) + "\n\n",
        SEP + full_report(cat({HELLO_H, HELLO_H})) + "\n");

    // -- carriage returns and 0x1A --
    add("crlf_everywhere", crlf(hello + lines(SECOND)), hello_full + SEP + full_report(SECOND) + "\n");
    // A lone CR is text: the header line runs on, the body is never stored.
    add("lone_cr_is_text", hex(HELLO_H) + "\r" + hex(HELLO_B) + "\n\n",
        SEP + full_report(cat({HELLO_H, zeros(1)})) + "\n");
    // CR CR LF: the first CR stays and makes a line that is not empty.
    add("cr_before_crlf_stays", hex(HELLO_H) + "\n\r\r\n\n",
        SEP + full_report(cat({HELLO_H, bytes{0x00}, part(HELLO_H, 1, 17)})) + "\n");
    add("crlf_alone_is_empty", hex(HELLO_H) + "\n\r\n\n", SEP + full_report(cat({HELLO_H, zeros(1)})) + "\n");
    add("sub_after_packet", hello + "\x1A" + lines(SECOND), hello_full + "\n");
    add("sub_inside_line", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\x1A" + " BAD CRC\n" + lines(SECOND),
        hello_full + "\n");
    add("sub_mid_packet", hex(HELLO_H) + "\n\x1A" + hex(HELLO_B) + "\n\n",
        SEP + full_report(cat({HELLO_H, zeros(1)})) + "\n");
    add("sub_first", "\x1A" + hello, "\n");
    add("sub_after_cr", hex(HELLO_H) + "\n" + hex(HELLO_B) + "\r\x1A", hello_full + "\n");

    // -- a packet of 255 blocks is stored and dumped whole --
    {
        bytes big = hdr(5000, 9, 9, 255, 5000, 1, 0x07, 2, 60, 200);
        for (int i = 1; i < 255; ++i)
            for (int j = 0; j < 18; ++j) big.push_back(static_cast<std::uint8_t>(i + j));
        bytes again = big;
        again[3] = 10;
        add("packet_of_255_blocks", lines(big) + hello + lines(again),
            SEP + full_report(big) + hello_full + SEP + repeat_report(again) + "\n");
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
        // The Overview's example: -m 700 on two packets of MAN 700 with the
        // same ID around one of another MAN.
        bytes a = packet(700, 5, "first of MAN 700 .");
        bytes b = packet(258, 5, "another MAN's body");
        bytes c = packet(700, 5, "again MAN 700 ....");
        add("overview_example", lines(a) + lines(b) + lines(c),
            filter_line(700) + SEP + full_report(a) + SEP + repeat_report(c) + "\n", 700);
        add("overview_unfiltered", lines(a) + lines(b) + lines(c),
            SEP + full_report(a) + SEP + full_report(b) + SEP + repeat_report(c) + "\n");
    }
    {
        bytes a = packet(700, 5, "MAN 700 with ID 5 ");
        bytes b = packet(700, 6, "MAN 700 with ID 6 ");
        bytes c = packet(701, 5, "MAN 701 with ID 5 ");
        bytes d = packet(5, 700 & 0xFF, "MAN 5 with ID 188 ");
        add("repeats_by_man_and_id", lines(a) + lines(b) + lines(c) + lines(d) + lines(c) + lines(b) + lines(a) +
                                         lines(a),
            SEP + full_report(a) + SEP + full_report(b) + SEP + full_report(c) + SEP + full_report(d) + SEP +
                repeat_report(c) + SEP + repeat_report(b) + SEP + repeat_report(a) + SEP + repeat_report(a) +
                "\n");
    }
    {
        // Packets filtered out still enter the seen set (their MAN is never
        // reported under this filter, so they change nothing here).
        bytes x = packet(258, 9, "filtered out .....");
        bytes y = packet(700, 9, "selected .........");
        add("repeats_with_filtered_packets", lines(x) + lines(y) + lines(x) + lines(y),
            filter_line(700) + SEP + full_report(y) + SEP + repeat_report(y) + "\n", 700);
    }
    {
        // A repeat dumps its own length, not the first packet's.
        bytes a = packet(700, 5, "two blocks .......");
        bytes b = cat({hdr(700, 0, 0, 3, 1, 1, 0, 1, 0, 5), txt("three blocks .....") , txt("second body block ")});
        add("repeat_dumps_its_own_length", lines(a) + lines(b), SEP + full_report(a) + SEP + repeat_report(b) + "\n");
    }
    {
        // The packet ended by the input counts as assembled, and a repeat
        // shows what the buffer holds.
        bytes a = cat({hdr(700, 0, 0, 3, 1, 1, 0, 1, 0, 5), txt("first body block 1"), txt("first body block 2")});
        add("repeat_of_incomplete_packet", lines(a) + hex(part(a, 0, 18)) + "\n", SEP + full_report(a) + SEP + repeat_report(a) + "\n");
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

// ---- random captures against the rules written out the slow way ----

std::string reference_run(const std::string& raw, std::int32_t filter) {
    std::string t;  // text-mode translation
    for (std::size_t i = 0; i < raw.size() && raw[i] != '\x1A'; ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) t += raw[i];
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : t) {
        cur += c;
        if (c == '\n' || cur.size() == 99) pieces.push_back(std::move(cur)), cur.clear();
    }
    if (!cur.empty()) pieces.push_back(cur);

    std::string out = filter != 0 ? filter_line(filter) : "";
    bytes pk(255 * 18, 0);
    std::uint8_t conv[18] = {};
    std::size_t stored = 0;
    bool bad = false;
    std::vector<std::pair<int, int>> seen;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    auto emit = [&] {
        int man = man_at(pk, 0);
        std::pair<int, int> key{man, pk[17]};
        bool repeat = std::find(seen.begin(), seen.end(), key) != seen.end();
        seen.push_back(key);
        if (filter == 0 || man == filter) {
            out += SEP;
            if (bad) out += BAD;
            bytes p(pk.begin(), pk.begin() + pk[5] * 18);
            out += repeat ? repeat_report(p) : full_report(p);
        }
        stored = 0;
        bad = false;
    };
    for (const std::string& piece : pieces) {
        std::string text = piece.substr(0, piece.find('\0'));
        if (text.find("BAD CRC") != std::string::npos) bad = true;
        std::string cut = text.substr(0, 36);
        for (std::size_t i = 0; i + 1 < cut.size(); i += 2)
            conv[i / 2] = static_cast<std::uint8_t>(digit(cut[i]) * 16 + digit(cut[i + 1]));
        if (stored != 0 && stored >= pk[5]) {
            emit();
            continue;
        }
        if (piece[0] == '\n') continue;
        std::memcpy(pk.data() + stored * 18, conv, 18);
        if (pk[5] < 2) {
            bad = false;
            stored = 0;
        } else {
            ++stored;
        }
    }
    if (stored != 0) emit();
    return out + "\n";
}

TEST(RunCoreRandom, MatchesTheRules) {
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
        const char* eol = round % 3 == 0 ? "\r\n" : "\n";
        int n = 20 + pick(150);
        for (int i = 0; i < n; ++i) {
            std::string line;
            switch (pick(14)) {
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
                case 11: {  // a zero byte or a lone CR somewhere
                    line = hex(random_block());
                    line.insert(static_cast<std::size_t>(pick(37)), 1, pick(2) ? '\0' : '\r');
                    break;
                }
                case 12: line = hex(random_block()) + spaces(static_cast<std::size_t>(60 + pick(80))); break;
                case 13: line = round % 4 == 1 && pick(4) == 0 ? "\x1A" : std::string("BAD CRC"); break;
            }
            capture += line + eol;
        }
        const std::int32_t filters[] = {0, 0, 0, 1, 2, 3};
        std::int32_t filter = filters[pick(6)];
        SCOPED_TRACE("round " + std::to_string(round));
        run_result r = run(capture, filter);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.out, reference_run(capture, filter));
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
    long error_at;
    std::int32_t filter;
    std::string out;
};

void PrintTo(const read_error_case& c, std::ostream* os) { *os << c.name; }

std::vector<read_error_case> read_error_cases() {
    const std::string hello = lines(HELLO);
    const std::string hello_full = SEP + full_report(HELLO);
    return {
        {"at_once", hello, 0, 0, "\nRead error.\n"},
        {"at_once_with_filter", hello, 0, 258, filter_line(258) + "\nRead error.\n"},
        // the packet under way is not reported, and no final line feed follows
        {"after_a_packet", hello + lines(SECOND),
         static_cast<long>(hello.size() + 37), 0, hello_full + "\nRead error.\n"},
        {"inside_the_last_line", hello, static_cast<long>(hello.size() - 5), 0, "\nRead error.\n"},
        {"after_the_closing_line", hello, static_cast<long>(hello.size()), 0, hello_full + "\nRead error.\n"},
    };
}

class RunCoreReadError : public ::testing::TestWithParam<read_error_case> {};

TEST_P(RunCoreReadError, WritesReadErrorOnOutAndEnds) {
    const read_error_case& c = GetParam();
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 30}) {
        step_source src(c.capture, step, c.error_at);
        run_result r = run_on(src, c.filter);
        EXPECT_EQ(r.status, 1) << "reads of " << step;
        EXPECT_EQ(r.out, c.out) << "reads of " << step;
        EXPECT_EQ(r.err, "") << "reads of " << step;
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
        std::string err;
    };
    const write_case cases[] = {
        {"empty_capture", "", 0, true, "\nWrite error.\n"},
        {"one_packet", lines(HELLO), 0, true, "\nWrite error.\n"},
        {"with_filter", lines(HELLO), 258, true, "\nWrite error.\n"},
        {"read_error_too", lines(HELLO), 0, true, "\nWrite error.\n"},
        {"seek_failure_too", lines(HELLO), 700, false, "\nFile seek failed.\n\nWrite error.\n"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        failing_sink out(0);
        string_sink err;
        int status;
        if (std::string(c.name) == "read_error_too") {
            step_source src(c.capture, 7, 10);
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
    for (int i = 0; i < 20000; ++i) capture += lines(packet(static_cast<std::uint32_t>(i), i & 0xFF, "a long capture ..."));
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
        bytes p = packet(static_cast<std::uint32_t>(i % 1000), i / 1000 % 2, "many packets .....");
        capture += lines(p);
        want += SEP + (i < 2000 ? full_report(p) : repeat_report(p));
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
