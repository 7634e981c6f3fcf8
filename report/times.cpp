#include "report/times.hpp"

namespace varnok {

constexpr std::array<std::uint16_t, STAMP_DAYS> STAMP_DATES = [] {
    std::array<std::uint16_t, STAMP_DAYS> t{};
    for (std::uint32_t n = 0; n < STAMP_DAYS; ++n) {
        civil_date d = date_from_shifted_days(n + DAYS_TO_1984);
        t[n] = static_cast<std::uint16_t>((d.year - 1984) << 9 | d.month << 5 | d.day);
    }
    return t;
}();
static_assert(date_from_shifted_days(STAMP_DAYS - 1 + DAYS_TO_1984).year - 1984 < 128);

civil_date date_from_day_count(std::uint32_t days) {
    if (days >= STAMP_DAYS) return date_from_shifted_days(days + DAYS_TO_1984);
    std::uint16_t d = STAMP_DATES[days];
    return {1984 + (d >> 9), (d >> 5) & 15u, d & 31u};
}

civil_date date_from_unix_days(std::uint32_t days) { return date_from_shifted_days(days + DAYS_TO_1970); }

std::int64_t day_count_of(int year, unsigned month, unsigned day) {
    // The same era arithmetic backwards, years counted from March.
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return std::int64_t{era} * 146097 + doe - 724581;
}

char* write_iso_time(char* w, std::uint32_t minutes) {
    stamp_parts s = split_stamp(minutes);
    std::memcpy(w, YEAR_TEXTS[s.date >> 9].data(), 4);
    w[4] = '-';
    w = digits::write_two(w + 5, s.date >> 5 & 15);
    *w++ = '-';
    w = digits::write_two(w, s.date & 31);
    *w++ = 'T';
    w = digits::write_two(w, s.hour);
    *w++ = ':';
    return digits::write_two(w, s.minute);
}

char* write_utc_millis(char* w, std::int64_t ms) {
    constexpr std::int64_t DAY_MS = 86400000;
    civil_date d = date_from_unix_days(static_cast<std::uint32_t>(ms / DAY_MS));
    auto in_day = static_cast<std::uint32_t>(ms % DAY_MS);
    w = write_year(w, d.year);
    *w++ = '-';
    w = digits::write_two(w, d.month);
    *w++ = '-';
    w = digits::write_two(w, d.day);
    *w++ = 'T';
    w = digits::write_two(w, in_day / 3600000);
    *w++ = ':';
    w = digits::write_two(w, in_day / 60000 % 60);
    *w++ = ':';
    w = digits::write_two(w, in_day / 1000 % 60);
    *w++ = '.';
    *w++ = static_cast<char>('0' + in_day / 100 % 10);
    w = digits::write_two(w, in_day % 100);
    *w++ = 'Z';
    return w;
}

std::string iso_time(std::uint32_t minutes) {
    char buf[ISO_TIME_SIZE + 8];
    return std::string(buf, write_iso_time(buf, minutes));
}

}  // namespace varnok
