#pragma once
// Framing a part of the capture held in memory, the quick way: which
// packets it holds and the state it leaves, as a framing assembler from a
// clean start finds them, with only the header lines converted. Body lines
// are checked and passed by their length; the packet buffer and the
// conversion area are filled at the end from the lines that wrote them
// last.

#include <cstdint>
#include <span>
#include <vector>

#include "capture/assemble.hpp"

namespace varnok {

// When every line of bytes is an empty line, a common line (36 hex digits
// and a line feed) or one with the receiver's marker (the digits, then " BAD
// CRC" and the line feed), the last line ending in its line feed: appends
// each packet's MAN << 8 | packet ID to ids, sets end and used as the
// framing assembler run over bytes from clean_state() with finish false
// sets its state() and used(), and returns true. Else returns false, with
// ids as they were: such a part goes through the assembler.
bool frame_common_lines(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& ids, assembly_state& end,
                        start_use& used);

}  // namespace varnok
