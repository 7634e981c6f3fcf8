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

// The time chart's bins: the finest of these whose bins, from the first
// packet's to the last's, are at most CHART_MAX_BINS.
enum class bin_unit { MINUTE, HOUR, DAY, WEEK, MONTH, YEAR };
constexpr std::size_t CHART_MAX_BINS = 100;

// The packets by type group behind the time chart's stacks. Minutes and
// hours are kept in a window around the first one counted, as wide as
// the bins a chart of them may have on either side: a stamp outside it
// means more bins than a chart holds, and that unit is given up. Days
// are always kept, for themselves and the weeks, months and years they
// make up: a 24-bit stamp names fewer than 11,652 days, one table holds
// each (466 KB, zeroed lazily by the system: a short capture touches a
// page or two of it).
class stack_tally {
  public:
    static constexpr std::uint32_t DAYS = (1u << 24) / 1440 + 1;
    using groups = std::array<std::uint64_t, TYPE_GROUPS>;
    // A bin: its first minute (as a time stamp counts them; before the
    // first stamp, 0, for a week that starts before it) and its packets.
    struct bin {
        std::uint32_t first_minute;
        groups packets;
        bool operator==(const bin&) const = default;
    };
    struct bins {
        bin_unit unit = bin_unit::MINUTE;
        std::vector<bin> each;  // in time order, empty ones included
    };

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
        add_day(minutes / 1440, g, 1);
        minutes_.add(minutes, g, 1);
        hours_.add(minutes / 60, g, 1);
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
                for (std::size_t g = 0; g < TYPE_GROUPS; ++g) add_day(d, g, other.days_[d][g]);
        }
        minutes_.add(other.minutes_);
        hours_.add(other.hours_);
    }
    // The chart's bins; none without a time stamp.
    bins chart(std::size_t max_bins = CHART_MAX_BINS) const;

  private:
    // Keys (minutes or hours) within WIDTH of the first one counted.
    class window {
      public:
        static constexpr std::uint32_t WIDTH = CHART_MAX_BINS;
        void add(std::uint32_t key, std::size_t g, std::uint64_t n) {
            if (over_ || n == 0) return;
            if (slots_.empty()) {
                slots_.resize(2 * WIDTH);
                origin_ = key;
                low_ = high_ = key;
            }
            if (key + WIDTH < origin_ || key >= origin_ + WIDTH) {
                over_ = true;
                slots_.clear();
                slots_.shrink_to_fit();
                return;
            }
            slots_[key + WIDTH - origin_][g] += n;
            low_ = std::min(low_, key);
            high_ = std::max(high_, key);
        }
        void add(const window& other) {
            if (other.over_) {
                over_ = true;
                slots_.clear();
                slots_.shrink_to_fit();
                return;
            }
            if (other.slots_.empty()) return;
            for (std::uint32_t k = other.low_; k <= other.high_; ++k)
                for (std::size_t g = 0; g < TYPE_GROUPS; ++g) add(k, g, other.at(k)[g]);
        }
        // The keys from the lowest to the highest, when they fit in max.
        bool fits(std::size_t max) const { return !over_ && !slots_.empty() && high_ - low_ < max; }
        std::uint32_t low() const { return low_; }
        std::uint32_t high() const { return high_; }
        const groups& at(std::uint32_t key) const { return slots_[key + WIDTH - origin_]; }

      private:
        std::vector<groups> slots_;
        std::uint32_t origin_ = 0, low_ = 0, high_ = 0;
        bool over_ = false;
    };

    void add_day(std::uint32_t day, std::size_t g, std::uint64_t n) {
        if (n == 0) return;
        if (days_ == nullptr) {
            days_ = static_cast<groups*>(std::calloc(DAYS, sizeof(groups)));
            if (days_ == nullptr) throw std::bad_alloc();
        }
        days_[day][g] += n;
        first_day_ = std::min(first_day_, day);
        last_day_ = std::max(last_day_, day);
    }
    groups* days_ = nullptr;
    std::uint32_t first_day_ = DAYS, last_day_ = 0;  // of those counted in days_
    window minutes_, hours_;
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
};
std::string svg_count_chart(const std::vector<count_bar>& bars, std::string_view name);

}  // namespace varnok
