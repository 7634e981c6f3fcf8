// The --html page around the packets: its head with the policy, style and
// script, the header, the field list for the page's script, the summary.

#include "report/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "page_assets.hpp"
#include "report/charts.hpp"
#include "report/decode.hpp"
#include "report/fields.hpp"
#include "report/kinds.hpp"
#include "report/markup.hpp"
#include "report/report.hpp"
#include "report/tables.hpp"
#include "report/times.hpp"

namespace varnok {
namespace {

// A SHA-256 given in hexadecimal, as the 44 characters of base64 that a
// policy's hash source takes.
constexpr std::array<char, 44> base64_of_hex(std::string_view hex) {
    constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto nibble = [](char c) -> std::uint32_t {
        return c >= '0' && c <= '9' ? static_cast<std::uint32_t>(c - '0') : static_cast<std::uint32_t>(c - 'a' + 10);
    };
    std::array<std::uint8_t, 33> bytes{};  // 32 and a zero for the last group
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    std::array<char, 44> out{};
    for (std::size_t g = 0; g < 11; ++g) {
        std::uint32_t v = std::uint32_t{bytes[3 * g]} << 16 | std::uint32_t{bytes[3 * g + 1]} << 8 |
                          (3 * g + 2 < 32 ? std::uint32_t{bytes[3 * g + 2]} : 0);
        for (std::size_t k = 0; k < 4; ++k) out[4 * g + k] = ALPHABET[(v >> (18 - 6 * k)) & 63];
    }
    out[43] = '=';  // 32 bytes: the last group holds two
    return out;
}

static_assert(page_assets::STYLE_SHA256.size() == 64 && page_assets::SCRIPT_SHA256.size() == 64);
// The hash of the empty input, as every reference gives it.
static_assert(std::string_view(base64_of_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855").data(),
                               44) == "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");

template <std::size_t N> constexpr void append(std::array<char, N>& to, std::size_t& at, std::string_view s) {
    for (char c : s) to[at++] = c;
}

constexpr std::string_view POLICY_PARTS[] = {
    "default-src 'none'; script-src 'sha256-", "'; style-src 'sha256-",
    "'; img-src data:; base-uri 'none'; form-action 'none'"};
constexpr std::size_t POLICY_SIZE = POLICY_PARTS[0].size() + POLICY_PARTS[1].size() + POLICY_PARTS[2].size() + 88;

constexpr std::array<char, POLICY_SIZE> POLICY = [] {
    std::array<char, POLICY_SIZE> p{};
    std::size_t at = 0;
    auto script = base64_of_hex(page_assets::SCRIPT_SHA256);
    auto style = base64_of_hex(page_assets::STYLE_SHA256);
    append(p, at, POLICY_PARTS[0]);
    append(p, at, std::string_view(script.data(), script.size()));
    append(p, at, POLICY_PARTS[1]);
    append(p, at, std::string_view(style.data(), style.size()));
    append(p, at, POLICY_PARTS[2]);
    return p;
}();

// The served page's: its second script too, and its own server to fetch
// from.
constexpr std::string_view LIVE_SCRIPT_SOURCE = "' 'sha256-";
constexpr std::string_view CONNECT_SOURCE = "; connect-src 'self'";
constexpr std::size_t LIVE_POLICY_SIZE = POLICY_SIZE + LIVE_SCRIPT_SOURCE.size() + 44 + CONNECT_SOURCE.size();

constexpr std::array<char, LIVE_POLICY_SIZE> LIVE_POLICY = [] {
    std::array<char, LIVE_POLICY_SIZE> p{};
    std::size_t at = 0;
    auto script = base64_of_hex(page_assets::SCRIPT_SHA256);
    auto live = base64_of_hex(page_assets::LIVE_SHA256);
    auto style = base64_of_hex(page_assets::STYLE_SHA256);
    append(p, at, POLICY_PARTS[0]);
    append(p, at, std::string_view(script.data(), script.size()));
    append(p, at, LIVE_SCRIPT_SOURCE);
    append(p, at, std::string_view(live.data(), live.size()));
    append(p, at, POLICY_PARTS[1]);
    append(p, at, std::string_view(style.data(), style.size()));
    append(p, at, POLICY_PARTS[2]);
    append(p, at, CONNECT_SOURCE);
    return p;
}();

// The JSON key of a field: its lead is ,"key":
std::string_view json_key(std::string_view lead) { return lead.substr(2, lead.size() - 4); }

// A text lead's last line is the field's label and ": "; a line before it
// is the heading of the section that the field opens.
std::string_view last_line(std::string_view lead) { return lead.substr(lead.rfind('\n') + 1); }
std::string_view section_heading(std::string_view lead) {
    std::string_view text = lead.substr(lead.find_first_not_of('\n'));
    std::size_t end = text.find('\n');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end);
}

// The header's fields as the page's script shows them:
// [{"key":K,"label":L,"section":S or null},...], from the one field list.
std::string field_list() {
    std::string t = "[";
    for (const header_field_info& f : HEADER_FIELDS) {
        if (t.size() > 1) t += ',';
        std::string_view label = last_line(f.text_lead);
        label.remove_suffix(2);
        std::string_view heading = section_heading(f.text_lead);
        t += "{\"key\":\"";
        t += json_key(f.json_lead);
        t += "\",\"label\":\"";
        t += label;
        t += "\",\"section\":";
        if (heading.empty()) {
            t += "null";
        } else {
            t += '"';
            t += heading;
            t += '"';
        }
        t += '}';
    }
    t += ']';
    return t;
}

// The body classes as the page's script names them, from the one table:
// [{"kind":K,"sort":S or null,"label":L,"message_type":M or null,
// "class":C},...]. Every name in it is ASCII from the table.
std::string kind_list() {
    std::string t = "[";
    auto text_or_null = [&t](std::string_view s) {
        if (s.empty()) {
            t += "null";
            return;
        }
        t += '"';
        t += s;
        t += '"';
    };
    for (std::size_t c = 0; c < BODY_CLASSES; ++c) {
        body_class_info i = class_info(static_cast<body_class>(c));
        t += c == 0 ? "{\"kind\":\"" : ",{\"kind\":\"";
        t += kind_info(i.kind).name;
        t += "\",\"sort\":";
        text_or_null(i.sort);
        t += ",\"label\":\"";
        t += i.label;
        t += "\",\"message_type\":";
        text_or_null(i.message_type);
        t += ",\"class\":\"";
        t += i.page_class;
        t += "\"}";
    }
    t += ']';
    return t;
}

void put_total(out_buffer& out, std::string_view label, std::string_view value) {
    out.put("<div><dt>");
    out.put(label);
    out.put("</dt><dd>");
    out.put(value);
    out.put("</dd></div>\n");
}

// The time chart's bars: the tally's bins, each with its time as text.
std::vector<time_bar> time_bars(const time_bins& bins) {
    std::vector<time_bar> bars(bins.each.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        std::uint32_t first = bins.each[i].first_minute;
        civil_date d = date_from_day_count(first / 1440);
        char year[8], month[8], day[8], minute[8];
        std::snprintf(year, sizeof year, "%04d", d.year);
        std::snprintf(month, sizeof month, "%02u", d.month);
        std::snprintf(day, sizeof day, "%02u", d.day);
        std::snprintf(minute, sizeof minute, "%02u:%02u", first / 60 % 24, first % 60);
        std::string ym = std::string(year) + "-" + month;
        std::string ymd = ym + "-" + day;
        time_bar& b = bars[i];
        b.packets = bins.each[i].packets;
        b.from = iso_time(first);
        b.to = iso_time(std::max(first + 1, std::min<std::uint32_t>(bins.each[i].end_minute, 0x1000000)) - 1);
        switch (bins.unit) {
            case bin_unit::MINUTE:
            case bin_unit::HOUR: b.title = ymd + " " + minute, b.minor = minute, b.major = ymd; break;
            case bin_unit::DAY: b.title = ymd, b.minor = day, b.major = ym; break;
            case bin_unit::WEEK: b.title = "week of " + ymd, b.minor = std::string(month) + "-" + day, b.major = year; break;
            case bin_unit::MONTH: b.title = ym, b.minor = month_text(d.month), b.major = year; break;
            case bin_unit::YEAR: b.title = year, b.minor = year; break;
        }
    }
    return bars;
}

void put_figure(out_buffer& out, std::string_view css, std::string_view caption, const std::string& svg,
                std::string_view after = {}) {
    out.put("<figure class=\"");
    out.put(css);
    out.put("\"><figcaption>");
    out.put(caption);
    out.put("</figcaption>");
    out.put(svg);
    if (!after.empty()) out.put(after);
    out.put("</figure>\n");
}

void put_charts(out_buffer& out, const traffic_summary& s) {
    static constexpr std::string_view UNITS[] = {"minute", "hour", "day", "week", "month", "year"};
    const time_bins& bins = s.stacks;
    std::string_view unit = UNITS[static_cast<std::size_t>(bins.unit)];
    std::vector<time_bar> bars = time_bars(bins);
    // The legend: the type groups that the bars hold.
    static constexpr std::string_view GROUPS[TYPE_GROUPS][2] = {
        {"t1", PACKET_TYPES[0].text}, {"t2", PACKET_TYPES[1].text}, {"t3", PACKET_TYPES[2].text},
        {"t4", PACKET_TYPES[3].text}, {"t0", "other types"}};
    std::string legend = "<ul class=\"legend\">";
    for (std::size_t g = 0; g < TYPE_GROUPS; ++g) {
        bool any = false;
        for (const time_bar& b : bars) any = any || b.packets[g] != 0;
        if (!any) continue;
        legend += "<li><i class=\"";
        legend += GROUPS[g][0];
        legend += "\"></i>";
        legend += GROUPS[g][1];
        legend += "</li>";
    }
    legend += "</ul>";
    std::string caption = "Packets per ";
    caption += unit;
    caption += ", by type";
    put_figure(out, "chart wide", caption, svg_time_chart(bars, unit), legend);

    std::vector<count_bar> talks;
    for (const conversation& c : s.conversations) {
        std::string label = std::to_string(c.sender);
        label += " \xE2\x86\x92 ";
        label += std::to_string(c.addressee);
        talks.push_back({label, c.packets, "bar", "sender:" + std::to_string(c.sender) + " addressee:" + std::to_string(c.addressee)});
    }
    // The page's script draws it again with both directions of a pair
    // together, from the packets.
    put_figure(out, "chart talks", "Top conversations", svg_count_chart(talks, "Top conversations: sender to addressee"));

    std::vector<count_bar> types;
    static constexpr std::string_view TYPE_CLASSES[TYPE_GROUPS] = {"t1", "t2", "t3", "t4", "t0"};
    // The ten most, or nine and the rest together: any of 256 codes may come.
    std::size_t shown = s.types.size() <= SUMMARY_TOP ? s.types.size() : SUMMARY_TOP - 1;
    for (std::size_t i = 0; i < shown; ++i) {
        const type_count& t = s.types[i];
        std::string label(packet_type_text(t.code));
        label += " (";
        label += std::to_string(t.code);
        label += ')';
        types.push_back({label, t.packets, std::string(TYPE_CLASSES[type_group(t.code)]), "type:" + std::to_string(t.code)});
    }
    if (shown < s.types.size()) {
        std::uint64_t rest = 0;
        for (std::size_t i = shown; i < s.types.size(); ++i) rest += s.types[i].packets;
        std::string label = std::to_string(s.types.size() - shown);
        label += " other codes";
        // None of the codes shown.
        std::string others;
        for (std::size_t i = 0; i < shown; ++i) others += (i == 0 ? "-type:" : " -type:") + std::to_string(s.types[i].code);
        types.push_back({label, rest, "t0", others});
    }
    put_figure(out, "chart", "Types", svg_count_chart(types, "Packets by type"));

    const body_counts& b = s.bodies;
    std::vector<count_bar> bodies;
    for (std::size_t c = 0; c < BODY_CLASSES; ++c) {
        body_class_info i = class_info(static_cast<body_class>(c));
        if (std::uint64_t n = b.of(static_cast<body_class>(c)); n != 0)
            bodies.push_back({std::string(i.label), n, std::string(i.page_class),
                              "body:" + std::string(i.sort.empty() ? kind_info(i.kind).name : i.sort)});
    }
    put_figure(out, "chart", "Body kinds", svg_count_chart(bodies, "Packets by body kind"));
}

}  // namespace

