#include "report/tally.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/zeroed.hpp"
#include "report/times.hpp"

namespace varnok {
namespace {

// Simple tabulation, tables drawn at random: a 24-bit key by three of
// them, a 48-bit one by six. Linear probing keeps O(1) expected cost with
// it for any set of keys.
class key_hash {
  public:
    explicit key_hash(std::uint64_t seed) {
        for (std::uint64_t& word : table_) word = splitmix64(seed);
    }
    std::uint64_t of24(std::uint64_t k) const {
        return table_[k & 0xFF] ^ table_[256 + (k >> 8 & 0xFF)] ^ table_[512 + (k >> 16 & 0xFF)];
    }
    std::uint64_t of48(std::uint64_t k) const { return of24(k & 0xFFFFFF) ^ high24(k >> 24); }
    // What the high 24 bits of a 48-bit key add to its hash.
    std::uint64_t high24(std::uint64_t k) const {
        return table_[768 + (k & 0xFF)] ^ table_[1024 + (k >> 8 & 0xFF)] ^ table_[1280 + (k >> 16 & 0xFF)];
    }

  private:
    std::array<std::uint64_t, 6 * 256> table_;
};

// A packet's counts per MAN: as the frame's, the sender's and the
// addressee's, each the low 32 bits. 16 bytes.
struct man_slot {
    std::uint32_t key;  // the MAN + 1; 0: empty
    std::array<std::uint32_t, 3> low;
    bool empty() const { return key == 0; }
    std::uint64_t id() const { return key - 1; }
    void claim(std::uint64_t man) { key = static_cast<std::uint32_t>(man + 1); }
    static std::uint64_t hash(const key_hash& h, std::uint64_t man) { return h.of24(man); }
};

// A sender and addressee pair: its count and its earliest and latest
// stamps, in 16 bytes. The count is never 0 in a used slot: it runs from
// 1 to 2^32 - 1 and starts again at 1, each round told in the spill.
struct pair_slot {
    std::uint64_t key_early;  // sender << 24 | addressee, the earliest's low 16 bits above
    std::uint32_t early_late;  // the earliest's high 8 bits, the latest above
    std::uint32_t count;
    bool empty() const { return count == 0; }
    std::uint64_t id() const { return key_early & 0xFFFFFFFFFFFF; }
    std::uint32_t earliest() const {
        return static_cast<std::uint32_t>(key_early >> 48) | (early_late & 0xFF) << 16;
    }
    std::uint32_t latest() const { return early_late >> 8; }
    void set_times(std::uint32_t early, std::uint32_t late) {
        key_early = id() | std::uint64_t{early & 0xFFFF} << 48;
        early_late = early >> 16 | late << 8;
    }
    void claim(std::uint64_t pair) { key_early = pair; }
    static std::uint64_t hash(const key_hash& h, std::uint64_t pair) { return h.of48(pair); }
};

// An hour's count, in 8 bytes.
struct hour_slot {
    std::uint32_t key;  // the hour + 1; 0: empty
    std::uint32_t low;
    bool empty() const { return key == 0; }
    std::uint64_t id() const { return key - 1; }
    void claim(std::uint64_t hour) { key = static_cast<std::uint32_t>(hour + 1); }
    static std::uint64_t hash(const key_hash& h, std::uint64_t hour) { return h.of24(hour); }
};

// Open addressing with linear probing from the slot the hash's high bits
// name. A slot holds its whole record, so a prefetch of it is all a later
// lookup needs. Growing doubles the slots once more than 3/4 are used, or
// when the room asked for would fill more than 7/8: in a large table a
// key then costs at most 4 slots while the old and the new are both
// there. As the slots come in hash order, the new ones are filled in
// order too.
template <class Slot> class slot_table {
  public:
    static constexpr unsigned FIRST_BITS = 4;

    explicit slot_table(const key_hash& hash) : hash_(hash), slots_(zeroed_array<Slot>(size())) {}

    std::uint64_t hash(std::uint64_t key) const { return Slot::hash(hash_, key); }
    std::size_t index(std::uint64_t h) const { return static_cast<std::size_t>(h >> (64 - bits_)); }
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[index(h)], 1); }

