// The vector forms of the dump rows and the tag search against plain
// models, on every level this processor runs; the level names of
// VARNOK_SIMD. The 36-digit conversion is held against its model in
// hex_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/simd.hpp"
#include "report/paths.hpp"
#include "tests/packet_fixture.hpp"

namespace varnok {
namespace {

using test::levels_here;

// Bytes at the very end of a heap block of their own size, so that the
// sanitizer build catches any read past them.
struct exact_bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
    explicit exact_bytes(const std::vector<std::uint8_t>& b)
        : data(new std::uint8_t[std::max<std::size_t>(b.size(), 1)]), size(b.size()) {
        if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
    }
    packet_view view() const { return {data.get(), size}; }
};

std::string dump_at(simd_level level, const std::vector<std::uint8_t>& b, bool terminal = false) {
    exact_bytes e(b);
    return test::render([&](out_buffer& out) { dump_bytes_at(level, out, e.view(), terminal); });
}

TEST(DumpPaths, EveryByteValueInEveryColumn) {
    // 256 + 17 bytes: each value passes through each of the 18 columns of a
    // row over the 18 shifted copies, and the last row is short; for a file
    // and for a terminal.
    for (bool terminal : {false, true}) {
        for (std::size_t shift = 0; shift < 18; ++shift) {
            std::vector<std::uint8_t> b(273);
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + shift);
            for (simd_level level : levels_here()) {
                EXPECT_EQ(dump_at(level, b, terminal), test::reference_dump(b, terminal))
                    << simd_name(level) << " shift " << shift << (terminal ? " terminal" : "");
            }
        }
    }
}

TEST(DumpPaths, DelKeepsItsByteInAFileAndIsADotOnATerminal) {
    // Two rows (one for each AVX2 half) and a short one, DEL in a few columns.
    std::vector<std::uint8_t> b(2 * 18 + 5, 'a');
    for (std::size_t at : {0, 9, 17, 18, 35, 40}) b[at] = 0x7F;
    std::string file = test::reference_dump(b), terminal = test::reference_dump(b, true);
    ASSERT_EQ(std::count(file.begin(), file.end(), '\x7f'), 6);
    ASSERT_EQ(terminal.find('\x7f'), std::string::npos);
    for (simd_level level : levels_here()) {
        EXPECT_EQ(dump_at(level, b), file) << simd_name(level);
        EXPECT_EQ(dump_at(level, b, true), terminal) << simd_name(level);
    }
}

TEST(DumpPaths, EveryLengthUpToSeveralBatches) {
    // Short last rows of every length, whole rows only, and bodies longer
    // than one batch of rows.
    std::mt19937 rng(2026);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 3 * 18 + 1; ++n) lengths.push_back(n);
    for (std::size_t n : {64 * 18 - 1, 64 * 18, 64 * 18 + 1, 64 * 18 + 18, 255 * 18 - 18, 255 * 18}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::vector<std::uint8_t> b(n);
        for (auto& c : b) c = static_cast<std::uint8_t>(rng());
        for (simd_level level : levels_here()) {
            EXPECT_EQ(dump_at(level, b), test::reference_dump(b)) << simd_name(level) << " length " << n;
            EXPECT_EQ(dump_at(level, b, true), test::reference_dump(b, true)) << simd_name(level) << " length " << n;
        }
    }
}

TEST(DumpPaths, RowsAfterOtherOutputAndAcrossBufferFlushes) {
    // Many dumps into one buffer: rows land at every alignment and some
    // batches start just before the buffer is handed on.
    std::vector<std::uint8_t> b(29 * 18);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string want;
    for (int i = 0; i < 400; ++i) want += std::string(static_cast<std::size_t>(i % 7), 'x') + test::reference_dump(b);
    for (simd_level level : levels_here()) {
        exact_bytes e(b);
        std::string got = test::render([&](out_buffer& out) {
            for (int i = 0; i < 400; ++i) {
                out.put(std::string(static_cast<std::size_t>(i % 7), 'x'));
                dump_bytes_at(level, out, e.view());
            }
        });
        EXPECT_EQ(got, want) << simd_name(level);
    }
}

// The tags must lie wholly within the first 521 bytes of the area; zero
// bytes do not end it; "CMIME" anywhere wins over "CICAL"; the deciding
// tag is its first occurrence.
body_tag tag_model(const std::vector<std::uint8_t>& area) {
    std::string s(area.begin(), area.begin() + static_cast<long>(std::min<std::size_t>(area.size(), 521)));
    if (std::size_t at = s.find("CMIME"); at != std::string::npos) return {BODY_MIME, at};
    if (std::size_t at = s.find("CICAL"); at != std::string::npos) return {BODY_ICAL, at};
    return {BODY_PLAIN, 0};
}

