// libFuzzer target: the run on several threads against the run on one, on
// the same capture. Parts are forced small (down to a byte), so that every
// kind of line and every state of assembly meets a part's start; the
// report a part may hold is forced small too, so that parts write
// themselves in their turn.
//
// Input: an 8-byte control header, then the capture.
//   byte 0, bits 0-1: with byte 7's bit 7 as bit 2, the format: that entry
//                     of the format table, modulo its size
//   byte 0, bit 2:    --stats
//   byte 0, bit 3:    text fields escape their control bytes
//   byte 0, bit 4:    -m 700
//   byte 0, bit 5:    --no-repeats
//   byte 0, bit 6:    the capture cannot be read from byte 4 * 53 on
//   byte 0, bit 7:    standard output fails after byte 5 * 97 bytes
//   byte 1:           parts of (byte 1) + 1 bytes
//   byte 2, bits 0-1: (byte 2 % 4) + 2 threads
//   byte 2, bits 2-7: a part of more than (bits 2-7) * 16 bytes is not read
//                     into memory; 0 for the default
//   byte 3:           a part holds (byte 3) * 7 + 1 bytes of its report; 0
//                     for the default share
//   byte 6, bits 0-3: --count=(bits 0-3), 0 for none
//   byte 6, bits 4-5: 1 --bad-crc, 2 --leftover, 3 --grep=e and --grep=A
//   byte 6, bits 6-7: watch rules (MAN 700; the text "e"; a bad CRC), 2 or
//                     3 with --watch-only
//   byte 7, bits 0-2: --body, one bit a kind (0 for any)
//   byte 7, bit 3:    --man=700
//   byte 7, bit 4:    --party=700
//   byte 7, bit 5:    --type=1,2
//   byte 7, bit 6:    --since and --until: the middle half of the stamps
//   byte 7, bit 7:    the format's bit 2
// The report, the status and the messages must be the same bytes; after a
// failed write, the report and the status, and the message among the rest.
// Then the same again on the capture made into the lines that a part's
// quick framing takes (see common_lines), which random bytes seldom are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "cli/threads.hpp"
#include "fuzz/harness.hpp"
#include "tests/memory_source.hpp"

namespace {

using namespace varnok;

using fuzz_harness::check;

constexpr std::size_t HEAD = 8;
constexpr std::string_view WRITE_ERROR = "\nWrite error.\n";

// The bytes made into lines: at a line's start a byte that is a multiple
// of 11 gives an empty line; else 36 bytes give a line of hex digits whose
// header byte 5 (the blocks a packet announces) is below 8, ended by a
// line feed or, where the next byte is a multiple of 13, by the
// receiver's marker. A byte from 250 up stays as it is, a stranger.
std::string common_lines(std::string_view in) {
    static constexpr char DIGITS[] = "0123456789abcdefABCDEF";
    auto made = [](unsigned char b, std::size_t at) {
        if (b >= 250) return static_cast<char>(b);
        if (at == 10) return '0';
        if (at == 11) return static_cast<char>('0' + b % 8);
        return DIGITS[b % 22];
    };
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b % 11 == 0) {
            out += '\n';
            ++i;
            continue;
        }
        std::size_t n = std::min<std::size_t>(36, in.size() - i);
        for (std::size_t k = 0; k < n; ++k) out += made(static_cast<unsigned char>(in[i + k]), k);
        i += n;
        if (i < in.size() && static_cast<unsigned char>(in[i]) % 13 == 0) {
            out += " BAD CRC";
            ++i;
        }
        out += '\n';
    }
    return out;
}

// The run on one thread and on several, on the same capture.
void compare(const run_options& o, std::string_view capture, const thread_plan& plan, std::size_t fail_at,
             std::size_t limit) {
    failing_source one_in(capture, fail_at);
    limited_sink one_out, one_err;
    one_out.limit = limit;
    int one_status = run_core(o, one_in, one_out, one_err);

    memory_ranges many_in(capture, fail_at);
    limited_sink many_out, many_err;
    many_out.limit = limit;
    int many_status = run_threaded(o, many_in, plan, many_out, many_err);

    check(many_status == one_status);
    check(many_out.data == one_out.data);
    if (one_err.data.find(WRITE_ERROR) != std::string::npos) {
        check(many_err.data.find(WRITE_ERROR) != std::string::npos);
    } else {
        check(many_err.data == one_err.data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[HEAD] = {};
    std::memcpy(head, data, std::min(size, HEAD));
    std::string_view capture(reinterpret_cast<const char*>(data), size);
    capture.remove_prefix(std::min(size, HEAD));

    run_options o;
    unsigned format = (head[0] & 3u) | ((head[7] & 128u) != 0 ? 4u : 0u);
    o.format = FORMATS[format % std::size(FORMATS)].format;
    o.stats = (head[0] & 4) != 0;
    o.escape_controls = o.format == output_format::TEXT && (head[0] & 8) != 0;
    if (head[0] & 16) o.man_filter = 700;
    o.select.no_repeats = (head[0] & 32) != 0;
    o.select.count = head[6] % 16;
    unsigned marked = head[6] >> 4 & 3u;
    o.select.bad_crc = marked == 1;
    o.select.leftover = marked == 2;
    if (marked == 3) o.select.grep = {"e", "a"};
    varnok::watch_list watch;
    if (head[6] >> 6 != 0) {
        watch.rules.resize(3);
        watch.rules[0].name = "man";
        watch.rules[0].select.mans = {700};
        watch.rules[1].name = "text";
        watch.rules[1].select.grep = {"e"};
        watch.rules[2].name = "crc";
        watch.rules[2].select.bad_crc = true;
        watch.only = head[6] >> 6 >= 2;
        o.watch = &watch;
    }
    o.select.bodies = head[7] & 7u;
    if (head[7] & 8) o.select.mans = {700};
    if (head[7] & 16) o.select.parties = {700};
    if (head[7] & 32) {
        o.select.by_type = true;
        o.select.types.set(1);
        o.select.types.set(2);
    }
    if (head[7] & 64) {
        o.select.by_time = true;
        o.select.since = std::int64_t{0x400000} * 60;
        o.select.until = std::int64_t{0xC00000} * 60;
    }
    std::size_t fail_at = head[0] & 64 ? std::size_t{head[4]} * 53 : SIZE_MAX;
    std::size_t limit = head[0] & 128 ? std::size_t{head[5]} * 97 : SIZE_MAX;
    thread_plan plan;
    plan.part_size = std::size_t{head[1]} + 1;
    plan.threads = head[2] % 4u + 2;
    if (head[2] >> 2 != 0) plan.in_memory = static_cast<std::size_t>(head[2] >> 2) * 16;
    plan.held = head[3] == 0 ? 0 : std::size_t{head[3]} * 7 + 1;

    compare(o, capture, plan, fail_at, limit);
    compare(o, common_lines(capture), plan, fail_at, limit);
    return 0;
}
