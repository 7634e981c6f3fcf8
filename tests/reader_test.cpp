// piece_reader: text-mode translation (CR LF -> LF, other CRs stay, the first
// 0x1A ends the input), then pieces of at most 99 characters ending after a
// line feed. Every case runs with several chunk
// sizes of the reader and several read sizes of the source, so that a CR LF,
// a 0x1A and a piece all fall across chunk boundaries somewhere; and read
// ahead on a thread, where each read of the source is a chunk lent to the
// reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/read_ahead.hpp"
#include "capture/reader.hpp"
#include "packet_fixture.hpp"

namespace varnok {
namespace {

using test_source = test::step_source;

struct read_result {
    std::vector<std::string> pieces;
    piece_reader::result last;
};

read_result read_all(byte_source& src, std::size_t chunk) {
    piece_reader reader(src, chunk);
    read_result r;
    std::span<const std::uint8_t> piece;
    for (;;) {
        r.last = reader.next(piece);
        if (r.last != piece_reader::PIECE) break;
        EXPECT_GE(piece.size(), 1u);
        EXPECT_LE(piece.size(), PIECE_MAX);
        r.pieces.emplace_back(reinterpret_cast<const char*>(piece.data()), piece.size());
        if (r.pieces.size() > 100000) break;
    }
    return r;
}

// The rules written out the slow way, as the reference.
std::vector<std::string> reference_pieces(const std::string& raw) {
    std::string t;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\x1A') break;
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        t += c;
    }
    std::vector<std::string> out;
    std::string cur;
    for (char c : t) {
        cur += c;
        if (c == '\n' || cur.size() == PIECE_MAX) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string chars(std::size_t n, char c = 'x') { return std::string(n, c); }

struct reader_case {
    const char* name;
    std::string input;
    std::vector<std::string> pieces;
};

void PrintTo(const reader_case& c, std::ostream* os) { *os << c.name; }

const reader_case READER_CASES[] = {
    {"empty", "", {}},
    {"lone_line_feed", "\n", {"\n"}},
    {"no_final_line_feed", "abc", {"abc"}},
    {"one_line", "abc\n", {"abc\n"}},
    {"empty_lines", "\n\na\n\n", {"\n", "\n", "a\n", "\n"}},
    {"crlf_dropped", "a\r\nb\r\n", {"a\n", "b\n"}},
    {"crlf_empty_lines", "\r\n\r\n", {"\n", "\n"}},
    {"lone_cr_stays", "a\rb\n", {"a\rb\n"}},
    {"cr_at_end_stays", "a\r", {"a\r"}},
    {"only_cr", "\r", {"\r"}},
    {"cr_cr_lf", "a\r\r\n", {"a\r\n"}},
    {"cr_cr_lf_alone", "\r\r\n", {"\r\n"}},
    {"lf_cr", "a\n\rb\n", {"a\n", "\rb\n"}},
    {"sub_ends_input", "ab\x1A" "cd\n", {"ab"}},
    {"sub_first", "\x1A" "abc\n", {}},
    {"sub_after_line", "ab\n\x1A\n", {"ab\n"}},
    {"cr_before_sub_stays", "ab\r\x1A\n", {"ab\r"}},
    {"only_first_sub_counts", "a\n\x1A\x1A" "b\n", {"a\n"}},
    {"zero_byte_is_kept", std::string("a\0b\n\0\n", 6), {std::string("a\0b\n", 4), std::string("\0\n", 2)}},
    {"high_bytes", "\xFF\x80\n", {"\xFF\x80\n"}},
    {"98_and_lf", chars(98) + "\n", {chars(98) + "\n"}},
    {"99_and_lf", chars(99) + "\n", {chars(99), "\n"}},
    {"99_no_lf", chars(99), {chars(99)}},
    {"100_and_lf", chars(99) + "y\n", {chars(99), "y\n"}},
    {"198_and_lf", chars(99) + chars(99, 'y') + "\n", {chars(99), chars(99, 'y'), "\n"}},
    {"250_and_lf", chars(250) + "\n", {chars(99), chars(99), chars(52) + "\n"}},
    // Translation comes first: the dropped CR does not count.
    {"98_and_crlf", chars(98) + "\r\n", {chars(98) + "\n"}},
    {"99_and_crlf", chars(99) + "\r\n", {chars(99), "\n"}},
    {"98_cr_then_lf", chars(98) + "\r" + "\n", {chars(98) + "\n"}},
    {"98_lone_cr", chars(98) + "\rz\n", {chars(98) + "\r", "z\n"}},
    {"long_line_then_short", chars(120) + "\nab\n", {chars(99), chars(21) + "\n", "ab\n"}},
};

constexpr std::size_t CHUNKS[] = {1, 198, 199, 250, piece_reader::DEFAULT_CHUNK};
constexpr std::size_t STEPS[] = {1, 2, 7, 100, std::size_t{1} << 30};

class PieceReader : public ::testing::TestWithParam<reader_case> {};

TEST_P(PieceReader, GivesTheTranslatedPieces) {
    const reader_case& c = GetParam();
    ASSERT_EQ(reference_pieces(c.input), c.pieces) << "the case disagrees with the reference";
    for (std::size_t chunk : CHUNKS) {
        for (std::size_t step : STEPS) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", source step " + std::to_string(step));
            test_source src(c.input, step);
            read_result r = read_all(src, chunk);
            EXPECT_EQ(r.last, piece_reader::END);
            EXPECT_EQ(r.pieces, c.pieces);
        }
    }
    for (std::size_t step : STEPS) {
        SCOPED_TRACE("read ahead, source step " + std::to_string(step));
        test_source src(c.input, step);
        read_ahead_source ahead(src, 4096, 3);
        read_result r = read_all(ahead, 198);
        EXPECT_EQ(r.last, piece_reader::END);
        EXPECT_EQ(r.pieces, c.pieces);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceReader, ::testing::ValuesIn(READER_CASES),
                         [](const ::testing::TestParamInfo<reader_case>& p) { return std::string(p.param.name); });

TEST(PieceReaderEnd, StaysAtEnd) {
    test_source src("a\n", 1u << 30);
    piece_reader reader(src);
    std::span<const std::uint8_t> piece;
    ASSERT_EQ(reader.next(piece), piece_reader::PIECE);
    EXPECT_EQ(reader.next(piece), piece_reader::END);
    EXPECT_EQ(reader.next(piece), piece_reader::END);
}

TEST(PieceReaderEnd, SubStopsReadingTheSource) {
    // Nothing after the 0x1A is read once it has been met.
    std::string input = "a\n\x1A" + chars(5000);
    test_source src(input, 10);
    read_result r = read_all(src, 198);
    EXPECT_EQ(r.last, piece_reader::END);
    EXPECT_EQ(r.pieces, std::vector<std::string>{"a\n"});
    EXPECT_EQ(src.reads, 1);
}

struct error_case {
    const char* name;
    std::string input;
    long error_at;
    std::vector<std::string> pieces;  // given before the error
};

void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

const error_case ERROR_CASES[] = {
    {"at_once", "a\n", 0, {}},
    {"after_whole_lines", "a\nb\n", 4, {"a\n", "b\n"}},
    // The piece under way when the error comes is not handed out.
    {"mid_line", "a\nbc\n", 3, {"a\n"}},
    {"after_99", chars(99) + "\n", 99, {chars(99)}},
    {"after_cr", "a\r\n", 2, {}},
};

class PieceReaderError : public ::testing::TestWithParam<error_case> {};

TEST_P(PieceReaderError, ReportsTheReadError) {
    const error_case& c = GetParam();
    for (std::size_t step : STEPS) {
        test_source src(c.input, step, c.error_at);
        read_result r = read_all(src, 198);
        EXPECT_EQ(r.last, piece_reader::READ_ERROR) << "step " << step;
        EXPECT_EQ(r.pieces, c.pieces) << "step " << step;
        test_source again(c.input, step, c.error_at);
        read_ahead_source ahead(again, 4096, 3);
        r = read_all(ahead, 198);
        EXPECT_EQ(r.last, piece_reader::READ_ERROR) << "read ahead, step " << step;
        EXPECT_EQ(r.pieces, c.pieces) << "read ahead, step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceReaderError, ::testing::ValuesIn(ERROR_CASES),
                         [](const ::testing::TestParamInfo<error_case>& p) { return std::string(p.param.name); });

// Random streams of the characters that matter, against the reference.
TEST(PieceReaderRandom, MatchesTheReference) {
    const char alphabet[] = {'a', 'b', '\r', '\n', '\0', '\x1A'};
    // weights: mostly text, some CR and LF, rare 0x1A
    const int weights[] = {40, 10, 15, 12, 4, 1};
    std::mt19937 rng(20261201);
    std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
    for (int round = 0; round < 400; ++round) {
        std::size_t len = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
        std::string input;
        bool long_lines = round % 2 == 0;
        for (std::size_t i = 0; i < len; ++i) {
            char c = alphabet[pick(rng)];
            if (long_lines && c == '\n' && rng() % 4 != 0) c = 'a';
            input += c;
        }
        std::vector<std::string> want = reference_pieces(input);
        for (std::size_t chunk : {std::size_t{198}, std::size_t{301}, piece_reader::DEFAULT_CHUNK}) {
            std::size_t step = std::size_t{1} + rng() % 400;
            test_source src(input, step);
            read_result r = read_all(src, chunk);
            ASSERT_EQ(r.last, piece_reader::END) << "round " << round;
            ASSERT_EQ(r.pieces, want) << "round " << round << " chunk " << chunk << " step " << step;
        }
        std::size_t step = std::size_t{1} + rng() % 5000;
        test_source src(input, step);
        read_ahead_source ahead(src, 4096, 3 + rng() % 3);
        read_result r = read_all(ahead, 198);
        ASSERT_EQ(r.last, piece_reader::END) << "round " << round;
        ASSERT_EQ(r.pieces, want) << "round " << round << " read ahead, step " << step;
    }
}

// The ring itself: the bytes in order however they are taken, a borrower
// that stops early, and a rewind only before the reading has begun.
TEST(ReadAhead, CopiesTheBytesInOrderWhenRead) {
    std::string input;
    for (int i = 0; i < 50000; ++i) input += static_cast<char>('a' + i % 23);
    test_source src(input, 3000);
    read_ahead_source ahead(src, 4096, 4);
    std::string got;
    std::uint8_t buf[777];
    for (long n; (n = ahead.read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    EXPECT_EQ(got, input);
    EXPECT_EQ(ahead.read(buf, sizeof buf), 0);
}

TEST(ReadAhead, StopsWithItsReaderAtAnyPoint) {
    // Far more than the ring holds: the thread waits for room when the
    // reader goes, and must still end.
    std::string input(std::size_t{1} << 21, 'x');
    for (std::size_t i = 50; i < input.size(); i += 51) input[i] = '\n';
    for (std::size_t taken : {0u, 1u, 200u, 5000u}) {
        test_source src(input, 4096);
        read_ahead_source ahead(src, 4096, 3);
        piece_reader reader(ahead);
        std::span<const std::uint8_t> piece;
        for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(reader.next(piece), piece_reader::PIECE);
    }
}

TEST(ReadAhead, RewindsOnlyBeforeTheFirstChunk) {
    test_source src("ab\n", 1);
    read_ahead_source ahead(src, 4096, 3);
    EXPECT_TRUE(ahead.rewind());
    std::uint8_t* chunk = nullptr;
    ASSERT_EQ(ahead.borrow(chunk), 1);
    EXPECT_EQ(chunk[0], 'a');
    EXPECT_FALSE(ahead.rewind());
    ahead.give_back();
}

}  // namespace
}  // namespace varnok
