#include "capture/hex.hpp"

#include <array>

namespace varnok {
namespace {

constexpr auto NIBBLE = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}();

}  // namespace

std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> area) {
    std::size_t pairs = text.size() / 2;
    if (pairs > area.size()) pairs = area.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < pairs; ++i)
        area[i] = static_cast<std::uint8_t>((NIBBLE[s[2 * i]] << 4) | NIBBLE[s[2 * i + 1]]);
    return pairs;
}

}  // namespace varnok
