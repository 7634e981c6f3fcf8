#pragma once
// The --html page: one self-contained HTML5 document with the packets as
// the JSON Lines renderer writes them, the summary and its charts, and the
// page's own style and script, allowed by their hashes and nothing else.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/out.hpp"
#include "report/summary.hpp"

namespace varnok {

struct page_info {
    std::string_view capture_name;  // as given on the command line
    std::string_view selection;  // the selection options as text; empty for none
    std::string_view station_lead = {};  // first in every packet's object (see json_packet)
    std::string_view policy = {};  // the page's policy where not page_policy() (a served page)
    std::string_view notice = {};  // a line under the header, such as what the page leaves out
};

// The page's Content-Security-Policy: its own style and script by hash.
std::string_view page_policy();

// The page on its way out, its packet array cut into several script
// elements of the class varnok-packets, each under 64 MiB: where an
// element holds part_bytes, the next packet starts a new one. A browser
// keeps each element's text as one string, and a string has a limit (some
// 512 million characters in Chromium): one element for every packet would
// come back empty past it. The renderers write one array; cutting it here,
// in the stream, gives the same page from one thread and from several.
// What stands between two elements of the array in place of a comma: the
// end of one and the start of the next (for a page written in pieces of
// its own, as a server does).
std::string_view page_next_part();

class page_parts_sink final : public byte_sink {
  public:
    static constexpr std::size_t PART_BYTES = std::size_t{63} << 20;
    explicit page_parts_sink(byte_sink& to, std::size_t part_bytes = PART_BYTES) : to_(to), part_bytes_(part_bytes) {}
    bool write(const char* data, std::size_t len) override;

  private:
    byte_sink& to_;
    std::size_t part_bytes_;
    enum class place { HEAD, ARRAY, TAIL } place_ = place::HEAD;
    std::size_t matched_ = 0;  // of the array's opening, in the head
    std::size_t in_part_ = 0;  // bytes in the current element
    bool line_end_ = false;  // the array's last byte was a line feed
};

// Everything before the first packet, up to the packet array's "[".
void html_page_begin(out_buffer& out, const page_info& info);
// The packet array's "]" and everything after it: the summary, its
// charts (the time chart's stacks as the tally counted them), the list's
// place and the script. read_failed: the capture could not be read to its
// end.
// lead: first in the summary's object (the station's key).
void html_page_end(out_buffer& out, const traffic_summary& summary, bool read_failed,
                   std::string_view lead = {});

}  // namespace varnok
