#pragma once
// What the server serves, kept apart from the network: the last packets
// reported, each as its server-sent event and JSON object, with the
// fields that a selection and the metrics ask of it; the run's summary
// and counts. The run adds to it on its own thread; the server reads it
// on another.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/packet.hpp"
#include "report/charts.hpp"
#include "report/decode.hpp"
#include "report/html.hpp"
#include "report/kinds.hpp"
#include "report/summary.hpp"
#include "report/tally.hpp"

namespace varnok {

// The fields of a packet that a selection and the metrics look at.
struct packet_fields {
    std::uint32_t man = 0, sender = 0, addressee = 0;
    std::uint32_t stamp = 0;  // minutes since 1984-01-01; 0: none
    std::uint8_t type = 0;
    std::uint8_t body_kind = 0;  // body_kind
    std::uint16_t tag_at = 0;  // where the tag that settled it starts (body_tag)
    std::uint8_t body_class = 0;  // body_class
    bool repeat = false, bad_crc = false, leftover = false;
    bool watched = false;  // some watch rule matched it
};

// A selection of packets as a query asks for it: which pass, and how many
// of them at most (0: all).
class packet_filter {
  public:
    virtual ~packet_filter() = default;
    // packet: its bytes as assembled, for what the fields do not tell
    // (the header's other values, the body's text).
    virtual bool passes(const packet_fields& fields, packet_view packet) const = 0;
    virtual std::uint64_t count() const = 0;
};

struct kept_packet {
    std::uint64_t seq = 0;  // from 1, in the order reported
    std::uint64_t line = 0;  // the packet's line, as its JSON object has it
    packet_fields fields;
    // "id: LINE\ndata: JSON\n\n": the event as every stream sends it.
    std::string event;
    std::size_t json_at = 0, json_size = 0;
    std::string_view json() const { return std::string_view(event).substr(json_at, json_size); }
    // The packet's bytes as assembled.
    std::vector<std::uint8_t> bytes;
    packet_view packet() const { return packet_view(bytes.data(), bytes.size()); }
};
using kept_ptr = std::shared_ptr<const kept_packet>;


// The packets on their way from the run's thread to the server's: each
// one's bytes, marks and body kind copied into a block of records that
// goes over whole. The run's thread neither renders nor allocates a
// packet; its objects are rendered on the other side.
class packet_handoff {
  public:
    // The run's side. May throw std::bad_alloc.
    void put(packet_view packet, const packet_marks& marks, const decoded_body& body);
    std::size_t staged() const { return staged_; }
    // Enough is staged to go over now.
    bool full() const { return staged_ >= FLUSH_PACKETS || stage_.size >= FLUSH_BYTES; }
    static constexpr std::size_t FLUSH_PACKETS = 256, FLUSH_BYTES = 128 << 10;
    // A block's room: enough for the largest record past FLUSH_BYTES.
    static constexpr std::size_t BLOCK_BYTES = FLUSH_BYTES + (8 << 10);
    // What is staged goes over, with the run's counts as of now.
    void flush(const run_stats& counts);
    void end(const run_stats& counts, bool read_failed);

    // Records, one after the other, in memory of its own (never filled
    // with anything first).
    struct block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::string_view records() const { return {data.get(), size}; }
    };

    // The other side.
    struct taken {
        std::vector<block> blocks;  // oldest first
        std::size_t packets = 0;
        run_stats counts;
        bool ended = false, read_failed = false;
    };
    // Waits for records or the end; false once nothing more is to come
    // (the end taken, or stop()). The blocks of the last take are given
    // back for the run to fill again.
    bool take(taken& t);
    // Blocks of `bytes` in all, made and touched now and used again from
    // then on, so that the run's thread need not touch fresh memory when
    // the server falls behind on a burst.
    void set_ready(std::size_t bytes);
    void stop();

    // Each record of `records` in turn: the packet, its marks (valid
    // during the call) and the fields the run's thread found.
    struct record {
        packet_view packet;
        packet_marks marks;
        body_tag tag{BODY_PLAIN, 0};  // the tag that settled its kind
        std::uint8_t body_class = 0;
        bool leftover = false;
    };
    template <typename Fn> static void each(std::string_view records, Fn&& fn);

  private:
    static record read_record(std::string_view& records, std::vector<std::string_view>& names);

