// The packet list: one line a packet in fixed columns, for a reader who
// looks for a packet before opening its report.

#include <algorithm>
#include <cstring>

#include "base/digits.hpp"
#include "report/decode.hpp"
#include "report/render.hpp"
#include "report/report.hpp"
#include "report/tables.hpp"
#include "report/times.hpp"

namespace varnok {
namespace {

constexpr std::size_t LINE_WIDTH = 8, TIME_WIDTH = 19, MAN_WIDTH = 8, ADDRESSEE_WIDTH = 9, TYPE_WIDTH = 7,
                      KIND_WIDTH = 9;
// Characters of the subject or body shown, at the most.
constexpr std::size_t TEXT_CHARS = 60;
constexpr std::string_view GAP = "  ";
constexpr std::string_view ARROW = " \u2192 ";

constexpr bool fits_types() {
    if (UNKNOWN_TYPE.size() > TYPE_WIDTH) return false;
    for (const token& t : PACKET_TYPES)
        if (t.text.size() > TYPE_WIDTH) return false;
    return true;
}
static_assert(fits_types());
constexpr bool fits_kinds() {
    for (std::size_t k = 0; k < BODY_KINDS; ++k)
        if (kind_info(static_cast<body_kind>(k)).name.size() > KIND_WIDTH) return false;
    return true;
}
static_assert(fits_kinds());

char* pad(char* w, std::size_t n) {
    std::memset(w, ' ', n);
    return w + n;
}
char* put(char* w, std::string_view s) {
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    return w + s.size();
}
// Left-aligned in width.
char* left(char* w, std::string_view s, std::size_t width) {
    w = put(w, s);
    return s.size() < width ? pad(w, width - s.size()) : w;
}
// A number right-aligned in width.
char* right(char* w, std::uint64_t v, std::size_t width) {
    char digits[24];
    std::size_t n = static_cast<std::size_t>(digits::write_uint64(digits, v) - digits);
    if (n < width) w = pad(w, width - n);
    return put(w, std::string_view(digits, n));
}

// Bytes of the air as text on one line: printable ASCII as it is, the
// Latin-1 letters in UTF-8 (as the JSON has them), white space as a blank
// and every other control byte as '.', so nothing reaches a terminal as a
// control and the line stays one line.
char* text(char* w, packet_view bytes) {
    std::size_t n = std::min(bytes.size(), TEXT_CHARS);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x7F) {
            *w++ = static_cast<char>(c);
        } else if (c == '\t' || c == '\n' || c == '\r') {
            *w++ = ' ';
        } else if (c >= 0xA0) {
            *w++ = static_cast<char>(0xC0 | (c >> 6));
            *w++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *w++ = '.';
        }
    }
    return w;
}

// The room of the longest line.
constexpr std::size_t LINE_ROOM = 256 + 2 * TEXT_CHARS;

}  // namespace

void list_renderer::begin(std::int32_t) {
    char* const start = out_.reserve(LINE_ROOM);
    char* w = start;
    w = pad(w, LINE_WIDTH - 4);
    w = put(w, "LINE");
    w = put(w, GAP);
    w = left(w, "TIME", TIME_WIDTH);
    w = put(w, GAP);
    w = pad(w, MAN_WIDTH - 3);
    w = put(w, "MAN");
    w = put(w, GAP);
    w = pad(w, MAN_WIDTH - 6);
    w = put(w, "SENDER");
    w = put(w, ARROW);
    w = left(w, "ADDRESSEE", ADDRESSEE_WIDTH);
    w = put(w, GAP);
    w = left(w, "TYPE", TYPE_WIDTH);
    w = put(w, GAP);
    w = left(w, "BODY", KIND_WIDTH);
    w = put(w, GAP);
    w = put(w, watching_ ? "RCLW" : "RCL");
    w = put(w, GAP);
    w = put(w, "SUBJECT OR BODY\n");
    out_.commit(w);
}

void list_renderer::packet(packet_view packet, const packet_marks& marks, const decoded_body* given) {
    decoded_header h = decode_header(packet);
    decoded_body b = given != nullptr ? *given : decode_body(packet);
    char* w = out_.reserve(LINE_ROOM);
    w = right(w, marks.line, LINE_WIDTH);
    w = put(w, GAP);
    if (h.time_stamp == 0) {
        w = left(w, "-", TIME_WIDTH);
    } else {
        w = write_iso_time(w, h.time_stamp);
        w = put(w, ":00");
    }
    w = put(w, GAP);
    w = right(w, h.man, MAN_WIDTH);
    w = put(w, GAP);
    w = right(w, h.sender, MAN_WIDTH);
    w = put(w, ARROW);
    char* addressee = w;
    w = right(w, h.addressee, 0);
    w = pad(w, ADDRESSEE_WIDTH - static_cast<std::size_t>(w - addressee));
    w = put(w, GAP);
    w = left(w, packet_type_text(h.type_code), TYPE_WIDTH);
    w = put(w, GAP);
    w = left(w, kind_info(b.kind).name, KIND_WIDTH);
    w = put(w, GAP);
    *w++ = marks.repeat ? 'R' : '-';
    *w++ = marks.bad_crc ? 'C' : '-';
    *w++ = leftover_bytes(b, marks) != 0 ? 'L' : '-';
    if (watching_) *w++ = marks.watch.empty() ? '-' : 'W';
    // The preview of each class: a switch, so that a new one is a warning
    // here.
    packet_view shown;
    bool encrypted = false;
    switch (class_of(b)) {
        case CLASS_DUMP:
        case CLASS_ICAL: shown = b.dump; break;
        case CLASS_ORIGINAL:
        case CLASS_FORWARDED: shown = b.subject; break;
        case CLASS_ENCRYPTED: encrypted = true; break;
    }
    if (encrypted) {
        w = put(w, GAP);
        w = put(w, "(encrypted)");
    } else if (!shown.empty()) {
        w = put(w, GAP);
        w = text(w, shown);
    }
    *w++ = '\n';
    out_.commit(w);
}

}  // namespace varnok
