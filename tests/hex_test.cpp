// hex_to_bytes: digit pairs into bytes, every other character counting as 0
// while still taking its place in the pair; the pairs are cut at the size
// of the area.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/hex.hpp"
#include "tests/packet_fixture.hpp"

namespace varnok {
namespace {

constexpr std::uint8_t UNTOUCHED = 0xEE;

struct hex_case {
    const char* name;
    std::string text;
    std::vector<std::uint8_t> bytes;  // what is written; the rest stays
};

void PrintTo(const hex_case& c, std::ostream* os) { *os << c.name; }

std::string digits36(const char* pattern) {
    std::string s;
    while (s.size() < 36) s += pattern;
    return s.substr(0, 36);
}

std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

const hex_case HEX_CASES[] = {
    {"empty", "", {}},
    {"one_pair", "0A", {0x0A}},
    {"upper", "FF", {0xFF}},
    {"lower", "ff", {0xFF}},
    {"mixed_case", "aBcD", {0xAB, 0xCD}},
    {"all_digits", "0123456789", {0x01, 0x23, 0x45, 0x67, 0x89}},
    {"all_letters", "abcdefABCDEF", {0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
    {"unpaired_last_dropped", "abc", {0xAB}},
    {"single_char_gives_nothing", "7", {}},
    // The blank and the line feed count as digits 0.
    {"blank_and_line_feed", "0102 03\n", {0x01, 0x02, 0x00, 0x30}},
    {"line_feed_pairs_with_digit", "A\n", {0xA0}},
    {"non_hex_letters", "G1gZ", {0x01, 0x00}},
    {"just_past_the_ranges", "/:@G`g", {0x00, 0x00, 0x00}},
    {"high_bytes", "\xFF" "A\x80" "1", {0x0A, 0x01}},
    {"carriage_return", "1\r", {0x10}},
    {"marker_text", "BAD CRC", {0xBA, 0xD0, 0xC0}},
    {"eighteen_bytes", digits36("0123456789abcdefFE"),
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
      0xFE}},
    {"longer_than_area_is_cut", digits36("11") + "2233", repeat(0x11, 18)},
    {"odd_long_text_is_cut", std::string(41, 'f'), repeat(0xFF, 18)},
};

class HexToBytes : public ::testing::TestWithParam<hex_case> {};

TEST_P(HexToBytes, WritesThePairsAndLeavesTheRest) {
    const hex_case& c = GetParam();
    std::array<std::uint8_t, 20> area;
    area.fill(UNTOUCHED);
    std::size_t n = hex_to_bytes(c.text, std::span<std::uint8_t>(area.data(), 18));
    ASSERT_EQ(n, c.bytes.size());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(area[i], c.bytes[i]) << "byte " << i;
    for (std::size_t i = n; i < area.size(); ++i) EXPECT_EQ(area[i], UNTOUCHED) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, HexToBytes, ::testing::ValuesIn(HEX_CASES),
                         [](const ::testing::TestParamInfo<hex_case>& p) { return std::string(p.param.name); });

int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Every one of the 256 byte values, in the high and in the low half.
TEST(HexToBytesTable, EveryCharacterInBothHalves) {
    for (int c = 0; c < 256; ++c) {
        std::array<std::uint8_t, 2> area{};
        std::string text = {static_cast<char>(c), '1', '1', static_cast<char>(c)};
        ASSERT_EQ(hex_to_bytes(text, area), 2u);
        EXPECT_EQ(area[0], digit_value(c) * 16 + 1) << "char " << c;
        EXPECT_EQ(area[1], 16 + digit_value(c)) << "char " << c;
    }
}

TEST(HexToBytesTable, SmallAreaTakesOnlyWhatFits) {
    std::array<std::uint8_t, 3> area;
    area.fill(UNTOUCHED);
    EXPECT_EQ(hex_to_bytes("0102", std::span<std::uint8_t>(area.data(), 1)), 1u);
    EXPECT_EQ(area[0], 0x01);
    EXPECT_EQ(area[1], UNTOUCHED);
    EXPECT_EQ(hex_to_bytes("0102", std::span<std::uint8_t>()), 0u);
}

TEST(HexToBytesTable, ZeroByteIsJustAnotherNonDigit) {
    // The caller cuts the text at a zero byte; hex_to_bytes itself sees the
    // whole view it is given.
    std::array<std::uint8_t, 2> area{};
    EXPECT_EQ(hex_to_bytes(std::string_view("1\0" "2F", 4), area), 2u);
    EXPECT_EQ(area[0], 0x10);
    EXPECT_EQ(area[1], 0x2F);
}

// The 36-digit fast form: every character value in a first and a second
// half of a pair, at both ends and in the middle. It accepts the line only
// when all 36 are digits, and then agrees with hex_to_bytes.
TEST(HexToBlock, AcceptsOnlyThirtySixDigitsAndAgrees) {
    const std::string base = digits36("0123456789abcdefABCDEF");
    for (std::size_t pos : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{35}}) {
        for (int c = 0; c < 256; ++c) {
            std::string text = base;
            text[pos] = static_cast<char>(c);
            bool digit = std::isxdigit(c) != 0;
            std::array<std::uint8_t, BLOCK_SIZE> block{}, want{};
            ASSERT_EQ(hex_to_block(text.data(), block.data()), digit) << "char " << c << " at " << pos;
            if (!digit) continue;
            hex_to_bytes(text, want);
            EXPECT_EQ(block, want) << "char " << c << " at " << pos;
        }
    }
}

// Every vector level against the model, the line being the last 36 bytes
// of a heap block so that the sanitizer build catches a read past it: every
// character value at every one of the 36 positions, and random lines of
// digits with one or two strangers. A refused line leaves the block as it
// was.
class HexToBlockPaths : public ::testing::Test {
  protected:
    static std::vector<simd_level> levels() { return test::levels_here(); }
    // The model: all 36 hex digits, or no block.
    static bool model(const std::string& text, std::array<std::uint8_t, BLOCK_SIZE>& want) {
        for (char c : text) {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
        }
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
            want[i] = static_cast<std::uint8_t>(digit_value(static_cast<unsigned char>(text[2 * i])) * 16 +
                                                digit_value(static_cast<unsigned char>(text[2 * i + 1])));
        return true;
    }
    // A stretch of lines of 37 characters, and what a run over it must give.
    struct lines_case {
        std::string name;
        std::string text;
        std::size_t max_blocks;
        std::size_t want;  // blocks stored: the first want lines, as the model converts them
    };
    using lines_at_fn = std::size_t (*)(simd_level, const char*, std::size_t, std::uint8_t*, std::size_t);
    using lines_fn = std::size_t (*)(const char*, std::size_t, std::uint8_t*, std::size_t);
    // Each level and the active form against the model, the blocks past
    // those stored untouched. The lines end a heap block of their size:
    // nothing past them is read.
    static void check_lines(lines_at_fn at_level, lines_fn active, const lines_case& c) {
        constexpr std::size_t LINE = 2 * BLOCK_SIZE + 1;
        std::unique_ptr<char[]> text(new char[std::max<std::size_t>(c.text.size(), 1)]);
        std::memcpy(text.get(), c.text.data(), c.text.size());
        std::vector<std::uint8_t> want(8 * BLOCK_SIZE, UNTOUCHED);
        for (std::size_t i = 0; i < c.want; ++i) {
            std::array<std::uint8_t, BLOCK_SIZE> b;
            ASSERT_TRUE(model(c.text.substr(i * LINE, 36), b)) << c.name;
            std::copy(b.begin(), b.end(), want.begin() + static_cast<long>(i * BLOCK_SIZE));
        }
        for (simd_level level : levels()) {
            std::vector<std::uint8_t> blocks(8 * BLOCK_SIZE, UNTOUCHED);
            EXPECT_EQ(at_level(level, text.get(), c.text.size(), blocks.data(), c.max_blocks), c.want)
                << simd_name(level) << ": " << c.name;
            EXPECT_EQ(blocks, want) << simd_name(level) << ": " << c.name;
        }
        std::vector<std::uint8_t> blocks(8 * BLOCK_SIZE, UNTOUCHED);
        EXPECT_EQ(active(text.get(), c.text.size(), blocks.data(), c.max_blocks), c.want) << c.name;
    }
    static void check(const std::string& text, const std::string& what) {
        std::unique_ptr<char[]> line(new char[36]);
        std::memcpy(line.get(), text.data(), 36);
        std::array<std::uint8_t, BLOCK_SIZE> want;
        want.fill(UNTOUCHED);
        bool ok = model(text, want);
        for (simd_level level : levels()) {
            std::array<std::uint8_t, BLOCK_SIZE + 2> block;
            block.fill(UNTOUCHED);
            ASSERT_EQ(hex_to_block_at(level, line.get(), block.data() + 1), ok) << simd_name(level) << ": " << what;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), block.begin() + 1)) << simd_name(level) << ": " << what;
            EXPECT_EQ(block.front(), UNTOUCHED) << simd_name(level) << ": " << what;
            EXPECT_EQ(block.back(), UNTOUCHED) << simd_name(level) << ": " << what;
        }
    }
};

