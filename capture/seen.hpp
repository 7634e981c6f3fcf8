#pragma once
// The packets assembled so far, as (MAN, packet ID) pairs: a hash table
// keyed by MAN whose slots hold a 256-bit set of packet IDs. Memory grows
// with the number of distinct MANs only; a lookup costs O(1) on average.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace varnok {

class seen_set {
  public:
    seen_set();
    // Records (man, id) and tells whether it was recorded before.
    // Throws std::bad_alloc when the table cannot grow.
    bool test_and_add(std::uint32_t man, std::uint8_t id);
    std::size_t distinct_mans() const { return used_; }

  private:
    struct slot {
        std::uint32_t key;  // MAN + 1; 0 marks an empty slot
        std::uint64_t ids[4];
    };
    slot& find_slot(std::uint32_t key);
    void grow();

    std::unique_ptr<slot[]> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

}  // namespace varnok
