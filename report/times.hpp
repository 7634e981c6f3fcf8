#pragma once
// Dates and times as the outputs write them, from one place: the calendar
// arithmetic, a 24-bit time stamp (minutes since 1984-01-01 00:00) as the
// text report's "Mon DD HH:MM YYYY" and as ISO 8601, and a moment of
// reception as RFC 3339.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/digits.hpp"
#include "report/tables.hpp"

namespace varnok {

struct civil_date {
    int year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 0000-03-01 in the proleptic Gregorian calendar, by the usual
// era arithmetic (400-year cycles of 146097 days).
constexpr civil_date date_from_shifted_days(std::uint32_t z) {
    std::uint32_t era = z / 146097;
    std::uint32_t doe = z - era * 146097;
    std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint32_t mp = (5 * doy + 2) / 153;
    std::uint32_t day = doy - (153 * mp + 2) / 5 + 1;
    std::uint32_t month = mp < 10 ? mp + 3 : mp - 9;
    std::uint32_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<int>(year), month, day};
}
constexpr std::uint32_t DAYS_TO_1984 = 724581;  // from 0000-03-01
constexpr std::uint32_t DAYS_TO_1970 = 719468;

// Every day a 24-bit time stamp of minutes can fall on, worked out once:
// (year - 1984) << 9 | month << 5 | day.
constexpr std::size_t STAMP_DAYS = 0xFFFFFF / 1440 + 1;
extern const std::array<std::uint16_t, STAMP_DAYS> STAMP_DATES;

// Whole days since 1 January 1984, proleptic Gregorian.
civil_date date_from_day_count(std::uint32_t days);
// Whole days since 1 January 1970 (the system clock's epoch).
civil_date date_from_unix_days(std::uint32_t days);
// The other way: the days from 1 January 1984 to a date (month 1..12, day
// 1..31), negative before it.
std::int64_t day_count_of(int year, unsigned month, unsigned day);

// The texts of a date, from small tables: "Mon DD " for each month and
// day (8 bytes, the last spare), and the years a time stamp can reach
// (1984 to 2015) as "%.4d" writes them.
inline constexpr auto MONTH_DAY_TEXTS = [] {
    std::array<std::array<char, 8>, 13 * 32> t{};
    for (unsigned m = 1; m <= 12; ++m) {
        for (unsigned d = 1; d < 32; ++d) {
            std::array<char, 8>& e = t[m * 32 + d];
            for (std::size_t i = 0; i < MONTH_SIZE; ++i) e[i] = month_text(m)[i];
            e[3] = ' ';
            e[4] = static_cast<char>('0' + d / 10);
            e[5] = static_cast<char>('0' + d % 10);
            e[6] = ' ';
        }
    }
    return t;
}();
inline constexpr std::size_t STAMP_YEARS = 128;  // the table's 7 bits of year
inline constexpr auto YEAR_TEXTS = [] {
    std::array<std::array<char, 4>, STAMP_YEARS> t{};
    for (unsigned i = 0; i < STAMP_YEARS; ++i) {
        unsigned y = 1984 + i;
        t[i] = {static_cast<char>('0' + y / 1000), static_cast<char>('0' + y / 100 % 10),
                static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10)};
    }
    return t;
}();

// Four digits, as "%.4d" writes a year from 1000 to 9999: the receive
// time's year, which the table does not hold.
inline char* write_year(char* w, int year) {
    auto y = static_cast<std::uint32_t>(year);
    return digits::write_two(digits::write_two(w, y / 100 % 100), y % 100);
}

// A 24-bit time stamp's day in the date table, and its minute of the day.
struct stamp_parts {
    std::uint16_t date;
    std::uint32_t hour, minute;
};
inline stamp_parts split_stamp(std::uint32_t minutes) {
    std::uint32_t day = (minutes & 0xFFFFFF) / 1440;
    std::uint32_t in_day = minutes - day * 1440;
    return {STAMP_DATES[day], in_day / 60, in_day % 60};
}

// "Mon DD HH:MM YYYY", the text report's form: 17 bytes, and the byte
// after them may be written too.
[[gnu::always_inline]] inline char* write_time_stamp(char* w, std::uint32_t minutes) {
    stamp_parts s = split_stamp(minutes);
    std::memcpy(w, MONTH_DAY_TEXTS[(s.date >> 5 & 15) * 32 + (s.date & 31)].data(), 8);
    w = digits::write_two(w + 7, s.hour);
    *w++ = ':';
    w = digits::write_two(w, s.minute);
    *w++ = ' ';
    std::memcpy(w, YEAR_TEXTS[s.date >> 9].data(), 4);
    return w + 4;
}

// "YYYY-MM-DDTHH:MM" for a time stamp; returns the end.
char* write_iso_time(char* w, std::uint32_t minutes);
constexpr std::size_t ISO_TIME_SIZE = 16;
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (RFC 3339, UTC) for milliseconds since 1970,
// which must not be negative; returns the end.
char* write_utc_millis(char* w, std::int64_t ms);
constexpr std::size_t UTC_MILLIS_SIZE = 24;
// The same as a string.
std::string iso_time(std::uint32_t minutes);

}  // namespace varnok
