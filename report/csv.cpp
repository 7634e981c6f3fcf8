// The packets as CSV (RFC 4180): a header row, then one record a packet,
// its fields those of the packet's JSON object, flattened.

#include <cstring>

#include "base/digits.hpp"
#include "report/decode.hpp"
#include "report/fields.hpp"
#include "report/render.hpp"
#include "report/report.hpp"
#include "report/tables.hpp"
#include "report/times.hpp"

namespace varnok {
namespace {

constexpr std::string_view BODY_COLUMNS =
    ",body_kind,body_message_type,body_message_type_code,body_source,body_destination,body_to,body_from,"
    "body_subject,body_text,body_hex";

char* put(char* w, std::string_view s) {
    if (!s.empty()) std::memcpy(w, s.data(), s.size());
    return w + s.size();
}

// A text of our own tables, quoted: some hold a comma.
char* quoted(char* w, std::string_view s) {
    *w++ = '"';
    w = put(w, s);
    *w++ = '"';
    return w;
}

// Bytes of the air as a quoted field: each byte the character of its code
// point in UTF-8, as the JSON has it, a quote doubled; line feeds, returns
// and tabs as they are (the field is quoted), every other control as the
// JSON's escape of it (\u001B), so that no reader meets a NUL or a
// terminal a control sequence.
constexpr std::size_t AIR_BYTE_MAX = 6;
char* air(char* w, packet_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    *w++ = '"';
    for (std::uint8_t c : bytes) {
        bool control = (c < 0x20 && c != '\n' && c != '\t' && c != '\r') || (c >= 0x7F && c <= 0x9F);
        if (control) {
            w = put(w, "\\u00");
            *w++ = HEX[c >> 4];
            *w++ = HEX[c & 15];
        } else if (c == '"') {
            *w++ = '"';
            *w++ = '"';
        } else if (c < 0x80) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = static_cast<char>(0xC0 | (c >> 6));
            *w++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *w++ = '"';
    return w;
}

// The JSON key of a field: its lead is ,"key":
constexpr std::string_view key_of(std::string_view lead) { return lead.substr(2, lead.size() - 4); }

// The station's name from its lead, "station":"NAME", with \" and \\ as
// the characters.
std::string station_of(std::string_view lead) {
    std::string name;
    if (lead.size() < 13) return name;
    std::string_view quoted_name = lead.substr(11, lead.size() - 13);
    for (std::size_t i = 0; i < quoted_name.size(); ++i) {
        if (quoted_name[i] == '\\' && i + 1 < quoted_name.size()) ++i;
        name += quoted_name[i];
    }
    return name;
}

constexpr std::size_t FIXED_ROOM = 1024;

std::size_t room(const decoded_body& b) {
    std::size_t text = b.source.size() + b.destination.size() + b.to.size() + b.from.size() + b.subject.size() +
                       b.text.size() + b.dump.size();
    return FIXED_ROOM + 2 * b.dump.size() + AIR_BYTE_MAX * text;
}
static_assert(out_buffer::holds(FIXED_ROOM + 2 * PACKET_BUFFER_SIZE + AIR_BYTE_MAX * (6 * 255 + PACKET_BUFFER_SIZE)));

}  // namespace

csv_renderer::csv_renderer(out_buffer& out, std::string_view station_lead, bool watching)
    : out_(out), station_(station_of(station_lead)), watching_(watching) {}

void csv_renderer::begin(std::int32_t) {
    std::string row = station_.empty() ? "" : "station,";
    row += "line";
    for (const header_field_info& f : HEADER_FIELDS) {
        row += ',';
        row += key_of(f.json_lead);
        if (f.field == header_field::TYPE) row += ",type_code";
        if (f.field == header_field::TIME) row += ",received";
    }
    row += ",repeat,bad_crc,leftover_bytes";
    row += BODY_COLUMNS;
    if (watching_) row += ",watch";
    row += "\r\n";
    out_.put(row);
}

void csv_renderer::packet(packet_view packet, const packet_marks& m, const decoded_body* given) {
    decoded_header h = decode_header(packet);
    decoded_body b = given != nullptr ? *given : decode_body(packet);
    // One reservation for the whole record, as for a JSON object.
    // The rules' names need no quotes: a bar between two.
    std::size_t names = 0;
    for (std::string_view n : m.watch) names += n.size() + 1;
    char* w = out_.reserve(room(b) + AIR_BYTE_MAX * station_.size() + names + 1);
    if (!station_.empty()) {
        w = air(w, packet_view(reinterpret_cast<const std::uint8_t*>(station_.data()), station_.size()));
        *w++ = ',';
    }
    w = digits::write_uint64(w, m.line);
    for_each_header_field([&](auto i) {
        constexpr header_field_info f = HEADER_FIELDS[i];
        *w++ = ',';
        if constexpr (f.field == header_field::MAN) {
            w = digits::write_uint(w, h.man);
        } else if constexpr (f.field == header_field::FRAME_IDENTIFIER) {
            w = digits::write_u8(w, h.frame_id);
        } else if constexpr (f.field == header_field::SEQUENCE) {
            w = digits::write_u8(w, h.sequence);
        } else if constexpr (f.field == header_field::BLOCKS) {
            w = digits::write_u8(w, h.blocks);
        } else if constexpr (f.field == header_field::SENDER) {
            w = digits::write_uint(w, h.sender);
        } else if constexpr (f.field == header_field::ADDRESSEE) {
            w = digits::write_uint(w, h.addressee);
        } else if constexpr (f.field == header_field::FLAGS) {
            // The flags set, by their names, between bars.
            if (h.flags_apply) {
                *w++ = '"';
                bool first = true;
                for (const token& t : FLAG_BITS) {
                    if ((h.flags & t.value) == 0) continue;
                    if (!first) *w++ = '|';
                    first = false;
                    w = put(w, t.text);
                }
                *w++ = '"';
            }
        } else if constexpr (f.field == header_field::TRAFFIC_STATE) {
            if (h.state_apply) w = quoted(w, traffic_state_text(h.traffic_state));
        } else if constexpr (f.field == header_field::TYPE) {
            w = quoted(w, packet_type_text(h.type_code));
            *w++ = ',';
            w = digits::write_u8(w, h.type_code);
        } else if constexpr (f.field == header_field::TIME) {
            if (h.time_stamp != 0) {
                w = write_iso_time(w, h.time_stamp);
                w = put(w, ":00");
            }
            *w++ = ',';
            if (m.received_ms >= 0) w = write_utc_millis(w, m.received_ms);
        } else if constexpr (f.field == header_field::PACKET_IDENTIFIER) {
            w = digits::write_u8(w, h.packet_id);
        }
    });
    w = put(w, m.repeat ? ",true" : ",false");
    w = put(w, m.bad_crc ? ",true," : ",false,");
    w = digits::write_uint(w, static_cast<std::uint32_t>(leftover_bytes(b, m)));
    *w++ = ',';
    w = put(w, kind_info(b.kind).name);
    // message_type, its code, source, destination, to, from, subject, text, hex
    // Which of them a class fills: a switch, so that a new class is a
    // compile error here rather than a row of empty columns.
    bool email = false, readable = false, calendar = false;
    switch (class_of(b)) {
        case CLASS_ORIGINAL:
        case CLASS_FORWARDED: email = readable = true; break;
        case CLASS_ENCRYPTED: email = true; break;
        case CLASS_ICAL: calendar = true; break;
        case CLASS_DUMP: break;
    }
    *w++ = ',';
    if (email) w = put(w, class_info(class_of(b)).sort);
    *w++ = ',';
    if (email) w = digits::write_u8(w, b.message_type);
    *w++ = ',';
    if (email && b.has_source) w = air(w, b.source);
    *w++ = ',';
    if (email || calendar) w = air(w, b.destination);
    *w++ = ',';
    if (readable) w = air(w, b.to);
    *w++ = ',';
    if (readable) w = air(w, b.from);
    *w++ = ',';
    if (readable) w = air(w, b.subject);
    *w++ = ',';
    if (readable && !b.text_missing) w = air(w, b.text);
    if (calendar) w = air(w, b.dump);
    *w++ = ',';
    if (!readable) {
        *w++ = '"';
        w = hex_pairs(w, b.dump);
        *w++ = '"';
    }
    if (watching_) {
        *w++ = ',';
        for (std::size_t i = 0; i < m.watch.size(); ++i) {
            if (i != 0) *w++ = '|';
            w = put(w, m.watch[i]);
        }
    }
    w = put(w, "\r\n");
    out_.commit(w);
}

}  // namespace varnok
