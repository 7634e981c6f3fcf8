#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnok {

// Converts the text's digit pairs into bytes at the start of area; any
// character that is not a hex digit counts as 0, an unpaired last character
// is dropped. Returns the number of bytes written (at most area.size()).
std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> area);

// The common line: exactly 36 hex digits into 18 bytes. False when any of
// the 36 characters is not a hex digit; block then holds garbage and the
// caller takes the general path.
constexpr std::size_t HEX_BLOCK_BYTES = 18;
bool hex_to_block(const char* text, std::uint8_t* block);

}  // namespace varnok
