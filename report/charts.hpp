#pragma once
// The --html page's charts, drawn here as SVG: plain shapes and text, the
// colours by class from the page's style (no style attribute, which the
// page's policy would refuse), a <title> on every bar with its figures.
// They need no script.

#include <array>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/summary.hpp"

namespace varnok {

// A bar of the time chart: its time as a whole (for its title), as the
// part that changes from bar to bar (shown under every few bars) and the
// part that changes seldom (shown where it does), and its packets by type
// group. An hour: "2001-11-23 17:00", "17:00", "2001-11-23".
struct time_bar {
    std::string title, minor, major;
    std::string from, to;  // its first and last minute, as the page's filter takes them
    std::array<std::uint64_t, TYPE_GROUPS> packets{};
};

// Bars stacked by type in time order, with the packets on a y axis of
// round steps and every few bars' time below; a bar without packets is a
// gap. what: "minute", "hour", "day", "week", "month" or "year", for the
// caption.
std::string svg_time_chart(const std::vector<time_bar>& bars, std::string_view what);

// One horizontal bar per item, longest first as given, its label on the
// left and its count at its end. css: the bar's class.
struct count_bar {
    std::string label;
    std::uint64_t value;
    std::string css;
    std::string filter;  // the page's filter for its packets; empty: none
};
std::string svg_count_chart(const std::vector<count_bar>& bars, std::string_view name);

}  // namespace varnok
