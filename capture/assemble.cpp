#include "capture/assemble.hpp"

#include <cstring>
#include <string_view>

#include "capture/hex.hpp"

namespace varnok {
namespace {

constexpr std::string_view BAD_CRC_MARKER = "BAD CRC";
// How the receiver marks a line: the 36 digits, a blank and the marker.
constexpr std::string_view MARKED_END = " BAD CRC\n";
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

constexpr std::uint32_t WHOLE_AREA = (std::uint32_t{1} << BLOCK_SIZE) - 1;

assembler::assembler(packet_sink& sink) : sink_(sink), seen_(std::make_unique<seen_set>()) {}
assembler::assembler(packet_sink& sink, repeat_source& repeats, const assembly_state& start)
    : sink_(sink), repeats_(&repeats), s_(start) {}
assembler::assembler(packet_sink& sink, std::vector<std::uint32_t>& ids, const assembly_state& start)
    : sink_(sink), ids_(&ids), s_(start) {}
assembler::~assembler() = default;

void assembler::emit() {
    packet_view p(s_.packet);
    std::uint32_t man = read_man(p, ROSI_MAN);
    std::uint8_t id = get_u8(p, PACKET_ID);
    bool repeat;
    if (seen_) {
        repeat = seen_->test_and_add(man, id);
    } else if (repeats_ != nullptr) {
        repeat = repeats_->repeat(man, id);
    } else {
        emit_id(man << 8 | id);
        return;
    }
    ++s_.counts.packets;
    packet_marks marks{repeat, s_.bad_crc, s_.header_line};
    marks.received_ms = s_.header_received;
    marks.own = std::span(s_.own.data(), s_.stored);
    marks.all_own = s_.short_blocks == 0;
    sink_.packet(p, marks);
    s_.stored = 0;
    s_.short_blocks = 0;
    s_.bad_crc = false;
}

// A framing's emit (neither a seen set nor repeat marks), out of line so
// that the common one stays as lean.
void assembler::emit_id(std::uint32_t id) {
    ids_->push_back(id);
    ++s_.counts.packets;
    s_.stored = 0;
    s_.short_blocks = 0;
    s_.bad_crc = false;
}

// The common lines, taken without the general search for a zero byte
// or the marker: an empty line, which converts nothing, and 36 hex
// digits and a line feed stored in the packet, converted straight into
// their block. The block is then the conversion area too.
// Inlined into the loop, as are the block counts: this is the hot path.
[[gnu::always_inline]] inline bool assembler::take_common_line(piece_reader& reader) {
    std::span<const std::uint8_t> ready = reader.ready();
    if (!s_.line_start) return false;
    if (!ready.empty() && ready[0] == '\n') {
        reader.skip(1);
        took_empty_line();
        return true;
    }
    if (ready.size() <= CONVERTED_CHARS) return false;
    const char* text = reinterpret_cast<const char*>(ready.data());
    if (ready[CONVERTED_CHARS] != '\n') return take_marked_line(reader, ready);
    std::uint8_t* block = s_.packet.data() + s_.stored * BLOCK_SIZE;
    if (s_.stored != 0) {
        // Inside a packet: the rest of its blocks, as far as they are
        // common lines, in one call. A line that is not one is left
        // untouched for the general path.
        std::size_t wanted = get_u8(packet_view(s_.packet), DATA_BLOCKS);
        if (s_.stored >= wanted) return false;  // a closing line
        std::size_t n = hex_to_blocks(text, ready.size(), block, wanted - s_.stored);
        if (n == 0) return false;
        reader.skip(n * (CONVERTED_CHARS + 1));
        took_blocks(n);
        return true;
    }
    // A header, and in the same call as many of its packet's blocks as
    // are common lines.
    std::size_t n = hex_to_packet(text, ready.size(), block, MAX_BLOCKS);
    if (n == 0) return false;  // the block is left as it was
    reader.skip(n * (CONVERTED_CHARS + 1));
    took_header();
    if (n > 1) took_blocks(n - 1);
    return true;
}

// An empty line stores nothing: it closes the packet, or is skipped.
// 36 hex digits and the receiver's marker: a piece that the general path
// would take the same way, taken here with no search for the marker, a
// line feed or a zero byte.
bool assembler::take_marked_line(piece_reader& reader, std::span<const std::uint8_t> ready) {
    constexpr std::size_t LINE = CONVERTED_CHARS + MARKED_END.size();
    if (ready.size() < LINE || std::memcmp(ready.data() + CONVERTED_CHARS, MARKED_END.data(), MARKED_END.size()) != 0)
        return false;
    // The whole conversion area is converted, so what it held is of no
    // account; when the digits are not all hex digits it stays as it was.
    if (!hex_to_block(reinterpret_cast<const char*>(ready.data()), s_.conversion.data())) return false;
    conversion_at_ = nullptr;
    reader.skip(LINE);
    ++s_.counts.lines;
    ++s_.counts.hex_lines;
    s_.bad_crc = true;
    used_.converted = WHOLE_AREA;
    take_converted(false, BLOCK_SIZE);
    return true;
}

[[gnu::always_inline]] inline void assembler::took_empty_line() {
    ++s_.counts.lines;
    ++s_.counts.empty_lines;
    if (s_.stored != 0 && s_.stored >= get_u8(packet_view(s_.packet), DATA_BLOCKS)) emit();
}

// n common lines converted into the blocks at the write position, inside
// a packet.
[[gnu::always_inline]] inline void assembler::took_blocks(std::size_t n) {
    // In whole 16-byte stores rather than a call to memset for a few bytes.
    static constexpr std::array<std::uint8_t, 16> WHOLE = {BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE,
                                                           BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE,
                                                           BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE,
                                                           BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE, BLOCK_SIZE};
    static_assert(sizeof(assembly_state::own) >= MAX_BLOCKS + WHOLE.size());
    for (std::size_t i = 0; i < n; i += WHOLE.size()) std::memcpy(s_.own.data() + s_.stored + i, WHOLE.data(), WHOLE.size());
    s_.counts.lines += n;
    s_.counts.hex_lines += n;
    s_.stored += n;
    if (used_.written < s_.stored) used_.written = s_.stored;
    conversion_at_ = s_.packet.data() + (s_.stored - 1) * BLOCK_SIZE;
    used_.converted = WHOLE_AREA;
}

// A common line converted into the first block.
[[gnu::always_inline]] inline void assembler::took_header() {
    ++s_.counts.lines;
    ++s_.counts.hex_lines;
    s_.own[0] = BLOCK_SIZE;
    conversion_at_ = s_.packet.data();
    used_.converted = WHOLE_AREA;
    if (used_.written == 0) used_.written = 1;
    count_block();
}

// hex: the piece starts with 36 hex digits.
void assembler::count_line(std::span<const std::uint8_t> piece, bool hex) {
    ++s_.counts.lines;
    if (piece[0] == '\n') {
        ++s_.counts.empty_lines;
        return;
    }
    ++(hex ? s_.counts.hex_lines : s_.counts.other_lines);
}

void assembler::take_piece(std::span<const std::uint8_t> piece) {
    if (conversion_at_ != nullptr) {
        std::memcpy(s_.conversion.data(), conversion_at_, BLOCK_SIZE);
        conversion_at_ = nullptr;
    }
    const char* chars = reinterpret_cast<const char*>(piece.data());
    // 36 hex digits first (a line with a remark after them, say) go through
    // the block conversion, which leaves the area as it was otherwise.
    bool hex = piece.size() >= CONVERTED_CHARS && hex_to_block(chars, s_.conversion.data());
    if (s_.line_start) count_line(piece, hex);
    const void* nul = std::memchr(chars, 0, piece.size());
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : piece.size();
    std::string_view text(chars, len);
    if (has_bad_crc(text)) s_.bad_crc = true;
    std::size_t converted = hex ? BLOCK_SIZE : hex_to_bytes(text.substr(0, CONVERTED_CHARS), s_.conversion);
    used_.converted |= (std::uint32_t{1} << converted) - 1;
    take_converted(piece[0] == '\n', converted);
    s_.line_start = piece.back() == '\n';
}

// The line is converted (`converted` bytes of it); it closes the packet,
// is skipped or is stored.
void assembler::take_converted(bool empty_line, std::size_t converted) {
    packet_view p(s_.packet);
    if (s_.stored != 0 && s_.stored >= get_u8(p, DATA_BLOCKS)) {
        emit();  // this line closes the packet and is not stored
        return;
    }
    if (empty_line) return;
    std::memcpy(s_.packet.data() + s_.stored * BLOCK_SIZE, s_.conversion.data(), BLOCK_SIZE);
    if (used_.converted != WHOLE_AREA) used_.took_start_area = true;
    if (used_.written <= s_.stored) used_.written = s_.stored + 1;
    s_.own[s_.stored] = static_cast<std::uint8_t>(converted);
    s_.short_blocks += converted < BLOCK_SIZE;
    count_block();
}

// A block was stored at the write position, from the current line.
[[gnu::always_inline]] inline void assembler::count_block() {
    if (get_u8(packet_view(s_.packet), DATA_BLOCKS) < 2) {
        s_.bad_crc = false;  // a frame, not a packet: the next line replaces it
        s_.stored = 0;
        s_.short_blocks = 0;
    } else {
        if (s_.stored == 0) {
            s_.header_line = s_.counts.lines - s_.lines_before;
            s_.header_received = reader_ != nullptr ? reader_->received_ms() : -1;
        }
        ++s_.stored;
    }
}

void assembler::new_file() {
    s_.packet.fill(0);
    s_.conversion.fill(0);
    conversion_at_ = nullptr;
    s_.stored = 0;
    s_.short_blocks = 0;
    s_.bad_crc = false;
    s_.line_start = true;
    s_.lines_before = s_.counts.lines;
}

assembler::result assembler::run_lines(piece_reader& reader, bool finish) {
    std::span<const std::uint8_t> piece;
    for (;;) {
        if (!take_common_line(reader)) {
            // Raw bytes that are no common line: translated, they may be one.
            if (s_.line_start && reader.translate_ahead()) continue;
            piece_reader::result r = reader.next(piece);
            if (r == piece_reader::READ_ERROR) return READ_ERROR;
            if (r == piece_reader::END) break;
            take_piece(piece);
        }
        if (sink_.stopped) return STOPPED;
    }
    if (finish && s_.stored != 0) emit();
    return END;
}

assembler::result assembler::run(piece_reader& reader, bool finish) {
    reader_ = &reader;
    result r = run_lines(reader, finish);
    reader_ = nullptr;
    return r;
}

assembly_state assembler::state() const {
    assembly_state s = s_;
    if (conversion_at_ != nullptr) std::memcpy(s.conversion.data(), conversion_at_, BLOCK_SIZE);
    return s;
}

assembly_state clean_state() { return assembly_state{}; }

bool starts_clean(const assembly_state& s) { return s.stored == 0 && !s.bad_crc && s.line_start; }

assembly_state continue_from(const assembly_state& before, const assembly_state& part, const start_use& used) {
    assembly_state s = part;
    std::size_t written = used.written * BLOCK_SIZE;
    std::memcpy(s.packet.data() + written, before.packet.data() + written, s.packet.size() - written);
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
        if ((used.converted >> i & 1u) == 0) s.conversion[i] = before.conversion[i];
    // The part counted from zero: its header line too.
    s.header_line = part.header_line + before.counts.lines - before.lines_before;
    s.counts.lines += before.counts.lines;
    s.counts.hex_lines += before.counts.hex_lines;
    s.counts.empty_lines += before.counts.empty_lines;
    s.counts.other_lines += before.counts.other_lines;
    s.counts.packets += before.counts.packets;
    s.lines_before = before.lines_before;
    return s;
}

}  // namespace varnok
