#include "capture/hex.hpp"

#include <array>
#include <bit>
#include <cstring>


#if VARNOK_X86
#include <immintrin.h>
#endif

namespace varnok {
namespace {

constexpr auto NIBBLE = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}();

// Two characters, loaded as one 16-bit word, give the byte they spell, or
// NOT_HEX when either is not a hex digit. One lookup per byte, and a word
// load that compilers do not split into slow byte gathers. Built at the
// first use, so a run on the vector paths never builds it: as a
// compile-time table its 65536 entries exceed some compilers' evaluation
// limits.
constexpr std::uint16_t NOT_HEX = 0x100;

std::array<std::uint16_t, 65536> make_pair_table() {
    auto digit = [](std::size_t c) -> int {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        return -1;
    };
    std::array<std::uint16_t, 65536> t{};
    for (std::size_t first = 0; first < 256; ++first) {
        for (std::size_t second = 0; second < 256; ++second) {
            std::size_t word = std::endian::native == std::endian::little ? first | second << 8 : first << 8 | second;
            int hi = digit(first), lo = digit(second);
            t[word] = hi < 0 || lo < 0 ? NOT_HEX : static_cast<std::uint16_t>(hi << 4 | lo);
        }
    }
    return t;
}

const std::array<std::uint16_t, 65536>& pair_table() {
    static const std::array<std::uint16_t, 65536> table = make_pair_table();
    return table;
}

// Each form converts into registers or a local copy first and stores only
// once all 36 characters are known to be digits.
inline bool block_scalar(const char* text, std::uint8_t* block) {
    const std::array<std::uint16_t, 65536>& pair = pair_table();
    std::array<std::uint8_t, BLOCK_SIZE> bytes;
    unsigned seen = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        std::uint16_t word;
        std::memcpy(&word, text + 2 * i, 2);
        unsigned v = pair[word];
        seen |= v;
        bytes[i] = static_cast<std::uint8_t>(v);
    }
    if ((seen & NOT_HEX) != 0) return false;
    std::memcpy(block, bytes.data(), BLOCK_SIZE);
    return true;
}

inline bool digits_scalar(const char* text) {
    const std::array<std::uint16_t, 65536>& pair = pair_table();
    unsigned seen = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        std::uint16_t word;
        std::memcpy(&word, text + 2 * i, 2);
        seen |= pair[word];
    }
    return (seen & NOT_HEX) == 0;
}

#if VARNOK_X86
}  // namespace

// The vector forms' constants, 32 copies of each byte. Not const and not
// internal: the compiler would otherwise rebuild each of them from
// immediates on every call instead of reading it from memory.
struct hex_vector_constants {
    alignas(32) std::uint8_t zero_char[32], case_bit[32], letter_a[32], digit_limit[32], letter_limit[32], ten[32];
    alignas(32) std::uint8_t pair_weights[32];  // first digit times 16, second times 1
};
constexpr hex_vector_constants make_hex_vector_constants() {
    hex_vector_constants k{};
    for (std::size_t i = 0; i < 32; ++i) {
        k.zero_char[i] = '0';
        k.case_bit[i] = 0x20;
        k.letter_a[i] = 'a';
        k.digit_limit[i] = 0x80 - 10;
        k.letter_limit[i] = 0x80 - 6;
        k.ten[i] = 10;
        k.pair_weights[i] = i % 2 == 0 ? 0x10 : 0x01;
    }
    return k;
}
extern hex_vector_constants hex_k;
hex_vector_constants hex_k = make_hex_vector_constants();

