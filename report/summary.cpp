#include "report/summary.hpp"

#include <string_view>

#include "report/report.hpp"

namespace varnok {
namespace {

std::string iso_time(std::uint32_t minutes) {
    char buf[ISO_TIME_SIZE + 8];
    return std::string(buf, write_iso_time(buf, minutes));
}

}  // namespace

std::string stats_text(const run_stats& s) {
    std::string t;
    auto line = [&t](std::string_view label, std::uint64_t v) {
        t += label;
        t += ": ";
        t += std::to_string(v);
        t += '\n';
    };
    line("Lines", s.lines);
    line("Hex lines", s.hex_lines);
    line("Empty lines", s.empty_lines);
    line("Other lines", s.other_lines);
    line("Packets", s.packets);
    line("Reported", s.reported);
    line("Repeats", s.repeats);
    line("Bad CRC", s.bad_crc);
    line("Distinct MANs", s.distinct_mans);
    t += "Time stamps: ";
    t += s.first_time == 0 ? std::string("none") : iso_time(s.first_time) + " to " + iso_time(s.last_time);
    t += '\n';
    return t;
}

}  // namespace varnok
