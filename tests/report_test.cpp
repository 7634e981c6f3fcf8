// The full report's header sections, the time stamp, the dump rows and the
// repeat view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet_fixture.hpp"
#include "report/report.hpp"
#include "report/times.hpp"

namespace varnok {
namespace {

using test::header_fields;
using test::header_text;
using test::make_packet;
using test::put_body;
using test::reference_dump;
using test::render;

const std::string HELLO = "Hello, radio world";

std::string full_report(const packet_buffer_t& p, report_mode mode = report_mode::FULL) {
    return render([&](out_buffer& out) { report_packet(out, p, mode); });
}

std::string header_only(const packet_buffer_t& p) {
    return render([&](out_buffer& out) { test::report_header(out, p); });
}

TEST(FullReport, WorkedExampleGivesExactBytes) {
    packet_buffer_t p = make_packet({});
    put_body(p, 0, HELLO);
    EXPECT_EQ(full_report(p), test::WORKED_EXAMPLE_REPORT);
}

TEST(FullReport, LargeNumbersPrintInDecimal) {
    header_fields h;
    h.rosi_man = 0xFFFFFF;
    h.frame_id = 255;
    h.sequence_number = 200;
    h.data_blocks = 255;
    h.sender_man = 0x010000;
    h.addressee_man = 0xFFFFFF;
    h.state_byte = 0x00;
    h.packet_id = 255;
    header_text want;
    want.man = "16777215";
    want.frame = "255";
    want.seq = "200";
    want.blocks = "255";
    want.sender = "65536";
    want.addressee = "16777215";
    want.flags = "N/A";
    want.traffic = "OK";
    want.id = "255";
    EXPECT_EQ(header_only(make_packet(h)), want.str());
}

struct state_case {
    const char* name;
    std::uint32_t rosi, sender, addressee;
    std::uint8_t state;
    const char* flags;
    const char* traffic;
};

// Shown by name in failure messages instead of as raw bytes.
void PrintTo(const state_case& c, std::ostream* os) { *os << c.name; }

class FlagsAndTrafficState : public ::testing::TestWithParam<state_case> {};

TEST_P(FlagsAndTrafficState, DecodeFromTheFramesSide) {
    const state_case& c = GetParam();
    header_fields h;
    h.rosi_man = c.rosi;
    h.sender_man = c.sender;
    h.addressee_man = c.addressee;
    h.state_byte = c.state;
    header_text want;
    want.man = std::to_string(c.rosi);
    want.sender = std::to_string(c.sender);
    want.addressee = std::to_string(c.addressee);
    want.flags = c.flags;
    want.traffic = c.traffic;
    EXPECT_EQ(header_only(make_packet(h)), want.str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsAndTrafficState,
    ::testing::Values(
        state_case{"sender_frame_a5", 258, 258, 700, 0xA5, "Store & forward mail; Use address list", "N/A"},
        state_case{"addressee_frame_e3", 700, 258, 700, 0xE3, "N/A", "Busy (not implemented)"},
        state_case{"bits_0_and_1", 258, 258, 700, 0x03, "Store & forward mail; Delivery confirmation; ", "N/A"},
        state_case{"all_three_flags", 258, 258, 700, 0x07,
                   "Store & forward mail; Delivery confirmation; Use address list", "N/A"},
        state_case{"only_bit_2", 258, 258, 700, 0x04, "Use address list", "N/A"},
        // bits 3 and 4 are no flags
        state_case{"none_with_bits_3_4", 258, 258, 700, 0x18, "None", "N/A"},
        state_case{"all_equal", 500, 500, 500, 0x45, "Store & forward mail; Use address list",
                   "Could not be delivered, stored in mailbox"},
        state_case{"all_equal_none_ok", 500, 500, 500, 0x00, "None", "OK"},
        state_case{"neither_side", 1, 258, 700, 0xFF, "N/A", "N/A"},
        // equal low bytes must not be taken for equal MANs
        state_case{"differs_in_top_byte", 0x010203, 0x020203, 0x030203, 0x27, "N/A", "N/A"},
        state_case{"traffic_1", 700, 1, 700, 0x20, "N/A", "Delivered from mailbox"},
        state_case{"traffic_3", 700, 1, 700, 0x60, "N/A", "Destination cannot be reached"},
        state_case{"traffic_4", 700, 1, 700, 0x80, "N/A", "Bad message format"},
        state_case{"traffic_5", 700, 1, 700, 0xA0, "N/A", "Network congested"},
        state_case{"traffic_6", 700, 1, 700, 0xC0, "N/A", "Technical network error"}),
    [](const ::testing::TestParamInfo<state_case>& i) { return std::string(i.param.name); });

TEST(FullReport, PacketTypeNames) {
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0, "Unknown"}, {1, "Text"}, {2, "Data"}, {3, "Status"}, {4, "HP Data"},
        {5, "Unknown"}, {0x54, "Unknown"}, {0xFF, "Unknown"},
    };
    for (const auto& [type, name] : cases) {
        header_fields h;
        h.packet_type = type;
        header_text want;
        want.type = name;
        EXPECT_EQ(header_only(make_packet(h)), want.str()) << "type " << int{type};
    }
}

TEST(FullReport, TimeStamps) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "N/A"},
        {1, "Jan 01 00:01 1984"},
        {59, "Jan 01 00:59 1984"},
        {60, "Jan 01 01:00 1984"},
        {1439, "Jan 01 23:59 1984"},
        {1440, "Jan 02 00:00 1984"},
        {59 * 1440 + 754, "Feb 29 12:34 1984"},  // leap day of a leap year
        {60 * 1440, "Mar 01 00:00 1984"},
        {365 * 1440 + 1439, "Dec 31 23:59 1984"},
        {366 * 1440, "Jan 01 00:00 1985"},
        {5843 * 1440, "Dec 31 00:00 1999"},
        {5903 * 1440 + 61, "Feb 29 01:01 2000"},  // 2000 is a leap year
        {5904 * 1440, "Mar 01 00:00 2000"},
        {16777215, "Nov 24 20:15 2015"},  // the largest 24-bit value
    };
    for (const auto& [stamp, text] : cases) {
        header_fields h;
        h.time_stamp = stamp;
        header_text want;
        want.stamp = text;
        EXPECT_EQ(header_only(make_packet(h)), want.str()) << "time stamp " << stamp;
    }
}

