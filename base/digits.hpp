#pragma once
// Decimal numbers written straight into reserved output room: each writer
// takes the write position and returns the end of what it wrote.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnok::digits {

inline constexpr char PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Two digits of a value below 100, as "%.2d" writes it.
inline char* write_two(char* w, std::uint32_t v) {
    std::memcpy(w, PAIRS + 2 * v, 2);
    return w + 2;
}

// Digits of v: log10 from the bit length (1233/4096 ~ log10(2)), then one
// comparison to settle it.
inline std::size_t decimal_digits(std::uint32_t v) {
    static constexpr std::uint32_t POW10[] = {1,      10,      100,      1000,      10000,
                                              100000, 1000000, 10000000, 100000000, 1000000000};
    std::uint32_t x = v | 1;
    std::size_t t = (static_cast<std::size_t>(std::bit_width(x)) * 1233) >> 12;
    return t + 1 - (x < POW10[t] ? 1 : 0);
}

// Counted first, then written from the end in place, two digits a step.
inline char* write_uint(char* w, std::uint32_t v) {
    char* end = w + decimal_digits(v);
    char* t = end;
    while (v >= 100) {
        t -= 2;
        std::memcpy(t, PAIRS + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        std::memcpy(t - 2, PAIRS + 2 * v, 2);
    } else {
        t[-1] = static_cast<char>('0' + v);
    }
    return end;
}

inline char* write_uint64(char* w, std::uint64_t v) {
    if (v <= UINT32_MAX) return write_uint(w, static_cast<std::uint32_t>(v));
    w = write_uint64(w, v / 1000000000u);
    std::uint32_t low = static_cast<std::uint32_t>(v % 1000000000u);
    for (std::uint32_t limit = 100000000u; limit > 1 && low < limit; limit /= 10) *w++ = '0';
    return write_uint(w, low);
}

inline char* write_int(char* w, std::int32_t v) {
    if (v >= 0) return write_uint(w, static_cast<std::uint32_t>(v));
    *w++ = '-';
    return write_uint(w, 0u - static_cast<std::uint32_t>(v));
}

// A number below 10^8 (a 24-bit MAN, say): its eight digits worked out at
// once in one 64-bit word, in 32-bit and then 16-bit lanes, the leading
// zeros shifted out, and one 8-byte store (8 bytes at w are written).
inline char* write_below_1e8(char* w, std::uint32_t v) {
    std::uint64_t x = v / 10000 | std::uint64_t{v % 10000} << 32;
    std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;  // x / 100 in each 32-bit lane
    x = hundreds | (x - hundreds * 100) << 16;
    std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;  // x / 10 in each 16-bit lane
    x = tens | (x - tens * 10) << 8;
    if constexpr (std::endian::native == std::endian::little) {
        // The first digit is the lowest byte: the leading zero digits are
        // the zero bytes at the bottom, all but the last digit at most.
        unsigned zeros = static_cast<unsigned>(std::countr_zero(x | std::uint64_t{1} << 56)) & ~7u;
        x = (x | 0x3030303030303030ull) >> zeros;
        std::memcpy(w, &x, 8);
        return w + 8 - zeros / 8;
    } else {
        std::size_t n = decimal_digits(v);
        x = __builtin_bswap64(x | 0x3030303030303030ull) << 8 * (8 - n);
        std::memcpy(w, &x, 8);
        return w + n;
    }
}

struct byte_text {
    char text[4];
    std::size_t size;
};
inline constexpr auto BYTE_TEXTS = [] {
    std::array<byte_text, 256> t{};
    for (std::size_t v = 0; v < t.size(); ++v) {
        byte_text& b = t[v];
        if (v >= 100) b.text[b.size++] = static_cast<char>('0' + v / 100);
        if (v >= 10) b.text[b.size++] = static_cast<char>('0' + v / 10 % 10);
        b.text[b.size++] = static_cast<char>('0' + v % 10);
    }
    return t;
}();

// A byte in decimal: its digits from a table, stored as one 4-byte move
// (up to 4 bytes at w are written).
inline char* write_u8(char* w, std::uint8_t v) {
    std::memcpy(w, BYTE_TEXTS[v].text, 4);
    return w + BYTE_TEXTS[v].size;
}

// A number below 10^8 written once and then copied where it comes again:
// the frame's MAN is the sender's or the addressee's. 8 bytes are written
// or copied, as many as a 24-bit number has digits at most, so the caller
// must have room for 8 at each.
struct written_number {
    std::uint32_t value;
    const char* text;
    std::size_t size;
    char* write(char* at, std::uint32_t v) const {
        if (v != value) return write_below_1e8(at, v);
        std::memcpy(at, text, 8);
        return at + size;
    }
};
inline written_number write_remembered(char*& w, std::uint32_t v) {
    char* start = w;
    w = write_below_1e8(w, v);
    return {v, start, static_cast<std::size_t>(w - start)};
}

}  // namespace varnok::digits