std::string_view page_policy() { return std::string_view(POLICY.data(), POLICY.size()); }
std::string_view live_page_policy() { return std::string_view(LIVE_POLICY.data(), LIVE_POLICY.size()); }

namespace {
// The first element's start, and each later one's: where the array
// opens. No text from outside can hold it before the array: a quote and
// ">" stand as references there.
constexpr std::string_view ARRAY_OPENS = "class=\"varnok-packets\">[";
// The list's place, with the script before the packets: it shows the
// first rows while the browser still reads the rest of the page.
constexpr std::string_view LIST_OPENS = "<main id=\"varnok-list\"";
constexpr std::string_view NEXT_PART = "]</script>\n<script type=\"application/json\" class=\"varnok-packets\">[";
}  // namespace

std::string_view page_next_part() { return NEXT_PART; }

std::string page_refusal_text(std::uint64_t packet_bytes) {
    std::string bound = packet_bytes >= std::uint64_t{1} << 20 ? std::to_string(packet_bytes >> 20) + " MiB"
                                                                : std::to_string(packet_bytes) + " bytes";
    return "page refused: its packets come to more than " + bound +
           ", too large for a browser; narrow the run with --since, --until, --party, --man, --type, --body, "
           "--grep, --no-repeats or --count";
}

// The refusal in place of the list and the packets where they can be
// taken back; else after the last whole packet.
bool page_parts_sink::refuse(const char* from, const char* to) {
    place_ = place::REFUSED;
    if (!to_.write(from, static_cast<std::size_t>(to - from))) return false;
    std::uint64_t back = list_at_ != 0 ? list_at_ : head_;
    std::string end = to_.take_back(back) && back != head_ ? "" : "]</script>\n";
    end += "<p id=\"varnok-refused\" class=\"notice\">";
    std::string text = page_refusal_text(packet_bytes_);
    text[0] = 'P';
    end += html_text(text);
    end += '.';
    end += "</p>\n</body>\n</html>\n";
    to_.write(end.data(), end.size());
    return false;
}