    // Whether the table is to grow before n more keys come.
    bool full_for(std::size_t n) const { return used_ * 4 > size() * 3 || (used_ + n) * 8 > size() * 7; }
    // Room for n more keys, so that the slots of up to n new ones come
    // without an allocation. May throw std::bad_alloc, changing nothing.
    void reserve(std::size_t n) {
        while (full_for(n)) grow();
    }
    // How many new keys the slots take as they are.
    std::size_t room() const { return used_ < size() / 8 * 7 ? size() / 8 * 7 - used_ : 0; }
    // The pages of the table to grow into made as the keys come, from half
    // full on, in step with them: whole once this one is 3/4 full, so that
    // growing only moves the keys, and with the table no more memory a
    // key than at the growth itself. A large table's pages take as long
    // to make as its keys to move, and the counting waits for a growth.
    // Where the memory cannot be had, the growth has it as before.
    void make_ready() {
        std::size_t half = size() / 2;
        if (size() * 2 * sizeof(Slot) < READY_FROM || used_ <= half) return;
        try {
            if (!next_) next_ = zeroed_array<Slot>(size() * 2, false);
        } catch (const std::bad_alloc&) {
            return;
        }
        std::size_t want = std::min(size() * 2, (used_ - half) * 8);
        constexpr std::size_t STEP = READY_FROM / sizeof(Slot);
        want -= want % STEP;
        if (want <= ready_) return;
        make_pages(&next_[ready_], (want - ready_) * sizeof(Slot));
        ready_ = want;
    }
    // The key's slot, claimed when it is new (after reserve).
    Slot& find(std::uint64_t key, std::uint64_t h) {
        std::size_t mask = size() - 1;
        for (std::size_t i = index(h);; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.empty()) {
                s.claim(key);
                ++used_;
                return s;
            }
            if (s.id() == key) return s;
        }
    }
    template <class Fn> void each(Fn&& fn) const {
        for (std::size_t i = 0; i < size(); ++i)
            if (!slots_[i].empty()) fn(slots_[i]);
    }
    std::size_t used() const { return used_; }
    std::size_t size() const { return std::size_t{1} << bits_; }

  private:
    // Tables from this size on are made ready a huge page at a time.
    static constexpr std::size_t READY_FROM = std::size_t{2} << 20;
    void grow() {
        zeroed<Slot> bigger = next_ ? std::move(next_) : zeroed_array<Slot>(size() * 2);
        ready_ = 0;
        std::size_t mask = size() * 2 - 1;
        for (std::size_t i = 0; i < size(); ++i) {
            const Slot& s = slots_[i];
            if (s.empty()) continue;
            std::size_t at = static_cast<std::size_t>(hash(s.id()) >> (64 - bits_ - 1));
            while (!bigger[at].empty()) at = (at + 1) & mask;
            bigger[at] = s;
        }
        slots_ = std::move(bigger);
        ++bits_;
    }

    const key_hash& hash_;
    unsigned bits_ = FIRST_BITS;
    std::size_t used_ = 0;
    zeroed<Slot> slots_;
    zeroed<Slot> next_;  // the table to grow into, its first ready_ slots' pages made
    std::size_t ready_ = 0;
};

// The hours' counts: one count for every hour a stamp can name (about
// 1.1 MB), looked up with no hash and walked in time order with no sort,
// its pages made as hours in them come. A tally of a few packets (a part
// of a threaded run) starts with a table instead and takes the array once
// that costs less than 64 bytes for each hour counted. A count is never 0
// once counted: it runs from 1 to 2^32 - 1 and starts again at 1, each
// round told in the spill.
class hour_counts {
  public:
    static constexpr std::size_t HOURS = 0xFFFFFF / 60 + 1;
    // The table's size at which it gives way: the array and a table of
    // this size 3/4 full together cost under 64 bytes an hour (and the
    // room a tally asks for makes no table of this size grow sooner).
    static constexpr std::size_t LAST_SPARSE_SLOTS = std::size_t{1} << 16;
    static_assert((HOURS * 4 + LAST_SPARSE_SLOTS * sizeof(hour_slot)) / (LAST_SPARSE_SLOTS * 3 / 4) < 64);

    hour_counts(const key_hash& hash, bool flat) {
        if (flat) {
            dense_ = zeroed_array<std::uint32_t>(HOURS, false);
        } else {
            sparse_ = std::make_unique<slot_table<hour_slot>>(hash);
        }
    }