namespace {

VARNOK_TARGET("sse2") inline __m128i k128(const std::uint8_t (&bytes)[32]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}
VARNOK_TARGET("avx2") inline __m256i k256(const std::uint8_t (&bytes)[32]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The constants in registers, loaded once for a whole run of lines: read
// from memory at each use, they would have to be read again after every
// block stored, which might have changed them.
struct constants128 {
    __m128i zero_char, case_bit, letter_a, digit_limit, letter_limit, ten, pair_weights;
};
struct constants256 {
    __m256i zero_char, case_bit, letter_a, digit_limit, letter_limit, ten, pair_weights;
};
VARNOK_TARGET("sse2") inline constants128 load_constants128() {
    return {k128(hex_k.zero_char),    k128(hex_k.case_bit), k128(hex_k.letter_a),     k128(hex_k.digit_limit),
            k128(hex_k.letter_limit), k128(hex_k.ten),      k128(hex_k.pair_weights)};
}
VARNOK_TARGET("avx2") inline constants256 load_constants256() {
    return {k256(hex_k.zero_char),    k256(hex_k.case_bit), k256(hex_k.letter_a),     k256(hex_k.digit_limit),
            k256(hex_k.letter_limit), k256(hex_k.ten),      k256(hex_k.pair_weights)};
}

// d = c - '0' and l = (c | 0x20) - 'a': a digit has d <= 9, a letter
// l <= 5. Saturating adds set the top bit of each where it is out of range;
// a character with both set is no hex digit, and bad collects them. The
// value is min(d, l + 10): a digit's l + 10 wraps to above 15, and a
// letter's d is at least 17.
VARNOK_TARGET("sse2") inline __m128i digit_values(const constants128& k, __m128i c, __m128i& bad) {
    __m128i d = _mm_sub_epi8(c, k.zero_char);
    __m128i l = _mm_sub_epi8(_mm_or_si128(c, k.case_bit), k.letter_a);
    __m128i d_out = _mm_adds_epu8(d, k.digit_limit);
    __m128i l_out = _mm_adds_epu8(l, k.letter_limit);
    bad = _mm_or_si128(bad, _mm_and_si128(d_out, l_out));
    return _mm_min_epu8(d, _mm_add_epi8(l, k.ten));
}

// Digit pairs into bytes, one in the low half of each 16-bit lane.
VARNOK_TARGET("sse2") inline __m128i pair_bytes(__m128i v) {
    return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), _mm_set1_epi16(0xFF));
}

// Characters 0-15, 16-31 and 20-35: the last load overlaps so that nothing
// past the 36th character is read.
VARNOK_TARGET("sse2") inline bool block_sse2(const constants128& k, const char* text, std::uint8_t* block) {
    __m128i bad = _mm_setzero_si128();
    __m128i a = digit_values(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), bad);
    __m128i b = digit_values(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)), bad);
    __m128i c = digit_values(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 20)), bad);
    if (_mm_movemask_epi8(bad) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_packus_epi16(pair_bytes(a), pair_bytes(b)));
    __m128i tail = pair_bytes(c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(block + 10), _mm_packus_epi16(tail, tail));
    return true;
}

VARNOK_TARGET("avx2") inline __m256i digit_values(const constants256& k, __m256i c, __m256i& bad) {
    __m256i d = _mm256_sub_epi8(c, k.zero_char);
    __m256i l = _mm256_sub_epi8(_mm256_or_si256(c, k.case_bit), k.letter_a);
    __m256i d_out = _mm256_adds_epu8(d, k.digit_limit);
    __m256i l_out = _mm256_adds_epu8(l, k.letter_limit);
    bad = _mm256_or_si256(bad, _mm256_and_si256(d_out, l_out));
    return _mm256_min_epu8(d, _mm256_add_epi8(l, k.ten));
}

// Characters 0-31 and 4-35 give bytes 0-15 and 2-17.
VARNOK_TARGET("avx2") inline bool block_avx2(const constants256& k, const char* text, std::uint8_t* block) {
    __m256i bad = _mm256_setzero_si256();
    __m256i a = digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), bad);
    __m256i b = digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 4)), bad);
    if (_mm256_movemask_epi8(bad) != 0) return false;
    __m256i bytes =
        _mm256_packus_epi16(_mm256_maddubs_epi16(a, k.pair_weights), _mm256_maddubs_epi16(b, k.pair_weights));
    bytes = _mm256_permute4x64_epi64(bytes, 0xD8);  // the packing interleaves the 128-bit halves
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 2), _mm256_extracti128_si256(bytes, 1));
    return true;
}

