// libFuzzer target: run_core on arbitrary bytes.
//
// Input: a 10-byte control header, then the capture.
//   byte 0, bits 0-1: filter: 0 or 3 none, 1 the 24-bit MAN in bytes 1-3,
//                     2 the raw 32-bit value in bytes 1-4 (negative ones too)
//   byte 0, bit 2:    the source cannot seek
//   byte 0, bit 3:    standard output fails after byte 5 * 97 bytes
//   byte 0, bit 4:    the source hands out (byte 6 % 200) + 1 bytes a read
//   byte 0, bit 5:    the source fails after byte 7 * 50 bytes
//   byte 0, bit 6 and byte 8, bit 6 (both, so that the slow runs stay rare):
//                     the capture is preceded by generated packets of many
//                     MANs (from byte 9), some heard again, so that the seen
//                     set has to grow: 130 + (byte 8 & 15) * 8 MANs, or 4100
//                     (a second chunk of records) when byte 8 is 255
//   byte 0, bit 7:    text fields escape their control bytes
//   byte 8, bit 7:    the source is read ahead on a thread, in chunks of
//                     4 KiB in a ring of 3
// Every run is checked against a plain reference run of the same capture, so
// besides crashes and sanitizer reports the fuzzer finds wrong statuses,
// missing messages and output that depends on how the bytes arrive. The
// same capture is also reported as JSON Lines: every line must be strict
// JSON, one object per separator of the text report, the repeat marks must
// follow the MANs and packet IDs seen before, and both runs must count the
// same summary. As an HTML page, its packet array must be those JSON
// objects, with no "<" in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "capture/read_ahead.hpp"
#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/json_check.hpp"