    std::uint64_t hash(std::uint32_t hour) const { return sparse_ ? sparse_->hash(hour) : 0; }
    // Room for n more hours. May throw std::bad_alloc, changing nothing.
    void reserve(std::size_t n = 1) {
        if (!sparse_ || !sparse_->full_for(n)) return;
        if (sparse_->size() < LAST_SPARSE_SLOTS) {
            sparse_->reserve(n);
            return;
        }
        zeroed<std::uint32_t> all = zeroed_array<std::uint32_t>(HOURS, false);
        sparse_->each([this, &all](const hour_slot& s) {
            all[s.id()] = s.low;
            seen(static_cast<std::uint32_t>(s.id()));
        });
        dense_ = std::move(all);
        sparse_.reset();
    }
    // An hour counted in the array: the walks need go no further.
    void seen(std::uint32_t hour) {
        lo_ = std::min(lo_, hour);
        hi_ = std::max(hi_, hour);
    }
    // The hours the array's counts lie in, from..to - 1 (none when empty).
    std::size_t from() const { return lo_; }
    std::size_t to() const { return lo_ <= hi_ ? std::size_t{hi_} + 1 : lo_; }
    // The counts of every hour, once they are in their array; else null.
    std::uint32_t* dense() { return dense_.get(); }
    // How many new hours the counts take as they are.
    std::size_t room() const { return sparse_ ? sparse_->room() : SIZE_MAX; }
    // The low part of the hour's count (after reserve).
    std::uint32_t& low(std::uint32_t hour, std::uint64_t h) {
        if (sparse_) return sparse_->find(hour, h).low;
        seen(hour);
        return dense_[hour];
    }
    std::size_t count() const {
        if (sparse_) return sparse_->used();
        return static_cast<std::size_t>(
            std::count_if(dense_.get() + from(), dense_.get() + to(), [](std::uint32_t n) { return n != 0; }));
    }
    // fn(hour, low) for every hour counted, in time order.
    template <class Fn> void each(Fn&& fn) const {
        if (!sparse_) {
            for (std::size_t hour = from(); hour < to(); ++hour)
                if (dense_[hour] != 0) fn(static_cast<std::uint32_t>(hour), dense_[hour]);
            return;
        }
        std::vector<hour_slot> in_order;
        in_order.reserve(sparse_->used());
        sparse_->each([&in_order](const hour_slot& s) { in_order.push_back(s); });
        std::sort(in_order.begin(), in_order.end(), [](const hour_slot& a, const hour_slot& b) { return a.key < b.key; });
        for (const hour_slot& s : in_order) fn(static_cast<std::uint32_t>(s.id()), s.low);
    }

  private:
    std::unique_ptr<slot_table<hour_slot>> sparse_;  // null once dense
    zeroed<std::uint32_t> dense_;
    std::uint32_t lo_ = HOURS, hi_ = 0;  // the first and last hour in dense_
};

// The spill's keys: which table, which count, which key.
constexpr std::uint64_t SPILL_MAN = 1ull << 60, SPILL_PAIR = 2ull << 60, SPILL_HOUR = 3ull << 60;

// The ten with the most packets, ties to the smaller key.
template <class T, class Less> void keep_best(std::vector<T>& best, const T& x, Less less) {
    if (best.size() == SUMMARY_TOP && !less(x, best.back())) return;
    if (best.size() == SUMMARY_TOP) best.pop_back();
    best.insert(std::upper_bound(best.begin(), best.end(), x, less), x);
}

}  // namespace

struct traffic_tally::tables {
    key_hash hash;
    slot_table<man_slot> mans{hash};
    slot_table<pair_slot> pairs{hash};
    hour_counts hours;
    // This shard's keys: those a multiplicative hash, scaled to the
    // shards, gives its number. It takes no table, as each shard asks it
    // of every key; keys chosen to fall in one shard only take the
    // threads' gain away (the tables' own hashes are random). The first
    // shard counts what has no key of its own too (hours, types, bodies,
    // times, stacks).
    std::uint32_t shard, shards;
    bool first() const { return shard == 0; }
    bool mine(std::uint64_t key) const {
        auto spread = static_cast<std::uint32_t>(key * 0x9E3779B97F4A7C15ull >> 32);
        return static_cast<std::uint32_t>(std::uint64_t{spread} * shards >> 32) == shard;
    }

    tables(std::uint64_t seed, bool flat_hours, std::uint32_t shard_, std::uint32_t shards_)
        : hash(seed), hours(hash, flat_hours && shard_ == 0), shard(shard_), shards(shards_) {}
    // The counts' rounds past 2^32, which only a key of that many packets
    // ever needs: (key, rounds), sorted, with room kept for the rounds
    // that the packets reserved for can add.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spill;
    std::array<std::uint64_t, 256> types{};
    std::array<std::uint64_t, BODY_CLASSES> bodies{};
    std::unique_ptr<stack_tally> stacks;  // for a page: prepared, so counting allocates nothing
    std::uint32_t earliest = 0, latest = 0;
    // The ten pairs with the highest low counts, as the packets are
    // counted, the most first and ties to the smaller pair: while the spill
    // is empty, the conversations' ten, so that a summary need not walk
    // all the pairs.
    struct leader {
        std::uint64_t pair;
        std::uint32_t count;
        bool before(const leader& o) const { return count != o.count ? count > o.count : pair < o.pair; }
    };
    std::array<leader, SUMMARY_TOP> leaders;
    std::size_t leading = 0;
    std::uint32_t lead_floor = 1;  // the count a pair needs to be looked at

