#include "capture/assemble.hpp"

#include <cstring>
#include <string_view>

#include "capture/hex.hpp"

namespace varnok {
namespace {

constexpr std::string_view BAD_CRC_MARKER = "BAD CRC";
constexpr std::size_t CONVERTED_CHARS = 2 * BLOCK_SIZE;

// "BAD CRC" anywhere in the text. Hex digits make a search on 'B' slow, so
// look for the blank inside the marker instead.
bool has_bad_crc(std::string_view text) {
    std::size_t from = 3;
    while (from < text.size()) {
        std::size_t blank = text.find(' ', from);
        if (blank == std::string_view::npos) return false;
        if (text.substr(blank - 3, BAD_CRC_MARKER.size()) == BAD_CRC_MARKER) return true;
        from = blank + 1;
    }
    return false;
}

}  // namespace

assembler::assembler(packet_sink& sink) : sink_(sink) {}
assembler::~assembler() = default;

void assembler::emit() {
    packet_view p(packet_);
    bool repeat = seen_.test_and_add(read_man(p, ROSI_MAN), get_u8(p, PACKET_ID));
    ++counts_.packets;
    packet_marks marks{repeat, bad_crc_, header_line_};
    marks.received_ms = header_received_;
    marks.own = std::span(own_.data(), stored_);
    marks.all_own = short_blocks_ == 0;
    sink_.packet(p, marks);
    stored_ = 0;
    short_blocks_ = 0;
    bad_crc_ = false;
}

// The common lines, taken without the general search for a zero byte
// or the marker: an empty line, which converts nothing, and 36 hex
// digits and a line feed stored in the packet, converted straight into
// their block. The block is then the conversion area too.
// Inlined into the loop, as are the block counts: this is the hot path.
[[gnu::always_inline]] inline bool assembler::take_common_line(piece_reader& reader) {
    std::span<const std::uint8_t> ready = reader.ready();
    if (!line_start_) return false;
    if (!ready.empty() && ready[0] == '\n') {
        reader.skip(1);
        ++counts_.lines;
        ++counts_.empty_lines;
        take_converted(true, 0);
        return true;
    }
    if (ready.size() <= CONVERTED_CHARS || ready[CONVERTED_CHARS] != '\n') return false;
    std::uint8_t* block = packet_.data() + stored_ * BLOCK_SIZE;
    const char* text = reinterpret_cast<const char*>(ready.data());
    if (stored_ != 0) {
        // Inside a packet: the rest of its blocks, as far as they are
        // common lines, in one call. A line that is not one is left
        // untouched for the general path.
        std::size_t wanted = get_u8(packet_view(packet_), DATA_BLOCKS);
        if (stored_ >= wanted) return false;  // a closing line
        std::size_t n = hex_to_blocks(text, ready.size(), block, wanted - stored_);
        if (n == 0) return false;
        reader.skip(n * (CONVERTED_CHARS + 1));
        std::memset(own_.data() + stored_, BLOCK_SIZE, n);
        counts_.lines += n;
        counts_.hex_lines += n;
        stored_ += n;
        conversion_at_ = block + (n - 1) * BLOCK_SIZE;
        return true;
    }
    if (!hex_to_block(text, block)) return false;  // the block is left as it was
    reader.skip(CONVERTED_CHARS + 1);
    ++counts_.lines;
    ++counts_.hex_lines;
    own_[0] = BLOCK_SIZE;
    conversion_at_ = block;
    count_block();
    return true;
}

// hex: the piece starts with 36 hex digits.
void assembler::count_line(std::span<const std::uint8_t> piece, bool hex) {
    ++counts_.lines;
    if (piece[0] == '\n') {
        ++counts_.empty_lines;
        return;
    }
    ++(hex ? counts_.hex_lines : counts_.other_lines);
}

void assembler::take_piece(std::span<const std::uint8_t> piece) {
    if (conversion_at_ != nullptr) {
        std::memcpy(conversion_.data(), conversion_at_, BLOCK_SIZE);
        conversion_at_ = nullptr;
    }
    const char* chars = reinterpret_cast<const char*>(piece.data());
    // 36 hex digits first (a line with a remark after them, say) go through
    // the block conversion, which leaves the area as it was otherwise.
    bool hex = piece.size() >= CONVERTED_CHARS && hex_to_block(chars, conversion_.data());
    if (line_start_) count_line(piece, hex);
    const void* nul = std::memchr(chars, 0, piece.size());
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : piece.size();
    std::string_view text(chars, len);
    if (has_bad_crc(text)) bad_crc_ = true;
    std::size_t converted = hex ? BLOCK_SIZE : hex_to_bytes(text.substr(0, CONVERTED_CHARS), conversion_);
    take_converted(piece[0] == '\n', converted);
    line_start_ = piece.back() == '\n';
}

// The line is converted (`converted` bytes of it); it closes the packet,
// is skipped or is stored.
void assembler::take_converted(bool empty_line, std::size_t converted) {
    packet_view p(packet_);
    if (stored_ != 0 && stored_ >= get_u8(p, DATA_BLOCKS)) {
        emit();  // this line closes the packet and is not stored
        return;
    }
    if (empty_line) return;
    std::memcpy(packet_.data() + stored_ * BLOCK_SIZE, conversion_.data(), BLOCK_SIZE);
    own_[stored_] = static_cast<std::uint8_t>(converted);
    short_blocks_ += converted < BLOCK_SIZE;
    count_block();
}

// A block was stored at the write position, from the current line.
[[gnu::always_inline]] inline void assembler::count_block() {
    if (get_u8(packet_view(packet_), DATA_BLOCKS) < 2) {
        bad_crc_ = false;  // a frame, not a packet: the next line replaces it
        stored_ = 0;
        short_blocks_ = 0;
    } else {
        if (stored_ == 0) {
            header_line_ = counts_.lines - lines_before_;
            header_received_ = reader_->received_ms();
        }
        ++stored_;
    }
}

void assembler::new_file() {
    packet_.fill(0);
    conversion_.fill(0);
    conversion_at_ = nullptr;
    stored_ = 0;
    short_blocks_ = 0;
    bad_crc_ = false;
    line_start_ = true;
    lines_before_ = counts_.lines;
}

assembler::result assembler::run(piece_reader& reader) {
    reader_ = &reader;
    std::span<const std::uint8_t> piece;
    for (;;) {
        if (!take_common_line(reader)) {
            // Raw bytes that are no common line: translated, they may be one.
            if (line_start_ && reader.translate_ahead()) continue;
            piece_reader::result r = reader.next(piece);
            if (r == piece_reader::READ_ERROR) return READ_ERROR;
            if (r == piece_reader::END) break;
            take_piece(piece);
        }
        if (sink_.stopped) return STOPPED;
    }
    if (stored_ != 0) emit();
    return END;
}

}  // namespace varnok
