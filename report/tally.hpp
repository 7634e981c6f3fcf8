#pragma once
// The tally of the reported packets: who, what and when, counted exactly
// (on a thread of its own where asked), and made into a summary's plain
// values on request.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/packet.hpp"
#include "report/decode.hpp"
#include "report/kinds.hpp"
#include "report/summary.hpp"

namespace varnok {

// The packets by type group behind the time chart's stacks. Minutes and
// hours are kept in a window around the first one counted, as wide as
// the bins a chart of them may have on either side: a stamp outside it
// means more bins than a chart holds, and that unit is given up. Days
// are always kept, for themselves and the weeks, months and years they
// make up: a 24-bit stamp names fewer than 11,652 days, one table holds
// each (466 KB, zeroed lazily by the system: a short capture touches a
// page or two of it).
class stack_tally {
  public:
    static constexpr std::uint32_t DAYS = (1u << 24) / 1440 + 1;
    using groups = std::array<std::uint64_t, TYPE_GROUPS>;
    using bin = time_bin;
    using bins = time_bins;

    stack_tally() = default;
    stack_tally(const stack_tally&) = delete;
    stack_tally& operator=(const stack_tally&) = delete;
    ~stack_tally() { std::free(days_); }

    // The tables had, so that add allocates nothing from then on. Throws
    // std::bad_alloc.
    void prepare() {
        if (days_ == nullptr) {
            days_ = static_cast<groups*>(std::calloc(DAYS, sizeof(groups)));
            if (days_ == nullptr) throw std::bad_alloc();
        }
        minutes_.prepare();
        hours_.prepare();
    }
    // minutes: the time stamp; 0, no time stamp, is not counted. Throws
    // std::bad_alloc when a table cannot be had (never once prepared).
    void add(std::uint32_t minutes, std::uint8_t type_code) {
        if (minutes == 0) return;
        minutes &= 0xFFFFFF;
        std::size_t g = type_group(type_code);
        add_day(minutes / 1440, g, 1);
        minutes_.add(minutes, g, 1);
        hours_.add(minutes / 60, g, 1);
    }
    // The chart's bins; none without a time stamp.
    bins chart(std::size_t max_bins = CHART_MAX_BINS) const;

  private:
    // Keys (minutes or hours) within WIDTH of the first one counted.
    class window {
      public:
        static constexpr std::uint32_t WIDTH = CHART_MAX_BINS;
        // The slots' room made, for the first key to take.
        void prepare() { slots_.reserve(2 * WIDTH); }
        void add(std::uint32_t key, std::size_t g, std::uint64_t n) {
            if (over_ || n == 0) return;
            if (slots_.empty()) {
                slots_.resize(2 * WIDTH);
                origin_ = key;
                low_ = high_ = key;
            }
            if (key + WIDTH < origin_ || key >= origin_ + WIDTH) {
                over_ = true;
                slots_.clear();
                slots_.shrink_to_fit();
                return;
            }
            slots_[key + WIDTH - origin_][g] += n;
            low_ = std::min(low_, key);
            high_ = std::max(high_, key);
        }
        // The keys from the lowest to the highest, when they fit in max.
        bool fits(std::size_t max) const { return !over_ && !slots_.empty() && high_ - low_ < max; }
        std::uint32_t low() const { return low_; }
        std::uint32_t high() const { return high_; }
        const groups& at(std::uint32_t key) const { return slots_[key + WIDTH - origin_]; }

      private:
        std::vector<groups> slots_;
        std::uint32_t origin_ = 0, low_ = 0, high_ = 0;
        bool over_ = false;
    };

