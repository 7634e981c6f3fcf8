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

// The character column: the byte itself from 0x20 to 0x7F, else ".".
// Arithmetic rather than a table, so that the compiler can do a row's
// bytes in a few vector operations.
inline char printable(std::uint8_t c) {
    return static_cast<std::uint8_t>(c - 0x20) < 0x60 ? static_cast<char>(c) : '.';
}

constexpr std::size_t hex_column(std::size_t i) { return 3 * i + (i >= 9 ? 1 : 0); }

inline char* full_row(char* w, const std::uint8_t* p) {
    // Two halves with fixed columns: no per-byte test for the middle gap.
    for (std::size_t i = 0; i < ROW_BYTES / 2; ++i) std::memcpy(w + 3 * i, HEX_GROUPS[p[i]].data(), 4);
    for (std::size_t i = ROW_BYTES / 2; i < ROW_BYTES; ++i) std::memcpy(w + 3 * i + 1, HEX_GROUPS[p[i]].data(), 4);
    w[HEX_WIDTH] = ' ';
    w[HEX_WIDTH + 1] = ' ';
    for (std::size_t i = 0; i < ROW_BYTES; ++i) w[CHAR_COLUMN + i] = printable(p[i]);
    return w + CHAR_COLUMN + ROW_BYTES;
}

inline char* short_row(char* w, const std::uint8_t* p, std::size_t k) {
    std::memset(w, ' ', CHAR_COLUMN);
    for (std::size_t i = 0; i < k; ++i) std::memcpy(w + hex_column(i), HEX_GROUPS[p[i]].data(), 4);
    for (std::size_t i = 0; i < k; ++i) w[CHAR_COLUMN + i] = printable(p[i]);
    return w + CHAR_COLUMN + k;
}

}  // namespace

void dump_bytes(out_buffer& out, packet_view data) {
    // Rows are written in batches with one room check each: a row, its line
    // feed and the spare fourth byte of the last group.
    constexpr std::size_t ROW_ROOM = CHAR_COLUMN + ROW_BYTES + 2;
    constexpr std::size_t BATCH_ROWS = 64;
    out.put('\n');
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n != 0) {
        std::size_t batch = std::min(n, BATCH_ROWS * ROW_BYTES);
        n -= batch;
        char* w = out.reserve(BATCH_ROWS * ROW_ROOM);
        for (; batch >= ROW_BYTES; batch -= ROW_BYTES, p += ROW_BYTES) {
            w = full_row(w, p);
            *w++ = '\n';
        }
        if (batch != 0) {  // only the very last row is short
            w = short_row(w, p, batch);
            p += batch;
            *w++ = '\n';
        }
        if (n == 0) --w;  // no line feed after the last row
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
