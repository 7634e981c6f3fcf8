// libFuzzer target: the vector paths of the hot loops against the scalar
// path, on arbitrary bytes. The run picks one level for the whole process,
// so the paths are held against each other through their per-level entry
// points: the 36-digit line conversion at every offset of the input (and
// against a plain conversion written here), the run of common lines from
// every start in the first line (of the input, and of lines of hex digits
// made from it), and a packet's lines from there, the dump of the input (whole, also as a
// terminal gets it, and of a window whose offset and length come from the
// input), the message-tag search over it and the header text of its first
// block. The input's first line is also taken as a VARNOK_SIMD value, and
// its bytes as numbers for the output buffer's decimal writer.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/digits.hpp"
#include "capture/hex.hpp"
#include "fuzz/harness.hpp"
#include "report/decode.hpp"
#include "report/paths.hpp"
#include "tests/packet_fixture.hpp"

namespace {

using namespace varnok;

using fuzz_harness::check;
using fuzz_harness::string_sink;

int digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr simd_level LEVELS[] = {SIMD_SCALAR, SIMD_SSE2, SIMD_SSSE3, SIMD_AVX2};

std::string dump_at(simd_level level, packet_view data, bool terminal = false) {
    string_sink sink;
    {
        out_buffer out(sink);
        dump_bytes_at(level, out, data, terminal);
        out.flush();
    }
    return sink.data;
}

// The run of common lines, line by line on the scalar block conversion.
std::size_t blocks_model(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    constexpr std::size_t LINE = 2 * BLOCK_SIZE + 1;
    std::size_t n = 0;
    for (; n < max_blocks && size >= LINE && text[LINE - 1] == '\n'; ++n) {
        if (!hex_to_block_at(SIMD_SCALAR, text, blocks + n * BLOCK_SIZE)) break;
        text += LINE;
        size -= LINE;
    }
    return n;
}

// A packet's lines: the header line, then as many lines as it announces.
std::size_t packet_model(const char* text, std::size_t size, std::uint8_t* blocks, std::size_t max_blocks) {
    constexpr std::size_t LINE = 2 * BLOCK_SIZE + 1;
    if (max_blocks == 0 || size < LINE || text[LINE - 1] != '\n' || !hex_to_block_at(SIMD_SCALAR, text, blocks))
        return 0;
    std::size_t wanted = blocks[DATA_BLOCKS];
    if (wanted < 2) return 1;
    return 1 + blocks_model(text + LINE, size - LINE, blocks + BLOCK_SIZE, std::min(wanted, max_blocks) - 1);
}

void check_runs(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t MAX_BLOCKS = 30;
    constexpr std::size_t AREA = (MAX_BLOCKS + 1) * BLOCK_SIZE;  // one spare block shows a write past
    for (std::size_t from = 0; from < 2 * BLOCK_SIZE + 1 && from < size; ++from) {
        // The text in a copy that ends where it ends, for the address sanitizer.
        std::vector<char> text(data + from, data + size);
        std::size_t max_blocks = (data[from] % (MAX_BLOCKS + 1));
        std::array<std::uint8_t, AREA> want;
        want.fill(0x5A);
        std::size_t want_n = blocks_model(text.data(), text.size(), want.data(), max_blocks);
        check(want_n <= max_blocks);
        for (simd_level level : LEVELS) {
            std::array<std::uint8_t, AREA> got;
            got.fill(0x5A);
            check(hex_to_blocks_at(level, text.data(), text.size(), got.data(), max_blocks) == want_n);
            check(hex_lines_at(level, text.data(), text.size(), max_blocks) == want_n);
            check(got == want);
        }
        std::array<std::uint8_t, AREA> got;
        got.fill(0x5A);
        check(hex_to_blocks(text.data(), text.size(), got.data(), max_blocks) == want_n && got == want);

        want.fill(0x5A);
        want_n = packet_model(text.data(), text.size(), want.data(), max_blocks);
        for (simd_level level : LEVELS) {
            got.fill(0x5A);
            check(hex_to_packet_at(level, text.data(), text.size(), got.data(), max_blocks) == want_n);
            check(got == want);
        }
    }
}

// The same on lines made from the input: each byte a hex digit of either
// case, or at the end of a line its line feed, but for the few bytes
// that stay as they are; so that long runs of common lines, taken two at
// a time where a form can, meet a stranger at any place.
void check_made_runs(const std::uint8_t* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdefABCDEF";
    std::vector<std::uint8_t> text(data, data + size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] >= 250) continue;
        bool end = i % (2 * BLOCK_SIZE + 1) == 2 * BLOCK_SIZE;
        text[i] = end ? '\n' : static_cast<std::uint8_t>(DIGITS[data[i] % 22]);
    }
    check_runs(text.data(), text.size());
}

// A VARNOK_SIMD value picks its level, capped at the supported one; any
// other name leaves the supported level.
void check_choice(std::string_view first_line) {
    std::string name(first_line.substr(0, first_line.find('\0')).substr(0, 16));
    check(simd_choose(nullptr, simd_supported()) == simd_supported());
    for (simd_level supported : LEVELS) {
        simd_level want = supported;
        for (simd_level named : LEVELS)
            if (name == simd_name(named)) want = named < supported ? named : supported;
        check(simd_choose(name.c_str(), supported) == want);
    }
    check(simd_cap(SIMD_AVX2) == simd_supported() && simd_active() <= simd_supported());
}

