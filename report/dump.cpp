// Hex and character dump rows, built from tables: this is the hot path.

#include <algorithm>
#include <array>
#include <cstring>

#include "report/report.hpp"

namespace varnok {
namespace {

constexpr std::size_t ROW_BYTES = 18;
constexpr std::size_t HEX_WIDTH = 55;   // 18 groups of "XX " and the middle blank
constexpr std::size_t CHAR_COLUMN = 57;  // after two more blanks

// "XX" and two blanks per byte: each group is stored as four bytes, the
// fourth is overwritten by the next group or is the blank that follows.
constexpr auto HEX_GROUPS = [] {
    std::array<std::array<char, 4>, 256> t{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 256; ++i) t[i] = {digits[i >> 4], digits[i & 15], ' ', ' '};
    return t;
}();

constexpr auto PRINTABLE = [] {
    std::array<char, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = (i >= 0x20 && i <= 0x7F) ? static_cast<char>(i) : '.';
    return t;
}();

constexpr std::size_t hex_column(std::size_t i) { return 3 * i + (i >= 9 ? 1 : 0); }

inline char* full_row(char* w, const std::uint8_t* p) {
    for (std::size_t i = 0; i < ROW_BYTES; ++i) std::memcpy(w + hex_column(i), HEX_GROUPS[p[i]].data(), 4);
    w[HEX_WIDTH] = ' ';
    w[HEX_WIDTH + 1] = ' ';
    for (std::size_t i = 0; i < ROW_BYTES; ++i) w[CHAR_COLUMN + i] = PRINTABLE[p[i]];
    return w + CHAR_COLUMN + ROW_BYTES;
}

inline char* short_row(char* w, const std::uint8_t* p, std::size_t k) {
    std::memset(w, ' ', CHAR_COLUMN);
    for (std::size_t i = 0; i < k; ++i) std::memcpy(w + hex_column(i), HEX_GROUPS[p[i]].data(), 4);
    for (std::size_t i = 0; i < k; ++i) w[CHAR_COLUMN + i] = PRINTABLE[p[i]];
    return w + CHAR_COLUMN + k;
}

}  // namespace

void dump_bytes(out_buffer& out, packet_view data) {
    out.put('\n');
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n != 0) {
        // a row, its line feed and the spare fourth byte of the last group
        char* w = out.reserve(CHAR_COLUMN + ROW_BYTES + 2);
        std::size_t k = std::min(n, ROW_BYTES);
        w = (k == ROW_BYTES) ? full_row(w, p) : short_row(w, p, k);
        p += k;
        n -= k;
        if (n != 0) *w++ = '\n';
        out.commit(w);
    }
}

void dump_bytes(out_buffer& out, packet_view packet, long offset, long length) {
    if (offset < 0 || length <= 0) {
        dump_bytes(out, packet_view{});
        return;
    }
    dump_bytes(out, get_bytes(packet, static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

}  // namespace varnok