// Two lines at text and at text + 37: characters 0-31 of each, and 20-35
// of both in one vector, whose digits give bytes 10-17 of each block. The
// third vector takes the place of a second one per line, as one line
// alone needs.
VARNOK_TARGET("avx2") inline bool pair_avx2(const constants256& k, const char* text, std::uint8_t* blocks) {
    const char* second = text + 2 * BLOCK_SIZE + 1;
    __m256i bad = _mm256_setzero_si256();
    __m256i a = digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), bad);
    __m256i b = digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), bad);
    __m256i ends = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 20))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 20)), 1);
    __m256i t = digit_values(k, ends, bad);
    if (_mm256_movemask_epi8(bad) != 0) return false;
    // Bytes 0-15 of the first block, then of the second.
    __m256i heads =
        _mm256_packus_epi16(_mm256_maddubs_epi16(a, k.pair_weights), _mm256_maddubs_epi16(b, k.pair_weights));
    heads = _mm256_permute4x64_epi64(heads, 0xD8);
    // Bytes 10-17 of the first block (twice), then of the second.
    __m256i tails = _mm256_maddubs_epi16(t, k.pair_weights);
    tails = _mm256_packus_epi16(tails, tails);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks), _mm256_castsi256_si128(heads));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks + 10), _mm256_castsi256_si128(tails));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + BLOCK_SIZE), _mm256_extracti128_si256(heads, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks + BLOCK_SIZE + 10), _mm256_extracti128_si256(tails, 1));
    return true;
}

// The checks alone: the values go unused, and the compiler drops them.
VARNOK_TARGET("sse2") inline bool digits_sse2(const constants128& k, const char* text) {
    __m128i bad = _mm_setzero_si128();
    digit_values(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), bad);
    digit_values(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)), bad);
    digit_values(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 20)), bad);
    return _mm_movemask_epi8(bad) == 0;
}
VARNOK_TARGET("avx2") inline bool digits_avx2(const constants256& k, const char* text) {
    __m256i bad = _mm256_setzero_si256();
    digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), bad);
    digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 4)), bad);
    return _mm256_movemask_epi8(bad) == 0;
}
// Two lines at text and text + 37, as pair_avx2 loads them.
VARNOK_TARGET("avx2") inline bool digit_pair_avx2(const constants256& k, const char* text) {
    const char* second = text + 2 * BLOCK_SIZE + 1;
    __m256i bad = _mm256_setzero_si256();
    digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), bad);
    digit_values(k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), bad);
    __m256i ends = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 20))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 20)), 1);
    digit_values(k, ends, bad);
    return _mm256_movemask_epi8(bad) == 0;
}

VARNOK_TARGET("sse2") bool one_block_sse2(const char* text, std::uint8_t* block) {
    return block_sse2(load_constants128(), text, block);
}
VARNOK_TARGET("avx2") bool one_block_avx2(const char* text, std::uint8_t* block) {
    return block_avx2(load_constants256(), text, block);
}
#endif

// Runs of common lines. Always inlined, so that the block conversion is
// inlined too, into a loop that has the form's target.
constexpr std::size_t LINE_CHARS = 2 * BLOCK_SIZE + 1;

// Runs of common lines. Always inlined, so that the block conversion is
// inlined too, into a loop that has the form's target and keeps the form's
// constants in registers.
template <class K, bool (*Block)(const K&, const char*, std::uint8_t*)>
[[gnu::always_inline]] inline std::size_t run_of(const K& k, const char* text, std::size_t size,
                                                 std::uint8_t* blocks, std::size_t max_blocks) {
    std::size_t n = 0;
    for (; n < max_blocks && size >= LINE_CHARS && text[LINE_CHARS - 1] == '\n'; ++n) {
        if (!Block(k, text, blocks)) break;
        text += LINE_CHARS;
        size -= LINE_CHARS;
        blocks += BLOCK_SIZE;
    }
    return n;
}