// Between two packets the array has a line feed and a comma, and nowhere
// else (strings escape their line feeds); it ends at the first "<", that
// of its "</script>", as strings escape every "<".
bool page_parts_sink::write(const char* data, std::size_t len) {
    if (place_ == place::REFUSED) return false;
    const char* p = data;
    const char* end = data + len;
    const char* from = p;  // of what is still to go out as it is
    while (p != end) {
        if (place_ == place::TAIL) break;
        if (place_ == place::HEAD) {
            for (; p != end && place_ == place::HEAD; ++p) {
                ++head_;
                matched_ = *p == ARRAY_OPENS[matched_] ? matched_ + 1 : *p == ARRAY_OPENS[0] ? 1 : 0;
                if (matched_ == ARRAY_OPENS.size()) place_ = place::ARRAY;
                if (list_at_ != 0) continue;
                list_matched_ = *p == LIST_OPENS[list_matched_] ? list_matched_ + 1 : *p == LIST_OPENS[0] ? 1 : 0;
                if (list_matched_ == LIST_OPENS.size()) list_at_ = head_ - LIST_OPENS.size();
            }
            continue;
        }
        const void* lt = std::memchr(p, '<', static_cast<std::size_t>(end - p));
        const char* stop = lt != nullptr ? static_cast<const char*>(lt) : end;
        while (p != stop) {
            // The element is full at part_bytes_, or sooner where the
            // packets reach their bound in it.
            std::uint64_t left = packet_bytes_ > in_parts_before_ ? packet_bytes_ - in_parts_before_ : 0;
            std::size_t room = left < part_bytes_ ? static_cast<std::size_t>(left) : part_bytes_;
            std::size_t n = static_cast<std::size_t>(stop - p);
            if (in_part_ + n <= room) {
                in_part_ += n;
                line_end_ = stop[-1] == '\n';
                p = stop;
                break;
            }
            // Full: the next line feed and comma from where it filled.
            const char* q = p + (room > in_part_ ? room - in_part_ : 0);
            if (q != p) line_end_ = q[-1] == '\n';
            in_part_ += static_cast<std::size_t>(q - p);
            for (; q != stop; ++q) {
                if (line_end_ && *q == ',') break;
                line_end_ = *q == '\n';
                ++in_part_;
            }
            p = q;
            if (q == stop) break;
            if (in_parts_before_ + in_part_ >= packet_bytes_) return refuse(from, q);
            if (!to_.write(from, static_cast<std::size_t>(q - from)) || !to_.write(NEXT_PART.data(), NEXT_PART.size()))
                return false;
            from = ++p;
            in_parts_before_ += in_part_;
            in_part_ = 1;
            line_end_ = false;
        }
        if (lt != nullptr) place_ = place::TAIL;
    }
    return from == end || to_.write(from, static_cast<std::size_t>(end - from));
}

