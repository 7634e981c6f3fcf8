#include "capture/seen.hpp"

#include "base/random.hpp"

#include <cstdlib>
#include <cstring>

namespace varnok {
namespace {

constexpr unsigned INITIAL_INDEX_BITS = 8;
constexpr unsigned CHUNK_BITS = 12;  // 4096 records, 144 KiB
constexpr std::size_t CHUNK_RECORDS = std::size_t{1} << CHUNK_BITS;
constexpr unsigned TAG_SHIFT = 25;  // record numbers + 1 go up to 2^24
constexpr std::uint32_t RECORD_MASK = (std::uint32_t{1} << TAG_SHIFT) - 1;

// Decimal, or hex after 0x; anything else is no seed.
bool parse_seed(const char* text, std::uint64_t& seed) {
    if (text == nullptr || *text == '\0') return false;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
        if (*text == '\0') return false;
    }
    std::uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        int d;
        char c = *text;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    seed = v;
    return true;
}

std::uint64_t run_seed() {
    static const struct forced {
        bool set = false;
        std::uint64_t seed = 0;
        forced() { set = parse_seed(std::getenv("VARNOK_SEEN_SEED"), seed); }
    } f;
    return f.set ? f.seed : random_seed();
}

}  // namespace

struct seen_set::chunk {
    std::uint64_t ids[CHUNK_RECORDS][4];
    std::uint32_t man[CHUNK_RECORDS];
};

seen_set::seen_set() : seen_set(run_seed()) {}

seen_set::seen_set(std::uint64_t seed) : index_(new std::uint32_t[std::size_t{1} << INITIAL_INDEX_BITS]()) {
    index_bits_ = INITIAL_INDEX_BITS;
    std::uint64_t state = seed;
    for (std::uint64_t& word : table_) word = splitmix64(state);
}

seen_set::~seen_set() = default;

// Linear probing from the slot the hash's high bits name.
void seen_set::place(std::uint32_t slot_value, std::uint64_t h) {
    std::size_t mask = (std::size_t{1} << index_bits_) - 1;
    std::size_t i = static_cast<std::size_t>(h >> (64 - index_bits_));
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = slot_value;
}

void seen_set::grow_index() {
    // The new index is filled from the records, so the old one goes only
    // once the new one is there: a failed allocation changes nothing.
    std::unique_ptr<std::uint32_t[]> bigger(new std::uint32_t[std::size_t{2} << index_bits_]());
    std::unique_ptr<std::uint32_t[]> old = std::move(index_);
    index_ = std::move(bigger);
    ++index_bits_;
    for (std::size_t r = 0; r < used_; ++r) {
        std::uint64_t h = hash(chunks_[r >> CHUNK_BITS]->man[r & (CHUNK_RECORDS - 1)]);
        place(static_cast<std::uint32_t>((h & 0x7F) << TAG_SHIFT) | static_cast<std::uint32_t>(r + 1), h);
    }
}

void seen_set::prefetch_slot(std::uint32_t man) const {
    __builtin_prefetch(&index_[static_cast<std::size_t>(hash(man) >> (64 - index_bits_))]);
}

void seen_set::prefetch_record(std::uint32_t man) const {
    std::uint32_t v = index_[static_cast<std::size_t>(hash(man) >> (64 - index_bits_))];
    if (v == 0) return;
    std::size_t record = (v & RECORD_MASK) - 1;
    const chunk& c = *chunks_[record >> CHUNK_BITS];
    __builtin_prefetch(&c.man[record & (CHUNK_RECORDS - 1)]);
    __builtin_prefetch(&c.ids[record & (CHUNK_RECORDS - 1)]);
}

bool seen_set::test_and_add(std::uint32_t man, std::uint8_t id) {
    std::uint64_t h = hash(man);
    std::uint32_t tag = static_cast<std::uint32_t>((h & 0x7F) << TAG_SHIFT);
    std::size_t mask = (std::size_t{1} << index_bits_) - 1;
    std::size_t i = static_cast<std::size_t>(h >> (64 - index_bits_));
    std::size_t record;
    for (;; i = (i + 1) & mask) {
        std::uint32_t v = index_[i];
        if (v == 0) break;
        if ((v & ~RECORD_MASK) != tag) continue;
        record = (v & RECORD_MASK) - 1;
        chunk& c = *chunks_[record >> CHUNK_BITS];
        if (c.man[record & (CHUNK_RECORDS - 1)] != man) continue;
        std::uint64_t& word = c.ids[record & (CHUNK_RECORDS - 1)][id >> 6];
        std::uint64_t bit = std::uint64_t{1} << (id & 63);
        bool was = (word & bit) != 0;
        word |= bit;
        return was;
    }

    // A new MAN. Both allocations come before any change that would have
    // to be undone.
    bool regrow = (used_ + 1) * 4 > (std::size_t{3} << index_bits_);  // keep the index at most 3/4 full
    if (regrow) grow_index();
    record = used_;
    if ((record & (CHUNK_RECORDS - 1)) == 0 && (record >> CHUNK_BITS) == chunks_.size()) {
        std::unique_ptr<chunk> fresh(new chunk);  // uninitialised: pages are touched only as records fill
        chunks_.push_back(std::move(fresh));
    }
    chunk& c = *chunks_[record >> CHUNK_BITS];
    std::size_t at = record & (CHUNK_RECORDS - 1);
    c.man[at] = man;
    std::memset(c.ids[at], 0, sizeof c.ids[at]);
    c.ids[at][id >> 6] = std::uint64_t{1} << (id & 63);
    place(tag | static_cast<std::uint32_t>(record + 1), h);
    ++used_;
    return false;
}

}  // namespace varnok