    static std::uint64_t man_spill(int role, std::uint64_t man) {
        return SPILL_MAN | std::uint64_t{static_cast<unsigned>(role)} << 56 | man;
    }
    std::uint64_t rounds(std::uint64_t spill_key) const {
        if (spill.empty()) return 0;
        auto it = std::lower_bound(spill.begin(), spill.end(), std::pair<std::uint64_t, std::uint64_t>{spill_key, 0});
        return it != spill.end() && it->first == spill_key ? it->second : 0;
    }
    // One more round of a key (within the room reserved).
    void add_round(std::uint64_t spill_key) {
        auto it = std::lower_bound(spill.begin(), spill.end(), std::pair<std::uint64_t, std::uint64_t>{spill_key, 0});
        if (it != spill.end() && it->first == spill_key) {
            ++it->second;
        } else {
            spill.insert(it, {spill_key, 1});
        }
    }
    // A count's low 32 bits, wrapping into the spill.
    void bump(std::uint32_t& low, std::uint64_t spill_key) {
        if (low == UINT32_MAX) add_round(spill_key);
        ++low;
    }
    std::uint64_t total(std::uint32_t low, std::uint64_t spill_key) const { return (rounds(spill_key) << 32) + low; }
    // A count that is never 0: from 1 to 2^32 - 1, then 1 again.
    void bump_nonzero(std::uint32_t& low, std::uint64_t spill_key) {
        if (low == UINT32_MAX) {
            add_round(spill_key);
            low = 0;
        }
        ++low;
    }
    std::uint64_t nonzero_total(std::uint32_t low, std::uint64_t spill_key) const {
        return rounds(spill_key) * std::uint64_t{UINT32_MAX} + low;
    }
    // A pair's new low count, among the leaders where it belongs.
    void lead(std::uint64_t pair, std::uint32_t count) {
        // A pair at the floor is none of them (each of them is past it:
        // its every packet came here), and takes the last place only from
        // a larger pair: most new pairs of a large capture end here.
        if (leading == leaders.size() && count == lead_floor && pair > leaders[leading - 1].pair) return;
        leader x{pair, count};
        std::size_t i = 0;
        while (i < leading && leaders[i].pair != pair) ++i;
        if (i == leading) {
            if (leading == leaders.size() && !x.before(leaders[leading - 1])) return;
            if (leading < leaders.size()) ++leading;
            i = leading - 1;
        }
        for (; i > 0 && x.before(leaders[i - 1]); --i) leaders[i] = leaders[i - 1];
        leaders[i] = x;
        if (leading == leaders.size()) lead_floor = leaders[leading - 1].count;
    }

    // Room for the keys of n more packets, so that counting them
    // allocates nothing. May throw std::bad_alloc, with no count changed.
    void reserve(std::size_t n) {
        mans.reserve(3 * n);
        pairs.reserve(n);
        hours.reserve(n);
        mans.make_ready();
        pairs.make_ready();
        // A packet's five counts can each begin a round; the room for
        // them is had at once for the most packets a tally ever has in
        // flight (untouched, it costs no memory).
        constexpr std::size_t ROUNDS = 5 * RING * BATCH;
        if (spill.capacity() - spill.size() < ROUNDS) spill.reserve(spill.size() + ROUNDS);
    }
    // The packets to make room for ahead: two batches, more as the pairs
    // grow (a seventh of them: room that never makes their table grow
    // before it is 3/4 full).
    std::size_t ahead() const { return std::clamp<std::size_t>(pairs.used() / 7, 2 * BATCH, RING * BATCH); }
    // How many more packets the tables count as they are, with no
    // allocation.
    std::size_t room() const {
        return std::min({mans.room() / 3, pairs.room(), hours.room(), (spill.capacity() - spill.size()) / 5});
    }

