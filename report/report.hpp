#pragma once
// The text report and the JSON Lines object of one packet, both rendered
// from the decoded packet.

#include <cstdint>
#include <string_view>

#include "base/out.hpp"
#include "base/packet.hpp"
#include "report/decode.hpp"

namespace varnok {

// A packet in full, or as a repeat: the body dump alone.
enum class report_mode { FULL, REPEAT };

// escape: for a terminal, text fields show control bytes as \xNN and the
// dump shows DEL as ".".
// body: decode_body(packet) when the caller has it already.
void report_packet(out_buffer& out, packet_view packet, report_mode mode, bool escape = false,
                   const decoded_body* body = nullptr);
// A packet in full whose body area's tag is found already.
void report_packet(out_buffer& out, packet_view packet, body_tag tag, bool escape = false);
void report_header(out_buffer& out, const decoded_header& h);
void report_body(out_buffer& out, const decoded_body& b, bool escape = false);

// "\n" and rows of 18 bytes as hexadecimal and characters; terminal: DEL
// in the character column as "." as well.
void dump_bytes(out_buffer& out, packet_view data, bool terminal = false);

// The bytes as upper-case hexadecimal, two digits each and nothing between;
// returns the end (exactly 2 * data.size() bytes on).
char* hex_pairs(char* w, packet_view data);

// A text field's bytes as they are, or escaped as below.
void put_text_field(out_buffer& out, packet_view text, bool escape);

// The escaping rule for a terminal, of text fields and of the messages'
// paths alike: control bytes (0x00-0x1F, 0x7F, 0x80-0x9F) as \xNN (lower
// case) and a backslash as \\. At most ESCAPED_MAX bytes a byte; returns
// the end.
constexpr std::size_t ESCAPED_MAX = 4;
char* write_escaped(char* w, packet_view text);

// One packet as a JSON object on a line of its own, written whole into one
// reservation; returns where in the buffer it starts (up to the next write).
// lead: written first in the object, before "line" (the station's key and
// its comma, at most LEAD_MAX bytes); empty for none.
constexpr std::size_t LEAD_MAX = 512;
char* json_packet(out_buffer& out, packet_view packet, const packet_marks& marks, const decoded_body* body = nullptr,
                  std::string_view lead = {});

}  // namespace varnok
