#pragma once
// The text written for one packet: headers, body decoding and the dump.

#include <cstdint>
#include <string_view>

#include "report/out.hpp"
#include "report/packet.hpp"

namespace varnok {

// Full report for REPORT_FULL, the body dump alone for any other mode.
void report_packet(out_buffer& out, packet_view packet, int mode);
void report_header(out_buffer& out, packet_view packet);
void report_body(out_buffer& out, packet_view packet);

// "\n" and rows of 18 bytes as hexadecimal and characters.
void dump_bytes(out_buffer& out, packet_view data);
// The same for a computed length that may be negative: no bytes then.
void dump_bytes(out_buffer& out, packet_view packet, long offset, long length);

// True when tag lies wholly within the first length - 1 bytes of area.
bool body_has_tag(packet_view area, std::string_view tag, std::size_t length);

// What the tags in the 522-byte body area make of the body.
enum body_kind { BODY_PLAIN, BODY_MIME, BODY_ICAL };
body_kind find_body_kind(packet_view area);

struct civil_date {
    int year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};
// Whole days since 1 January 1984, proleptic Gregorian.
civil_date date_from_day_count(std::uint32_t days);

}  // namespace varnok