void expect_kind(const std::vector<std::uint8_t>& area, const std::string& what) {
    body_tag want = tag_model(area);
    exact_bytes e(area);
    for (simd_level level : levels_here()) {
        body_tag got = find_body_tag_at(level, e.view());
        EXPECT_EQ(got.kind, want.kind) << simd_name(level) << ": " << what;
        EXPECT_EQ(got.at, want.at) << simd_name(level) << ": " << what;
    }
}

std::vector<std::uint8_t> area_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

void plant(std::vector<std::uint8_t>& a, std::size_t at, std::string_view tag) {
    for (std::size_t i = 0; i < tag.size() && at + i < a.size(); ++i) a[at + i] = static_cast<std::uint8_t>(tag[i]);
}

TEST(TagPaths, EachTagAtEveryPositionOfTheArea) {
    // The last position that holds a whole tag is 516; from 517 on the tag
    // runs into the byte that never counts or off the area.
    for (std::string_view tag : {"CMIME", "CICAL"}) {
        for (std::size_t at = 0; at < 522; ++at) {
            for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{'C'}}) {
                auto a = area_of(522, fill);
                plant(a, at, tag);
                expect_kind(a, std::string(tag) + " at " + std::to_string(at) + " fill " + std::to_string(fill));
            }
        }
    }
}

TEST(TagPaths, MimeAnywhereWinsOverCalendar) {
    for (std::size_t ical : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{300}, std::size_t{516}}) {
        for (std::size_t mime : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{200}, std::size_t{516}}) {
            if (ical == mime) continue;
            auto a = area_of(522, 'x');
            plant(a, ical, "CICAL");
            plant(a, mime, "CMIME");
            expect_kind(a, "CICAL at " + std::to_string(ical) + ", CMIME at " + std::to_string(mime));
        }
    }
}

TEST(TagPaths, FirstOfSeveralTagsIsTheDecidingOne) {
    for (std::string_view tag : {"CMIME", "CICAL"}) {
        for (std::size_t first : {std::size_t{0}, std::size_t{15}, std::size_t{31}, std::size_t{250}}) {
            auto a = area_of(522, 'C');
            plant(a, first, tag);
            plant(a, first + 7, tag);
            plant(a, 510, tag);
            expect_kind(a, std::string(tag) + " first at " + std::to_string(first));
        }
    }
}

TEST(TagPaths, NearMissesAndShortAreas) {
    // Candidates that pass the first-two-letter filter but not the check,
    // overlapping tags, and areas cut short by the end of the packet.
    struct tag_case {
        std::size_t size;
        std::size_t at;
        std::string text;
    };
    const tag_case cases[] = {
        {522, 0, "CMIMCICAL"},       {522, 14, "CCMIME"},          {522, 40, "CMIM\0E"},
        {522, 60, "CIC\0AL CMIMe"},  {522, 100, "cmime CICAl"},    {522, 514, "CMIME"},
        {522, 515, "CICAL"},         {0, 0, ""},                   {4, 0, "CMIM"},
        {5, 0, "CMIME"},             {16, 11, "CMIME"},            {17, 12, "CICAL"},
        {32, 27, "CMIME"},           {33, 28, "CICAL"},            {34, 30, "CMIME"},
        {521, 516, "CMIME"},         {520, 516, "CMIME"},          {300, 295, "CICAL"},
    };
    for (const tag_case& c : cases) {
        auto a = area_of(c.size, 'C');
        plant(a, c.at, c.text);
        expect_kind(a, "\"" + c.text + "\" at " + std::to_string(c.at) + " of " + std::to_string(c.size));
    }
}

TEST(TagPaths, RandomAreasRichInCandidates) {
    std::mt19937 rng(11);
    const char letters[] = {'C', 'M', 'I', 'E', 'A', 'L', '\0', 'x'};
    for (int round = 0; round < 3000; ++round) {
        std::size_t n = round % 4 == 0 ? rng() % 522 : 522;
        std::vector<std::uint8_t> a(n);
        for (auto& c : a) c = static_cast<std::uint8_t>(letters[rng() % sizeof letters]);
        if (n > 5 && round % 3 == 0) plant(a, rng() % (n - 4), round % 2 ? "CMIME" : "CICAL");
        expect_kind(a, "round " + std::to_string(round));
    }
}