void html_page_begin(out_buffer& out, const page_info& info) {
    std::string name = html_text(info.capture_name);
    out.put("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"");
    out.put(info.policy.empty() ? page_policy() : info.policy);
    out.put("\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"referrer\" content=\"no-referrer\">\n<title>");
    out.put(name);
    out.put(" \xE2\x80\x94 varnok</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>");
    out.put(page_assets::STYLE);
    out.put("</style>\n</head>\n<body>\n<header id=\"varnok-header\">\n<h1><span class=\"tool\">varnok</span> "
            "<span id=\"varnok-capture\">");
    out.put(name);
    out.put("</span></h1>\n");
    if (!info.selection.empty()) {
        out.put("<p id=\"varnok-selection\">Only the packets of <code>");
        out.put(html_text(info.selection));
        out.put("</code></p>\n");
    }
    if (!info.notice.empty()) {
        out.put("<p id=\"varnok-notice\">");
        out.put(html_text(info.notice));
        out.put("</p>\n");
    }
    out.put("</header>\n<script type=\"application/json\" id=\"varnok-fields\">");
    out.put(field_list());
    out.put("</script>\n<script type=\"application/json\" id=\"varnok-kinds\">");
    out.put(kind_list());
    out.put("</script>\n");
    out.put(LIST_OPENS);
    out.put(" aria-label=\"Packets\">\n<noscript><p class=\"notice\">The packet list is drawn by the page's script, which "
            "is off; the summary above needs none.</p></noscript>\n</main>\n<script>");
    out.put(page_assets::SCRIPT);
    out.put("</script>\n<script type=\"application/json\" id=\"varnok-packets\" class=\"varnok-packets\">[");
}

void html_summary_section(out_buffer& out, const traffic_summary& summary, std::string_view lead) {
    // The summary object of --json --stats, whole, for programs.
    out.put("<section id=\"varnok-summary\" data-summary='");
    {
        attribute_sink escaped(out);
        out_buffer json(escaped);
        summary_json(json, summary, lead);
        json.flush();
    }
    out.put("'>\n");
    html_summary_parts(out, summary);
}

void html_summary_parts(out_buffer& out, const traffic_summary& summary) {
    out.put("<h2>Summary</h2>\n<dl class=\"totals\">\n");
    for (const total_line& line : total_lines(summary, total_output::PAGE)) put_total(out, line.label, line.text);
    out.put("</dl>\n<div class=\"charts\">\n");
    put_charts(out, summary);
    out.put("</div>\n</section>\n");
}

void html_page_end(out_buffer& out, const traffic_summary& summary, bool read_failed, std::string_view lead,
                   std::string_view live) {
    out.put("]</script>\n");
    if (read_failed) {
        out.put("<p id=\"varnok-read-error\" class=\"notice\">The capture could not be read to its end: "
                "this page holds the packets read before that.</p>\n");
    }
    html_summary_section(out, summary, lead);
    if (!live.empty()) {
        out.put("<script type=\"application/json\" id=\"varnok-live\">");
        out.put(live);
        out.put("</script>\n<script>");
        out.put(page_assets::LIVE);
        out.put("</script>\n");
    }
    out.put("</body>\n</html>\n");
}

}  // namespace varnok