TEST_F(HexToBlockPaths, EveryCharacterAtEveryPosition) {
    const std::string base = digits36("0123456789abcdefABCDEF");
    for (std::size_t pos = 0; pos < 36; ++pos) {
        for (int c = 0; c < 256; ++c) {
            std::string text = base;
            text[pos] = static_cast<char>(c);
            check(text, "char " + std::to_string(c) + " at " + std::to_string(pos));
        }
    }
}

TEST_F(HexToBlockPaths, RandomLines) {
    const std::string digits = "0123456789abcdefABCDEF";
    std::mt19937 rng(36);
    for (int round = 0; round < 20000; ++round) {
        std::string text(36, '0');
        for (char& c : text) c = digits[rng() % digits.size()];
        for (int k = round % 3; k > 0; --k) text[rng() % 36] = static_cast<char>(rng());
        check(text, text);
    }
}

TEST(HexToBlock, DispatchedFormAgreesWithTheScalarOne) {
    const std::string text = digits36("0f1E2d3C4b5A69788796a5B4c3D2e1F0");
    std::array<std::uint8_t, BLOCK_SIZE> a{}, b{};
    ASSERT_TRUE(hex_to_block(text.data(), a.data()));
    ASSERT_TRUE(hex_to_block_at(SIMD_SCALAR, text.data(), b.data()));
    EXPECT_EQ(a, b);
}