// A header line and then its packet's lines, in one call.
template <class K, bool (*Block)(const K&, const char*, std::uint8_t*), auto Run>
[[gnu::always_inline]] inline std::size_t packet_of(const K& k, const char* text, std::size_t size,
                                                    std::uint8_t* blocks, std::size_t max_blocks) {
    if (max_blocks == 0 || size < LINE_CHARS || text[LINE_CHARS - 1] != '\n' || !Block(k, text, blocks)) return 0;
    std::size_t wanted = blocks[DATA_BLOCKS];
    if (wanted < 2) return 1;
    return 1 + Run(k, text + LINE_CHARS, size - LINE_CHARS, blocks + BLOCK_SIZE,
                   (wanted < max_blocks ? wanted : max_blocks) - 1);
}

struct no_constants {};
inline bool block_scalar_run(const no_constants&, const char* text, std::uint8_t* block) {
    return block_scalar(text, block);
}
std::size_t run_scalar(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return run_of<no_constants, block_scalar_run>(no_constants{}, text, size, blocks, max_blocks);
}
std::size_t packet_scalar(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return packet_of<no_constants, block_scalar_run, run_of<no_constants, block_scalar_run>>(no_constants{}, text, size,
                                                                                              blocks, max_blocks);
}
#if VARNOK_X86
VARNOK_TARGET("sse2")
std::size_t packet_sse2(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return packet_of<constants128, block_sse2, run_of<constants128, block_sse2>>(load_constants128(), text, size, blocks,
                                                                                 max_blocks);
}
VARNOK_TARGET("sse2")
std::size_t run_sse2(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return run_of<constants128, block_sse2>(load_constants128(), text, size, blocks, max_blocks);
}
// Two lines a step while both are common ones, then one at a time from
// the first pair that is not (the run's last line, or its end).
VARNOK_TARGET("avx2")
inline std::size_t run_pairs_avx2(const constants256& k, const char* text, std::size_t size, std::uint8_t* blocks,
                                  std::size_t max_blocks) {
    std::size_t n = 0;
    while (max_blocks - n >= 2 && size >= 2 * LINE_CHARS && text[LINE_CHARS - 1] == '\n' &&
           text[2 * LINE_CHARS - 1] == '\n' && pair_avx2(k, text, blocks)) {
        n += 2;
        text += 2 * LINE_CHARS;
        size -= 2 * LINE_CHARS;
        blocks += 2 * BLOCK_SIZE;
    }
    return n + run_of<constants256, block_avx2>(k, text, size, blocks, max_blocks - n);
}
VARNOK_TARGET("avx2")
std::size_t run_avx2(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return run_pairs_avx2(load_constants256(), text, size, blocks, max_blocks);
}
VARNOK_TARGET("avx2")
std::size_t packet_avx2(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return packet_of<constants256, block_avx2, run_pairs_avx2>(load_constants256(), text, size, blocks, max_blocks);
}
#endif

