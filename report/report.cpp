// Header sections of the full report.

#include <array>
#include <cstring>
#include <string_view>

#include "report/report.hpp"

namespace varnok {
namespace {

// Texts of varying length kept in fixed slots: each is copied with one
// move of the whole slot, and the write position then moves by its length.
struct slot_text {
    char text[48];
    std::size_t size;
};
constexpr slot_text slot(std::string_view s) {
    slot_text t{};
    for (std::size_t i = 0; i < s.size(); ++i) t.text[i] = s[i];
    t.size = s.size();
    return t;
}

constexpr std::array<slot_text, 8> TRAFFIC_STATES = {
    slot("OK"),
    slot("Delivered from mailbox"),
    slot("Could not be delivered, stored in mailbox"),
    slot("Destination cannot be reached"),
    slot("Bad message format"),
    slot("Network congested"),
    slot("Technical network error"),
    slot("Busy (not implemented)"),
};

constexpr std::size_t MONTH_NAME_SIZE = 3;
constexpr std::array<std::string_view, 13> MONTHS = {
    "   ", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

constexpr slot_text NOT_APPLICABLE = slot("N/A");

// Packet types 1 to 4; any other value is "Unknown".
constexpr std::array<slot_text, 5> TYPE_NAMES = {
    slot("Unknown"), slot("Text"), slot("Data"), slot("Status"), slot("HP Data"),
};

const slot_text& packet_type_name(std::uint8_t type) { return TYPE_NAMES[type >= 1 && type <= 4 ? type : 0]; }

// At least `digits` digits, zero-padded, like "%.2d".
char* write_padded(char* w, std::uint32_t v, int digits) {
    for (std::uint32_t limit = 10; --digits > 0; limit *= 10)
        if (v < limit) *w++ = '0';
    return out_buffer::write_uint(w, v);
}

// The header is written into one reservation: literals of known size are
// a few moves each, with no room check per piece.
template <std::size_t N> char* append(char* w, const char (&text)[N]) {
    std::memcpy(w, text, N - 1);
    return w + N - 1;
}
char* append(char* w, const slot_text& t) {
    std::memcpy(w, t.text, sizeof t.text);
    return w + t.size;
}
// Every literal, the longest traffic state, flags and time stamp, numbers,
// and the spare bytes of a slot copy.
constexpr std::size_t HEADER_ROOM = 1024;

char* write_time_stamp(char* w, std::uint32_t minutes) {
    civil_date d = date_from_day_count(minutes / 1440);
    std::uint32_t in_day = minutes % 1440;
    std::memcpy(w, (d.month >= 1 && d.month <= 12 ? MONTHS[d.month] : MONTHS[0]).data(), MONTH_NAME_SIZE);
    w += MONTH_NAME_SIZE;
    *w++ = ' ';
    w = write_padded(w, d.day, 2);
    *w++ = ' ';
    w = write_padded(w, in_day / 60, 2);
    *w++ = ':';
    w = write_padded(w, in_day % 60, 2);
    *w++ = ' ';
    return write_padded(w, static_cast<std::uint32_t>(d.year), 4);
}

char* write_flags(char* w, std::uint8_t state) {
    if ((state & 0x07) == 0) return append(w, "None");
    if (state & 0x01) w = append(w, "Store & forward mail; ");
    if (state & 0x02) w = append(w, "Delivery confirmation; ");
    if (state & 0x04) w = append(w, "Use address list");
    return w;
}

}  // namespace

civil_date date_from_day_count(std::uint32_t days) {
    // Days from 0000-03-01 to 1984-01-01 in the proleptic Gregorian calendar,
    // then the usual era arithmetic (400-year cycles of 146097 days).
    constexpr std::uint32_t EPOCH_SHIFT = 724581;
    std::uint32_t z = days + EPOCH_SHIFT;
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

void report_header(out_buffer& out, packet_view p) {
    char* w = out.reserve(HEADER_ROOM);
    w = append(w, "\nRadio Oriented Synchronous Information (ROSI) Header"
                  "\n----------------------------------------------------"
                  "\nMobitex Access Number (MAN): ");
    w = out_buffer::write_uint(w, read_man(p, ROSI_MAN));
    w = append(w, "\nFrame ID: ");
    w = out_buffer::write_uint(w, get_u8(p, FRAME_ID));
    w = append(w, "\nSequence Number: ");
    w = out_buffer::write_uint(w, get_u8(p, SEQUENCE_NUMBER));
    w = append(w, "\nData Blocks: ");
    w = out_buffer::write_uint(w, get_u8(p, DATA_BLOCKS));
    w = append(w, "\n\nMobitex Packet (MPAK) Header"
                  "\n----------------------------"
                  "\nSender MAN: ");
    w = out_buffer::write_uint(w, read_man(p, SENDER_MAN));
    w = append(w, "\nAddressee MAN: ");
    w = out_buffer::write_uint(w, read_man(p, ADDRESSEE_MAN));

    std::uint8_t state = get_u8(p, STATE_BYTE);
    w = append(w, "\nFlags: ");
    w = same_man(p, ROSI_MAN, SENDER_MAN) ? write_flags(w, state) : append(w, "N/A");
    w = append(w, "\nTraffic State: ");
    w = append(w, same_man(p, ROSI_MAN, ADDRESSEE_MAN) ? TRAFFIC_STATES[state >> 5] : NOT_APPLICABLE);
    w = append(w, "\nPacket Type: ");
    w = append(w, packet_type_name(get_u8(p, PACKET_TYPE)));
    w = append(w, "\nTime Stamp: ");
    std::uint32_t stamp = get_u24(p, TIME_STAMP);
    w = stamp == 0 ? append(w, "N/A") : write_time_stamp(w, stamp);
    w = append(w, "\nPacket ID: ");
    w = out_buffer::write_uint(w, get_u8(p, PACKET_ID));
    w = append(w, "\n\nMobitex Packet (MPAK) Body"
                  "\n--------------------------");
    out.commit(w);
}

void report_packet(out_buffer& out, packet_view packet, int mode) {
    if (mode != REPORT_FULL) {
        dump_bytes(out, packet, static_cast<long>(BLOCK_SIZE), body_length(packet));
        return;
    }
    report_header(out, packet);
    report_body(out, packet);
}

}  // namespace varnok
