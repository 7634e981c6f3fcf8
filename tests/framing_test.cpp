// The quick framing of a part in memory against the framing assembler on
// the same bytes: the same packets, end state and use of the start where
// it takes the part; the part refused, and nothing added, where a line is
// not one it knows.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "capture/framing.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

struct no_packets final : packet_sink {
    void packet(packet_view, const packet_marks&) override {}
};

struct framed {
    std::vector<std::uint32_t> ids;
    assembly_state end;
    start_use used;
};

framed by_assembler(const std::string& bytes) {
    framed f;
    no_packets sink;
    memory_source src(bytes);
    piece_reader reader(src);
    assembler a(sink, f.ids, clean_state());
    EXPECT_EQ(a.run(reader, false), assembler::END);
    f.end = a.state();
    f.used = a.used();
    return f;
}

void expect_same(const framed& want, const framed& got, const std::string& what) {
    EXPECT_EQ(got.ids, want.ids) << what;
    const assembly_state &w = want.end, &g = got.end;
    EXPECT_TRUE(g.packet == w.packet) << what << ": packet buffer";
    EXPECT_TRUE(g.conversion == w.conversion) << what << ": conversion area";
    EXPECT_EQ(g.stored, w.stored) << what;
    EXPECT_TRUE(std::equal(w.own.begin(), w.own.begin() + static_cast<long>(w.stored), g.own.begin())) << what;
    EXPECT_EQ(g.short_blocks, w.short_blocks) << what;
    EXPECT_EQ(g.bad_crc, w.bad_crc) << what;
    EXPECT_EQ(g.line_start, w.line_start) << what;
    EXPECT_EQ(g.header_line, w.header_line) << what;
    EXPECT_EQ(g.header_received, w.header_received) << what;
    EXPECT_EQ(g.counts.lines, w.counts.lines) << what;
    EXPECT_EQ(g.counts.hex_lines, w.counts.hex_lines) << what;
    EXPECT_EQ(g.counts.empty_lines, w.counts.empty_lines) << what;
    EXPECT_EQ(g.counts.other_lines, w.counts.other_lines) << what;
    EXPECT_EQ(g.counts.packets, w.counts.packets) << what;
    EXPECT_EQ(g.lines_before, w.lines_before) << what;
    EXPECT_EQ(got.used.written, want.used.written) << what;
    EXPECT_EQ(got.used.converted, want.used.converted) << what;
    EXPECT_EQ(got.used.took_start_area, want.used.took_start_area) << what;
}

// A header line announcing `blocks`, with its MAN and packet ID.
std::string header(unsigned man, unsigned blocks, unsigned id) {
    char h[40];
    std::snprintf(h, sizeof h, "%06X%02X%02X%02X0102030405060708AABBCC%02X\n", man, id ^ 0x5A, id & 15, blocks, id);
    return h;
}
std::string body(unsigned seed) {
    std::string s;
    for (int i = 0; i < 36; ++i) s += "0123456789abcdefABCDEF"[(seed * 7 + static_cast<unsigned>(i) * 13) % 22];
    return s + "\n";
}
// The line with the receiver's marker instead of its line feed.
std::string marked(const std::string& line) { return line.substr(0, 36) + " BAD CRC\n"; }

