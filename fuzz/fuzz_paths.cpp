// libFuzzer target: the vector paths of the hot loops against the scalar
// path, on arbitrary bytes. The run picks one level for the whole process,
// so the paths are held against each other through their per-level entry
// points: the 36-digit line conversion at every offset of the input (and
// against a plain conversion written here), the dump of the input and the
// message-tag search over it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/hex.hpp"
#include "report/paths.hpp"

namespace {

using namespace varnok;

void check(bool ok) {
    if (!ok) std::abort();
}

struct string_sink final : byte_sink {
    std::string data;
    bool write(const char* p, std::size_t len) override {
        data.append(p, len);
        return true;
    }
};

int digit_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr simd_level LEVELS[] = {SIMD_SCALAR, SIMD_SSE2, SIMD_SSSE3, SIMD_AVX2};

std::string dump_at(simd_level level, packet_view data) {
    string_sink sink;
    {
        out_buffer out(sink);
        dump_bytes_at(level, out, data);
        out.flush();
    }
    return sink.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 36 characters at each offset (the bytes after them must not matter).
    constexpr std::size_t CHARS = 2 * HEX_BLOCK_BYTES;
    for (std::size_t at = 0; at + CHARS <= size && at < 256; ++at) {
        std::array<std::uint8_t, HEX_BLOCK_BYTES> want;
        bool valid = true;
        for (std::size_t k = 0; k < HEX_BLOCK_BYTES; ++k) {
            int hi = digit_value(data[at + 2 * k]), lo = digit_value(data[at + 2 * k + 1]);
            valid = valid && hi >= 0 && lo >= 0;
            want[k] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        // Exactly the 36 characters, in a copy that ends there, so a read
        // past them shows under the address sanitizer.
        std::array<char, CHARS> text;
        std::memcpy(text.data(), data + at, CHARS);
        for (simd_level level : LEVELS) {
            std::array<std::uint8_t, HEX_BLOCK_BYTES> block;
            block.fill(static_cast<std::uint8_t>(0xA5 ^ at));
            std::array<std::uint8_t, HEX_BLOCK_BYTES> before = block;
            bool ok = hex_to_block_at(level, text.data(), block.data());
            check(ok == valid);
            check(ok ? block == want : block == before);
        }
    }

    packet_view bytes(data, size < 4096 ? size : 4096);
    std::string scalar_dump = dump_at(SIMD_SCALAR, bytes);
    for (simd_level level : LEVELS) check(dump_at(level, bytes) == scalar_dump);
    // The tag search from several starts, so the vector loads meet the tags
    // at every alignment and the area's end at every length.
    for (std::size_t from = 0; from < 64 && from <= bytes.size(); ++from) {
        packet_view area = bytes.subspan(from);
        body_kind scalar_kind = find_body_kind_at(SIMD_SCALAR, area);
        for (simd_level level : LEVELS) check(find_body_kind_at(level, area) == scalar_kind);
    }
    return 0;
}
