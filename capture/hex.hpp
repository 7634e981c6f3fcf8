#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "capture/cpu.hpp"

namespace varnok {

// Converts the text's digit pairs into bytes at the start of area; any
// character that is not a hex digit counts as 0, an unpaired last character
// is dropped. Returns the number of bytes written (at most area.size()).
std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> area);

// The common line: exactly 36 hex digits (text[0..35]; nothing after them
// is read) into 18 bytes. Returns false and leaves block untouched when any
// of the 36 characters is not a hex digit; the caller then takes the
// general path.
constexpr std::size_t HEX_BLOCK_BYTES = 18;
bool hex_to_block(const char* text, std::uint8_t* block);
// The same at a given vector level (capped at what the processor has), so
// that tests can hold the paths against each other.
bool hex_to_block_at(simd_level level, const char* text, std::uint8_t* block);

}  // namespace varnok
