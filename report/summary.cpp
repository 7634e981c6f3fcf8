#include "report/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/digits.hpp"
#include "report/tables.hpp"
#include "report/times.hpp"

namespace varnok {

// ---- the chart's rows ----

void chart_builder::add(std::uint32_t hour, std::uint64_t packets) {
    if (std::uint32_t day = hour / 24; !dated_ || day != day_) {
        // The month's and year's first hours are worked out again only for
        // a day outside the last one's month: once a month, not once a day.
        if (!dated_ || day < month_ / 24 || day >= month_end_) {
            civil_date d = date_from_day_count(day);
            month_ = static_cast<std::uint32_t>(day_count_of(d.year, d.month, 1) * 24);
            year_ = static_cast<std::uint32_t>(day_count_of(d.year, 1, 1) * 24);
            month_end_ = static_cast<std::uint32_t>(d.month == 12 ? day_count_of(d.year + 1, 1, 1)
                                                                  : day_count_of(d.year, d.month + 1, 1));
        }
        dated_ = true;
        day_ = day;
    }
    const std::uint32_t first[4] = {hour, day_ * 24, month_, year_};
    for (std::size_t unit = 0; unit < levels_.size(); ++unit) {
        if (over_[unit]) continue;
        std::vector<chart_row>& rows = levels_[unit];
        if (rows.empty() || rows.back().first_hour != first[unit]) {
            // Stamps span 32 years: by years the chart always fits.
            if (rows.size() == max_rows_ && unit + 1 < levels_.size()) {
                over_[unit] = true;
                rows = {};
                continue;
            }
            rows.push_back({first[unit], 0});
        }
        rows.back().packets += packets;
    }
}

void chart_builder::add_day(std::uint32_t first_hour, std::uint64_t packets) {
    over_[static_cast<std::size_t>(chart_unit::HOUR)] = true;
    levels_[static_cast<std::size_t>(chart_unit::HOUR)] = {};
    add(first_hour, packets);
}

chart_rows chart_builder::rows() const {
    std::size_t unit = 0;
    while (over_[unit]) ++unit;
    return {static_cast<chart_unit>(unit), levels_[unit]};
}

chart_rows chart_of(const std::vector<hour_count>& per_hour, std::size_t max_rows) {
    chart_builder b(max_rows);
    for (const hour_count& h : per_hour) b.add(h.hour, h.packets);
    return b.rows();
}

namespace {

// ---- the text ----

std::string number(std::uint64_t v) { return std::to_string(v); }

// Rows of a label and a count: labels padded to one width, counts to
// another, then what follows each.
struct text_rows {
    std::vector<std::string> labels, counts, tails;
    void add(std::string label, std::uint64_t count, std::string tail = {}) {
        labels.push_back(std::move(label));
        counts.push_back(number(count));
        tails.push_back(std::move(tail));
    }
    std::size_t label_width() const {
        std::size_t w = 0;
        for (const std::string& l : labels) w = std::max(w, l.size());
        return w;
    }
    std::size_t count_width() const {
        std::size_t w = 0;
        for (const std::string& c : counts) w = std::max(w, c.size());
        return w;
    }
    std::string line(std::size_t i) const {
        std::string t = "  " + labels[i] + std::string(label_width() - labels[i].size() + 2, ' ');
        t += std::string(count_width() - counts[i].size(), ' ') + counts[i];
        if (!tails[i].empty()) t += "  " + tails[i];
        return t + "\n";
    }
};

void section(out_buffer& out, std::string_view heading, const text_rows& rows) {
    out.put("\n");
    out.put(heading);
    out.put(":\n");
    if (rows.labels.empty()) out.put("  none\n");
    for (std::size_t i = 0; i < rows.labels.size(); ++i) out.put(rows.line(i));
}

text_rows man_rows(const std::vector<man_count>& list) {
    text_rows r;
    for (const man_count& m : list) r.add(number(m.man), m.packets);
    return r;
}

std::string hour_label(chart_unit unit, std::uint32_t first_hour) {
    char buf[ISO_TIME_SIZE + 8];
    std::string t(buf, write_iso_time(buf, first_hour * 60));  // "YYYY-MM-DDTHH:MM"
    switch (unit) {
        case chart_unit::HOUR: return t;
        case chart_unit::DAY: return t.substr(0, 10);
        case chart_unit::MONTH: return t.substr(0, 7);
        case chart_unit::YEAR: return t.substr(0, 4);
    }
    return t;
}

// A bar of `share` of the columns, at least a sliver: block characters
// in eighths of a column, or '#' in whole ones.
std::string bar(double share, std::uint64_t columns, bool blocks) {
    if (!blocks) return std::string(std::max<long long>(std::llround(share * static_cast<double>(columns)), 1), '#');
    auto eighths = static_cast<std::uint64_t>(std::max<long long>(std::llround(share * static_cast<double>(columns * 8)), 1));
    std::string t;
    for (std::uint64_t i = 0; i < eighths / 8; ++i) t += "\xE2\x96\x88";  // U+2588, the full block
    if (unsigned part = eighths % 8; part != 0) {
        // U+2589 (seven eighths) down to U+258F (one eighth).
        t += "\xE2\x96";
        t += static_cast<char>(0x80 | (0x10 - part));
    }
    return t;
}

}  // namespace

std::vector<total_line> total_lines(const traffic_summary& s, total_output output, bool of_run_only) {
    std::vector<total_line> lines;
    bool none = false;  // the range begun on the last line has no first end
    for (const summary_total& t : SUMMARY_TOTALS) {
        if (of_run_only && !t.of_run) continue;
        bool text = output == total_output::TEXT;
        total_place place = text ? t.text_place : t.page_place;
        std::uint64_t v = t.value(s);
        std::string value = t.kind == summary_total::COUNT ? number(v)
                            : v == 0                       ? std::string("none")
                                                           : iso_time(static_cast<std::uint32_t>(v));
        switch (place) {
            case total_place::OWN:
                lines.push_back({text ? t.text : t.page, value});
                none = v == 0;
                break;
            case total_place::RANGE_END:
            case total_place::PAIR_END:
                if (!none && !lines.empty()) lines.back().text += (place == total_place::RANGE_END ? " to " : " and ") + value;
                break;
            case total_place::LEFT_OUT: break;
        }
    }
    return lines;
}

namespace {

// With --watch, after the totals: each rule's matches.
std::string watch_lines(const run_stats& s) {
    std::string t;
    for (const watch_count& w : s.watch) t += "Watch " + w.name + ": " + number(w.matches) + "\n";
    return t;
}

}  // namespace

std::string stats_text(const run_stats& s) {
    traffic_summary of_run;
    of_run.totals = s;
    std::string t;
    for (const total_line& line : total_lines(of_run, total_output::TEXT, true))
        t += std::string(line.label) + ": " + line.text + "\n";
    return t + watch_lines(s);
}

void summary_text(out_buffer& out, const traffic_summary& s, const chart_style& style) {
    for (const total_line& line : total_lines(s, total_output::TEXT))
        out.put(std::string(line.label) + ": " + line.text + "\n");
    out.put(watch_lines(s.totals));

    text_rows types;
    for (const type_count& t : s.types)
        types.add(std::string(packet_type_text(t.code)) + " (" + number(t.code) + ")", t.packets);
    section(out, "Types", types);

    // Each kind, and the classes of a kind that has several in brackets.
    text_rows bodies;
    for (std::size_t k = 0; k < BODY_KINDS; ++k) {
        auto kind = static_cast<body_kind>(k);
        std::string sorts;
        for (std::size_t c = 0; c < BODY_CLASSES; ++c) {
            body_class_info i = class_info(static_cast<body_class>(c));
            if (i.kind != kind || i.sort.empty()) continue;
            sorts += sorts.empty() ? "(" : ", ";
            sorts += std::string(i.sort) + " " + number(s.bodies.of(static_cast<body_class>(c)));
        }
        bodies.add(std::string(kind_info(kind).label), s.bodies.of(kind), sorts.empty() ? sorts : sorts + ")");
    }
    section(out, "Bodies", bodies);

    section(out, "MANs", man_rows(s.mans));
    section(out, "Senders", man_rows(s.senders));
    section(out, "Addressees", man_rows(s.addressees));

    text_rows talks;
    for (const conversation& c : s.conversations) {
        talks.add(number(c.sender) + " -> " + number(c.addressee), c.packets,
                  c.earliest == 0 ? std::string("no time stamps")
                                  : iso_time(c.earliest) + " to " + iso_time(c.latest));
    }
    section(out, "Conversations", talks);

    chart_rows chart = s.per_hour.empty() ? s.chart : chart_of(s.per_hour);
    static constexpr std::string_view HEADINGS[] = {"Per hour", "Per day", "Per month", "Per year"};
    text_rows rows;
    std::uint64_t most = 0;
    for (const chart_row& r : chart.rows) {
        rows.add(hour_label(chart.unit, r.first_hour), r.packets);
        most = std::max(most, r.packets);
    }
    // The longest bar fills the line to its width; every bar shows.
    std::size_t lead = 2 + rows.label_width() + 2 + rows.count_width() + 2;
    std::uint64_t columns = style.width > lead ? style.width - lead : 1;
    for (std::size_t i = 0; i < chart.rows.size(); ++i)
        rows.tails[i] = bar(static_cast<double>(chart.rows[i].packets) / static_cast<double>(most), columns, style.blocks);
    section(out, HEADINGS[static_cast<int>(chart.unit)], rows);
}

namespace {

// ---- JSON ----

struct json_writer {
    out_buffer& out;
    void raw(std::string_view t) { out.put(t); }
    void num(std::uint64_t v) {
        char* w = out.reserve(24);
        out.commit(digits::write_uint64(w, v));
    }
    // A moment as the packets' "time" has it, with its seconds.
    void moment(std::uint32_t minutes) {
        char* w = out.reserve(ISO_TIME_SIZE + 8);
        *w++ = '"';
        w = write_iso_time(w, minutes);
        std::memcpy(w, ":00\"", 4);
        out.commit(w + 4);
    }
    // A time stamp, or null for none.
    void time(std::uint32_t stamp) {
        if (stamp == 0) {
            raw("null");
        } else {
            moment(stamp);
        }
    }
    void key_num(std::string_view key, std::uint64_t v) {
        raw(key);
        num(v);
    }
    void key_time(std::string_view key, std::uint32_t stamp) {
        raw(key);
        time(stamp);
    }
};

void man_list(json_writer& j, std::string_view key, const std::vector<man_count>& list) {
    j.raw(key);
    j.raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
        j.raw(i == 0 ? "{\"man\":" : ",{\"man\":");
        j.num(list[i].man);
        j.key_num(",\"packets\":", list[i].packets);
        j.raw("}");
    }
    j.raw("]");
}

}  // namespace

