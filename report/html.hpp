#pragma once
// The --html page: one self-contained HTML5 document with the packets as
// the JSON Lines renderer writes them, the summary and its charts, and the
// page's own style and script, allowed by their hashes and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/out.hpp"
#include "report/summary.hpp"

namespace varnok {

// A page whose packets come to more than this many bytes is refused. In
// Chromium, measured: a tab takes some 2.2 times its page in memory (9.5
// GB for a page of 4.3 GB, 5 million packets, which opens and filters); a
// script that kept every packet parsed gave that page up while it loaded.
// Half that page: a tab of some 5 GB.
constexpr std::uint64_t PAGE_PACKET_BYTES = std::uint64_t{2} << 30;

struct page_info {
    std::string_view capture_name;  // as given on the command line
    std::string_view selection;  // the selection options as text; empty for none
    std::string_view station_lead = {};  // first in every packet's object (see json_packet)
    std::string_view policy = {};  // the page's policy where not page_policy() (a served page)
    std::string_view notice = {};  // a line under the header, such as what the page leaves out
    std::uint64_t packet_bytes = PAGE_PACKET_BYTES;  // the most the packets may come to (see page_parts_sink)
};

// The page's Content-Security-Policy: its own style and script by hash.
std::string_view page_policy();
// The served page's: its live script as well, and its own server to fetch
// its stream and summary from.
std::string_view live_page_policy();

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
    // packet_bytes: the most that the packets may come to; a packet that
    // would start past it has the page refused: what was written from the
    // list on is taken back where `to` can, and the refusal stands in its
    // place (else after the last packet written, its array ended); every
    // write from then on fails.
    explicit page_parts_sink(byte_sink& to, std::size_t part_bytes = PART_BYTES,
                             std::uint64_t packet_bytes = PAGE_PACKET_BYTES)
        : to_(to), part_bytes_(part_bytes), packet_bytes_(packet_bytes) {}
    bool write(const char* data, std::size_t len) override;
    // The bound that the packets passed, once the page is refused; else 0.
    std::uint64_t refused() const { return place_ == place::REFUSED ? packet_bytes_ : 0; }

  private:
    bool refuse(const char* from, const char* to);

    byte_sink& to_;
    std::size_t part_bytes_;
    std::uint64_t packet_bytes_;
    enum class place { HEAD, ARRAY, TAIL, REFUSED } place_ = place::HEAD;
    std::size_t matched_ = 0;  // of the array's opening, in the head
    std::uint64_t head_ = 0;  // bytes up to the array's "["
    std::size_t list_matched_ = 0;  // of the list's opening
    std::uint64_t list_at_ = 0;  // where the list starts; 0: none in the head
    std::size_t in_part_ = 0;  // bytes in the current element
    std::uint64_t in_parts_before_ = 0;  // in the elements before it
    bool line_end_ = false;  // the array's last byte was a line feed
};

// Why a page was refused, for its end and for the message.
std::string page_refusal_text(std::uint64_t packet_bytes);

// Everything before the first packet, the list's place and the script
// among it, up to the packet array's "[".
void html_page_begin(out_buffer& out, const page_info& info);
// The packet array's "]" and everything after it: the summary and its
// charts (the time chart's stacks as the tally counted them).
// read_failed: the capture could not be read to its end.
// lead: first in the summary's object (the station's key).
// live: for the served page, the settings of its live script (a JSON
// object of the server's own), which then follows the page's script.
void html_page_end(out_buffer& out, const traffic_summary& summary, bool read_failed,
                   std::string_view lead = {}, std::string_view live = {});
// The summary's section alone: its object, the totals and the charts.
void html_summary_section(out_buffer& out, const traffic_summary& summary, std::string_view lead = {});
// What the section holds after its opening tag: the heading, the totals
// and the charts, up to and with its closing tag.
void html_summary_parts(out_buffer& out, const traffic_summary& summary);

}  // namespace varnok
