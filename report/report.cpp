// Header sections of the full report.

#include <array>
#include <string_view>

#include "report/report.hpp"

namespace varnok {
namespace {

constexpr std::array<std::string_view, 8> TRAFFIC_STATES = {
    "OK",
    "Delivered from mailbox",
    "Could not be delivered, stored in mailbox",
    "Destination cannot be reached",
    "Bad message format",
    "Network congested",
    "Technical network error",
    "Busy (not implemented)",
};

constexpr std::array<std::string_view, 13> MONTHS = {
    "   ", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

std::string_view packet_type_name(std::uint8_t type) {
    switch (type) {
        case 1: return "Text";
        case 2: return "Data";
        case 3: return "Status";
        case 4: return "HP Data";
        default: return "Unknown";
    }
}

// At least `digits` digits, zero-padded, like "%.2d".
char* write_padded(char* w, std::uint32_t v, int digits) {
    char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < digits) tmp[n++] = '0';
    while (n > 0) *w++ = tmp[--n];
    return w;
}

void put_time_stamp(out_buffer& out, std::uint32_t minutes) {
    civil_date d = date_from_day_count(minutes / 1440);
    std::uint32_t in_day = minutes % 1440;
    char* w = out.reserve(32);
    std::string_view month = d.month >= 1 && d.month <= 12 ? MONTHS[d.month] : MONTHS[0];
    for (char c : month) *w++ = c;
    *w++ = ' ';
    w = write_padded(w, d.day, 2);
    *w++ = ' ';
    w = write_padded(w, in_day / 60, 2);
    *w++ = ':';
    w = write_padded(w, in_day % 60, 2);
    *w++ = ' ';
    w = write_padded(w, static_cast<std::uint32_t>(d.year), 4);
    out.commit(w);
}

void put_flags(out_buffer& out, std::uint8_t state) {
    if ((state & 0x07) == 0) {
        out.put("None");
        return;
    }
    if (state & 0x01) out.put("Store & forward mail; ");
    if (state & 0x02) out.put("Delivery confirmation; ");
    if (state & 0x04) out.put("Use address list");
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
    out.put("\nRadio Oriented Synchronous Information (ROSI) Header"
            "\n----------------------------------------------------"
            "\nMobitex Access Number (MAN): ");
    out.put_uint(read_man(p, ROSI_MAN));
    out.put("\nFrame ID: ");
    out.put_uint(get_u8(p, FRAME_ID));
    out.put("\nSequence Number: ");
    out.put_uint(get_u8(p, SEQUENCE_NUMBER));
    out.put("\nData Blocks: ");
    out.put_uint(get_u8(p, DATA_BLOCKS));
    out.put("\n\nMobitex Packet (MPAK) Header"
            "\n----------------------------"
            "\nSender MAN: ");
    out.put_uint(read_man(p, SENDER_MAN));
    out.put("\nAddressee MAN: ");
    out.put_uint(read_man(p, ADDRESSEE_MAN));

    std::uint8_t state = get_u8(p, STATE_BYTE);
    out.put("\nFlags: ");
    if (same_man(p, ROSI_MAN, SENDER_MAN)) {
        put_flags(out, state);
    } else {
        out.put("N/A");
    }
    out.put("\nTraffic State: ");
    out.put(same_man(p, ROSI_MAN, ADDRESSEE_MAN) ? TRAFFIC_STATES[state >> 5] : "N/A");
    out.put("\nPacket Type: ");
    out.put(packet_type_name(get_u8(p, PACKET_TYPE)));
    out.put("\nTime Stamp: ");
    std::uint32_t stamp = get_u24(p, TIME_STAMP);
    if (stamp == 0) {
        out.put("N/A");
    } else {
        put_time_stamp(out, stamp);
    }
    out.put("\nPacket ID: ");
    out.put_uint(get_u8(p, PACKET_ID));
    out.put("\n\nMobitex Packet (MPAK) Body"
            "\n--------------------------");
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
