#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/packet.hpp"
#include "base/simd.hpp"

namespace varnok {

// Converts the text's digit pairs into bytes at the start of area; any
// character that is not a hex digit counts as 0, an unpaired last character
// is dropped. Returns the number of bytes written (at most area.size()).
std::size_t hex_to_bytes(std::string_view text, std::span<std::uint8_t> area);

// The common line: exactly 36 hex digits (text[0..35]; nothing after them
// is read) into 18 bytes. Returns false and leaves block untouched when any
// of the 36 characters is not a hex digit; the caller then takes the
// general path.
bool hex_to_block(const char* text, std::uint8_t* block);
// The same at a given vector level (capped at what the processor has), so
// that tests can hold the paths against each other.
bool hex_to_block_at(simd_level level, const char* text, std::uint8_t* block);

// A run of common lines, each 36 hex digits and a line feed, from the size
// bytes at text into consecutive blocks: at most max_blocks, up to the
// first line that is not one. Returns the number of blocks stored; the
// blocks after them are left untouched, and nothing past the lines taken
// (and the 37 bytes of the one that stopped the run) is read.
std::size_t hex_to_blocks(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks);
std::size_t hex_to_blocks_at(simd_level level, const char* text, std::size_t size, std::uint8_t* blocks,
                             std::size_t max_blocks);

// How many common lines (36 hex digits and a line feed) stand in a row at
// text, at most max_lines: the count hex_to_blocks would convert, with
// nothing converted or stored.
std::size_t hex_lines(const char* text, std::size_t size, std::size_t max_lines);
std::size_t hex_lines_at(simd_level level, const char* text, std::size_t size, std::size_t max_lines);

// A packet's common lines: a header line (36 hex digits and a line feed)
// into blocks[0], then the lines after it into the blocks after it, as
// hex_to_blocks takes them, up to the number of blocks the header's
// data_blocks announces (at most max_blocks in all). A header that
// announces fewer than 2 blocks is a frame: only it is taken. Returns the
// number of blocks stored, 0 when the first line is not a common one.
std::size_t hex_to_packet(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks);
std::size_t hex_to_packet_at(simd_level level, const char* text, std::size_t size, std::uint8_t* blocks,
                             std::size_t max_blocks);

}  // namespace varnok
