// Hex and character dump rows, built from tables: this is the hot path.

#include <algorithm>
#include <array>
#include <cstring>

#include "report/paths.hpp"
#include "report/report.hpp"

#if VARNOK_X86
#include <immintrin.h>
#endif

namespace varnok {
namespace {

// A row shows one block: 18 bytes.
constexpr std::size_t HEX_WIDTH = 55;   // 18 groups of "XX " and the middle blank
constexpr std::size_t CHAR_COLUMN = 57;  // after two more blanks
constexpr std::size_t ROW_LINE = CHAR_COLUMN + BLOCK_SIZE + 1;  // a full row and its line feed

// "XX" and two blanks per byte: each group is stored as four bytes, the
// fourth is overwritten by the next group or is the blank that follows.
constexpr auto HEX_GROUPS = [] {
    std::array<std::array<char, 4>, 256> t{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 256; ++i) t[i] = {digits[i >> 4], digits[i & 15], ' ', ' '};
    return t;
}();

// The character column: the byte itself from 0x20 to 0x7F, else ".". On
// a terminal DEL is a "." too (TERMINAL), so that no control byte reaches
// it; files and pipes keep the byte. Arithmetic rather than a table, so
// that the compiler can do a row's bytes in a few vector operations.
template <bool TERMINAL> inline char printable(std::uint8_t c) {
    return static_cast<std::uint8_t>(c - 0x20) < (TERMINAL ? 0x5F : 0x60) ? static_cast<char>(c) : '.';
}

constexpr std::size_t hex_column(std::size_t i) { return 3 * i + (i >= 9 ? 1 : 0); }

template <bool TERMINAL> inline char* full_row(char* w, const std::uint8_t* p) {
    // Two halves with fixed columns: no per-byte test for the middle gap.
    for (std::size_t i = 0; i < BLOCK_SIZE / 2; ++i) std::memcpy(w + 3 * i, HEX_GROUPS[p[i]].data(), 4);
    for (std::size_t i = BLOCK_SIZE / 2; i < BLOCK_SIZE; ++i) std::memcpy(w + 3 * i + 1, HEX_GROUPS[p[i]].data(), 4);
    w[HEX_WIDTH] = ' ';
    w[HEX_WIDTH + 1] = ' ';
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) w[CHAR_COLUMN + i] = printable<TERMINAL>(p[i]);
    return w + CHAR_COLUMN + BLOCK_SIZE;
}

template <bool TERMINAL> inline char* short_row(char* w, const std::uint8_t* p, std::size_t k) {
    std::memset(w, ' ', CHAR_COLUMN);
    for (std::size_t i = 0; i < k; ++i) std::memcpy(w + hex_column(i), HEX_GROUPS[p[i]].data(), 4);
    for (std::size_t i = 0; i < k; ++i) w[CHAR_COLUMN + i] = printable<TERMINAL>(p[i]);
    return w + CHAR_COLUMN + k;
}

// Two upper-case digits a byte, nothing between: exactly 2n bytes.
using pairs_fn = char* (*)(char* w, const std::uint8_t* p, std::size_t n);
char* pairs_scalar(char* w, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, w += 2) std::memcpy(w, HEX_GROUPS[p[i]].data(), 2);
    return w;
}

// Writes rows full rows, each with its line feed, and returns the end. May
// write up to ROWS_SPARE bytes past the end.
using rows_fn = char* (*)(char* w, const std::uint8_t* p, std::size_t rows);
constexpr std::size_t ROWS_SPARE = 32;

template <bool TERMINAL> char* rows_scalar(char* w, const std::uint8_t* p, std::size_t rows) {
    for (; rows != 0; --rows, p += BLOCK_SIZE) {
        w = full_row<TERMINAL>(w, p);
        *w++ = '\n';
    }
    return w;
}

#if VARNOK_X86
// A row is built in five 16-byte pieces of the 76-byte line. Each piece
// is a byte shuffle of one or two vectors: the row's hex digits as pairs
// (H), or its character column (C); blanks and the line feed are or-ed in
// where the shuffles leave zeros.
//   x0 = H 0-15, x01 = H 8-23, x1 = H 16-31, x2 = H 20-35,
//   c0 = C 0-15, c1 = C 2-17.
struct row_source {
    char kind;  // 'H', 'C', or the byte itself
    int index;
};

