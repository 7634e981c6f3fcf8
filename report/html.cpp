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
#include "report/decode.hpp"
#include "report/fields.hpp"
#include "report/kinds.hpp"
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

// The length of the UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto at = [&s](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = at(i);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3 && ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && at(i + 1) < 0x90) || (c == 0xF4 && at(i + 1) >= 0x90))) return 0;
    return n;
}

// The character reference of a character that must not stand as it is in
// text or a quoted attribute; empty for any other.
constexpr std::string_view reference(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&#39;";
        default: return {};
    }
}

bool put_reference(std::string& t, char c) {
    std::string_view ref = reference(c);
    t += ref;
    return !ref.empty();
}

void put_byte_escape(std::string& t, std::uint8_t c) {
    static constexpr char HEX[] = "0123456789abcdef";
    t += "\\x";
    t += HEX[c >> 4];
    t += HEX[c & 15];
}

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

// JSON handed on into a single-quoted attribute, straight into the page:
// & ' < > as character references. The JSON's many double quotes then
// stand as they are. Its last line feed is left out: each write's final
// one waits for the next write.
class attribute_sink final : public byte_sink {
  public:
    explicit attribute_sink(out_buffer& out) : out_(out) {}
    bool write(const char* data, std::size_t len) override {
        if (held_) out_.put('\n');
        held_ = len != 0 && data[len - 1] == '\n';
        if (held_) --len;
        static constexpr auto SPECIAL = [] {
            std::array<bool, 256> t{};
            for (unsigned char c : {'&', '\'', '<', '>'}) t[c] = true;
            return t;
        }();
        const char* end = data + len;
        for (const char* p = data; p != end;) {
            const char* q = p;
            while (q != end && !SPECIAL[static_cast<unsigned char>(*q)]) ++q;
            out_.put(std::string_view(p, static_cast<std::size_t>(q - p)));
            if (q == end) break;
            out_.put(reference(*q));
            p = q + 1;
        }
        return true;
    }

  private:
    out_buffer& out_;
    bool held_ = false;
};

// A stamp as the page's filter takes it: YYYY-MM-DDTHH:MM.
std::string filter_time(std::uint32_t minutes) {
    char buf[ISO_TIME_SIZE + 8];
    return std::string(buf, write_iso_time(buf, minutes));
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
        b.from = filter_time(first);
        b.to = filter_time(std::max(first + 1, std::min<std::uint32_t>(bins.each[i].end_minute, 0x1000000)) - 1);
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
    put_figure(out, "chart", "Top conversations", svg_count_chart(talks, "Top conversations: sender to addressee"));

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

std::string html_text(std::string_view bytes) {
    std::string t;
    t.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = utf8_length(bytes, i);
        auto c = static_cast<std::uint8_t>(bytes[i]);
        bool control = n == 1 ? c < 0x20 || c == 0x7F : n == 2 && c == 0xC2 && static_cast<std::uint8_t>(bytes[i + 1]) < 0xA0;
        if (n == 0 || control) {
            for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) put_byte_escape(t, static_cast<std::uint8_t>(bytes[i + k]));
            i += n == 0 ? 1 : n;
            continue;
        }
        if (n != 1 || !put_reference(t, bytes[i])) t.append(bytes.substr(i, n));
        i += n;
    }
    return t;
}

std::string html_attribute(std::string_view text) {
    std::string t;
    t.reserve(text.size() + text.size() / 8);
    for (char c : text)
        if (!put_reference(t, c)) t += c;
    return t;
}

