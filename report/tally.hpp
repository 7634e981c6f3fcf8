#pragma once
// The tally of the reported packets: who, what and when, counted exactly
// (on a thread of its own where asked), and made into a summary's plain
// values on request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/packet.hpp"
#include "report/decode.hpp"
#include "report/kinds.hpp"
#include "report/summary.hpp"

namespace varnok {

// The counts of the reported packets, exact, in tables whose memory grows
// with the distinct keys only (MANs, sender and addressee pairs, hours):
// at most 64 bytes a key beyond a fixed megabyte or so (the batches, and
// the room kept for them), with hashes drawn at random for each tally so
// that no choice of keys makes them slow.
class traffic_tally {
  public:
    // own_thread: the counting done on a thread of the tally's own, where
    // the system gives one, while the caller goes on; such a tally counts
    // a whole run, and keeps an array of every hour from the start (a
    // tally without counts a part of one, and makes room as its keys
    // come). Throws std::bad_alloc.
    explicit traffic_tally(bool own_thread = false);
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
    // The summary of what is counted so far; the tally goes on after it.
    // every_hour: per_hour too, not only the chart's rows.
    traffic_summary summary(const run_stats& totals, bool every_hour = true);
    // The packets another tally counted, counted here too, as if each had
    // been counted here (in any order). May throw std::bad_alloc, with
    // some of them counted.
    void add(traffic_tally& other);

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
    void settle();

    std::unique_ptr<tables> t_;
    std::unique_ptr<batches> b_;  // destroyed first: its thread counts into t_
    packet_keys* fill_ = nullptr;  // the batch that fills
    std::size_t filled_ = 0;  // packets in it
    bool room_missing_ = true;  // the tables' room for it not made yet
};

}  // namespace varnok