constexpr row_source source_of(std::size_t col) {
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        if (col == hex_column(i)) return {'H', static_cast<int>(2 * i)};
        if (col == hex_column(i) + 1) return {'H', static_cast<int>(2 * i + 1)};
    }
    if (col >= CHAR_COLUMN && col < CHAR_COLUMN + BLOCK_SIZE) return {'C', static_cast<int>(col - CHAR_COLUMN)};
    if (col == ROW_LINE - 1) return {'\n', 0};
    if (col < ROW_LINE) return {' ', 0};
    return {'\0', 0};  // spare, overwritten by the next row
}

using lanes = std::array<std::uint8_t, 16>;

// Shuffle control for piece `piece` from a vector that holds kind's
// elements first to first + 15; 0x80 (zero) everywhere else.
constexpr lanes shuffle_for(std::size_t piece, char kind, int first) {
    lanes m{};
    for (std::size_t j = 0; j < 16; ++j) {
        row_source s = source_of(16 * piece + j);
        m[j] = s.kind == kind && s.index >= first && s.index < first + 16 ? static_cast<std::uint8_t>(s.index - first)
                                                                           : 0x80;
    }
    return m;
}

constexpr lanes fill_for(std::size_t piece) {
    lanes m{};
    for (std::size_t j = 0; j < 16; ++j) {
        row_source s = source_of(16 * piece + j);
        m[j] = s.kind == 'H' || s.kind == 'C' ? 0 : static_cast<std::uint8_t>(s.kind);
    }
    return m;
}

alignas(16) constexpr lanes SHUFFLES[] = {
    shuffle_for(0, 'H', 0),  shuffle_for(1, 'H', 8), shuffle_for(2, 'H', 16),
    shuffle_for(3, 'H', 20), shuffle_for(3, 'C', 0), shuffle_for(4, 'C', 2),
};
alignas(16) constexpr lanes FILLS[] = {fill_for(0), fill_for(1), fill_for(2), fill_for(3), fill_for(4)};
alignas(16) constexpr char HEX_DIGITS[17] = "0123456789ABCDEF";

// Every digit and character of the line comes from exactly one shuffle.
constexpr bool pieces_cover_the_row() {
    constexpr std::size_t FIRST_SHUFFLE[] = {0, 1, 2, 3, 5, 6};  // piece p uses FIRST_SHUFFLE[p] up to the next
    for (std::size_t piece = 0; piece < 5; ++piece) {
        for (std::size_t j = 0; j < 16; ++j) {
            int from = 0;
            for (std::size_t m = FIRST_SHUFFLE[piece]; m < FIRST_SHUFFLE[piece + 1]; ++m) from += SHUFFLES[m][j] != 0x80;
            char kind = source_of(16 * piece + j).kind;
            if (from != (kind == 'H' || kind == 'C' ? 1 : 0)) return false;
        }
    }
    return true;
}
static_assert(pieces_cover_the_row());

VARNOK_TARGET("ssse3") inline __m128i load(const lanes& m) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m.data()));
}

// 0x20 to 0x7F are exactly the bytes that are at least 0x20 as signed.
template <bool TERMINAL> VARNOK_TARGET("ssse3") inline __m128i printable_chars(__m128i c) {
    __m128i keep = _mm_cmpgt_epi8(c, _mm_set1_epi8(0x1F));
    if constexpr (TERMINAL) keep = _mm_andnot_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(0x7F)), keep);
    return _mm_or_si128(_mm_and_si128(keep, c), _mm_andnot_si128(keep, _mm_set1_epi8('.')));
}

VARNOK_TARGET("ssse3") inline void put_piece(char* w, std::size_t piece, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16 * piece), _mm_or_si128(v, load(FILLS[piece])));
}

