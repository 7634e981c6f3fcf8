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

// Packet types as the charts colour them: Text, Data, Status, HP Data, and
// every other code.
constexpr std::size_t TYPE_GROUPS = 5;
constexpr std::size_t type_group(std::uint8_t code) { return code >= 1 && code <= 4 ? code - 1u : 4u; }

// The packets by type group behind the time chart's stacks. Its bars are
// hours only while there are at most CHART_MAX_ROWS of them (the rule of
// chart_of), so the hours are kept only up to that many; beyond, the days
// are what the bars are made of (days, or the months and years they make
// up). A 24-bit stamp names fewer than 11,652 days: one table holds each
// (466 KB, zeroed lazily by the system: a short capture touches a page or
// two of it).
class stack_tally {
  public:
    static constexpr std::uint32_t DAYS = (1u << 24) / 1440 + 1;
    using groups = std::array<std::uint64_t, TYPE_GROUPS>;

    stack_tally() = default;
    stack_tally(const stack_tally&) = delete;
    stack_tally& operator=(const stack_tally&) = delete;
    ~stack_tally() { std::free(days_); }

    // minutes: the time stamp; 0, no time stamp, is not counted. Throws
    // std::bad_alloc when the table cannot be had.
    void add(std::uint32_t minutes, std::uint8_t type_code) {
        if (minutes == 0) return;
        minutes &= 0xFFFFFF;
        std::size_t g = type_group(type_code);
        if (days_ == nullptr) {
            days_ = static_cast<groups*>(std::calloc(DAYS, sizeof(groups)));
            if (days_ == nullptr) throw std::bad_alloc();
        }
        std::uint32_t day = minutes / 1440;
        ++days_[day][g];
        first_day_ = std::min(first_day_, day);
        last_day_ = std::max(last_day_, day);
        if (too_many_hours_) return;
        std::uint32_t hour = minutes / 60;
        if (last_ >= hours_.size() || hours_[last_].first != hour) last_ = place_of(hour);
        if (last_ != NO_PLACE) ++hours_[last_].second[g];
    }
    // The packets another tally counted, counted here too, as if each had
    // been counted here; the other may lose its days to this one. Throws
    // std::bad_alloc, with some of them counted.
    void add(stack_tally& other) {
        if (other.days_ != nullptr && days_ == nullptr) {
            std::swap(days_, other.days_);
            first_day_ = other.first_day_;
            last_day_ = other.last_day_;
        } else if (other.days_ != nullptr) {
            for (std::uint32_t d = other.first_day_; d <= other.last_day_; ++d)
                for (std::size_t g = 0; g < TYPE_GROUPS; ++g) days_[d][g] += other.days_[d][g];
            first_day_ = std::min(first_day_, other.first_day_);
            last_day_ = std::max(last_day_, other.last_day_);
        }
        if (too_many_hours_) return;
        if (other.too_many_hours_) {
            too_many_hours_ = true;
            hours_.clear();
            return;
        }
        for (const auto& [hour, g] : other.hours_) {
            std::size_t i = place_of(hour);
            if (i == NO_PLACE) return;
            for (std::size_t k = 0; k < TYPE_GROUPS; ++k) hours_[i].second[k] += g[k];
        }
    }
    // fn(first hour, groups) for every hour with packets (while they are
    // few enough to be bars), else for every day, in time order.
    template <class Fn> void each(bool hours, Fn&& fn) const {
        if (hours) {
            std::vector<std::pair<std::uint32_t, groups>> sorted(hours_.begin(), hours_.end());
            std::sort(sorted.begin(), sorted.end());
            for (const auto& [hour, g] : sorted) fn(hour, g);
            return;
        }
        if (days_ == nullptr) return;
        for (std::uint32_t d = 0; d < DAYS; ++d) {
            const groups& g = days_[d];
            if (g[0] | g[1] | g[2] | g[3] | g[4]) fn(d * 24, g);
        }
    }

  private:
    static constexpr std::size_t MAX_HOURS = CHART_MAX_ROWS;
    static constexpr std::size_t NO_PLACE = SIZE_MAX;
    // The hour's place among the hours, made when it is new; NO_PLACE once
    // there are more hours than bars, and the hours are given up.
    std::size_t place_of(std::uint32_t hour) {
        std::size_t i = 0;
        while (i < hours_.size() && hours_[i].first != hour) ++i;
        if (i < hours_.size()) return i;
        if (hours_.size() == MAX_HOURS) {
            too_many_hours_ = true;
            hours_.clear();
            return NO_PLACE;
        }
        hours_.push_back({hour, {}});
        return i;
    }
    groups* days_ = nullptr;
    std::uint32_t first_day_ = DAYS, last_day_ = 0;  // of those counted in days_
    std::vector<std::pair<std::uint32_t, groups>> hours_;
    std::size_t last_ = 0;
    bool too_many_hours_ = false;
};

// A bar of the time chart: its time as a whole (for its title), as the
// part that changes from bar to bar (shown under every few bars) and the
// part that changes seldom (shown where it does), and its packets by type
// group. An hour: "2001-11-23 17:00", "17:00", "2001-11-23".
struct time_bar {
    std::string title, minor, major;
    std::array<std::uint64_t, TYPE_GROUPS> packets{};
};

// Bars stacked by type in time order, with the packets on a y axis of
// round steps and every few bars' time below. what: "hour", "day" or
// "month", for the caption.
std::string svg_time_chart(const std::vector<time_bar>& bars, std::string_view what);

// One horizontal bar per item, longest first as given, its label on the
// left and its count at its end. css: the bar's class.
struct count_bar {
    std::string label;
    std::uint64_t value;
    std::string css;
};
std::string svg_count_chart(const std::vector<count_bar>& bars, std::string_view name);

}  // namespace varnok
