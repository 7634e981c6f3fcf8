#pragma once
// The report's hot loops at a given vector level (capped at what the
// processor has), so that tests can hold the paths against each other.
// The report itself always uses the level of the run, simd_active().

#include "base/out.hpp"
#include "base/packet.hpp"
#include "base/simd.hpp"
#include "report/decode.hpp"

namespace varnok {

void dump_bytes_at(simd_level level, out_buffer& out, packet_view data, bool terminal = false);
body_tag find_body_tag_at(simd_level level, packet_view area);
char* hex_pairs_at(simd_level level, char* w, packet_view data);
void report_header_at(simd_level level, out_buffer& out, const decoded_header& h);

}  // namespace varnok
