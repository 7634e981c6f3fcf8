#include "capture/framing.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "capture/hex.hpp"

namespace varnok {
namespace {

constexpr std::size_t DIGITS = 2 * BLOCK_SIZE;
constexpr std::size_t LINE = DIGITS + 1;
constexpr std::string_view MARKED_END = " BAD CRC\n";
constexpr std::size_t MARKED_LINE = DIGITS + MARKED_END.size();
constexpr std::size_t NONE = SIZE_MAX;

}  // namespace

bool frame_common_lines(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& ids, assembly_state& end,
                        start_use& used) {
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const std::size_t size = bytes.size();
    const std::size_t ids_before = ids.size();
    // Where the line stored last at each block of the buffer starts, and
    // the line converted last: the state's bytes are converted from them
    // at the end.
    std::array<std::size_t, MAX_BLOCKS> last_at;
    std::size_t converted_at = NONE;
    std::array<std::uint8_t, BLOCK_SIZE> header{}, block;
    std::size_t written = 0, stored = 0, wanted = 0;
    bool bad_crc = false;
    std::uint64_t header_line = 0;
    assembly_counts counts;
    auto emit = [&] {
        packet_view p(header);
        ids.push_back(read_man(p, ROSI_MAN) << 8 | get_u8(p, PACKET_ID));
        ++counts.packets;
        stored = 0;
        bad_crc = false;
    };
    for (std::size_t at = 0; at < size;) {
        const std::size_t left = size - at;
        if (text[at] == '\n') {
            ++counts.lines;
            ++counts.empty_lines;
            if (stored != 0 && stored >= wanted) emit();
            ++at;
            continue;
        }
        bool marked;
        if (left >= LINE && text[at + DIGITS] == '\n') {
            marked = false;
        } else if (left >= MARKED_LINE && std::memcmp(text + at + DIGITS, MARKED_END.data(), MARKED_END.size()) == 0) {
            marked = true;
        } else {
            ids.resize(ids_before);
            return false;
        }
        if (!marked && stored != 0 && stored < wanted) {
            // Body lines, as many as the packet still takes, checked and
            // passed over.
            std::size_t n = hex_lines(text + at, left, wanted - stored);
            if (n == 0) {
                ids.resize(ids_before);
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) last_at[stored + i] = at + i * LINE;
            stored += n;
            if (written < stored) written = stored;
            counts.lines += n;
            counts.hex_lines += n;
            converted_at = at + (n - 1) * LINE;
            at += n * LINE;
            continue;
        }
        if (!hex_to_block(text + at, block.data())) {
            ids.resize(ids_before);
            return false;
        }
        ++counts.lines;
        ++counts.hex_lines;
        converted_at = at;
        if (marked) bad_crc = true;
        if (stored != 0 && stored >= wanted) {
            emit();  // the line closes the packet and is not stored
        } else {
            last_at[stored] = at;
            if (written <= stored) written = stored + 1;
            if (stored != 0) {
                ++stored;  // a marked body line
            } else {
                header = block;
                wanted = header[DATA_BLOCKS];
                if (wanted < 2) {
                    bad_crc = false;  // a frame: the next line replaces it
                } else {
                    header_line = counts.lines;
                    stored = 1;
                }
            }
        }
        at += marked ? MARKED_LINE : LINE;
    }
    end = clean_state();
    for (std::size_t b = 0; b < written; ++b) {
        hex_to_block(text + last_at[b], end.packet.data() + b * BLOCK_SIZE);
        end.own[b] = BLOCK_SIZE;
    }
    if (converted_at != NONE) hex_to_block(text + converted_at, end.conversion.data());
    end.stored = stored;
    end.bad_crc = bad_crc;
    end.header_line = header_line;
    end.counts = counts;
    used = start_use{};
    used.written = written;
    used.converted = converted_at != NONE ? (std::uint32_t{1} << BLOCK_SIZE) - 1 : 0;
    return true;
}

}  // namespace varnok