void escape_for_script(out_buffer& out, char* start) {
    char* end = out.end();
    std::string_view object(start, static_cast<std::size_t>(end - start));
    // The JSON renderer writes no character above U+00FF (a test holds it
    // to that), so the line separators, which start with the byte 0xE2,
    // cannot come: one look for "<" tells. Where one is, the separators are
    // escaped too.
    if (std::memchr(object.data(), '<', object.size()) == nullptr) return;
    std::string copy(object);
    out.commit(start);
    std::size_t done = 0;
    for (std::size_t at = 0; at < copy.size(); ++at) {
        std::string_view escape;
        std::size_t skip = 1;
        if (copy[at] == '<') {
            escape = "\\u003c";
        } else if (copy.compare(at, 3, "\xE2\x80\xA8") == 0 || copy.compare(at, 3, "\xE2\x80\xA9") == 0) {
            escape = copy[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            skip = 3;
        } else {
            continue;
        }
        out.put(std::string_view(copy).substr(done, at - done));
        out.put(escape);
        done = at + skip;
        at += skip - 1;
    }
    out.put(std::string_view(copy).substr(done));
}

namespace {
// The first element's start, and each later one's: where the array
// opens. No text from outside can hold it before the array: a quote and
// ">" stand as references there.
constexpr std::string_view ARRAY_OPENS = "class=\"varnok-packets\">[";
constexpr std::string_view NEXT_PART = "]</script>\n<script type=\"application/json\" class=\"varnok-packets\">[";
}  // namespace

// Between two packets the array has a line feed and a comma, and nowhere
// else (strings escape their line feeds); it ends at the first "<", that
// of its "</script>", as strings escape every "<".
bool page_parts_sink::write(const char* data, std::size_t len) {
    const char* p = data;
    const char* end = data + len;
    const char* from = p;  // of what is still to go out as it is
    while (p != end) {
        if (place_ == place::TAIL) break;
        if (place_ == place::HEAD) {
            for (; p != end && place_ == place::HEAD; ++p) {
                matched_ = *p == ARRAY_OPENS[matched_] ? matched_ + 1 : *p == ARRAY_OPENS[0] ? 1 : 0;
                if (matched_ == ARRAY_OPENS.size()) place_ = place::ARRAY;
            }
            continue;
        }
        const void* lt = std::memchr(p, '<', static_cast<std::size_t>(end - p));
        const char* stop = lt != nullptr ? static_cast<const char*>(lt) : end;
        while (p != stop) {
            std::size_t n = static_cast<std::size_t>(stop - p);
            if (in_part_ + n <= part_bytes_) {
                in_part_ += n;
                line_end_ = stop[-1] == '\n';
                p = stop;
                break;
            }
            // Full: the next line feed and comma from where it filled.
            const char* q = p + (part_bytes_ > in_part_ ? part_bytes_ - in_part_ : 0);
            if (q != p) line_end_ = q[-1] == '\n';
            in_part_ += static_cast<std::size_t>(q - p);
            for (; q != stop; ++q) {
                if (line_end_ && *q == ',') break;
                line_end_ = *q == '\n';
                ++in_part_;
            }
            p = q;
            if (q == stop) break;
            if (!to_.write(from, static_cast<std::size_t>(q - from)) || !to_.write(NEXT_PART.data(), NEXT_PART.size()))
                return false;
            from = ++p;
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
    out.put(page_policy());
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
    out.put("</header>\n<script type=\"application/json\" id=\"varnok-fields\">");
    out.put(field_list());
    out.put("</script>\n<script type=\"application/json\" id=\"varnok-kinds\">");
    out.put(kind_list());
    out.put("</script>\n<script type=\"application/json\" id=\"varnok-packets\" class=\"varnok-packets\">[");
}

void html_page_end(out_buffer& out, const traffic_summary& summary, bool read_failed,
                   std::string_view lead) {
    out.put("]</script>\n");
    if (read_failed) {
        out.put("<p id=\"varnok-read-error\" class=\"notice\">The capture could not be read to its end: "
                "this page holds the packets read before that.</p>\n");
    }
    // The summary object of --json --stats, whole, for programs.
    out.put("<section id=\"varnok-summary\" data-summary='");
    {
        attribute_sink escaped(out);
        out_buffer json(escaped);
        summary_json(json, summary, lead);
        json.flush();
    }
    out.put("'>\n<h2>Summary</h2>\n<dl class=\"totals\">\n");
    for (const total_line& line : total_lines(summary, total_output::PAGE)) put_total(out, line.label, line.text);
    out.put("</dl>\n<div class=\"charts\">\n");
    put_charts(out, summary);
    out.put("</div>\n</section>\n");
    out.put("<main id=\"varnok-list\" aria-label=\"Packets\">\n<noscript><p class=\"notice\">The packet list is drawn "
            "by the page's script, which is off; the summary above needs none.</p></noscript>\n</main>\n<script>");
    out.put(page_assets::SCRIPT);
    out.put("</script>\n</body>\n</html>\n");
}

}  // namespace varnok
