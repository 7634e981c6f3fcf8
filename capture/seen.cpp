#include "capture/seen.hpp"

namespace varnok {
namespace {

constexpr std::size_t INITIAL_SLOTS = 256;

std::size_t slot_hash(std::uint32_t key) {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

seen_set::seen_set() : slots_(new slot[INITIAL_SLOTS]()), mask_(INITIAL_SLOTS - 1) {}

seen_set::slot& seen_set::find_slot(std::uint32_t key) {
    std::size_t i = slot_hash(key) & mask_;
    while (slots_[i].key != key && slots_[i].key != 0) i = (i + 1) & mask_;
    return slots_[i];
}

void seen_set::grow() {
    std::size_t old_count = mask_ + 1;
    std::unique_ptr<slot[]> old = std::move(slots_);
    try {
        slots_.reset(new slot[old_count * 2]());
    } catch (...) {
        slots_ = std::move(old);
        throw;
    }
    mask_ = old_count * 2 - 1;
    for (std::size_t i = 0; i < old_count; ++i)
        if (old[i].key != 0) find_slot(old[i].key) = old[i];
}

bool seen_set::test_and_add(std::uint32_t man, std::uint8_t id) {
    std::uint32_t key = man + 1;  // MANs are 24-bit, so this never wraps to 0
    slot* s = &find_slot(key);
    if (s->key == 0) {
        if ((used_ + 1) * 2 > mask_ + 1) {  // keep the load at most one half
            grow();
            s = &find_slot(key);
        }
        s->key = key;
        ++used_;
    }
    std::uint64_t bit = std::uint64_t{1} << (id & 63);
    std::uint64_t& word = s->ids[id >> 6];
    bool was = (word & bit) != 0;
    word |= bit;
    return was;
}

}  // namespace varnok
