#pragma once
// The bytes of an assembled packet, the one accessor every field read goes
// through, and what the assembler hands on with each packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnok {

constexpr std::size_t BLOCK_SIZE = 18;
// data_blocks is one byte, so no packet can announce more than 255 blocks;
// holding all of them means no line of a packet is ever dropped.
constexpr std::size_t MAX_BLOCKS = 255;
constexpr std::size_t PACKET_BUFFER_SIZE = BLOCK_SIZE * MAX_BLOCKS;
// The tag search looks at the 29 blocks after the header, whatever the
// packet's own length.
constexpr std::size_t BODY_AREA_SIZE = 522;

using packet_buffer_t = std::array<std::uint8_t, PACKET_BUFFER_SIZE>;
using packet_view = std::span<const std::uint8_t>;

// Header block fields (byte offsets).
constexpr std::size_t ROSI_MAN = 0;
constexpr std::size_t FRAME_ID = 3;
constexpr std::size_t SEQUENCE_NUMBER = 4;
constexpr std::size_t DATA_BLOCKS = 5;
constexpr std::size_t SENDER_MAN = 6;
constexpr std::size_t ADDRESSEE_MAN = 9;
constexpr std::size_t STATE_BYTE = 12;
constexpr std::size_t PACKET_TYPE = 13;
constexpr std::size_t TIME_STAMP = 14;
constexpr std::size_t PACKET_ID = 17;

// A byte of the packet; offsets outside it read as 0, so an offset computed
// from input can never leave the buffer.
constexpr std::uint8_t get_u8(packet_view p, std::size_t off) noexcept {
    return off < p.size() ? p[off] : std::uint8_t{0};
}

// Up to len bytes from off, cut at the end of the buffer.
constexpr packet_view get_bytes(packet_view p, std::size_t off, std::size_t len) noexcept {
    if (off >= p.size()) return {};
    std::size_t avail = p.size() - off;
    return p.subspan(off, len < avail ? len : avail);
}

constexpr std::uint32_t get_u24(packet_view p, std::size_t off) noexcept {
    return (std::uint32_t{get_u8(p, off)} << 16) | (std::uint32_t{get_u8(p, off + 1)} << 8) |
           std::uint32_t{get_u8(p, off + 2)};
}

// A Mobitex Access Number: 3 bytes, big-endian.
constexpr std::uint32_t read_man(packet_view p, std::size_t off) noexcept { return get_u24(p, off); }

constexpr bool same_man(packet_view p, std::size_t a, std::size_t b) noexcept {
    return read_man(p, a) == read_man(p, b);
}

// Length of the packet's body in bytes: data_blocks * 18 - 18 (may be
// negative for a header that announces fewer than 2 blocks).
constexpr long body_length(packet_view p) noexcept {
    return static_cast<long>(get_u8(p, DATA_BLOCKS)) * static_cast<long>(BLOCK_SIZE) -
           static_cast<long>(BLOCK_SIZE);
}

// What assembly knows of a packet beyond its bytes.
struct packet_marks {
    bool repeat = false;  // its (MAN, packet ID) came before
    bool bad_crc = false;  // a line of it carried the receiver's marker
    std::uint64_t line = 0;  // capture line of the header block, from 1
    // When the header block's line was read, in milliseconds since 1970
    // (UTC); NOT_RECEIVED for a finished file, where it says nothing.
    std::int64_t received_ms = NOT_RECEIVED;
    static constexpr std::int64_t NOT_RECEIVED = -1;
    // Which bytes came from the packet's own lines: the first own[k] bytes
    // of block k were converted from the line stored as block k (a short
    // line leaves the rest as an earlier line left it). Blocks from
    // own.size() on were not stored for this packet; all_own says that
    // every stored block is own in full.
    std::span<const std::uint8_t> own{};
    bool all_own = false;
    // With --watch (watching): the names of the watch rules that the
    // packet matches, valid during the call.
    bool watching = false;
    std::span<const std::string_view> watch{};
};

// Where assembled packets go, in capture order. The bytes are valid only
// during the call.
struct packet_sink {
    virtual void packet(packet_view packet, const packet_marks& marks) = 0;
    // Set by the sink once it wants nothing more (its output failed):
    // assembly then stops at the next line. A plain flag, as it is read at
    // every line.
    bool stopped = false;

  protected:
    ~packet_sink() = default;
};

}  // namespace varnok
