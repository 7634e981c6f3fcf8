// libFuzzer target: run_core on arbitrary bytes.
//
// Input: an 8-byte control header, then the capture.
//   byte 0, bits 0-1: filter: 0 or 3 none, 1 the 24-bit MAN in bytes 1-3,
//                     2 the raw 32-bit value in bytes 1-4 (negative ones too)
//   byte 0, bit 2:    the source cannot seek
//   byte 0, bit 3:    standard output fails after byte 5 * 97 bytes
//   byte 0, bit 4:    the source hands out (byte 6 % 200) + 1 bytes a read
//   byte 0, bit 5:    the source fails after byte 7 * 50 bytes
// Every run is checked against a plain reference run of the same capture, so
// besides crashes and sanitizer reports the fuzzer finds wrong statuses,
// missing messages and output that depends on how the bytes arrive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/run.hpp"

namespace {

using namespace varnok;

struct string_sink final : byte_sink {
    std::string data;
    std::size_t limit = SIZE_MAX;  // fail a write that would go past it
    bool write(const char* p, std::size_t len) override {
        if (len > limit - data.size()) return false;
        data.append(p, len);
        return true;
    }
};

struct faulty_source final : byte_source {
    std::string_view bytes;
    std::size_t pos = 0;
    bool seekable = true;
    std::size_t dribble = SIZE_MAX;   // most bytes per read
    std::size_t fail_at = SIZE_MAX;   // a read from here on fails
    bool rewind() override {
        pos = 0;
        return seekable;
    }
    long read(std::uint8_t* dst, std::size_t cap) override {
        if (pos >= fail_at && pos < bytes.size()) return -1;
        std::size_t n = bytes.size() - pos;
        if (n > cap) n = cap;
        if (n > dribble) n = dribble;
        if (fail_at != SIZE_MAX && n > fail_at - pos) n = fail_at - pos;
        std::memcpy(dst, bytes.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

constexpr std::string_view WRITE_ERROR = "\nWrite error.\n";
constexpr std::string_view READ_ERROR = "\nRead error.\n";
constexpr std::string_view SEEK_FAILED = "\nFile seek failed.\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8] = {};
    std::memcpy(head, data, size < 8 ? size : 8);
    std::string_view capture(reinterpret_cast<const char*>(data), size);
    capture.remove_prefix(size < 8 ? size : 8);

    std::int32_t filter = 0;
    if ((head[0] & 3) == 1) filter = static_cast<std::int32_t>((head[1] << 16) | (head[2] << 8) | head[3]);
    if ((head[0] & 3) == 2) {
        std::uint32_t raw = (std::uint32_t{head[1]} << 24) | (head[2] << 16) | (head[3] << 8) | head[4];
        filter = static_cast<std::int32_t>(raw);
    }
    std::string filter_line;
    if (filter != 0) filter_line = "\nOnly parsing Mobitex Access Number (MAN): " + std::to_string(filter);

    faulty_source ref_in;
    ref_in.bytes = capture;
    string_sink ref_out, ref_err;
    int ref_status = run_core(filter, ref_in, ref_out, ref_err);
    check(ref_status == EXIT_OK && ref_err.data.empty());
    check(ref_out.data.compare(0, filter_line.size(), filter_line) == 0 && ends_with(ref_out.data, "\n"));

    faulty_source in;
    in.bytes = capture;
    in.seekable = (head[0] & 4) == 0;
    if (head[0] & 16) in.dribble = head[6] % 200 + 1;
    if (head[0] & 32) in.fail_at = std::size_t{head[7]} * 50;
    string_sink out, err;
    if (head[0] & 8) out.limit = std::size_t{head[5]} * 97;
    int status = run_core(filter, in, out, err);
    std::string_view got_err = err.data;

    // Whatever reached the sink is the start of the reference report.
    check(ref_out.data.compare(0, out.data.size(), out.data) == 0 ||
          (ends_with(out.data, READ_ERROR) &&
           ref_out.data.compare(0, out.data.size() - READ_ERROR.size(), out.data, 0,
                                out.data.size() - READ_ERROR.size()) == 0));

    bool write_failed = ends_with(got_err, WRITE_ERROR);
    if (write_failed) {
        check(status == EXIT_FAILURE_RUN);
        got_err.remove_suffix(WRITE_ERROR.size());
    }
    if (!in.seekable) {
        check(status == EXIT_FAILURE_RUN && got_err == SEEK_FAILED);
        check(write_failed || out.data == filter_line);
        return 0;
    }
    check(got_err.empty());
    if (status == EXIT_OK) {
        check(!write_failed && out.data == ref_out.data);
    } else {
        check(status == EXIT_FAILURE_RUN);
        // Only an injected fault may fail the run, and it must say which.
        check(write_failed || ((head[0] & 32) && ends_with(out.data, READ_ERROR)));
        if (!write_failed) check(in.fail_at < capture.size());
    }
    // A sink that took everything the reference wrote cannot have failed.
    if (write_failed) check(out.limit < ref_out.data.size() + READ_ERROR.size());
    return 0;
}
