#pragma once
// The packets assembled so far, as (MAN, packet ID) pairs. A capture comes
// from the air and from strangers' files, so no choice of MANs may slow a
// lookup down: the MANs are hashed with tables drawn at random for each run
// (simple tabulation, which keeps linear probing at O(1) expected cost for
// any set of keys), and the report does not depend on the draw.
//
// Memory follows the distinct MANs only, about 44 bytes each: a record of
// the 256-bit set of packet IDs and the MAN (36 bytes), kept in fixed-size
// chunks that never move, and an index of 4-byte slots at most 3/4 full.
//
// VARNOK_SEEN_SEED in the environment (decimal, or hex after 0x) replaces
// the random draw, so that a benchmark can build a capture that collides
// for a known seed. It is read once per process.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace varnok {

class seen_set {
  public:
    seen_set();  // the forced seed if there is one, else a random one
    explicit seen_set(std::uint64_t seed);
    ~seen_set();
    seen_set(const seen_set&) = delete;
    seen_set& operator=(const seen_set&) = delete;

    // Records (man, id), man below 2^24, and tells whether it was recorded before. Throws
    // std::bad_alloc when memory runs out; the set is then as it was.
    bool test_and_add(std::uint32_t man, std::uint8_t id);
    std::size_t distinct_mans() const { return used_; }
    // For a caller that knows the keys to come: what a test_and_add of man
    // reads first (its index slot) brought toward the cache, and, once that
    // is there, the record the slot names. Hints only.
    void prefetch_slot(std::uint32_t man) const;
    void prefetch_record(std::uint32_t man) const;

    // The MAN's hash under this set's seed; the index takes a slot from its
    // high bits and a 7-bit tag from its low bits.
    std::uint64_t hash(std::uint32_t man) const {
        return table_[man & 0xFF] ^ table_[256 + ((man >> 8) & 0xFF)] ^ table_[512 + ((man >> 16) & 0xFF)];
    }

  private:
    struct chunk;
    void grow_index();
    void place(std::uint32_t slot_value, std::uint64_t h);

    std::uint64_t table_[3 * 256];
    std::unique_ptr<std::uint32_t[]> index_;  // 0, or tag << 25 | record + 1
    unsigned index_bits_ = 0;
    std::size_t used_ = 0;
    std::vector<std::unique_ptr<chunk>> chunks_;
};

}  // namespace varnok