// JSON's hex strings: two upper-case digits a byte, exactly 2n bytes.
TEST(HexPairPaths, EveryLengthAndEveryByte) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n <= 100; ++n) {
        std::vector<std::uint8_t> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(n < 4 ? i * 85 : rng());
        if (n == 100)
            for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 3 + 0xF0);
        std::string want;
        for (std::uint8_t c : b) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", c);
            want += two;
        }
        exact_bytes e(b);
        for (simd_level level : levels_here()) {
            std::string got(2 * n + 8, '#');
            char* end = hex_pairs_at(level, got.data(), e.view());
            EXPECT_EQ(end - got.data(), static_cast<std::ptrdiff_t>(2 * n)) << simd_name(level);
            EXPECT_EQ(got.substr(0, 2 * n), want) << simd_name(level) << " n=" << n;
            EXPECT_EQ(got.substr(2 * n), std::string(8, '#')) << "wrote past the end";
        }
    }
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    exact_bytes e(all);
    for (simd_level level : levels_here()) {
        std::string got(512, '#');
        hex_pairs_at(level, got.data(), e.view());
        for (std::size_t i = 0; i < 256; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(i));
            ASSERT_EQ(got.substr(2 * i, 2), two) << simd_name(level) << " byte " << i;
        }
    }
}

// The header text at every level against the model of the test fixture:
// every field at its edges and at random, so that each lead is met after
// values of every width.
TEST(HeaderPaths, EveryLevelWritesTheModelText) {
    std::mt19937 rng(19);
    const std::uint32_t mans[] = {0, 9, 10, 99999, 100000, 9999999, 10000000, 16777215};
    for (int round = 0; round < 3000; ++round) {
        test::header_fields h;
        auto man = [&] { return round % 3 == 0 ? mans[rng() % std::size(mans)] : rng() & 0xFFFFFF; };
        h.rosi_man = man();
        h.sender_man = rng() % 3 == 0 ? h.rosi_man : man();
        h.addressee_man = rng() % 3 == 0 ? h.rosi_man : man();
        h.frame_id = static_cast<std::uint8_t>(rng());
        h.sequence_number = static_cast<std::uint8_t>(rng());
        h.data_blocks = static_cast<std::uint8_t>(rng());
        h.state_byte = static_cast<std::uint8_t>(rng());
        h.packet_type = static_cast<std::uint8_t>(rng() % 7);
        h.time_stamp = rng() % 5 == 0 ? 0 : rng() & 0xFFFFFF;
        h.packet_id = static_cast<std::uint8_t>(rng());
        packet_buffer_t p = test::make_packet(h);
        decoded_header d = decode_header(packet_view(p));
        std::string want = test::render([&](out_buffer& out) { report_header_at(SIMD_SCALAR, out, d); });
        for (simd_level level : levels_here()) {
            std::string got = test::render([&](out_buffer& out) {
                out.put(std::string(static_cast<std::size_t>(round % 40), 'x'));
                report_header_at(level, out, d);
            });
            ASSERT_EQ(got, std::string(static_cast<std::size_t>(round % 40), 'x') + want) << simd_name(level);
        }
    }
}

TEST(SimdLevel, NamesForceALevelNoHigherThanSupported) {
    struct choice {
        const char* name;
        simd_level supported;
        simd_level want;
    };
    const choice cases[] = {
        {nullptr, SIMD_AVX2, SIMD_AVX2},     {"scalar", SIMD_AVX2, SIMD_SCALAR}, {"sse2", SIMD_AVX2, SIMD_SSE2},
        {"ssse3", SIMD_AVX2, SIMD_SSSE3},    {"avx2", SIMD_AVX2, SIMD_AVX2},     {"avx2", SIMD_SSE2, SIMD_SSE2},
        {"ssse3", SIMD_SCALAR, SIMD_SCALAR}, {"AVX2", SIMD_SSSE3, SIMD_SSSE3},   {"", SIMD_SSE2, SIMD_SSE2},
        {"avx512", SIMD_AVX2, SIMD_AVX2},    {"scalar", SIMD_SCALAR, SIMD_SCALAR},
    };
    for (const choice& c : cases) {
        EXPECT_EQ(simd_choose(c.name, c.supported), c.want) << (c.name ? c.name : "(unset)") << " on "
                                                            << simd_name(c.supported);
    }
    EXPECT_LE(simd_active(), simd_supported());
    EXPECT_EQ(simd_cap(SIMD_AVX2), simd_supported());
    EXPECT_EQ(simd_cap(SIMD_SCALAR), SIMD_SCALAR);
}

}  // namespace
}  // namespace varnok