    // Packets counted (after reserve), one table at a time in runs of
    // them: the lookups of a run are independent of each other, and the
    // slots of the ones ahead are fetched while one is updated.
    void count(const packet_keys* keys, std::size_t n) {
        for (std::size_t from = 0; from < n; from += RUN) {
            if (shards == 1) {
                count_run<false>(keys + from, std::min(RUN, n - from));
            } else {
                count_run<true>(keys + from, std::min(RUN, n - from));
            }
        }
    }
    static constexpr std::size_t RUN = 256;
    // A packet's keys, read from its header.
    struct read_keys {
        std::uint32_t man[3];  // by man_role
        std::uint32_t stamp;  // 0: none
        std::uint8_t type;
        body_class body;
    };
    template <bool SHARDED> void count_run(const packet_keys* given, std::size_t n) {
        constexpr std::size_t AHEAD = 8;
        std::array<read_keys, RUN> k;
        // The MAN counts and the pairs of the shard's keys, in order: the
        // packet (and for a MAN, its role as the low two bits), and the hash.
        std::array<std::uint16_t, 3 * RUN> man_of;
        std::array<std::uint64_t, 3 * RUN> man_hash;
        std::array<std::uint16_t, RUN> pair_of;
        std::array<std::uint64_t, RUN> pair_hash;
        std::size_t man_keys = 0, pair_keys = 0;
        for (std::size_t i = 0; i < n; ++i) {
            packet_view h(given[i].head);
            k[i] = {{read_man(h, ROSI_MAN), read_man(h, SENDER_MAN), read_man(h, ADDRESSEE_MAN)},
                    get_u24(h, TIME_STAMP),
                    get_u8(h, PACKET_TYPE),
                    given[i].body};
            std::uint64_t addressee_hash = 0;
            bool addressee_hashed = false;
            for (int role = ROLE_FRAME; role <= ROLE_ADDRESSEE; ++role) {
                if (SHARDED && !mine(k[i].man[role])) continue;
                std::uint64_t mh = mans.hash(k[i].man[role]);
                man_of[man_keys] = static_cast<std::uint16_t>(i << 2 | static_cast<unsigned>(role));
                man_hash[man_keys++] = mh;
                addressee_hash = mh;
                addressee_hashed = role == ROLE_ADDRESSEE;
            }
            if (SHARDED && !mine(std::uint64_t{k[i].man[ROLE_SENDER]} << 24 | k[i].man[ROLE_ADDRESSEE])) continue;
            // The pair's hash, of48(sender << 24 | addressee), from the addressee's.
            if (!addressee_hashed) addressee_hash = mans.hash(k[i].man[ROLE_ADDRESSEE]);
            pair_of[pair_keys] = static_cast<std::uint16_t>(i);
            pair_hash[pair_keys++] = addressee_hash ^ hash.high24(k[i].man[ROLE_SENDER]);
        }
        for (std::size_t j = 0; j < man_keys; ++j) {
            if (j + AHEAD < man_keys) mans.prefetch(man_hash[j + AHEAD]);
            std::size_t role = man_of[j] & 3;
            std::uint32_t man = k[man_of[j] >> 2].man[role];
            bump(mans.find(man, man_hash[j]).low[role], man_spill(static_cast<int>(role), man));
        }
        for (std::size_t j = 0; j < pair_keys; ++j) {
            if (j + AHEAD < pair_keys) pairs.prefetch(pair_hash[j + AHEAD]);
            const read_keys& x = k[pair_of[j]];
            std::uint64_t pair = std::uint64_t{x.man[ROLE_SENDER]} << 24 | x.man[ROLE_ADDRESSEE];
            pair_slot& p = pairs.find(pair, pair_hash[j]);
            bump_nonzero(p.count, SPILL_PAIR | pair);
            if (p.count >= lead_floor) [[unlikely]]
                lead(pair, p.count);
            if (std::uint32_t stamp = x.stamp; stamp != 0)
                p.set_times(p.earliest() == 0 ? stamp : std::min(p.earliest(), stamp), std::max(p.latest(), stamp));
        }
        if (SHARDED && !first()) return;
        if (std::uint32_t* dense = hours.dense()) {
            for (std::size_t i = 0; i < n; ++i) {
                if (i + AHEAD < n) __builtin_prefetch(&dense[k[i + AHEAD].stamp / 60], 1);
                if (std::uint32_t stamp = k[i].stamp; stamp != 0) {
                    hours.seen(stamp / 60);
                    bump_nonzero(dense[stamp / 60], SPILL_HOUR | stamp / 60);
                }
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (std::uint32_t stamp = k[i].stamp; stamp != 0) {
                    std::uint32_t hour = stamp / 60;
                    bump_nonzero(hours.low(hour, hours.hash(hour)), SPILL_HOUR | hour);
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (std::uint32_t stamp = k[i].stamp; stamp != 0) {
                earliest = earliest == 0 ? stamp : std::min(earliest, stamp);
                latest = std::max(latest, stamp);
            }
            ++types[k[i].type];
            ++bodies[k[i].body];
        }
        if (stacks)
            for (std::size_t i = 0; i < n; ++i) stacks->add(k[i].stamp, k[i].type);
    }
};

// The packets given to count(), gathered into batches that are counted
// in one go: on a thread of the tally's own where it has one, while the
// next batches fill.
//
// So that a failed allocation loses no packet given before, a batch takes
// its first packet only where the tables have room for it and for every
// batch before it not counted yet. With a thread, the thread makes the
// room: once it has counted a batch, it tells how many batches the tables
// take as they are, then makes room for two more where that is short
// (growing a table may take a while: the caller goes on meanwhile, within
// the room told), and tells again. Tables are thus kept as small as two
// batches ahead need, and a grown table takes many. Where the thread could
// make no room, the caller's thread waits for it to count what it was
// given, makes room itself, and throws there if it cannot: before the new
// batch takes a packet.
struct traffic_tally::batches {
    // The room asked for makes the hours' last table give way with enough
    // hours in it.
    static_assert((hour_counts::HOURS * 4 + hour_counts::LAST_SPARSE_SLOTS * sizeof(hour_slot)) /
                      (hour_counts::LAST_SPARSE_SLOTS / 8 * 7 - RING * BATCH) <
                  64);
    // The thread is woken once this many batches wait (or where the
    // caller would wait for it): fewer wake-ups, each for several.
    static constexpr std::size_t WAKE_AT = 4;

    // The places for batches, taken lowest first: only as many are ever
    // touched as were in use at once.
    std::array<std::array<packet_keys, BATCH>, RING> keys;
    std::array<std::uint8_t, RING> order;  // the places handed over, first to count first
    std::uint64_t taken = 0;  // places in use (a bit each): handed over, or filling
    static_assert(RING <= 64);
    std::size_t fill = 0;  // the place of the batch that fills
    std::size_t head = 0, queued = 0;  // in order: the next to count, and how many are handed over
    std::uint64_t filling = 0;  // the number of the batch that fills (the first is 0)
    std::uint64_t counted = 0;  // batches counted
    std::uint64_t room_through = 0;  // the tables have room for the batches before this number
    bool busy = false;  // the thread counts or makes room

    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;

    batches() { take_place(); }
    // A counting thread: none when the system gives none.
    void start(tables& t) {
        try {
            thread = std::thread([this, &t] { work(t); });
        } catch (const std::system_error&) {
        }
    }
    ~batches() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m);
            quit = true;
        }
        cv.notify_all();
        thread.join();
    }
    void take_place() {
        fill = static_cast<std::size_t>(std::countr_zero(~taken));
        taken |= std::uint64_t{1} << fill;
    }
    packet_keys* filling_keys() { return keys[fill].data(); }
    // The room the tables have, as a batch number (under the lock).
    void tell_room(const tables& t) {
        room_through = std::max<std::uint64_t>(room_through, counted + std::min(RING, t.room() / BATCH));
    }
    bool idle() const { return queued == 0 && !busy; }

    void work(tables& t) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [this] { return quit || queued != 0; });
            if (quit) return;
            std::size_t place = order[head];
            busy = true;
            lock.unlock();
            t.count(keys[place].data(), BATCH);
            lock.lock();
            ++counted;
            taken &= ~(std::uint64_t{1} << place);
            head = (head + 1) % RING;
            --queued;
            tell_room(t);
            lock.unlock();
            cv.notify_all();
            try {
                t.reserve(t.ahead());
            } catch (const std::bad_alloc&) {
            }
            lock.lock();
            tell_room(t);
            busy = false;
            cv.notify_all();
        }
    }
    // Until the thread has counted every batch handed over.
    void wait_idle(std::unique_lock<std::mutex>& lock) {
        cv.notify_all();
        cv.wait(lock, [this] { return idle(); });
    }
    // Until the thread is idle, with the room told forgotten: the caller
    // is to count in the tables itself.
    void wait() {
        if (!thread.joinable()) return;
        std::unique_lock<std::mutex> lock(m);
        wait_idle(lock);
        room_through = counted;
    }

    // The full batch counted, or handed to the thread; then the batch to
    // fill next, and whether room is still to be made for it.
    packet_keys* hand_over(traffic_tally& owner, bool& room_missing) {
        if (!thread.joinable()) {
            owner.count_all(filling_keys(), BATCH);
            room_missing = true;
            return filling_keys();
        }
        bool wake;
        {
            std::unique_lock<std::mutex> lock(m);
            // A place for the batch that fills next, and room for it, or
            // the thread done with all it has.
            auto ready = [this] { return queued + 1 < RING && (filling + 1 < room_through || idle()); };
            if (!ready()) {
                cv.notify_all();
                cv.wait(lock, ready);
            }
            order[(head + queued) % RING] = static_cast<std::uint8_t>(fill);
            ++queued;
            ++filling;
            take_place();
            room_missing = room_through <= filling;
            wake = queued >= WAKE_AT || filling + 1 >= room_through;
        }
        if (wake) cv.notify_all();
        return filling_keys();
    }
    // Room for the batch that fills (and with a thread, for what the tables
    // take beyond it). May throw std::bad_alloc, with every count as it
    // was.
    void make_room(traffic_tally& owner) {
        if (!thread.joinable()) {
            owner.reserve_all(BATCH);
            return;
        }
        tables& t = *owner.t_[0];
        std::unique_lock<std::mutex> lock(m);
        wait_idle(lock);
        t.reserve(t.ahead());
        tell_room(t);
    }
};

