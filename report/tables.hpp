#pragma once
// The names of coded header values, as {value, text} tables that every
// output format shares.

#include <array>
#include <cstdint>
#include <string_view>

namespace varnok {

struct token {
    std::uint8_t value;
    std::string_view text;
};

// Bits of the state byte, in the order the report lists them. The text
// report ends each of the first two with "; ", which is its own framing.
constexpr std::array<token, 3> FLAG_BITS = {{
    {0x01, "Store & forward mail"},
    {0x02, "Delivery confirmation"},
    {0x04, "Use address list"},
}};
constexpr std::uint8_t FLAG_MASK = 0x07;

// The state byte's top three bits.
constexpr std::array<token, 8> TRAFFIC_STATES = {{
    {0, "OK"},
    {1, "Delivered from mailbox"},
    {2, "Could not be delivered, stored in mailbox"},
    {3, "Destination cannot be reached"},
    {4, "Bad message format"},
    {5, "Network congested"},
    {6, "Technical network error"},
    {7, "Busy (not implemented)"},
}};

constexpr std::array<token, 4> PACKET_TYPES = {{
    {1, "Text"},
    {2, "Data"},
    {3, "Status"},
    {4, "HP Data"},
}};
constexpr std::string_view UNKNOWN_TYPE = "Unknown";

constexpr std::array<token, 12> MONTHS = {{
    {1, "Jan"}, {2, "Feb"}, {3, "Mar"}, {4, "Apr"}, {5, "May"}, {6, "Jun"},
    {7, "Jul"}, {8, "Aug"}, {9, "Sep"}, {10, "Oct"}, {11, "Nov"}, {12, "Dec"},
}};
constexpr std::string_view NO_MONTH = "   ";
constexpr std::size_t MONTH_SIZE = 3;  // every month's text, and NO_MONTH

// Tables whose values run 1, 2, ... (or 0, 1, ...) in order are read by
// index; the checks below keep them so.
template <std::size_t N> constexpr bool runs_from(const std::array<token, N>& table, unsigned first) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].value != first + i) return false;
    return true;
}
static_assert(runs_from(PACKET_TYPES, 1) && runs_from(TRAFFIC_STATES, 0) && runs_from(MONTHS, 1));
static_assert([] {
    for (const token& m : MONTHS)
        if (m.text.size() != MONTH_SIZE) return false;
    return NO_MONTH.size() == MONTH_SIZE;
}());

constexpr std::string_view packet_type_text(std::uint8_t type) noexcept {
    return type >= 1 && type <= PACKET_TYPES.size() ? PACKET_TYPES[type - 1u].text : UNKNOWN_TYPE;
}
constexpr std::string_view traffic_state_text(std::uint8_t state) noexcept {
    return state < TRAFFIC_STATES.size() ? TRAFFIC_STATES[state].text : std::string_view();
}
constexpr std::string_view month_text(unsigned month) noexcept {
    return month >= 1 && month <= MONTHS.size() ? MONTHS[month - 1].text : NO_MONTH;
}

}  // namespace varnok
