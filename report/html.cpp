// The --html page around the packets: its head with the policy, style and
// script, the header, the field list for the page's script, the summary.

// The field list first: its scoped names would seem to shadow the packet
// layout's offsets to g++ 12 otherwise.
#include "report/fields.hpp"
#include "report/html.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "page_assets.hpp"
#include "report/report.hpp"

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

bool put_reference(std::string& t, char c) {
    switch (c) {
        case '&': t += "&amp;"; return true;
        case '<': t += "&lt;"; return true;
        case '>': t += "&gt;"; return true;
        case '"': t += "&quot;"; return true;
        case '\'': t += "&#39;"; return true;
        default: return false;
    }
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

void put_total(out_buffer& out, std::string_view label, std::uint64_t value) {
    out.put("<div><dt>");
    out.put(label);
    out.put("</dt><dd>");
    out.put(std::to_string(value));
    out.put("</dd></div>\n");
}

std::string iso_time(std::uint32_t minutes) {
    char buf[ISO_TIME_SIZE + 8];
    return std::string(buf, write_iso_time(buf, minutes));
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

bool script_json_sink::write(const char* data, std::size_t len) {
    // The JSON renderer writes no character above U+00FF, so the line
    // separators cannot come; they are looked for all the same. A packet's
    // object comes in one write, so no sequence is cut in two.
    const char* p = data;
    const char* end = data + len;
    auto find = [end](const char* from, char c) {
        const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
        return at != nullptr ? static_cast<const char*>(at) : end;
    };
    const char* lt = find(p, '<');
    const char* e2 = find(p, '\xE2');
    for (;;) {
        const char* next = lt < e2 ? lt : e2;
        out_.put(std::string_view(p, static_cast<std::size_t>(next - p)));
        if (next == end) return true;
        if (next == lt) {
            out_.put("\\u003c");
            p = lt + 1;
            lt = find(p, '<');
            continue;
        }
        if (end - e2 >= 3 && e2[1] == '\x80' && (e2[2] == '\xA8' || e2[2] == '\xA9')) {
            out_.put(e2[2] == '\xA8' ? "\\u2028" : "\\u2029");
            p = e2 + 3;
        } else {
            out_.put('\xE2');
            p = e2 + 1;
        }
        e2 = find(p, '\xE2');
    }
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
    out.put("</script>\n<script type=\"application/json\" id=\"varnok-packets\">[");
}

void html_page_end(out_buffer& out, const run_stats& stats, bool read_failed) {
    out.put("]</script>\n");
    if (read_failed) {
        out.put("<p id=\"varnok-read-error\" class=\"notice\">The capture could not be read to its end: "
                "this page holds the packets read before that.</p>\n");
    }
    out.put("<section id=\"varnok-summary\">\n<h2>Summary</h2>\n<dl class=\"totals\">\n");
    put_total(out, "Lines", stats.lines);
    put_total(out, "Packets", stats.packets);
    put_total(out, "Reported", stats.reported);
    put_total(out, "Repeats", stats.repeats);
    put_total(out, "Bad CRC", stats.bad_crc);
    put_total(out, "Distinct MANs", stats.distinct_mans);
    out.put("<div><dt>Time stamps</dt><dd>");
    out.put(stats.first_time == 0 ? std::string("none")
                                  : iso_time(stats.first_time) + " to " + iso_time(stats.last_time));
    out.put("</dd></div>\n</dl>\n</section>\n");
    out.put("<main id=\"varnok-list\" aria-label=\"Packets\">\n<noscript><p class=\"notice\">The packet list is drawn "
            "by the page's script, which is off; the summary above needs none.</p></noscript>\n</main>\n<script>");
    out.put(page_assets::SCRIPT);
    out.put("</script>\n</body>\n</html>\n");
}

}  // namespace varnok
