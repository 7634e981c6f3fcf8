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

}  // namespace varnok