    block stage_;
    std::size_t staged_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<block> pending_, free_;
    std::size_t pending_packets_ = 0, ready_blocks_ = 0;
    run_stats counts_;
    bool counts_new_ = false, ended_ = false, read_failed_ = false, end_taken_ = false, stopped_ = false;
};

template <typename Fn> void packet_handoff::each(std::string_view records, Fn&& fn) {
    std::vector<std::string_view> names;
    while (!records.empty()) fn(read_record(records, names));
}

class packet_feed {
  public:
    // keep: how many packets are kept at most (from 1). lead: first in
    // every packet's object and in the summary's (--station).
    explicit packet_feed(std::size_t keep, std::string lead = {});
    packet_feed(const packet_feed&) = delete;
    packet_feed& operator=(const packet_feed&) = delete;

    // The server's side, on a thread of its own: the records that come
    // over, rendered, until nothing more is to come. May throw
    // std::bad_alloc.
    void serve_from(packet_handoff& from);
    // A packet reported: kept, or (null) only counted, as one that the
    // packets after it would push out before it could be seen.
    void add(packet_view packet, const packet_fields& fields, std::uint64_t line, std::shared_ptr<kept_packet> kept);
    void set_counts(const run_stats& counts);
    void set_ended(bool read_failed);
    // Called on the adding thread when a packet comes and none came since
    // the last take() (or since this was set): the reader's wake-up.
    void on_new(std::function<void()> wake);

    // The reader's side.
    // Up to `max` packets from sequence number `from` on; from is moved
    // past them. Packets asked for that are no longer kept are skipped
    // (their number in `skipped`), from the oldest kept on.
    std::vector<kept_ptr> take(std::uint64_t& from, std::size_t max, std::uint64_t& skipped);
    // Every kept packet, oldest first; reported: set to how many the run
    // had reported then.
    std::vector<kept_ptr> all(std::uint64_t* reported = nullptr) const;
    // The sequence number of the first packet after that line (a stream's
    // Last-Event-ID): the next to come when it is past every kept packet,
    // and one no longer kept when packets after it are gone (so that the
    // take that follows counts them as skipped; those before the lines
    // remembered count as after it).
    std::uint64_t resume_after(std::uint64_t line) const;
    std::uint64_t next_seq() const;
    std::size_t keep() const { return keep_; }
    std::uint64_t kept() const;
    std::uint64_t reported() const;
    // The lines read, as the run last said (more often than its counts).
    std::atomic<std::uint64_t> lines_read{0};

    // The --json --stats object of the run so far, with its line feed.
    std::string summary_json();
    // The page's end, after its packet array: summary, charts and script
    // (and the live script with its settings, where not empty).
    std::string page_end(std::string_view live = {});
    // The page's summary section as of now, for the live page to redraw
    // its totals and charts (the number reported in place of the
    // summary's object): made afresh at most every SECTION_AGE, so that
    // many pages asking cost the run one summary that often.
    std::shared_ptr<const std::string> summary_section();
    static constexpr auto SECTION_AGE = std::chrono::milliseconds(200);
    // The run's metrics in the text exposition format.
    std::string metrics();

  private:
    mutable std::mutex m_;
    std::size_t keep_;
    std::string lead_;
    std::deque<kept_ptr> ring_;
    // The lines of the last packets no longer kept (as many as are kept
    // and 4096 more),
    // and how many are gone in all: what a stream resumed from before the
    // oldest kept has missed.
    std::deque<std::uint64_t> gone_lines_;
    std::uint64_t gone_ = 0;
    std::uint64_t next_seq_ = 1;
    run_stats counts_;
    bool ended_ = false, read_failed_ = false;
  public:
    bool ended() const;

  private:
    traffic_tally tally_;
    std::array<std::uint64_t, 256> by_type_{};
    std::array<std::uint64_t, BODY_CLASSES> by_body_{};  // by body_class
    std::uint64_t leftover_ = 0;
    std::function<void()> wake_;
    bool woken_ = false;
    std::shared_ptr<const std::string> section_;
    std::chrono::steady_clock::time_point section_at_;
};

// A query's part as its bytes: %XX decoded and "+" as a space.
std::string url_decoded(std::string_view s);

// One metric in the text exposition format: its help, type and value.
void put_metric(std::string& t, std::string_view name, std::string_view type, std::string_view help,
                std::uint64_t value);
// Its help and type alone, for a metric with labels.
void put_metric_head(std::string& t, std::string_view name, std::string_view type, std::string_view help);

}  // namespace varnok
