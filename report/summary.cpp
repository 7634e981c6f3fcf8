#include "report/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "base/digits.hpp"
#include "base/random.hpp"
#include "report/report.hpp"
#include "report/tables.hpp"

namespace varnok {
namespace {

std::string iso_time(std::uint32_t minutes) {
    char buf[ISO_TIME_SIZE + 8];
    return std::string(buf, write_iso_time(buf, minutes));
}

// ---- the tables ----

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
    std::uint64_t of48(std::uint64_t k) const {
        return of24(k) ^ table_[768 + (k >> 24 & 0xFF)] ^ table_[1024 + (k >> 32 & 0xFF)] ^
               table_[1280 + (k >> 40 & 0xFF)];
    }

  private:
    std::array<std::uint64_t, 6 * 256> table_;
};

// Zeroed memory for slots that are empty when all zero: large blocks come
// as fresh pages, touched only as they fill. Where the system has them,
// blocks of 2 MiB and more ask for huge pages: a table that grows to
// megabytes would otherwise spend much of its time in page faults.
struct free_memory {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using zeroed = std::unique_ptr<T[], free_memory>;
template <class T> zeroed<T> zeroed_array(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
#ifdef __linux__
    // The whole huge pages inside the block (its start rounded up).
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    auto from = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    auto to = (reinterpret_cast<std::uintptr_t>(p) + n * sizeof(T)) & ~(HUGE_PAGE - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
    return zeroed<T>(static_cast<T*>(p));
}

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
// name, at most 3/4 full. A slot holds its whole record, so a prefetch of
// it is all a later lookup needs. Growing doubles the slots: a key costs
// at most 4 slots while the old and the new are both there, and as the
// slots come in hash order, the new ones are filled in order too.
template <class Slot> class slot_table {
  public:
    static constexpr unsigned FIRST_BITS = 4;

    explicit slot_table(const key_hash& hash) : hash_(hash), slots_(zeroed_array<Slot>(size())) {}

    std::uint64_t hash(std::uint64_t key) const { return Slot::hash(hash_, key); }
    std::size_t index(std::uint64_t h) const { return static_cast<std::size_t>(h >> (64 - bits_)); }
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[index(h)], 1); }