namespace {

using namespace varnok;

using fuzz_harness::check;
using fuzz_harness::string_sink;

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

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

constexpr std::string_view WRITE_ERROR = "\nWrite error.\n";
constexpr std::string_view READ_ERROR = "\nRead error.\n";
constexpr std::string_view SEEK_FAILED = "\nFile seek failed.\n";
constexpr std::size_t HEAD = 10;

void put_hex(std::string& s, std::uint32_t v, int bytes) {
    constexpr char digits[] = "0123456789abcdef";
    for (int b = bytes - 1; b >= 0; --b) {
        s += digits[(v >> (8 * b + 4)) & 15];
        s += digits[(v >> (8 * b)) & 15];
    }
}

// Two-block packets of distinct MANs; every third one is heard again at the
// end, every fifth once more under another packet ID.
std::string many_mans(std::size_t count, std::uint8_t seed) {
    std::string s;
    auto packet = [&s, seed](std::uint32_t man, std::uint32_t id) {
        put_hex(s, man, 3);
        s += "0100";
        put_hex(s, 2, 1);
        put_hex(s, man, 3);
        put_hex(s, man ^ 0x5A5A5A, 3);
        put_hex(s, seed, 1);
        put_hex(s, seed % 5, 1);
        put_hex(s, id * 1009u, 3);
        put_hex(s, id, 1);
        s += "\n48656c6c6f2c20726164696f20776f726c64\n\n";
    };
    auto man_of = [seed](std::size_t i) { return static_cast<std::uint32_t>(i * 40503u + seed * 65537u) & 0xFFFFFF; };
    auto id_of = [](std::size_t i) { return static_cast<std::uint32_t>(i * 7) & 0xFF; };
    for (std::size_t i = 0; i < count; ++i) packet(man_of(i), id_of(i));
    for (std::size_t i = 0; i < count; i += 3) packet(man_of(i), id_of(i));
    for (std::size_t i = 0; i < count; i += 5) packet(man_of(i), (id_of(i) + 1) & 0xFF);
    return s;
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool same_stats(const run_stats& a, const run_stats& b) {
    return a.lines == b.lines && a.hex_lines == b.hex_lines && a.empty_lines == b.empty_lines &&
           a.other_lines == b.other_lines && a.packets == b.packets && a.reported == b.reported &&
           a.repeats == b.repeats && a.bad_crc == b.bad_crc && a.distinct_mans == b.distinct_mans &&
           a.first_time == b.first_time && a.last_time == b.last_time;
}

std::uint64_t as_number(const std::string* raw) {
    check(raw != nullptr && !raw->empty() && raw->size() <= 19 && (*raw)[0] != '-');
    return std::stoull(*raw);
}

// The JSON Lines report of the capture, checked line by line.
void check_json(const run_options& text_options, std::string_view capture, const run_stats& text_stats) {
    run_options options = text_options;
    options.format = output_format::JSON;
    options.escape_controls = false;
    options.stats = true;
    faulty_source in;
    in.bytes = capture;
    string_sink out, err;
    run_stats stats;
    check(run_core(options, in, out, err, &stats) == EXIT_OK);
    check(same_stats(stats, text_stats));
    // The summary: one JSON object on one line, its keys in order, its
    // totals the run's.
    check(!err.data.empty() && err.data.back() == '\n' && err.data.find('\n') == err.data.size() - 1);
    fuzz_json::object summary;
    check(fuzz_json::reader(std::string_view(err.data).substr(0, err.data.size() - 1)).top_object(summary));
    static constexpr std::string_view SUMMARY_KEYS[] = {
        "lines", "hex_lines", "empty_lines", "other_lines", "packets", "reported", "repeats",
        "bad_crc", "distinct_mans", "first_time", "last_time", "earliest", "latest", "types",
        "bodies", "mans", "senders", "addressees", "conversations", "per_hour"};
    check(summary.members.size() == std::size(SUMMARY_KEYS));
    for (std::size_t k = 0; k < std::size(SUMMARY_KEYS); ++k) check(summary.members[k].first == SUMMARY_KEYS[k]);
    check(as_number(summary.find("lines")) == stats.lines && as_number(summary.find("packets")) == stats.packets);
    check(as_number(summary.find("reported")) == stats.reported && as_number(summary.find("repeats")) == stats.repeats);
    check(as_number(summary.find("bad_crc")) == stats.bad_crc &&
          as_number(summary.find("distinct_mans")) == stats.distinct_mans);
    check((*summary.find("first_time") == "null") == (stats.first_time == 0));
    check((*summary.find("earliest") == "null") == (stats.first_time == 0));
    check(*summary.find("earliest") <= *summary.find("first_time") || stats.first_time == 0);

    std::string_view rest = out.data;
    check(rest.empty() || rest.back() == '\n');
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::uint64_t objects = 0, repeats = 0, bad_crc = 0, last_line = 0;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        fuzz_json::object obj;
        check(fuzz_json::reader(line).top_object(obj));
        ++objects;
        static constexpr std::string_view KEYS[] = {"line", "man", "frame_id", "sequence", "blocks", "sender",
                                                    "addressee", "flags", "traffic_state", "type", "type_code",
                                                    "time", "received", "packet_id", "repeat", "bad_crc",
                                                    "leftover_bytes", "body"};
        check(obj.members.size() == std::size(KEYS));
        for (std::size_t k = 0; k < std::size(KEYS); ++k) check(obj.members[k].first == KEYS[k]);
        check(*obj.find("received") == "null");  // a capture read at no particular time
        std::uint64_t line_no = as_number(obj.find("line"));
        // Pieces of one long line can each start a packet: the same line then.
        check(line_no >= 1 && line_no >= last_line && line_no <= stats.lines);
        last_line = line_no;
        std::uint64_t man = as_number(obj.find("man"));
        std::uint64_t id = as_number(obj.find("packet_id"));
        check(man < (1u << 24) && id < 256);
        if (options.man_filter != 0) check(static_cast<std::int64_t>(man) == options.man_filter);
        const std::string& repeat = *obj.find("repeat");
        check(repeat == "true" || repeat == "false");
        // Every packet of the reported MAN is reported, so the reported ones
        // alone tell which are repeats.
        check((repeat == "true") == !seen.insert({man, id}).second);
        repeats += repeat == "true";
        bad_crc += *obj.find("bad_crc") == "true";
        // At most the header, the tag and eight fields of 256 bytes, or a
        // dump of the whole buffer.
        check(as_number(obj.find("leftover_bytes")) <= PACKET_BUFFER_SIZE);
        const std::string& time = *obj.find("time");
        check(time == "null" || (time.size() == 21 && time.compare(17, 4, ":00\"") == 0));
    }
    check(objects == stats.reported && repeats == stats.repeats && bad_crc == stats.bad_crc);
    check(stats.lines == stats.hex_lines + stats.empty_lines + stats.other_lines);
    check(stats.reported <= stats.packets && stats.repeats <= stats.reported && stats.bad_crc <= stats.reported);
    check(stats.distinct_mans <= stats.packets && (stats.packets == 0) == (stats.distinct_mans == 0));
    check((stats.first_time == 0) == (stats.last_time == 0));
}

// The same capture as an HTML page: its packet array is the JSON Lines
// objects, "<" written as \u003c and nothing else changed, so no text of
// the capture can end the script element; the page is whole.
void check_html(const run_options& text_options, std::string_view capture) {
    run_options options = text_options;
    options.escape_controls = false;
    options.format = output_format::JSON;
    faulty_source json_in, html_in;
    json_in.bytes = html_in.bytes = capture;
    string_sink json, html, json_err, html_err;
    check(run_core(options, json_in, json, json_err) == EXIT_OK);
    options.format = output_format::HTML;
    options.page = {"capture", ""};
    check(run_core(options, html_in, html, html_err) == EXIT_OK && html_err.data.empty());
    check(ends_with(html.data, "</html>\n"));
    constexpr std::string_view OPEN = "<script type=\"application/json\" id=\"varnok-packets\" class=\"varnok-packets\">";
    std::size_t start = html.data.find(OPEN);
    check(start != std::string::npos);
    start += OPEN.size();
    std::string_view array(html.data);
    array = array.substr(start, html.data.find("</script>", start) - start);
    check(array.find('<') == std::string_view::npos);
    std::string expected = "[";
    for (std::size_t at = 0; at < json.data.size();) {
        std::size_t end = json.data.find('\n', at) + 1;
        if (at != 0) expected += ',';
        for (char c : std::string_view(json.data).substr(at, end - at)) {
            if (c == '<') expected += "\\u003c";
            else expected += c;
        }
        at = end;
    }
    expected += ']';
    check(array == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[HEAD] = {};
    std::memcpy(head, data, size < HEAD ? size : HEAD);
    std::string_view capture(reinterpret_cast<const char*>(data), size);
    capture.remove_prefix(size < HEAD ? size : HEAD);
    std::string expanded;
    std::size_t generated = 0;
    if ((head[0] & 64) && (head[8] & 64)) {
        generated = head[8] == 255 ? 4100 : 130 + std::size_t{head[8] & 15u} * 8;
        expanded = many_mans(generated, head[9]);
        expanded.append(capture);
        capture = expanded;
    }

    std::int32_t filter = 0;
    if ((head[0] & 3) == 1) filter = static_cast<std::int32_t>((head[1] << 16) | (head[2] << 8) | head[3]);
    if ((head[0] & 3) == 2) {
        std::uint32_t raw = (std::uint32_t{head[1]} << 24) | (head[2] << 16) | (head[3] << 8) | head[4];
        filter = static_cast<std::int32_t>(raw);
    }
    std::string filter_line;
    if (filter != 0) filter_line = "\nOnly parsing Mobitex Access Number (MAN): " + std::to_string(filter);

    run_options options;
    options.man_filter = filter;
    options.escape_controls = (head[0] & 128) != 0;

    faulty_source ref_in;
    ref_in.bytes = capture;
    string_sink ref_out, ref_err;
    run_stats ref_stats;
    int ref_status = run_core(options, ref_in, ref_out, ref_err, &ref_stats);
    check(ref_status == EXIT_OK && ref_err.data.empty());
    check(ref_out.data.compare(0, filter_line.size(), filter_line) == 0 && ends_with(ref_out.data, "\n"));
    if (generated != 0) {
        check(ref_stats.packets >= generated + generated / 3 + generated / 5);
        check(ref_stats.distinct_mans >= generated);
        if (filter == 0) check(ref_stats.repeats >= generated / 3);
    }
    check_json(options, capture, ref_stats);
    check_html(options, capture);
    // Escaped text fields cannot hold a line feed, so then every separator
    // is one reported packet.
    std::size_t separators = count_of(ref_out.data, "\n\n" + std::string(75, '=') + "\n");
    if (options.escape_controls) check(separators == ref_stats.reported);
    else check(separators >= ref_stats.reported);

    faulty_source in;
    in.bytes = capture;
    in.seekable = (head[0] & 4) == 0;
    if (head[0] & 16) in.dribble = head[6] % 200 + 1;
    if (head[0] & 32) in.fail_at = std::size_t{head[7]} * 50;
    string_sink out, err;
    if (head[0] & 8) out.limit = std::size_t{head[5]} * 97;
    int status;
    if (head[8] & 128) {
        read_ahead_source ahead(in, 4096, 3);
        status = run_core(options, ahead, out, err);
    } else {
        status = run_core(options, in, out, err);
    }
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