// The buffer's decimal writers against the library's, and a text longer
// than half the buffer, which goes in pieces.
void check_numbers(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at + 8 <= size && at < 64; ++at) {
        std::uint64_t v;
        std::memcpy(&v, data + at, 8);
        v >>= data[at] % 64;  // short numbers as often as long ones
        char buf[24];
        check(std::string_view(buf, static_cast<std::size_t>(digits::write_uint64(buf, v) - buf)) ==
              std::to_string(v));
        auto low = static_cast<std::uint32_t>(v);
        check(digits::decimal_digits(low) == std::to_string(low).size());
    }
    if (size == 0) return;
    std::string text;
    while (text.size() <= 3 * out_buffer::CAPACITY / 2) text.append(reinterpret_cast<const char*>(data), size);
    string_sink sink;
    {
        out_buffer out(sink);
        out.put(std::string_view(text));
        char* w = out.reserve(11);
        out.commit(digits::write_int(w, static_cast<std::int32_t>(0x80000000u | data[0])));
        out.flush();
    }
    check(sink.data == text + std::to_string(static_cast<std::int32_t>(0x80000000u | data[0])));
}

// A window given by offset and length, both from the input and either
// out of range: the part inside the input, or nothing.
void check_window(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    long offset = static_cast<std::int8_t>(data[0]) * 40L;
    long length = static_cast<std::int8_t>(data[1]) * 40L;
    std::size_t from = offset < 0 ? size : static_cast<std::size_t>(offset);
    std::size_t len = length <= 0 || from >= size ? 0 : std::min(static_cast<std::size_t>(length), size - from);
    std::vector<std::uint8_t> part(len == 0 ? data : data + from, len == 0 ? data : data + from + len);
    string_sink sink;
    {
        out_buffer out(sink);
        test::dump_bytes(out, packet_view(data, size), offset, length);
        out.flush();
    }
    check(sink.data == dump_at(SIMD_SCALAR, packet_view(part.data(), part.size())));

    // A tag within the first length - 1 bytes, zero bytes and all.
    std::string_view tag(reinterpret_cast<const char*>(data + 2), data[2] % 6);
    if (tag.size() + 2 > size) return;
    std::size_t searched = static_cast<std::size_t>(data[3]);
    std::string_view text(reinterpret_cast<const char*>(data), searched == 0 ? 0 : std::min(searched - 1, size));
    check(test::body_has_tag(packet_view(data, size), tag, searched) == (searched != 0 && text.find(tag) != text.npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 36 characters at each offset (the bytes after them must not matter).
    constexpr std::size_t CHARS = 2 * BLOCK_SIZE;
    for (std::size_t at = 0; at + CHARS <= size && at < 256; ++at) {
        std::array<std::uint8_t, BLOCK_SIZE> want;
        bool valid = true;
        for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
            int hi = digit_value(data[at + 2 * k]), lo = digit_value(data[at + 2 * k + 1]);
            valid = valid && hi >= 0 && lo >= 0;
            want[k] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        // Exactly the 36 characters, in a copy that ends there, so a read
        // past them shows under the address sanitizer.
        std::array<char, CHARS> text;
        std::memcpy(text.data(), data + at, CHARS);
        for (simd_level level : LEVELS) {
            std::array<std::uint8_t, BLOCK_SIZE> block;
            block.fill(static_cast<std::uint8_t>(0xA5 ^ at));
            std::array<std::uint8_t, BLOCK_SIZE> before = block;
            bool ok = hex_to_block_at(level, text.data(), block.data());
            check(ok == valid);
            check(ok ? block == want : block == before);
        }
    }

    packet_view bytes(data, size < 4096 ? size : 4096);
    std::string scalar_dump = dump_at(SIMD_SCALAR, bytes);
    for (simd_level level : LEVELS) check(dump_at(level, bytes) == scalar_dump);
    // For a terminal, the same dump with DEL as "." (only the character
    // column can hold one).
    std::string terminal_dump = scalar_dump;
    std::replace(terminal_dump.begin(), terminal_dump.end(), '\x7f', '.');
    for (simd_level level : LEVELS) check(dump_at(level, bytes, true) == terminal_dump);
    // JSON's hex pairs, each level against the scalar form.
    std::string scalar_pairs(2 * bytes.size(), '\0');
    hex_pairs_at(SIMD_SCALAR, scalar_pairs.data(), bytes);
    for (simd_level level : LEVELS) {
        std::string pairs(2 * bytes.size(), '\0');
        check(hex_pairs_at(level, pairs.data(), bytes) == pairs.data() + pairs.size());
        check(pairs == scalar_pairs);
    }
    // The tag search from several starts, so the vector loads meet the tags
    // at every alignment and the area's end at every length.
    for (std::size_t from = 0; from < 64 && from <= bytes.size(); ++from) {
        packet_view area = bytes.subspan(from);
        body_tag scalar_tag = find_body_tag_at(SIMD_SCALAR, area);
        for (simd_level level : LEVELS) {
            body_tag tag = find_body_tag_at(level, area);
            check(tag.kind == scalar_tag.kind && tag.at == scalar_tag.at);
        }
    }

    // The header text of the input's first block, after every lead width.
    if (size >= BLOCK_SIZE) {
        decoded_header h = decode_header(packet_view(data, BLOCK_SIZE));
        auto header_at = [&](simd_level level) {
            string_sink sink;
            {
                out_buffer out(sink);
                out.put(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, data[0] % 33)));
                report_header_at(level, out, h);
                out.flush();
            }
            return sink.data;
        };
        std::string scalar_header = header_at(SIMD_SCALAR);
        for (simd_level level : LEVELS) check(header_at(level) == scalar_header);
    }

    check_runs(data, size);
    check_made_runs(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_choice(text.substr(0, text.find('\n')));
    check_numbers(data, size);
    check_window(data, size);
    return 0;
}