// The batches' keys are left as they are: their pages are touched only as
// they are used. A part's tally (no shards) keeps its batches instead.
traffic_tally::traffic_tally(bool own_thread, bool whole_run, std::size_t shards) {
    if (shards == 0) {
        fill_ = (kept_.emplace_back(std::make_unique_for_overwrite<packet_keys[]>(BATCH))).get();
        room_missing_ = false;
        return;
    }
    // One seed for every shard: a key's hash says which shard it is in.
    std::uint64_t seed = random_seed();
    for (std::size_t i = 0; i < shards; ++i)
        t_.push_back(std::make_unique<tables>(seed, whole_run, static_cast<std::uint32_t>(i),
                                              static_cast<std::uint32_t>(shards)));
    b_.reset(new batches);
    if (own_thread && shards == 1) b_->start(*t_[0]);
    fill_ = b_->filling_keys();
}
traffic_tally::~traffic_tally() = default;

void traffic_tally::make_way() {
    if (!b_) {
        // A part's tally: the next batch, once this one is full.
        fill_ = (kept_.emplace_back(std::make_unique_for_overwrite<packet_keys[]>(BATCH))).get();
        filled_ = 0;
        return;
    }
    if (filled_ == BATCH) {
        fill_ = b_->hand_over(*this, room_missing_);
        filled_ = 0;
    }
    if (room_missing_) {
        b_->make_room(*this);
        room_missing_ = false;
    }
}

