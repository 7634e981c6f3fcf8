#include "capture/hex.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "capture/cpu.hpp"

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
// load that compilers do not split into slow byte gathers. Built once at
// start-up: as a compile-time table its 65536 entries exceed some
// compilers' evaluation limits.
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

const std::array<std::uint16_t, 65536> PAIR = make_pair_table();

// Each form converts into registers or a local copy first and stores only
// once all 36 characters are known to be digits.
bool block_scalar(const char* text, std::uint8_t* block) {
    std::array<std::uint8_t, HEX_BLOCK_BYTES> bytes;
    unsigned seen = 0;
    for (std::size_t i = 0; i < HEX_BLOCK_BYTES; ++i) {
        std::uint16_t word;
        std::memcpy(&word, text + 2 * i, 2);
        unsigned v = PAIR[word];
        seen |= v;
        bytes[i] = static_cast<std::uint8_t>(v);
    }
    if ((seen & NOT_HEX) != 0) return false;
    std::memcpy(block, bytes.data(), HEX_BLOCK_BYTES);
    return true;
}

#if VARNOK_X86
// The digit value of each character, and in ok a lane of ones where it is
// a hex digit. Unsigned range tests are signed compares after flipping the
// top bit.
VARNOK_TARGET("sse2") inline __m128i digit_values(__m128i c, __m128i& ok) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    __m128i is_digit = _mm_cmplt_epi8(_mm_xor_si128(digit, flip), _mm_set1_epi8(-128 + 10));
    __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i is_letter = _mm_cmplt_epi8(_mm_xor_si128(letter, flip), _mm_set1_epi8(-128 + 6));
    ok = _mm_and_si128(ok, _mm_or_si128(is_digit, is_letter));
    return _mm_or_si128(_mm_and_si128(is_digit, digit),
                        _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
}

// Digit pairs into bytes, one in the low half of each 16-bit lane.
VARNOK_TARGET("sse2") inline __m128i pair_bytes(__m128i v) {
    return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), _mm_set1_epi16(0xFF));
}

// Characters 0-15, 16-31 and 20-35: the last load overlaps so that nothing
// past the 36th character is read.
VARNOK_TARGET("sse2") bool block_sse2(const char* text, std::uint8_t* block) {
    __m128i ok = _mm_set1_epi8(-1);
    __m128i a = digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), ok);
    __m128i b = digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16)), ok);
    __m128i c = digit_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 20)), ok);
    if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_packus_epi16(pair_bytes(a), pair_bytes(b)));
    __m128i tail = pair_bytes(c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(block + 10), _mm_packus_epi16(tail, tail));
    return true;
}

VARNOK_TARGET("avx2") inline __m256i digit_values(__m256i c, __m256i& ok) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i digit = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
    __m256i is_digit = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10), _mm256_xor_si256(digit, flip));
    __m256i letter = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    __m256i is_letter = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 6), _mm256_xor_si256(letter, flip));
    ok = _mm256_and_si256(ok, _mm256_or_si256(is_digit, is_letter));
    return _mm256_or_si256(_mm256_and_si256(is_digit, digit),
                           _mm256_and_si256(is_letter, _mm256_add_epi8(letter, _mm256_set1_epi8(10))));
}

// Characters 0-31 and 4-35 give bytes 0-15 and 2-17.
VARNOK_TARGET("avx2") bool block_avx2(const char* text, std::uint8_t* block) {
    __m256i ok = _mm256_set1_epi8(-1);
    __m256i a = digit_values(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)), ok);
    __m256i b = digit_values(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 4)), ok);
    if (_mm256_movemask_epi8(ok) != -1) return false;
    const __m256i weights = _mm256_set1_epi16(0x0110);  // first digit times 16, second times 1
    __m256i bytes = _mm256_packus_epi16(_mm256_maddubs_epi16(a, weights), _mm256_maddubs_epi16(b, weights));
    bytes = _mm256_permute4x64_epi64(bytes, 0xD8);  // the packing interleaves the 128-bit halves
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 2), _mm256_extracti128_si256(bytes, 1));
    return true;
}
#endif

using block_fn = bool (*)(const char*, std::uint8_t*);

block_fn block_for(simd_level level) {
#if VARNOK_X86
    switch (simd_cap(level)) {
    case SIMD_AVX2:
        return block_avx2;
    case SIMD_SSSE3:
    case SIMD_SSE2:
        return block_sse2;
    case SIMD_SCALAR:
        break;
    }
#else
    (void)level;
#endif
    return block_scalar;
}

// The form is chosen at the first call and kept for the run.
bool block_first_call(const char* text, std::uint8_t* block);
std::atomic<block_fn> block_in_use{block_first_call};
bool block_first_call(const char* text, std::uint8_t* block) {
    block_fn f = block_for(simd_active());
    block_in_use.store(f, std::memory_order_relaxed);
    return f(text, block);
}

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
    return block_in_use.load(std::memory_order_relaxed)(text, block);
}

bool hex_to_block_at(simd_level level, const char* text, std::uint8_t* block) {
    return block_for(level)(text, block);
}

}  // namespace varnok