TEST(FrameCommonLines, TakesWhatTheAssemblerFramesTheSameWay) {
    const std::string p2 = header(0x010203, 2, 1) + body(1) + body(2);
    const std::string p3 = header(700, 3, 2) + body(3) + body(4) + body(5);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"empty lines only", "\n\n\n"},
        {"packets closed by empty lines", p2 + "\n" + p3 + "\n\n"},
        {"a packet closed by the next header, which is dropped", p3 + p2 + "\n"},
        {"a packet under way at the end", p2 + "\n" + header(700, 5, 9) + body(6)},
        {"a longer packet before a shorter one", header(9, 6, 3) + body(1) + body(2) + body(3) + body(4) + body(5) +
                                                     body(6) + "\n" + p2 + "\n"},
        {"frames of no and one block", header(5, 0, 4) + header(6, 1, 5) + p2 + "\n" + header(7, 1, 6)},
        {"a marked header", marked(header(8, 2, 7)) + body(1) + body(2) + "\n"},
        {"a marked body line", header(8, 3, 7) + body(1) + marked(body(2)) + body(3) + "\n"},
        {"a marked closing line", p2 + marked(body(9)) + "\n"},
        {"a marked frame", marked(header(8, 1, 7)) + p2 + "\n"},
        {"marked header under way", p2 + "\n" + marked(header(8, 4, 7))},
        {"uppercase and lowercase digits", header(0xABCDEF, 2, 0xEF) + body(7) + body(8) + "\n"},
        {"an announced 255 blocks", [] {
             std::string s = header(3, 255, 3);
             for (unsigned i = 1; i < 255; ++i) s += body(i);
             return s + "\n" + header(4, 2, 1) + body(1);
         }()},
    };
    for (const auto& c : cases) {
        framed got;
        got.ids = {0xDEAD};
        ASSERT_TRUE(frame_common_lines(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
                                       got.ids, got.end, got.used))
            << c.name;
        got.ids.erase(got.ids.begin());
        expect_same(by_assembler(c.bytes), got, c.name);
    }
}

TEST(FrameCommonLines, RefusesEveryOtherLine) {
    const std::string p2 = header(0x010203, 2, 1) + body(1) + body(2) + "\n";
    std::string stranger_in_body = p2;
    stranger_in_body[37 + 20] = 'g';
    std::string stranger_in_header = p2;
    stranger_in_header[3] = 'x';
    std::string zero_byte = p2;
    zero_byte[37 + 5] = '\0';
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a last line without its line feed", p2 + body(3).substr(0, 36)},
        {"CR LF", p2 + header(4, 2, 2).substr(0, 36) + "\r\n"},
        {"a short line", p2 + "0A\n"},
        {"a long line", p2 + std::string(120, '4') + "\n"},
        {"a stranger in a body line", stranger_in_body},
        {"a stranger in a header", stranger_in_header},
        {"a zero byte", zero_byte},
        {"a 0x1A", p2 + "\x1A" + p2},
        {"another remark", p2 + body(1).substr(0, 36) + " GOOD CRC\n"},
        {"a remark before the digits", p2 + "BAD CRC " + body(1)},
    };
    for (const auto& c : cases) {
        framed got;
        got.ids = {0xDEAD};
        EXPECT_FALSE(frame_common_lines(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
                                        got.ids, got.end, got.used))
            << c.name;
        EXPECT_EQ(got.ids, std::vector<std::uint32_t>{0xDEAD}) << c.name;
    }
}

TEST(FrameCommonLines, AgreesOnRandomParts) {
    // Packets of every size, frames, marks and empty lines in any order,
    // cut anywhere after a line feed; now and then a line of another kind,
    // which must be refused.
    std::mt19937 rng(29);
    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        bool stranger = false;
        for (int k = 0, lines = static_cast<int>(rng() % 60); k < lines; ++k) {
            unsigned kind = rng() % 40;
            std::string line = kind < 8   ? header(rng() % 4, rng() % 8, rng() % 256)
                               : kind < 12 ? "\n"
                               : kind == 12 ? (stranger = true, std::string("12\n"))
                                            : body(static_cast<unsigned>(rng()));
            if (line != "\n" && rng() % 15 == 0) line = marked(line);
            s += line;
        }
        framed got;
        bool ok = frame_common_lines(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), got.ids,
                                     got.end, got.used);
        EXPECT_EQ(ok, !stranger) << "round " << round;
        if (!ok) {
            EXPECT_TRUE(got.ids.empty()) << "round " << round;
            continue;
        }
        ++taken;
        expect_same(by_assembler(s), got, "round " + std::to_string(round));
    }
    EXPECT_GT(taken, 1000);
}

}  // namespace
}  // namespace varnok