void traffic_tally::reserve_all(std::size_t n) {
    for (std::unique_ptr<tables>& t : t_) t->reserve(n);
}

void traffic_tally::count_all(const packet_keys* keys, std::size_t n) {
    for (std::unique_ptr<tables>& t : t_) t->count(keys, n);
}

// Every packet given so far counted, in the caller's thread; the batches
// go on after it. A part's tally keeps them.
void traffic_tally::settle() {
    if (!b_) return;
    b_->wait();
    count_all(fill_, filled_);
    filled_ = 0;
    room_missing_ = true;
}

void traffic_tally::count_stacks() {
    if (t_.empty() || t_[0]->stacks) return;
    auto stacks = std::make_unique<stack_tally>();
    stacks->prepare();
    // The counting thread reads the tables: it is idle while they change.
    settle();
    t_[0]->stacks = std::move(stacks);
}

std::unique_ptr<traffic_tally> traffic_tally::for_part() const { return std::make_unique<traffic_tally>(false, false, 0); }

void traffic_tally::count_part(const traffic_tally& part, std::size_t shard) {
    tables& t = *t_[shard];
    // The full batches, then the one that was filling.
    for (std::size_t i = 0; i < part.kept_.size(); ++i) {
        std::size_t n = i + 1 < part.kept_.size() ? BATCH : part.filled_;
        t.reserve(n);
        t.count(part.kept_[i].get(), n);
    }
}

traffic_summary traffic_tally::summary(const run_stats& totals, bool every_hour) {
    settle();
    // What has no key of its own is in the first shard; each key is in one.
    tables& t = *t_[0];
    traffic_summary s;
    s.totals = totals;
    s.earliest = t.earliest;
    s.latest = t.latest;
    for (std::size_t code = 0; code < t.types.size(); ++code)
        if (t.types[code] != 0) s.types.push_back({static_cast<std::uint8_t>(code), t.types[code]});
    std::stable_sort(s.types.begin(), s.types.end(),
                     [](const type_count& a, const type_count& b) { return a.packets > b.packets; });
    s.bodies.by_class = t.bodies;

    auto more = [](const man_count& a, const man_count& b) {
        return a.packets != b.packets ? a.packets > b.packets : a.man < b.man;
    };
    std::vector<man_count>* lists[3] = {&s.mans, &s.senders, &s.addressees};
    for (const std::unique_ptr<tables>& shard : t_) {
        const tables& u = *shard;
        u.mans.each([&](const man_slot& m) {
            for (int role = ROLE_FRAME; role <= ROLE_ADDRESSEE; ++role) {
                std::uint64_t n = u.total(m.low[role], tables::man_spill(role, m.id()));
                if (n != 0) keep_best(*lists[role], man_count{static_cast<std::uint32_t>(m.id()), n}, more);
            }
        });
    }
    auto talk_before = [](const conversation& a, const conversation& b) {
        if (a.packets != b.packets) return a.packets > b.packets;
        return a.sender != b.sender ? a.sender < b.sender : a.addressee < b.addressee;
    };
    // Without a spill, each shard's ten leaders hold the ten of all.
    bool exact_low = std::all_of(t_.begin(), t_.end(), [](const auto& u) { return u->spill.empty(); });
    if (exact_low) {
        for (const std::unique_ptr<tables>& shard : t_) {
            tables& u = *shard;
            for (std::size_t i = 0; i < u.leading; ++i) {
                std::uint64_t pair = u.leaders[i].pair;
                const pair_slot& p = u.pairs.find(pair, u.pairs.hash(pair));
                keep_best(s.conversations,
                          conversation{static_cast<std::uint32_t>(pair >> 24), static_cast<std::uint32_t>(pair & 0xFFFFFF),
                                       p.count, p.earliest(), p.latest()},
                          talk_before);
            }
        }
    } else {
        // Else every pair.
        for (const std::unique_ptr<tables>& shard : t_) {
            const tables& u = *shard;
            u.pairs.each([&](const pair_slot& p) {
                conversation c{static_cast<std::uint32_t>(p.id() >> 24), static_cast<std::uint32_t>(p.id() & 0xFFFFFF),
                               u.nonzero_total(p.count, SPILL_PAIR | p.id()), p.earliest(), p.latest()};
                keep_best(s.conversations, c, talk_before);
            });
        }
    }
    if (every_hour) s.per_hour.reserve(t.hours.count());
    chart_builder chart;
    const std::uint32_t* dense = t.hours.dense();
    if (!every_hour && dense != nullptr && t.hours.count() > CHART_MAX_ROWS) {
        // More hours than the chart's rows: it needs their days at most.
        for (std::size_t first = t.hours.from() / 24 * 24; first < t.hours.to(); first += 24) {
            std::uint64_t n = 0;
            std::size_t end = std::min(first + 24, hour_counts::HOURS);
            if (t.spill.empty()) {
                // Without a spill the low counts are the counts: a plain sum.
                for (std::size_t hour = first; hour < end; ++hour) n += dense[hour];
            } else {
                for (std::size_t hour = first; hour < end; ++hour)
                    n += dense[hour] == 0 ? 0 : t.nonzero_total(dense[hour], SPILL_HOUR | hour);
            }
            if (n != 0) chart.add_day(static_cast<std::uint32_t>(first), n);
        }
    } else {
        t.hours.each([&](std::uint32_t hour, std::uint32_t low) {
            std::uint64_t n = t.nonzero_total(low, SPILL_HOUR | hour);
            if (every_hour) s.per_hour.push_back({hour, n});
            chart.add(hour, n);
        });
    }
    s.chart = chart.rows();
    if (t.stacks) s.stacks = t.stacks->chart();
    return s;
}