// Walks the calendar one day at a time from 1 January 1984.
TEST(DateFromDayCount, MatchesDayByDayWalkOverEveryTimeStampDay) {
    int year = 1984;
    unsigned month = 1, day = 1;
    auto days_in = [](int y, unsigned m) -> unsigned {
        static const unsigned len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return m == 2 && leap ? 29 : len[m - 1];
    };
    const std::uint32_t last = 16777215u / 1440u;
    ASSERT_EQ(last, 11650u);
    for (std::uint32_t n = 0; n <= last; ++n) {
        civil_date d = date_from_day_count(n);
        ASSERT_EQ(d.year, year) << "day " << n;
        ASSERT_EQ(d.month, month) << "day " << n;
        ASSERT_EQ(d.day, day) << "day " << n;
        if (++day > days_in(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    EXPECT_EQ(year, 2015);
    EXPECT_EQ(month, 11u);
    EXPECT_EQ(day, 25u);
}

std::string dump_of(const std::vector<std::uint8_t>& bytes) {
    return render([&](out_buffer& out) { dump_bytes(out, packet_view(bytes)); });
}

TEST(DumpBytes, RowLengthsMatchThePlainDump) {
    for (std::size_t n : {0, 1, 2, 8, 9, 10, 17, 18, 19, 35, 36, 37, 200}) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0x41 + 37 * i);
        EXPECT_EQ(dump_of(bytes), reference_dump(bytes.data(), n)) << n << " bytes";
    }
}

TEST(DumpBytes, ShortRowsKeepTheCharacterColumn) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, "\n"},
        {{0x41}, "\n41" + std::string(1 + 1 + 17 * 3, ' ') + "  A"},
        {{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68},
         "\n61 62 63 64 65 66 67 68 " + std::string(1 + 10 * 3, ' ') + "  abcdefgh"},
        // the 9th byte writes the middle gap itself
        {{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69},
         "\n61 62 63 64 65 66 67 68 69  " + std::string(9 * 3, ' ') + "  abcdefghi"},
        {{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A},
         "\n61 62 63 64 65 66 67 68 69  6A " + std::string(8 * 3, ' ') + "  abcdefghij"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(dump_of(bytes), want) << bytes.size() << " bytes";
}

TEST(DumpBytes, NineteenBytesAreAFullRowAndARowOfOne) {
    std::vector<std::uint8_t> bytes(HELLO.begin(), HELLO.end());
    bytes.push_back('!');
    const std::string want =
        "\n48 65 6C 6C 6F 2C 20 72 61  64 69 6F 20 77 6F 72 6C 64   Hello, radio world"
        "\n21" + std::string(1 + 1 + 17 * 3, ' ') + "  !";
    EXPECT_EQ(dump_of(bytes), want);
}

TEST(DumpBytes, CharacterColumnShowsOnly0x20To0x7F) {
    std::vector<std::uint8_t> bytes = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x0A, 0x25};
    const std::string want = "\n00 1F 20 7E 7F 80 FF 0A 25  " + std::string(9 * 3, ' ') + "  .. ~\x7F...%";
    EXPECT_EQ(dump_of(bytes), want);
}

TEST(DumpBytes, ThirtySixBytesAreTwoFullRows) {
    std::vector<std::uint8_t> bytes(36);
    for (std::size_t i = 0; i < 36; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string want =
        "\n00 07 0E 15 1C 23 2A 31 38  3F 46 4D 54 5B 62 69 70 77   .....#*18?FMT[bipw"
        "\n7E 85 8C 93 9A A1 A8 AF B6  BD C4 CB D2 D9 E0 E7 EE F5   ~.................";
    EXPECT_EQ(dump_of(bytes), want);
}

TEST(RepeatView, TwoBlockPacketIsOneRowAlone) {
    packet_buffer_t p = make_packet({});
    put_body(p, 0, HELLO);
    put_body(p, 18, "CMIME after the packet");  // never decoded in this view
    const std::string want = "\n48 65 6C 6C 6F 2C 20 72 61  64 69 6F 20 77 6F 72 6C 64   Hello, radio world";
    EXPECT_EQ(full_report(p, report_mode::REPEAT), want);
}

TEST(RepeatView, LongestPacketDumpsEveryBlock) {
    header_fields h;
    h.data_blocks = 255;
    packet_buffer_t p = make_packet(h);
    for (std::size_t i = BLOCK_SIZE; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(full_report(p, report_mode::REPEAT), reference_dump(p.data() + BLOCK_SIZE, 254 * BLOCK_SIZE));
}

TEST(FullReport, BodyDumpFollowsDataBlocks) {
    header_fields h;
    h.data_blocks = 4;
    packet_buffer_t p = make_packet(h);
    for (std::size_t i = BLOCK_SIZE; i < 6 * BLOCK_SIZE; ++i) p[i] = static_cast<std::uint8_t>(i);
    header_text want;
    want.blocks = "4";
    EXPECT_EQ(full_report(p), want.str() + reference_dump(p.data() + BLOCK_SIZE, 3 * BLOCK_SIZE));
}

}  // namespace
}  // namespace varnok