    // Whether n more keys would fill the slots past 3/4.
    bool full_for(std::size_t n) const { return (used_ + n) * 4 > size() * 3; }
    // Room for n more keys, so that the slots of up to n new ones come
    // without an allocation. May throw std::bad_alloc, changing nothing.
    void reserve(std::size_t n) {
        while (full_for(n)) grow();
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
    void grow() {
        zeroed<Slot> bigger = zeroed_array<Slot>(size() * 2);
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
};

// The hours' counts: a table while the hours are few, then one count for
// every hour a stamp can name (about 1.1 MB), taken once that costs less
// than 64 bytes for each hour counted. A count is never 0 once counted:
// it runs from 1 to 2^32 - 1 and starts again at 1, each round told in the
// spill.
class hour_counts {
  public:
    static constexpr std::size_t HOURS = 0xFFFFFF / 60 + 1;
    // The table's size at which it gives way: the array and a full table
    // of this size together cost under 64 bytes an hour.
    static constexpr std::size_t LAST_SPARSE_SLOTS = std::size_t{1} << 15;
    static_assert((HOURS * 4 + LAST_SPARSE_SLOTS * sizeof(hour_slot)) / (LAST_SPARSE_SLOTS * 3 / 4) < 64);

    explicit hour_counts(const key_hash& hash) : sparse_(std::make_unique<slot_table<hour_slot>>(hash)) {}

    std::uint64_t hash(std::uint32_t hour) const { return sparse_ ? sparse_->hash(hour) : 0; }
    void prefetch(std::uint32_t hour, std::uint64_t h) const {
        if (sparse_) {
            sparse_->prefetch(h);
        } else {
            __builtin_prefetch(&dense_[hour], 1);
        }
    }
    // Room for one more hour. May throw std::bad_alloc, changing nothing.
    void reserve() {
        if (!sparse_ || !sparse_->full_for(1)) return;
        if (sparse_->size() < LAST_SPARSE_SLOTS) {
            sparse_->reserve(1);
            return;
        }
        zeroed<std::uint32_t> all = zeroed_array<std::uint32_t>(HOURS);
        sparse_->each([&all](const hour_slot& s) { all[s.id()] = s.low; });
        dense_ = std::move(all);
        sparse_.reset();
    }
    // The low part of the hour's count (after reserve).
    std::uint32_t& low(std::uint32_t hour, std::uint64_t h) { return sparse_ ? sparse_->find(hour, h).low : dense_[hour]; }
    std::size_t count() const {
        if (sparse_) return sparse_->used();
        return static_cast<std::size_t>(std::count_if(dense_.get(), dense_.get() + HOURS, [](std::uint32_t n) { return n != 0; }));
    }
    // fn(hour, low) for every hour counted, in no order.
    template <class Fn> void each_unordered(Fn&& fn) const {
        if (!sparse_) {
            each(fn);
            return;
        }
        sparse_->each([&fn](const hour_slot& s) { fn(static_cast<std::uint32_t>(s.id()), s.low); });
    }
    // fn(hour, low) for every hour counted, in time order.
    template <class Fn> void each(Fn&& fn) const {
        if (!sparse_) {
            for (std::size_t hour = 0; hour < HOURS; ++hour)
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
};

enum body_class { CLASS_DUMP, CLASS_ORIGINAL, CLASS_FORWARDED, CLASS_ENCRYPTED, CLASS_ICAL };
enum man_role { ROLE_FRAME, ROLE_SENDER, ROLE_ADDRESSEE };

body_class class_of(const decoded_body& b) {
    if (b.kind == BODY_PLAIN) return CLASS_DUMP;
    if (b.kind == BODY_ICAL) return CLASS_ICAL;
    return b.email == EMAIL_ORIGINAL ? CLASS_ORIGINAL : b.email == EMAIL_FORWARDED ? CLASS_FORWARDED : CLASS_ENCRYPTED;
}

// What a packet adds, with the hashes of its keys.
struct packet_keys {
    std::uint32_t man[3];  // by man_role
    std::uint64_t man_hash[3];
    std::uint64_t pair, pair_hash;
    std::uint32_t stamp;  // 0: none
    std::uint64_t hour_hash;
    std::uint8_t type;
    body_class body;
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
    key_hash hash{random_seed()};
    slot_table<man_slot> mans{hash};
    slot_table<pair_slot> pairs{hash};
    hour_counts hours{hash};
    // The counts' rounds past 2^32, which only a key of that many packets
    // ever needs.
    std::map<std::uint64_t, std::uint64_t> spill;
    std::array<std::uint64_t, 256> types{};
    std::array<std::uint64_t, 5> bodies{};  // by body_class
    std::uint32_t earliest = 0, latest = 0;
    // Each packet is counted one packet late, so that the slots its keys
    // need are fetched from memory while the next one is reported.
    packet_keys pending{};
    bool has_pending = false;

    static std::uint64_t man_spill(int role, std::uint64_t man) {
        return SPILL_MAN | std::uint64_t{static_cast<unsigned>(role)} << 56 | man;
    }
    // A count's low 32 bits, wrapping into the spill.
    void bump(std::uint32_t& low, std::uint64_t spill_key) {
        if (low == UINT32_MAX) ++spill[spill_key];  // first, so that a failure changes nothing
        ++low;
    }
    std::uint64_t total(std::uint32_t low, std::uint64_t spill_key) const {
        auto it = spill.find(spill_key);
        return (it == spill.end() ? 0 : it->second << 32) + low;
    }
    // A count that is never 0: from 1 to 2^32 - 1, then 1 again.
    void bump_nonzero(std::uint32_t& low, std::uint64_t spill_key) {
        if (low == UINT32_MAX) {
            ++spill[spill_key];
            low = 0;
        }
        ++low;
    }
    std::uint64_t nonzero_total(std::uint32_t low, std::uint64_t spill_key) const {
        auto it = spill.find(spill_key);
        return (it == spill.end() ? 0 : it->second * std::uint64_t{UINT32_MAX}) + low;
    }

    void apply(const packet_keys& k) {
        // Every allocation first: a failure leaves the counts as they were.
        mans.reserve(3);
        pairs.reserve(1);
        hours.reserve();
        man_slot* slot[3];
        for (int role = ROLE_FRAME; role <= ROLE_ADDRESSEE; ++role) {
            int same = role;  // the role before it with the same MAN, if any
            for (int before = ROLE_FRAME; before < role; ++before)
                if (k.man[before] == k.man[role]) same = before;
            slot[role] = same != role ? slot[same] : &mans.find(k.man[role], k.man_hash[role]);
            bump(slot[role]->low[role], man_spill(role, k.man[role]));
        }
        pair_slot& p = pairs.find(k.pair, k.pair_hash);
        bump_nonzero(p.count, SPILL_PAIR | k.pair);
        if (k.stamp != 0) {
            p.set_times(p.earliest() == 0 ? k.stamp : std::min(p.earliest(), k.stamp), std::max(p.latest(), k.stamp));
            std::uint32_t hour = k.stamp / 60;
            bump_nonzero(hours.low(hour, k.hour_hash), SPILL_HOUR | hour);
            earliest = earliest == 0 ? k.stamp : std::min(earliest, k.stamp);
            latest = std::max(latest, k.stamp);
        }
        ++types[k.type];
        ++bodies[k.body];
    }
};

traffic_tally::traffic_tally() : t_(std::make_unique<tables>()) {}
traffic_tally::~traffic_tally() = default;

void traffic_tally::count(packet_view packet, const decoded_body& body) {
    tables& t = *t_;
    packet_keys k;
    k.man[ROLE_FRAME] = read_man(packet, ROSI_MAN);
    k.man[ROLE_SENDER] = read_man(packet, SENDER_MAN);
    k.man[ROLE_ADDRESSEE] = read_man(packet, ADDRESSEE_MAN);
    for (int role = ROLE_FRAME; role <= ROLE_ADDRESSEE; ++role) {
        if (role != ROLE_FRAME && k.man[role] == k.man[ROLE_FRAME]) {
            k.man_hash[role] = k.man_hash[ROLE_FRAME];
            continue;
        }
        k.man_hash[role] = t.mans.hash(k.man[role]);
        t.mans.prefetch(k.man_hash[role]);
    }
    k.pair = std::uint64_t{k.man[ROLE_SENDER]} << 24 | k.man[ROLE_ADDRESSEE];
    k.pair_hash = t.pairs.hash(k.pair);
    t.pairs.prefetch(k.pair_hash);
    k.stamp = get_u24(packet, TIME_STAMP);
    if (k.stamp != 0) {
        k.hour_hash = t.hours.hash(k.stamp / 60);
        t.hours.prefetch(k.stamp / 60, k.hour_hash);
    }
    k.type = get_u8(packet, PACKET_TYPE);
    k.body = class_of(body);
    if (t.has_pending) t.apply(t.pending);
    t.pending = k;
    t.has_pending = true;
}

void traffic_tally::add(traffic_tally& other) {
    tables& t = *t_;
    tables& o = *other.t_;
    if (o.has_pending) {
        o.has_pending = false;
        o.apply(o.pending);
    }
    // The low count and the spill's rounds of a key, from its total.
    auto set_total = [&t](std::uint32_t& low, std::uint64_t spill_key, std::uint64_t n) {
        if (n >> 32 != 0) t.spill[spill_key] = n >> 32;
        low = static_cast<std::uint32_t>(n);
    };
    auto set_nonzero_total = [&t](std::uint32_t& low, std::uint64_t spill_key, std::uint64_t n) {
        std::uint64_t rounds = (n - 1) / UINT32_MAX;
        if (rounds != 0) t.spill[spill_key] = rounds;
        low = static_cast<std::uint32_t>(n - rounds * UINT32_MAX);
    };
    // The keys of each table in turn, each key's slot here fetched some
    // keys ahead of it: the tables here may be far larger than the cache.
    constexpr std::size_t AHEAD = 8;
    std::vector<const man_slot*> mans;
    mans.reserve(o.mans.used());
    o.mans.each([&mans](const man_slot& m) { mans.push_back(&m); });
    for (std::size_t i = 0; i < mans.size(); ++i) {
        if (i + AHEAD < mans.size()) t.mans.prefetch(t.mans.hash(mans[i + AHEAD]->id()));
        const man_slot& m = *mans[i];
        t.mans.reserve(1);
        man_slot& into = t.mans.find(m.id(), t.mans.hash(m.id()));
        for (int role = ROLE_FRAME; role <= ROLE_ADDRESSEE; ++role) {
            std::uint64_t key = tables::man_spill(role, m.id());
            set_total(into.low[role], key, t.total(into.low[role], key) + o.total(m.low[role], key));
        }
    }
    std::vector<const pair_slot*> pairs;
    pairs.reserve(o.pairs.used());
    o.pairs.each([&pairs](const pair_slot& p) { pairs.push_back(&p); });
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i + AHEAD < pairs.size()) t.pairs.prefetch(t.pairs.hash(pairs[i + AHEAD]->id()));
        const pair_slot& p = *pairs[i];
        t.pairs.reserve(1);
        pair_slot& into = t.pairs.find(p.id(), t.pairs.hash(p.id()));
        std::uint64_t key = SPILL_PAIR | p.id();
        std::uint64_t before = into.count == 0 ? 0 : t.nonzero_total(into.count, key);
        std::uint32_t early = into.earliest(), late = into.latest();
        set_nonzero_total(into.count, key, before + o.nonzero_total(p.count, key));
        if (p.earliest() != 0) early = early == 0 ? p.earliest() : std::min(early, p.earliest());
        into.set_times(early, std::max(late, p.latest()));
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hours;  // hour, low
    hours.reserve(o.hours.count());
    o.hours.each_unordered([&hours](std::uint32_t hour, std::uint32_t low) { hours.push_back({hour, low}); });
    for (std::size_t i = 0; i < hours.size(); ++i) {
        if (i + AHEAD < hours.size()) {
            std::uint32_t ahead = hours[i + AHEAD].first;
            t.hours.prefetch(ahead, t.hours.hash(ahead));
        }
        auto [hour, low] = hours[i];
        t.hours.reserve();
        std::uint64_t key = SPILL_HOUR | hour;
        std::uint32_t& into = t.hours.low(hour, t.hours.hash(hour));
        std::uint64_t before = into == 0 ? 0 : t.nonzero_total(into, key);
        set_nonzero_total(into, key, before + o.nonzero_total(low, key));
    }
    for (std::size_t i = 0; i < t.types.size(); ++i) t.types[i] += o.types[i];
    for (std::size_t i = 0; i < t.bodies.size(); ++i) t.bodies[i] += o.bodies[i];
    if (o.earliest != 0) t.earliest = t.earliest == 0 ? o.earliest : std::min(t.earliest, o.earliest);
    t.latest = std::max(t.latest, o.latest);
}

traffic_summary traffic_tally::summary(const run_stats& totals) {
    tables& t = *t_;
    if (t.has_pending) {
        // Counted now; without the memory for it, left out.
        t.has_pending = false;
        t.apply(t.pending);
    }
    traffic_summary s;
    s.totals = totals;
    s.earliest = t.earliest;
    s.latest = t.latest;
    for (std::size_t code = 0; code < t.types.size(); ++code)
        if (t.types[code] != 0) s.types.push_back({static_cast<std::uint8_t>(code), t.types[code]});
    std::stable_sort(s.types.begin(), s.types.end(),
                     [](const type_count& a, const type_count& b) { return a.packets > b.packets; });
    s.bodies = {t.bodies[CLASS_DUMP], t.bodies[CLASS_ORIGINAL], t.bodies[CLASS_FORWARDED], t.bodies[CLASS_ENCRYPTED],
                t.bodies[CLASS_ICAL]};

    auto more = [](const man_count& a, const man_count& b) {
        return a.packets != b.packets ? a.packets > b.packets : a.man < b.man;
    };
    std::vector<man_count>* lists[3] = {&s.mans, &s.senders, &s.addressees};
    t.mans.each([&](const man_slot& m) {
        for (int role = ROLE_FRAME; role <= ROLE_ADDRESSEE; ++role) {
            std::uint64_t n = t.total(m.low[role], tables::man_spill(role, m.id()));
            if (n != 0) keep_best(*lists[role], man_count{static_cast<std::uint32_t>(m.id()), n}, more);
        }
    });
    t.pairs.each([&](const pair_slot& p) {
        conversation c{static_cast<std::uint32_t>(p.id() >> 24), static_cast<std::uint32_t>(p.id() & 0xFFFFFF),
                       t.nonzero_total(p.count, SPILL_PAIR | p.id()), p.earliest(), p.latest()};
        keep_best(s.conversations, c, [](const conversation& a, const conversation& b) {
            if (a.packets != b.packets) return a.packets > b.packets;
            return a.sender != b.sender ? a.sender < b.sender : a.addressee < b.addressee;
        });
    });
    s.per_hour.reserve(t.hours.count());
    t.hours.each([&](std::uint32_t hour, std::uint32_t low) {
        s.per_hour.push_back({hour, t.nonzero_total(low, SPILL_HOUR | hour)});
    });
    return s;
}

// ---- the chart's rows ----

chart_rows chart_of(const std::vector<hour_count>& per_hour, std::size_t max_rows) {
    chart_rows c;
    if (per_hour.size() <= max_rows) {
        for (const hour_count& h : per_hour) c.rows.push_back({h.hour, h.packets});
        return c;
    }
    // Coarser and coarser, each from the rows before (the hours for the
    // first): a row's first hour names the day, month or year it is.
    auto merge = [&c, max_rows](chart_unit unit, const auto& from, auto first_hour) {
        std::vector<chart_row> coarser;
        for (const auto& r : from) {
            std::uint32_t first = first_hour(r);
            if (coarser.empty() || coarser.back().first_hour != first) coarser.push_back({first, 0});
            coarser.back().packets += r.packets;
        }
        c.unit = unit;
        c.rows = std::move(coarser);
        return c.rows.size() <= max_rows;
    };
    auto month_or_year = [](bool month) {
        return [month](const chart_row& r) {
            civil_date d = date_from_day_count(r.first_hour / 24);
            return static_cast<std::uint32_t>(day_count_of(d.year, month ? d.month : 1, 1) * 24);
        };
    };
    // Stamps span 32 years: by years the chart always fits.
    if (merge(chart_unit::DAY, per_hour, [](const hour_count& h) { return h.hour / 24 * 24; })) return c;
    std::vector<chart_row> days = c.rows;
    if (merge(chart_unit::MONTH, days, month_or_year(true))) return c;
    std::vector<chart_row> months = c.rows;
    merge(chart_unit::YEAR, months, month_or_year(false));
    return c;
}

namespace {

// ---- the text ----

std::string number(std::uint64_t v) { return std::to_string(v); }

// Rows of a label and a count: labels padded to one width, counts to
// another, then what follows each.
struct text_rows {
    std::vector<std::string> labels, counts, tails;
    void add(std::string label, std::uint64_t count, std::string tail = {}) {
        labels.push_back(std::move(label));
        counts.push_back(number(count));
        tails.push_back(std::move(tail));
    }
    std::size_t label_width() const {
        std::size_t w = 0;
        for (const std::string& l : labels) w = std::max(w, l.size());
        return w;
    }
    std::size_t count_width() const {
        std::size_t w = 0;
        for (const std::string& c : counts) w = std::max(w, c.size());
        return w;
    }
    std::string line(std::size_t i) const {
        std::string t = "  " + labels[i] + std::string(label_width() - labels[i].size() + 2, ' ');
        t += std::string(count_width() - counts[i].size(), ' ') + counts[i];
        if (!tails[i].empty()) t += "  " + tails[i];
        return t + "\n";
    }
};

void section(out_buffer& out, std::string_view heading, const text_rows& rows) {
    out.put("\n");
    out.put(heading);
    out.put(":\n");
    if (rows.labels.empty()) out.put("  none\n");
    for (std::size_t i = 0; i < rows.labels.size(); ++i) out.put(rows.line(i));
}

text_rows man_rows(const std::vector<man_count>& list) {
    text_rows r;
    for (const man_count& m : list) r.add(number(m.man), m.packets);
    return r;
}

std::string hour_label(chart_unit unit, std::uint32_t first_hour) {
    char buf[ISO_TIME_SIZE + 8];
    std::string t(buf, write_iso_time(buf, first_hour * 60));  // "YYYY-MM-DDTHH:MM"
    switch (unit) {
        case chart_unit::HOUR: return t;
        case chart_unit::DAY: return t.substr(0, 10);
        case chart_unit::MONTH: return t.substr(0, 7);
        case chart_unit::YEAR: return t.substr(0, 4);
    }
    return t;
}

// A bar of `share` of the columns, at least a sliver: block characters
// in eighths of a column, or '#' in whole ones.
std::string bar(double share, std::uint64_t columns, bool blocks) {
    if (!blocks) return std::string(std::max<long long>(std::llround(share * static_cast<double>(columns)), 1), '#');
    auto eighths = static_cast<std::uint64_t>(std::max<long long>(std::llround(share * static_cast<double>(columns * 8)), 1));
    std::string t;
    for (std::uint64_t i = 0; i < eighths / 8; ++i) t += "\xE2\x96\x88";  // U+2588, the full block
    if (unsigned part = eighths % 8; part != 0) {
        // U+2589 (seven eighths) down to U+258F (one eighth).
        t += "\xE2\x96";
        t += static_cast<char>(0x80 | (0x10 - part));
    }
    return t;
}

}  // namespace

std::string stats_text(const run_stats& s) {
    std::string t;
    auto line = [&t](std::string_view label, std::uint64_t v) {
        t += label;
        t += ": ";
        t += std::to_string(v);
        t += '\n';
    };
    line("Lines", s.lines);
    line("Hex lines", s.hex_lines);
    line("Empty lines", s.empty_lines);
    line("Other lines", s.other_lines);
    line("Packets", s.packets);
    line("Reported", s.reported);
    line("Repeats", s.repeats);
    line("Bad CRC", s.bad_crc);
    line("Distinct MANs", s.distinct_mans);
    t += "Time stamps: ";
    t += s.first_time == 0 ? std::string("none") : iso_time(s.first_time) + " to " + iso_time(s.last_time);
    t += '\n';
    return t;
}

void summary_text(out_buffer& out, const traffic_summary& s, const chart_style& style) {
    out.put(stats_text(s.totals));
    out.put("Earliest: " + (s.earliest == 0 ? std::string("none") : iso_time(s.earliest)) + "\n");
    out.put("Latest: " + (s.latest == 0 ? std::string("none") : iso_time(s.latest)) + "\n");

    text_rows types;
    for (const type_count& t : s.types)
        types.add(std::string(packet_type_text(t.code)) + " (" + number(t.code) + ")", t.packets);
    section(out, "Types", types);

    text_rows bodies;
    const body_counts& b = s.bodies;
    bodies.add("dump", b.dump);
    bodies.add("e-mail", b.email(),
               "(original " + number(b.email_original) + ", forwarded " + number(b.email_forwarded) + ", encrypted " +
                   number(b.email_encrypted) + ")");
    bodies.add("iCalendar", b.icalendar);
    section(out, "Bodies", bodies);

    section(out, "MANs", man_rows(s.mans));
    section(out, "Senders", man_rows(s.senders));
    section(out, "Addressees", man_rows(s.addressees));

    text_rows talks;
    for (const conversation& c : s.conversations) {
        talks.add(number(c.sender) + " -> " + number(c.addressee), c.packets,
                  c.earliest == 0 ? std::string("no time stamps")
                                  : iso_time(c.earliest) + " to " + iso_time(c.latest));
    }
    section(out, "Conversations", talks);

    chart_rows chart = chart_of(s.per_hour);
    static constexpr std::string_view HEADINGS[] = {"Per hour", "Per day", "Per month", "Per year"};
    text_rows rows;
    std::uint64_t most = 0;
    for (const chart_row& r : chart.rows) {
        rows.add(hour_label(chart.unit, r.first_hour), r.packets);
        most = std::max(most, r.packets);
    }
    // The longest bar fills the line to its width; every bar shows.
    std::size_t lead = 2 + rows.label_width() + 2 + rows.count_width() + 2;
    std::uint64_t columns = style.width > lead ? style.width - lead : 1;
    for (std::size_t i = 0; i < chart.rows.size(); ++i)
        rows.tails[i] = bar(static_cast<double>(chart.rows[i].packets) / static_cast<double>(most), columns, style.blocks);
    section(out, HEADINGS[static_cast<int>(chart.unit)], rows);
}

namespace {

// ---- JSON ----

struct json_writer {
    out_buffer& out;
    void raw(std::string_view t) { out.put(t); }
    void num(std::uint64_t v) {
        char* w = out.reserve(24);
        out.commit(digits::write_uint64(w, v));
    }
    // A moment as the packets' "time" has it, with its seconds.
    void moment(std::uint32_t minutes) {
        char* w = out.reserve(ISO_TIME_SIZE + 8);
        *w++ = '"';
        w = write_iso_time(w, minutes);
        std::memcpy(w, ":00\"", 4);
        out.commit(w + 4);
    }
    // A time stamp, or null for none.
    void time(std::uint32_t stamp) {
        if (stamp == 0) {
            raw("null");
        } else {
            moment(stamp);
        }
    }
    void key_num(std::string_view key, std::uint64_t v) {
        raw(key);
        num(v);
    }
    void key_time(std::string_view key, std::uint32_t stamp) {
        raw(key);
        time(stamp);
    }
};

void man_list(json_writer& j, std::string_view key, const std::vector<man_count>& list) {
    j.raw(key);
    j.raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
        j.raw(i == 0 ? "{\"man\":" : ",{\"man\":");
        j.num(list[i].man);
        j.key_num(",\"packets\":", list[i].packets);
        j.raw("}");
    }
    j.raw("]");
}

}  // namespace

void summary_json(out_buffer& out, const traffic_summary& s) {
    json_writer j{out};
    const run_stats& t = s.totals;
    j.key_num("{\"lines\":", t.lines);
    j.key_num(",\"hex_lines\":", t.hex_lines);
    j.key_num(",\"empty_lines\":", t.empty_lines);
    j.key_num(",\"other_lines\":", t.other_lines);
    j.key_num(",\"packets\":", t.packets);
    j.key_num(",\"reported\":", t.reported);
    j.key_num(",\"repeats\":", t.repeats);
    j.key_num(",\"bad_crc\":", t.bad_crc);
    j.key_num(",\"distinct_mans\":", t.distinct_mans);
    j.key_time(",\"first_time\":", t.first_time);
    j.key_time(",\"last_time\":", t.last_time);
    j.key_time(",\"earliest\":", s.earliest);
    j.key_time(",\"latest\":", s.latest);
    j.raw(",\"types\":[");
    for (std::size_t i = 0; i < s.types.size(); ++i) {
        j.raw(i == 0 ? "{\"type\":\"" : ",{\"type\":\"");
        j.raw(packet_type_text(s.types[i].code));
        j.key_num("\",\"type_code\":", s.types[i].code);
        j.key_num(",\"packets\":", s.types[i].packets);
        j.raw("}");
    }
    const body_counts& b = s.bodies;
    j.key_num("],\"bodies\":{\"dump\":", b.dump);
    j.key_num(",\"email\":", b.email());
    j.key_num(",\"email_original\":", b.email_original);
    j.key_num(",\"email_forwarded\":", b.email_forwarded);
    j.key_num(",\"email_encrypted\":", b.email_encrypted);
    j.key_num(",\"icalendar\":", b.icalendar);
    j.raw("}");
    man_list(j, ",\"mans\":", s.mans);
    man_list(j, ",\"senders\":", s.senders);
    man_list(j, ",\"addressees\":", s.addressees);
    j.raw(",\"conversations\":[");
    for (std::size_t i = 0; i < s.conversations.size(); ++i) {
        const conversation& c = s.conversations[i];
        j.key_num(i == 0 ? "{\"sender\":" : ",{\"sender\":", c.sender);
        j.key_num(",\"addressee\":", c.addressee);
        j.key_num(",\"packets\":", c.packets);
        j.key_time(",\"earliest\":", c.earliest);
        j.key_time(",\"latest\":", c.latest);
        j.raw("}");
    }
    j.raw("],\"per_hour\":[");
    for (std::size_t i = 0; i < s.per_hour.size(); ++i) {
        j.raw(i == 0 ? "{\"hour\":" : ",{\"hour\":");
        j.moment(s.per_hour[i].hour * 60);
        j.key_num(",\"packets\":", s.per_hour[i].packets);
        j.raw("}");
    }
    j.raw("]}\n");
}

}  // namespace varnok