stack_tally::bins stack_tally::chart(std::size_t max_bins) const {
    bins out;
    if (days_ == nullptr || first_day_ > last_day_) return out;  // nothing counted
    auto from_window = [&](const window& w, bin_unit unit, std::uint32_t minutes_per_key) {
        out.unit = unit;
        for (std::uint32_t k = w.low(); k <= w.high(); ++k)
            out.each.push_back({k * minutes_per_key, w.at(k), (k + 1) * minutes_per_key});
    };
    if (minutes_.fits(max_bins)) {
        from_window(minutes_, bin_unit::MINUTE, 1);
        return out;
    }
    if (hours_.fits(max_bins)) {
        from_window(hours_, bin_unit::HOUR, 60);
        return out;
    }
    // Days, or what they make up: weeks from Monday (1 January 1984 was a
    // Sunday), months, years. key: the day's bin; first: a bin's first day.
    struct grouping {
        bin_unit unit;
        std::int64_t (*key)(std::uint32_t day);
        std::int64_t (*first)(std::int64_t key);
    };
    static constexpr grouping GROUPINGS[] = {
        {bin_unit::DAY, [](std::uint32_t d) { return std::int64_t{d}; }, [](std::int64_t k) { return k; }},
        {bin_unit::WEEK, [](std::uint32_t d) { return (std::int64_t{d} + 6) / 7; }, [](std::int64_t k) { return 7 * k - 6; }},
        {bin_unit::MONTH,
         [](std::uint32_t d) {
             civil_date c = date_from_day_count(d);
             return std::int64_t{c.year} * 12 + c.month - 1;
         },
         [](std::int64_t k) { return day_count_of(static_cast<int>(k / 12), static_cast<unsigned>(k % 12) + 1, 1); }},
        {bin_unit::YEAR, [](std::uint32_t d) { return std::int64_t{date_from_day_count(d).year}; },
         [](std::int64_t k) { return day_count_of(static_cast<int>(k), 1, 1); }},
    };
    for (const grouping& g : GROUPINGS) {
        std::int64_t low = g.key(first_day_), high = g.key(last_day_);
        if (high - low >= static_cast<std::int64_t>(max_bins) && g.unit != bin_unit::YEAR) continue;
        out.unit = g.unit;
        out.each.clear();
        for (std::int64_t k = low; k <= high; ++k)
            out.each.push_back({static_cast<std::uint32_t>(std::max<std::int64_t>(0, g.first(k)) * 1440), {},
                                static_cast<std::uint32_t>(g.first(k + 1) * 1440)});
        for (std::uint32_t d = first_day_; d <= last_day_; ++d) {
            groups& to = out.each[static_cast<std::size_t>(g.key(d) - low)].packets;
            for (std::size_t t = 0; t < TYPE_GROUPS; ++t) to[t] += days_[d][t];
        }
        break;
    }
    return out;
}

}  // namespace varnok