    void add_day(std::uint32_t day, std::size_t g, std::uint64_t n) {
        if (n == 0) return;
        if (days_ == nullptr) {
            days_ = static_cast<groups*>(std::calloc(DAYS, sizeof(groups)));
            if (days_ == nullptr) throw std::bad_alloc();
        }
        days_[day][g] += n;
        first_day_ = std::min(first_day_, day);
        last_day_ = std::max(last_day_, day);
    }
    groups* days_ = nullptr;
    std::uint32_t first_day_ = DAYS, last_day_ = 0;  // of those counted in days_
    window minutes_, hours_;
};

// The counts of the reported packets, exact, in tables whose memory grows
// with the distinct keys only (MANs, sender and addressee pairs, hours):
// at most 64 bytes a key beyond a fixed megabyte or so (the batches, and
// the room kept for them), with hashes drawn at random for each tally so
// that no choice of keys makes them slow.
//
// A tally of several shards splits its keys among them by their hashes:
// each shard can be counted on a thread of its own (count_part), and no
// two of them hold the same key, so a summary needs no adding of tables.
// A part's tally keeps its packets as they came, for the run's tally to
// count once the part is out.
class traffic_tally {
  public:
    // own_thread: the counting done on a thread of the tally's own, where
    // the system gives one, while the caller goes on (one shard only).
    // whole_run: the tally counts a whole run, and keeps an array of every
    // hour from the start; else it makes room as its keys come. Throws
    // std::bad_alloc.
    explicit traffic_tally(bool own_thread = false, bool whole_run = false, std::size_t shards = 1);
    ~traffic_tally();
    traffic_tally(const traffic_tally&) = delete;
    traffic_tally& operator=(const traffic_tally&) = delete;

    // A reported packet, with its body's class. May throw std::bad_alloc;
    // the counts are then as they were, but for this packet and at most
    // the one before it.
    void count(packet_view packet, body_class body) {
        if (filled_ == BATCH || room_missing_) [[unlikely]]
            make_way();
        keep_keys(fill_[filled_++], packet, body);
    }
    // The same with its body as decoded.
    void count(packet_view packet, const decoded_body& body) { count(packet, class_of(body)); }
    // The packets from the next on counted by type group too, for a
    // page's time chart (the summary's stacks). Throws std::bad_alloc.
    void count_stacks();
    // A tally for a part of the run, which keeps the packets given to it
    // for count_part. Throws std::bad_alloc.
    std::unique_ptr<traffic_tally> for_part() const;
    std::size_t shards() const { return t_.size(); }
    // The bytes a part's tally keeps.
    std::size_t kept_bytes() const { return kept_.size() * BATCH * sizeof(packet_keys); }
    // The packets a part's tally kept, counted into one shard: each shard
    // may be counted on a thread of its own, each once for every part, in
    // any order (the counts do not depend on it). Throws std::bad_alloc,
    // with some of them counted.
    void count_part(const traffic_tally& part, std::size_t shard);
    // The summary of what is counted so far; the tally goes on after it.
    // every_hour: per_hour too, not only the chart's rows.
    traffic_summary summary(const run_stats& totals, bool every_hour = true);
    // Every packet given so far counted, in the caller's thread.
    void settle();

    // What a packet brings the counts: its header block as it is (read
    // by the counting, so that the caller only copies it) and its body's
    // class.
    enum man_role { ROLE_FRAME, ROLE_SENDER, ROLE_ADDRESSEE };
    struct packet_keys {
        std::array<std::uint8_t, BLOCK_SIZE> head;
        body_class body;
    };
    // Packets are gathered into batches of this many, counted in one go,
    // and at most RING batches are in flight.
    static constexpr std::size_t BATCH = 512;
    static constexpr std::size_t RING = 32;

  private:
    struct tables;
    struct batches;

    static void keep_keys(packet_keys& k, packet_view packet, body_class body) {
        packet_view from = get_bytes(packet, 0, BLOCK_SIZE);
        if (from.size() == BLOCK_SIZE) [[likely]] {
            std::memcpy(k.head.data(), from.data(), BLOCK_SIZE);
        } else {
            k.head = {};
            std::copy(from.begin(), from.end(), k.head.begin());
        }
        k.body = body;
    }
    // The full batch on its way, and room for the next packets.
    void make_way();
    // Room in every shard for n more packets, and n packets counted in
    // every one.
    void reserve_all(std::size_t n);
    void count_all(const packet_keys* keys, std::size_t n);

    std::vector<std::unique_ptr<tables>> t_;  // the shards; none in a part's tally
    std::unique_ptr<batches> b_;  // destroyed first: its thread counts into t_
    // A part's tally: its full batches, kept; the one that fills is fill_.
    std::vector<std::unique_ptr<packet_keys[]>> kept_;
    packet_keys* fill_ = nullptr;  // the batch that fills
    std::size_t filled_ = 0;  // packets in it
    bool room_missing_ = true;  // the tables' room for it not made yet
};

}  // namespace varnok