namespace {

// The totals' keys, after the object's opening brace and lead (of_run:
// the run's own alone).
void totals_json(json_writer& j, const traffic_summary& s, bool of_run) {
    bool first = true;
    for (const summary_total& t : SUMMARY_TOTALS) {
        if (of_run && !t.of_run) continue;
        j.raw(first ? "\"" : ",\"");
        first = false;
        j.raw(t.key);
        j.raw("\":");
        if (t.kind == summary_total::COUNT) {
            j.num(t.value(s));
        } else {
            j.time(static_cast<std::uint32_t>(t.value(s)));
        }
    }
}

// With --watch: each rule's matches, the names needing no escapes.
void watch_json(json_writer& j, const run_stats& t) {
    if (t.watch.empty()) return;
    j.raw(",\"watch\":{");
    for (std::size_t i = 0; i < t.watch.size(); ++i) {
        j.raw(i == 0 ? "\"" : ",\"");
        j.raw(t.watch[i].name);
        j.raw("\":");
        j.num(t.watch[i].matches);
    }
    j.raw("}");
}

}  // namespace

void stats_json(out_buffer& out, const run_stats& totals, std::string_view lead) {
    json_writer j{out};
    traffic_summary of_run;
    of_run.totals = totals;
    j.raw("{");
    j.raw(lead);
    totals_json(j, of_run, true);
    watch_json(j, totals);
    j.raw("}\n");
}

