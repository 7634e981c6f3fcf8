#pragma once
// The header's fields, declared once: the order every output lists them
// in, the text that leads into each in the text report, and its JSON key.
// Both renderers walk this list at compile time, so each field is one
// fixed move of its lead and one write of its value.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace varnok {

enum class header_field {
    MAN, FRAME_IDENTIFIER, SEQUENCE, BLOCKS, SENDER, ADDRESSEE, FLAGS, TRAFFIC_STATE, TYPE, TIME, PACKET_IDENTIFIER
};

struct header_field_info {
    header_field field;
    std::string_view text_lead;  // the section headings before it, then its label
    std::string_view json_lead;  // the comma and key before its value
};

inline constexpr std::array<header_field_info, 11> HEADER_FIELDS = {{
    {header_field::MAN,
     "\nRadio Oriented Synchronous Information (ROSI) Header"
     "\n----------------------------------------------------"
     "\nMobitex Access Number (MAN): ",
     ",\"man\":"},
    {header_field::FRAME_IDENTIFIER, "\nFrame ID: ", ",\"frame_id\":"},
    {header_field::SEQUENCE, "\nSequence Number: ", ",\"sequence\":"},
    {header_field::BLOCKS, "\nData Blocks: ", ",\"blocks\":"},
    {header_field::SENDER,
     "\n\nMobitex Packet (MPAK) Header"
     "\n----------------------------"
     "\nSender MAN: ",
     ",\"sender\":"},
    {header_field::ADDRESSEE, "\nAddressee MAN: ", ",\"addressee\":"},
    {header_field::FLAGS, "\nFlags: ", ",\"flags\":"},
    {header_field::TRAFFIC_STATE, "\nTraffic State: ", ",\"traffic_state\":"},
    {header_field::TYPE, "\nPacket Type: ", ",\"type\":"},
    {header_field::TIME, "\nTime Stamp: ", ",\"time\":"},
    {header_field::PACKET_IDENTIFIER, "\nPacket ID: ", ",\"packet_id\":"},
}};

// The sum of the leads, for the renderers' room budgets.
constexpr std::size_t header_leads_size(std::string_view header_field_info::*lead) {
    std::size_t n = 0;
    for (const header_field_info& f : HEADER_FIELDS) n += (f.*lead).size();
    return n;
}

// fn(std::integral_constant<std::size_t, I>) for each field in order.
// Always inlined, so that a renderer's vector form gets the whole walk.
template <class Fn> [[gnu::always_inline]] inline void for_each_header_field(Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
        (fn(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<HEADER_FIELDS.size()>{});
}

}  // namespace varnok
