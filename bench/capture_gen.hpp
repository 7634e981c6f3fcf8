#pragma once
// A deterministic, realistic capture: the same options always give the same
// bytes, so a report checksum can be recorded once and checked forever.

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok_bench {

struct capture_options {
    enum repeat_mode { MIXED, ALL_REPEATS, NO_REPEATS };
    // MIXED_BODIES: 10% e-mail, 2% iCalendar, the rest plain of 2 to 30
    // blocks. PLAIN_TEXT_30: only plain bodies of printable text, 30 blocks
    // a packet. MOSTLY_MAIL: 90% e-mail, the rest plain.
    // SMALL_PLAIN: plain bodies of 1 to 3 blocks only.
    enum body_mix { MIXED_BODIES, PLAIN_TEXT_30, MOSTLY_MAIL, SMALL_PLAIN };
    std::size_t packets = 1000;
    repeat_mode repeats = MIXED;
    body_mix bodies = MIXED_BODIES;
    std::uint64_t seed = 0x5EED2026;
    // The MANs drawn from; MAN and packet ID pairs run out at 256 times as
    // many packets, after which nearly every packet is a repeat.
    std::size_t mans = 1000;
};

struct capture_stats {
    std::size_t packets = 0, repeats = 0, mime = 0, ical = 0, lines = 0, bad_crc = 0, bytes = 0;
};

// Hands the capture text to sink in consecutive pieces.
using capture_sink = void (*)(const char* data, std::size_t len, void* ctx);
capture_stats generate_capture(const capture_options& opt, capture_sink sink, void* ctx);

// The whole capture in memory, for the in-process benchmarks.
std::string generate_capture_string(const capture_options& opt);

}  // namespace varnok_bench
