#pragma once
// What the selection options ask of a packet, as the command line gives
// them, and a watch rule: plain values, for the option parser, the watch
// file and the run's selection (selection.hpp) alike. Each part left
// unset lets every packet pass.

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace varnok {

struct packet_selection {
    std::vector<std::uint32_t> mans;  // frame MANs (--man), sorted
    std::vector<std::uint32_t> parties;  // senders or addressees (--party), sorted
    std::bitset<256> types;  // type codes (--type)
    bool by_type = false;
    unsigned bodies = 0;  // bits 1 << body_kind (--body); 0: any
    // Seconds from 1984-01-01 00:00:00, both ends included (--since,
    // --until); a packet without a time stamp passes neither.
    std::int64_t since = INT64_MIN, until = INT64_MAX;
    bool by_time = false;
    std::string since_given, until_given;  // as given, to name an empty range
    bool no_repeats = false;
    bool bad_crc = false;  // --bad-crc
    bool leftover = false;  // --leftover: some of the report's bytes not the packet's own
    // --grep: any of these texts, lowered (ASCII), in the body's text.
    std::vector<std::string> grep;
    std::uint64_t count = 0;  // at most this many reported (--count); 0: no limit
    // The options as given, each as --name=VALUE, for the page to name.
    std::vector<std::string> given;
};

// A watch rule: packets its selection lets pass are marked with its name.
struct watch_rule {
    std::string name;
    packet_selection select;
};

}  // namespace varnok
