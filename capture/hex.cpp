#include "capture/hex.hpp"

#include <array>
#include <bit>
#include <cstring>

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
    unsigned seen = 0;
    for (std::size_t i = 0; i < HEX_BLOCK_BYTES; ++i) {
        std::uint16_t word;
        std::memcpy(&word, text + 2 * i, 2);
        unsigned v = PAIR[word];
        seen |= v;
        block[i] = static_cast<std::uint8_t>(v);
    }
    return (seen & NOT_HEX) == 0;
}

}  // namespace varnok