template <bool TERMINAL> VARNOK_TARGET("ssse3") char* rows_ssse3(char* w, const std::uint8_t* p, std::size_t rows) {
    const __m128i digits = _mm_load_si128(reinterpret_cast<const __m128i*>(HEX_DIGITS));
    const __m128i low = _mm_set1_epi8(0x0F);
    for (; rows != 0; --rows, p += BLOCK_SIZE, w += ROW_LINE) {
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        __m128i hi0 = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(b0, 4), low));
        __m128i lo0 = _mm_shuffle_epi8(digits, _mm_and_si128(b0, low));
        __m128i hi1 = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(b1, 4), low));
        __m128i lo1 = _mm_shuffle_epi8(digits, _mm_and_si128(b1, low));
        __m128i x0 = _mm_unpacklo_epi8(hi0, lo0);
        __m128i x1 = _mm_unpackhi_epi8(hi0, lo0);
        __m128i x01 = _mm_alignr_epi8(x1, x0, 8);
        __m128i x2 = _mm_unpackhi_epi8(hi1, lo1);
        __m128i c0 = printable_chars<TERMINAL>(b0);
        __m128i c1 = printable_chars<TERMINAL>(b1);
        put_piece(w, 0, _mm_shuffle_epi8(x0, load(SHUFFLES[0])));
        put_piece(w, 1, _mm_shuffle_epi8(x01, load(SHUFFLES[1])));
        put_piece(w, 2, _mm_shuffle_epi8(x1, load(SHUFFLES[2])));
        put_piece(w, 3, _mm_or_si128(_mm_shuffle_epi8(x2, load(SHUFFLES[3])), _mm_shuffle_epi8(c0, load(SHUFFLES[4]))));
        put_piece(w, 4, _mm_shuffle_epi8(c1, load(SHUFFLES[5])));
    }
    return w;
}

// Two rows at once, one in each 128-bit half: the same shuffles, which
// stay within their half.
VARNOK_TARGET("avx2") inline __m256i load2(const lanes& m) { return _mm256_broadcastsi128_si256(load(m)); }

template <bool TERMINAL> VARNOK_TARGET("avx2") inline __m256i printable_chars(__m256i c) {
    __m256i keep = _mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x1F));
    if constexpr (TERMINAL) keep = _mm256_andnot_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(0x7F)), keep);
    return _mm256_blendv_epi8(_mm256_set1_epi8('.'), c, keep);
}

VARNOK_TARGET("avx2") inline __m256i load_rows(const std::uint8_t* p) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + BLOCK_SIZE)), 1);
}

// The two rows' pieces are paired into 32-byte stores: pieces 0 and 1, 2
// and 3 of each row, and its last piece with 16 spare bytes. The first
// row's last store runs into the second row's start, so it goes first.
VARNOK_TARGET("avx2") inline void put_rows(char* w, const __m256i (&pieces)[5]) {
    __m256i v[5];
    for (std::size_t i = 0; i < 5; ++i) v[i] = _mm256_or_si256(pieces[i], load2(FILLS[i]));
    auto store = [](char* at, __m256i x) __attribute__((always_inline, target("avx2"))) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), x);
    };
    store(w, _mm256_permute2x128_si256(v[0], v[1], 0x20));
    store(w + 32, _mm256_permute2x128_si256(v[2], v[3], 0x20));
    store(w + 64, v[4]);
    store(w + ROW_LINE, _mm256_permute2x128_si256(v[0], v[1], 0x31));
    store(w + ROW_LINE + 32, _mm256_permute2x128_si256(v[2], v[3], 0x31));
    store(w + ROW_LINE + 64, _mm256_permute2x128_si256(v[4], v[4], 0x11));
}

template <bool TERMINAL> VARNOK_TARGET("avx2") char* rows_avx2(char* w, const std::uint8_t* p, std::size_t rows) {
    const __m256i digits = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(HEX_DIGITS)));
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (; rows >= 2; rows -= 2, p += 2 * BLOCK_SIZE, w += 2 * ROW_LINE) {
        __m256i b0 = load_rows(p);
        __m256i b1 = load_rows(p + 2);
        __m256i hi0 = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(b0, 4), low));
        __m256i lo0 = _mm256_shuffle_epi8(digits, _mm256_and_si256(b0, low));
        __m256i hi1 = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(b1, 4), low));
        __m256i lo1 = _mm256_shuffle_epi8(digits, _mm256_and_si256(b1, low));
        __m256i x0 = _mm256_unpacklo_epi8(hi0, lo0);
        __m256i x1 = _mm256_unpackhi_epi8(hi0, lo0);
        __m256i x01 = _mm256_alignr_epi8(x1, x0, 8);
        __m256i x2 = _mm256_unpackhi_epi8(hi1, lo1);
        __m256i c0 = printable_chars<TERMINAL>(b0);
        __m256i c1 = printable_chars<TERMINAL>(b1);
        const __m256i pieces[5] = {
            _mm256_shuffle_epi8(x0, load2(SHUFFLES[0])),
            _mm256_shuffle_epi8(x01, load2(SHUFFLES[1])),
            _mm256_shuffle_epi8(x1, load2(SHUFFLES[2])),
            _mm256_or_si256(_mm256_shuffle_epi8(x2, load2(SHUFFLES[3])), _mm256_shuffle_epi8(c0, load2(SHUFFLES[4]))),
            _mm256_shuffle_epi8(c1, load2(SHUFFLES[5])),
        };
        put_rows(w, pieces);
    }
    return rows != 0 ? rows_ssse3<TERMINAL>(w, p, rows) : w;
}
#endif