// Runs of common lines: as many blocks as there are lines of 36 digits
// and a line feed in a row, up to the limit and the end of the text, every
// level alike; the blocks after the run stay as they were.
TEST_F(HexToBlockPaths, RunsStopAtTheFirstLineThatIsNotOne) {
    const std::string good = digits36("0123456789abcdefABCDEF") + "\n";
    std::string five;
    for (int i = 0; i < 5; ++i) five += good;
    std::vector<lines_case> cases = {
        {"empty", "", 8, 0},
        {"one_line", good, 8, 1},
        {"five_lines", five, 8, 5},
        {"limit", five, 3, 3},
        {"no_room", five, 0, 0},
        {"last_line_feed_missing", five.substr(0, five.size() - 1), 8, 4},
        {"cut_inside_the_digits", five.substr(0, five.size() - 10), 8, 4},
        {"carriage_return", good + good.substr(0, 36) + "\r\n" + good, 8, 1},
        {"remark", good + good.substr(0, 36) + " BAD CRC\n" + good, 8, 1},
        {"empty_line", good + "\n" + good, 8, 1},
        {"short_line", good + good.substr(1), 8, 1},
    };
    // A stranger in the first line of a pair of lines, and in the second.
    for (std::size_t bad = 0; bad < 36; ++bad) {
        for (std::size_t line : {2, 3}) {
            std::string t = five;
            t[line * good.size() + bad] = 'g';
            cases.push_back({"stranger_in_line_" + std::to_string(line) + "_at_" + std::to_string(bad), t, 8, line});
        }
    }
    cases.push_back({"limit_after_two_pairs", five, 4, 4});
    cases.push_back({"second_line_feed_missing", good + good.substr(0, 36) + "0" + good, 8, 1});
    for (const lines_case& c : cases) {
        check_lines(hex_to_blocks_at, hex_to_blocks, c);
        // The check alone counts the same lines, reading no further.
        std::unique_ptr<char[]> text(new char[std::max<std::size_t>(c.text.size(), 1)]);
        std::memcpy(text.get(), c.text.data(), c.text.size());
        for (simd_level level : levels())
            EXPECT_EQ(hex_lines_at(level, text.get(), c.text.size(), c.max_blocks), c.want)
                << simd_name(level) << ": " << c.name;
        EXPECT_EQ(hex_lines(text.get(), c.text.size(), c.max_blocks), c.want) << c.name;
    }
}

// A packet's lines: its header, and after it as many lines as the
// header's data_blocks (byte 5) asks for, each level alike; a frame's
// header (fewer than 2 blocks) alone; the lines past the packet untouched.
TEST_F(HexToBlockPaths, PacketsTakeTheBlocksTheirHeaderAnnounces) {
    // A header whose byte 5 announces `blocks`, and a body line.
    auto header = [](unsigned blocks) {
        static constexpr char DIGITS[] = "0123456789ABCDEF";
        std::string h = digits36("0102030405A5");
        h[10] = DIGITS[blocks >> 4];
        h[11] = DIGITS[blocks & 15];
        h += '\n';
        return h;
    };
    // The text with its first character replaced.
    auto but_first = [](std::string text, char c) {
        text[0] = c;
        return text;
    };
    const std::string body = digits36("0123456789abcdefABCDEF") + "\n";
    const std::vector<lines_case> cases = {
        {"two_blocks", header(2) + body + body + body, 8, 2},
        {"five_blocks", header(5) + body + body + body + body + body + body, 8, 5},
        {"lines_run_out", header(5) + body + body + "\n" + body, 8, 3},
        {"limit", header(5) + body + body + body + body, 3, 3},
        {"one_line_room", header(5) + body, 1, 1},
        {"no_room", header(5) + body, 0, 0},
        {"frame_of_one_block", header(1) + body + body, 8, 1},
        {"frame_of_no_block", header(0) + body, 8, 1},
        {"header_not_hex", but_first(header(2), 'g') + body, 8, 0},
        {"header_without_line_feed", header(2).substr(0, 36) + " " + body, 8, 0},
        {"header_only", header(3), 8, 1},
        {"stranger_in_second_body_line", header(4) + body + but_first(body, 'x') + body, 8, 2},
    };
    for (const lines_case& c : cases) check_lines(hex_to_packet_at, hex_to_packet, c);
}

}  // namespace
}  // namespace varnok