void summary_json(out_buffer& out, const traffic_summary& s, std::string_view lead) {
    json_writer j{out};
    j.raw("{");
    j.raw(lead);
    totals_json(j, s, false);
    j.raw(",\"types\":[");
    for (std::size_t i = 0; i < s.types.size(); ++i) {
        j.raw(i == 0 ? "{\"type\":\"" : ",{\"type\":\"");
        j.raw(packet_type_text(s.types[i].code));
        j.key_num("\",\"type_code\":", s.types[i].code);
        j.key_num(",\"packets\":", s.types[i].packets);
        j.raw("}");
    }
    // Each kind, then each class of a kind that has several.
    j.raw("],\"bodies\":{");
    for (std::size_t k = 0; k < BODY_KINDS; ++k) {
        auto kind = static_cast<body_kind>(k);
        std::string_view name = kind_info(kind).name;
        j.raw(k == 0 ? "\"" : ",\"");
        j.raw(name);
        j.key_num("\":", s.bodies.of(kind));
        for (std::size_t c = 0; c < BODY_CLASSES; ++c) {
            body_class_info i = class_info(static_cast<body_class>(c));
            if (i.kind != kind || i.sort.empty()) continue;
            j.raw(",\"");
            j.raw(name);
            j.raw("_");
            j.raw(i.sort);
            j.key_num("\":", s.bodies.of(static_cast<body_class>(c)));
        }
    }
    j.raw("}");
    man_list(j, ",\"mans\":", s.mans);
    man_list(j, ",\"senders\":", s.senders);
    man_list(j, ",\"addressees\":", s.addressees);
    j.raw(",\"conversations\":[");
    for (std::size_t i = 0; i < s.conversations.size(); ++i) {
        const conversation& c = s.conversations[i];
        j.key_num(i == 0 ? "{\"sender\":" : ",{\"sender\":", c.sender);
        j.key_num(",\"addressee\":", c.addressee);
        j.key_num(",\"packets\":", c.packets);
        j.key_time(",\"earliest\":", c.earliest);
        j.key_time(",\"latest\":", c.latest);
        j.raw("}");
    }
    j.raw("],\"per_hour\":[");
    for (std::size_t i = 0; i < s.per_hour.size(); ++i) {
        j.raw(i == 0 ? "{\"hour\":" : ",{\"hour\":");
        j.moment(s.per_hour[i].hour * 60);
        j.key_num(",\"packets\":", s.per_hour[i].packets);
        j.raw("}");
    }
    j.raw("]");
    watch_json(j, s.totals);
    j.raw("}\n");
}

}  // namespace varnok