#if VARNOK_X86
constexpr rows_fn ROWS_FORMS[] = {rows_scalar<false>, rows_scalar<false>, rows_ssse3<false>, rows_avx2<false>};
constexpr rows_fn TERMINAL_ROWS_FORMS[] = {rows_scalar<true>, rows_scalar<true>, rows_ssse3<true>, rows_avx2<true>};
VARNOK_TARGET("ssse3") char* pairs_ssse3(char* w, const std::uint8_t* p, std::size_t n) {
    const __m128i digits = _mm_load_si128(reinterpret_cast<const __m128i*>(HEX_DIGITS));
    const __m128i low = _mm_set1_epi8(0x0F);
    for (; n >= 16; n -= 16, p += 16, w += 32) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(b, 4), low));
        __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(b, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(hi, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), _mm_unpackhi_epi8(hi, lo));
    }
    return pairs_scalar(w, p, n);
}

VARNOK_TARGET("avx2") char* pairs_avx2(char* w, const std::uint8_t* p, std::size_t n) {
    const __m256i digits = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(HEX_DIGITS)));
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (; n >= 32; n -= 32, p += 32, w += 64) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i hi = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(b, 4), low));
        __m256i lo = _mm256_shuffle_epi8(digits, _mm256_and_si256(b, low));
        // The unpacks work within each half: put the halves back in order.
        __m256i first = _mm256_unpacklo_epi8(hi, lo), second = _mm256_unpackhi_epi8(hi, lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 32), _mm256_permute2x128_si256(first, second, 0x31));
    }
    return pairs_ssse3(w, p, n);
}
constexpr pairs_fn PAIRS_FORMS[] = {pairs_scalar, pairs_scalar, pairs_ssse3, pairs_avx2};
#else
constexpr rows_fn ROWS_FORMS[] = {rows_scalar<false>};
constexpr rows_fn TERMINAL_ROWS_FORMS[] = {rows_scalar<true>};
constexpr pairs_fn PAIRS_FORMS[] = {pairs_scalar};
#endif


const simd_dispatch<rows_fn> rows_forms(ROWS_FORMS);
const simd_dispatch<rows_fn> terminal_rows_forms(TERMINAL_ROWS_FORMS);
const simd_dispatch<pairs_fn> pairs_forms(PAIRS_FORMS);

template <bool TERMINAL> void dump_with(rows_fn rows, out_buffer& out, packet_view data) {
    // Rows are written in batches with one room check each: the rows, and
    // the spare bytes of the last row or group.
    constexpr std::size_t BATCH_ROWS = 64;
    constexpr std::size_t BATCH_ROOM = BATCH_ROWS * ROW_LINE + ROWS_SPARE;
    static_assert(out_buffer::holds(BATCH_ROOM));
    out.put('\n');
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n != 0) {
        std::size_t batch = std::min(n, BATCH_ROWS * BLOCK_SIZE);
        n -= batch;
        char* w = out.reserve(BATCH_ROOM);
        std::size_t full = batch / BLOCK_SIZE;
        w = rows(w, p, full);
        p += full * BLOCK_SIZE;
        batch -= full * BLOCK_SIZE;
        if (batch != 0) {  // only the very last row is short
            w = short_row<TERMINAL>(w, p, batch);
            p += batch;
            *w++ = '\n';
        }
        if (n == 0) --w;  // no line feed after the last row
        out.commit(w);
    }
}

}  // namespace

char* hex_pairs(char* w, packet_view data) { return pairs_forms.active()(w, data.data(), data.size()); }

char* hex_pairs_at(simd_level level, char* w, packet_view data) {
    return pairs_forms.at(level)(w, data.data(), data.size());
}

void dump_bytes(out_buffer& out, packet_view data, bool terminal) {
    if (terminal) {
        dump_with<true>(terminal_rows_forms.active(), out, data);
    } else {
        dump_with<false>(rows_forms.active(), out, data);
    }
}

void dump_bytes_at(simd_level level, out_buffer& out, packet_view data, bool terminal) {
    if (terminal) {
        dump_with<true>(terminal_rows_forms.at(level), out, data);
    } else {
        dump_with<false>(rows_forms.at(level), out, data);
    }
}

}  // namespace varnok