// Runs of common lines checked, not converted.
template <class K, bool (*Digits)(const K&, const char*)>
[[gnu::always_inline]] inline std::size_t lines_of(const K& k, const char* text, std::size_t size,
                                                   std::size_t max_lines) {
    std::size_t n = 0;
    for (; n < max_lines && size >= LINE_CHARS && text[LINE_CHARS - 1] == '\n' && Digits(k, text); ++n) {
        text += LINE_CHARS;
        size -= LINE_CHARS;
    }
    return n;
}
inline bool digits_scalar_run(const no_constants&, const char* text) { return digits_scalar(text); }
std::size_t lines_scalar(const char* text, std::size_t size, std::size_t max_lines) {
    return lines_of<no_constants, digits_scalar_run>(no_constants{}, text, size, max_lines);
}
#if VARNOK_X86
VARNOK_TARGET("sse2") std::size_t lines_sse2(const char* text, std::size_t size, std::size_t max_lines) {
    return lines_of<constants128, digits_sse2>(load_constants128(), text, size, max_lines);
}
VARNOK_TARGET("avx2") std::size_t lines_avx2(const char* text, std::size_t size, std::size_t max_lines) {
    const constants256 k = load_constants256();
    std::size_t n = 0;
    while (max_lines - n >= 2 && size >= 2 * LINE_CHARS && text[LINE_CHARS - 1] == '\n' &&
           text[2 * LINE_CHARS - 1] == '\n' && digit_pair_avx2(k, text)) {
        n += 2;
        text += 2 * LINE_CHARS;
        size -= 2 * LINE_CHARS;
    }
    return n + lines_of<constants256, digits_avx2>(k, text, size, max_lines - n);
}
#endif

using block_fn = bool (*)(const char*, std::uint8_t*);
using lines_fn = std::size_t (*)(const char*, std::size_t, std::size_t);
using run_fn = std::size_t (*)(const char*, std::size_t, std::uint8_t*, std::size_t);

#if VARNOK_X86
constexpr block_fn BLOCK_FORMS[] = {block_scalar, one_block_sse2, one_block_sse2, one_block_avx2};
constexpr run_fn RUN_FORMS[] = {run_scalar, run_sse2, run_sse2, run_avx2};
constexpr run_fn PACKET_FORMS[] = {packet_scalar, packet_sse2, packet_sse2, packet_avx2};
constexpr lines_fn LINES_FORMS[] = {lines_scalar, lines_sse2, lines_sse2, lines_avx2};
#else
constexpr block_fn BLOCK_FORMS[] = {block_scalar};
constexpr run_fn RUN_FORMS[] = {run_scalar};
constexpr run_fn PACKET_FORMS[] = {packet_scalar};
constexpr lines_fn LINES_FORMS[] = {lines_scalar};
#endif

const simd_dispatch<block_fn> block_forms(BLOCK_FORMS);
const simd_dispatch<run_fn> run_forms(RUN_FORMS);
const simd_dispatch<run_fn> packet_forms(PACKET_FORMS);
const simd_dispatch<lines_fn> lines_forms(LINES_FORMS);

}  // namespace

std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> area) {
    std::size_t pairs = text.size() / 2;
    if (pairs > area.size()) pairs = area.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < pairs; ++i)
        area[i] = static_cast<std::uint8_t>((NIBBLE[s[2 * i]] << 4) | NIBBLE[s[2 * i + 1]]);
    return pairs;
}

bool hex_to_block(const char* text, std::uint8_t* block) {
    return block_forms.active()(text, block);
}

bool hex_to_block_at(simd_level level, const char* text, std::uint8_t* block) {
    return block_forms.at(level)(text, block);
}

std::size_t hex_to_blocks(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return run_forms.active()(text, size, blocks, max_blocks);
}

std::size_t hex_to_blocks_at(simd_level level, const char* text, std::size_t size, std::uint8_t* blocks,
                             std::size_t max_blocks) {
    return run_forms.at(level)(text, size, blocks, max_blocks);
}

std::size_t hex_to_packet(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    return packet_forms.active()(text, size, blocks, max_blocks);
}

std::size_t hex_to_packet_at(simd_level level, const char* text, std::size_t size, std::uint8_t* blocks,
                             std::size_t max_blocks) {
    return packet_forms.at(level)(text, size, blocks, max_blocks);
}

std::size_t hex_lines(const char* text, std::size_t size, std::size_t max_lines) {
    return lines_forms.active()(text, size, max_lines);
}

std::size_t hex_lines_at(simd_level level, const char* text, std::size_t size, std::size_t max_lines) {
    return lines_forms.at(level)(text, size, max_lines);
}

}  // namespace varnok
