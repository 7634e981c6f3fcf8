#include "cli/text_search.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>

#if VARNOK_X86
#include <immintrin.h>
#endif

namespace varnok {
namespace {

std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c; }

// Whether the bytes at s are needle's (lowered) in any case; s holds as many.
bool same_at(const std::uint8_t* s, std::string_view needle) {
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (lower(s[i]) != static_cast<std::uint8_t>(needle[i])) return false;
    return true;
}

void set_bit(std::uint64_t* found, std::size_t k) { found[k / 64] |= std::uint64_t{1} << (k % 64); }
bool bit(const std::uint64_t* found, std::size_t k) { return (found[k / 64] >> (k % 64) & 1u) != 0; }

}  // namespace

bool holds_text(packet_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    // Each place where the first byte stands, in either case, in turn.
    std::uint8_t first = static_cast<std::uint8_t>(needle[0]);
    std::uint8_t upper = first >= 'a' && first <= 'z' ? static_cast<std::uint8_t>(first - 'a' + 'A') : first;
    const std::uint8_t* at = text.data();
    const std::uint8_t* last = text.data() + (text.size() - needle.size());
    for (; at <= last; ++at) {
        if (*at != first && *at != upper) continue;
        if (same_at(at + 1, needle.substr(1))) return true;
    }
    return false;
}

// The automaton of the texts (Aho-Corasick), its table taking either case
// of a letter alike, so that a text is read once whatever the number of
// texts: made small enough to stay in the nearest cache, bytes whose moves
// are alike in every state share a column, and the states are numbered so
// that those ending a text come last, which lets the loop tell them by a
// comparison instead of a load.
struct automaton {
    static constexpr std::size_t MAX_STATES = 4096;

    // Whether texts fit in MAX_STATES; else nothing is built.
    bool build(const std::vector<std::string>& texts) {
        std::size_t total = 1;
        for (const std::string& t : texts) total += t.size();
        if (total > MAX_STATES) return false;
        // The trie: 256 entries a state, -1 where none yet.
        std::vector<std::int32_t> trie(256, -1);
        std::vector<std::vector<std::uint32_t>> texts_ending(1);
        for (std::uint32_t k = 0; k < texts.size(); ++k) {
            std::int32_t at = 0;
            for (char ch : texts[k]) {
                auto c = static_cast<std::uint8_t>(ch);
                if (trie[static_cast<std::size_t>(at) * 256 + c] < 0) {
                    trie[static_cast<std::size_t>(at) * 256 + c] = static_cast<std::int32_t>(texts_ending.size());
                    texts_ending.emplace_back();
                    trie.resize(trie.size() + 256, -1);
                }
                at = trie[static_cast<std::size_t>(at) * 256 + c];
            }
            texts_ending[static_cast<std::size_t>(at)].push_back(k);
        }
        // Breadth first: each state's missing moves are its fallback's, and
        // it ends every text its fallback texts_ending.
        std::size_t states = texts_ending.size();
        std::vector<std::uint16_t> next(states * 256, 0);
        std::vector<std::uint32_t> fallback(states, 0), order;
        for (std::size_t c = 0; c < 256; ++c) {
            std::int32_t to = trie[c];
            if (to > 0) {
                next[c] = static_cast<std::uint16_t>(to);
                order.push_back(static_cast<std::uint32_t>(to));
            }
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            std::uint32_t s = order[i];
            for (std::uint32_t k : texts_ending[fallback[s]]) texts_ending[s].push_back(k);
            for (std::size_t c = 0; c < 256; ++c) {
                std::int32_t to = trie[s * 256 + c];
                if (to < 0) {
                    next[s * 256 + c] = next[fallback[s] * 256 + c];
                } else {
                    fallback[static_cast<std::size_t>(to)] = next[fallback[s] * 256 + c];
                    next[s * 256 + c] = static_cast<std::uint16_t>(to);
                    order.push_back(static_cast<std::uint32_t>(to));
                }
            }
        }
        // An upper-case letter moves as its lower case does.
        for (std::size_t st = 0; st < states; ++st)
            for (std::size_t c = 'A'; c <= 'Z'; ++c) next[st * 256 + c] = next[st * 256 + c - 'A' + 'a'];
        compact(next, texts_ending);
        return true;
    }

    void scan(packet_view text, std::uint64_t* found) const {
        // st is a row's start in moves; the rows that end a text come last.
        std::uint32_t st = 0;
        for (std::uint8_t c : text) {
            st = moves[st + column[c]];
            if (st >= first_end) [[unlikely]]
                for (std::uint32_t k : ends[st / columns]) set_bit(found, k);
        }
    }

    void compact(const std::vector<std::uint16_t>& next, std::vector<std::vector<std::uint32_t>>& state_ends) {
        std::size_t states = state_ends.size();
        std::map<std::vector<std::uint16_t>, std::uint8_t> seen;
        std::vector<std::vector<std::uint16_t>> order;
        for (std::size_t c = 0; c < 256; ++c) {
            std::vector<std::uint16_t> col(states);
            for (std::size_t st = 0; st < states; ++st) col[st] = next[st * 256 + c];
            auto [at, added] = seen.try_emplace(col, static_cast<std::uint8_t>(order.size()));
            if (added) order.push_back(std::move(col));
            column[c] = at->second;
        }
        columns = static_cast<std::uint32_t>(order.size());
        // The root stays first; the ending states follow the others.
        std::vector<std::uint32_t> renamed(states);
        std::uint32_t n = 0;
        for (std::size_t st = 0; st < states; ++st)
            if (st == 0 || state_ends[st].empty()) renamed[st] = n++;
        std::uint32_t first = n;
        for (std::size_t st = 1; st < states; ++st)
            if (!state_ends[st].empty()) renamed[st] = n++;
        if (!state_ends[0].empty()) first = 0;
        first_end = first * columns;
        moves.assign(states * columns, 0);
        ends.assign(states, {});
        for (std::size_t st = 0; st < states; ++st) {
            for (std::uint32_t k = 0; k < columns; ++k) moves[renamed[st] * columns + k] = renamed[order[k][st]] * columns;
            ends[renamed[st]] = std::move(state_ends[st]);
        }
    }

    std::vector<std::uint32_t> moves;
    std::vector<std::vector<std::uint32_t>> ends;
    std::array<std::uint8_t, 256> column{};
    std::uint32_t columns = 1;
    std::uint32_t first_end = 0;
};

// The first bytes of the texts, put in at most 16 buckets: for each of
// the first three bytes of a place, a byte of bucket bits by the byte's
// low four bits and one by its high four bits, whose AND has bucket b's
// bit where some text of b may have that byte there (the AND of two
// halves lets some bytes through that no text has: the comparison in full
// tells). A text shorter than three bytes lets any byte through past its
// end. Each table is 32 bytes: buckets 0 to 7 by the 16 values of four
// bits, then buckets 8 to 15.
struct prefilter {
    static constexpr std::size_t MAX_TEXTS = 64;
    static constexpr std::size_t SPAN = 3;
    static constexpr std::size_t BUCKETS = 16;

    // The four-bit values that a group of texts lets through at each byte.
    struct nibbles {
        std::array<std::uint16_t, SPAN> low{}, high{};
        nibbles& operator|=(const nibbles& o) {
            for (std::size_t j = 0; j < SPAN; ++j) low[j] |= o.low[j], high[j] |= o.high[j];
            return *this;
        }
    };

    static nibbles of(std::string_view t) {
        nibbles n;
        for (std::size_t j = 0; j < SPAN; ++j) {
            if (j >= t.size()) {
                n.low[j] = n.high[j] = 0xffff;
                continue;
            }
            auto c = static_cast<std::uint8_t>(t[j]);
            for (std::uint8_t form : {c, static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c)}) {
                n.low[j] |= static_cast<std::uint16_t>(1u << (form & 15));
                n.high[j] |= static_cast<std::uint16_t>(1u << (form >> 4));
            }
        }
        return n;
    }

    // About how many places of a text a group lets through, each costing
    // a comparison per text of the group: the share of bytes it lets
    // through at each of its bytes, printable ones (rows 2 to 7) counting
    // ten times the others.
    static double cost(const nibbles& n, std::size_t texts) {
        double pass = 1;
        for (std::size_t j = 0; j < SPAN; ++j) {
            int lows = std::popcount(n.low[j]);
            int printable = std::popcount(static_cast<unsigned>(n.high[j] & 0x00fcu));
            int other = std::popcount(n.high[j]) - printable;
            pass *= lows * (10.0 * printable + other) / (16.0 * (10.0 * 6 + 10));
        }
        return pass * static_cast<double>(texts);
    }

    // Whether the texts are let through so seldom that the search gains.
    bool build(const std::vector<std::string>& texts) {
        // Texts start as a group each; the two groups whose union costs
        // the least more than they do apart are joined, until 16 are left.
        struct group {
            nibbles n;
            std::vector<std::uint32_t> texts;
        };
        std::vector<group> groups;
        for (std::uint32_t k = 0; k < texts.size(); ++k) groups.push_back({of(texts[k]), {k}});
        auto cost_of = [](const group& g) { return cost(g.n, g.texts.size()); };
        while (groups.size() > BUCKETS) {
            std::size_t best_a = 0, best_b = 1;
            double best = 1e300;
            for (std::size_t a = 0; a < groups.size(); ++a) {
                for (std::size_t b = a + 1; b < groups.size(); ++b) {
                    nibbles joined = groups[a].n;
                    joined |= groups[b].n;
                    double more = cost(joined, groups[a].texts.size() + groups[b].texts.size()) -
                                  cost_of(groups[a]) - cost_of(groups[b]);
                    if (more < best) best = more, best_a = a, best_b = b;
                }
            }
            groups[best_a].n |= groups[best_b].n;
            groups[best_a].texts.insert(groups[best_a].texts.end(), groups[best_b].texts.begin(),
                                        groups[best_b].texts.end());
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(best_b));
        }
        double total = 0;
        for (std::size_t b = 0; b < groups.size(); ++b) {
            total += cost_of(groups[b]);
            bucket_at[b] = static_cast<std::uint32_t>(members.size());
            members.insert(members.end(), groups[b].texts.begin(), groups[b].texts.end());
            std::size_t half = b < 8 ? 0 : 16;
            auto bucket_bit = static_cast<std::uint8_t>(1u << (b % 8));
            for (std::size_t j = 0; j < SPAN; ++j) {
                for (std::size_t v = 0; v < 16; ++v) {
                    if (groups[b].n.low[j] >> v & 1u) low[j][half + v] |= bucket_bit;
                    if (groups[b].n.high[j] >> v & 1u) high[j][half + v] |= bucket_bit;
                }
            }
        }
        for (std::size_t b = groups.size(); b <= BUCKETS; ++b) bucket_at[b] = static_cast<std::uint32_t>(members.size());
        // A comparison costs about as much as the look at a few dozen
        // bytes; the automaton reads a byte in a few times that.
        return total < 0.05;
    }

    std::uint8_t low[SPAN][32]{}, high[SPAN][32]{};
    // Bucket b's texts are members[bucket_at[b]] to members[bucket_at[b + 1]].
    std::array<std::uint32_t, BUCKETS + 1> bucket_at{};
    std::vector<std::uint32_t> members;
};

struct text_search::impl {
    std::vector<std::string> texts;
    method how = ONE_BY_ONE;
    automaton machine;
    prefilter pre;
    using sweep_fn = void (*)(const impl&, const std::uint8_t*, std::size_t, std::uint64_t*);
    sweep_fn sweep = nullptr;

    // The texts of the buckets at pos, in s of n bytes, compared in full.
    void compare(const std::uint8_t* s, std::size_t n, std::size_t pos, unsigned buckets, std::uint64_t* found) const {
        for (; buckets != 0; buckets &= buckets - 1) {
            auto b = static_cast<std::size_t>(std::countr_zero(buckets));
            for (std::uint32_t i = pre.bucket_at[b]; i < pre.bucket_at[b + 1]; ++i) {
                std::uint32_t k = pre.members[i];
                const std::string& t = texts[k];
                if (t.size() <= n - pos && !bit(found, k) && same_at(s + pos, t)) set_bit(found, k);
            }
        }
    }
};

namespace {

#if VARNOK_X86
// Each step looks at 16 places and the two bytes after each, so it reads
// two bytes past them; the last places, where that would read past the
// text, are looked at in a zeroed copy (what the copy adds past the text
// passes no comparison in full). The buckets of a place are in two bytes,
// 0 to 7 and 8 to 15, from the two halves of the tables.
constexpr std::size_t STEP = 16;
constexpr std::size_t READ = STEP + prefilter::SPAN - 1;

// The step's places that let some bucket through, the buckets of each.
void compare_step(const text_search::impl& x, const std::uint8_t* s, std::size_t n, std::size_t from,
                  const std::uint8_t* buckets, unsigned places, std::uint64_t* found) {
    for (; places != 0; places &= places - 1) {
        auto i = static_cast<std::size_t>(std::countr_zero(places));
        x.compare(s, n, from + i, buckets[i] | unsigned{buckets[STEP + i]} << 8, found);
    }
}

// The places left after the last whole step, from at (fewer than READ),
// looked at in a copy with zeros after: the text's last READ bytes, or
// the whole of a shorter text.
struct tail {
    tail(const std::uint8_t* s, std::size_t n, std::size_t at) : left(n - at) {
        if (n >= READ) {
            std::memcpy(bytes, s + (n - READ), READ);
            first = at - (n - READ);
        } else {
            std::memcpy(bytes, s, n);
            first = 0;
        }
    }
    // The step at place j of those left: where it reads, and its places.
    const std::uint8_t* at(std::size_t j) const { return bytes + first + j; }
    unsigned places(std::size_t j) const { return left - j >= STEP ? 0xffffu : (1u << (left - j)) - 1; }
    std::size_t left, first;
    std::uint8_t bytes[READ + 2 * STEP + prefilter::SPAN]{};
};

VARNOK_TARGET("ssse3")
void sweep_ssse3(const text_search::impl& x, const std::uint8_t* s, std::size_t n, std::uint64_t* found) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    __m128i low[2][prefilter::SPAN], high[2][prefilter::SPAN];
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t j = 0; j < prefilter::SPAN; ++j) {
            low[h][j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.pre.low[j] + 16 * h));
            high[h][j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.pre.high[j] + 16 * h));
        }
    }
    struct pair {
        __m128i m[2];
    };
    auto buckets = [&](const std::uint8_t* at) __attribute__((always_inline, target("ssse3"))) {
        pair r = {{_mm_set1_epi8(-1), _mm_set1_epi8(-1)}};
        for (std::size_t j = 0; j < prefilter::SPAN; ++j) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j));
            __m128i lo = _mm_and_si128(v, nibble), hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
            for (std::size_t h = 0; h < 2; ++h)
                r.m[h] = _mm_and_si128(r.m[h], _mm_and_si128(_mm_shuffle_epi8(low[h][j], lo), _mm_shuffle_epi8(high[h][j], hi)));
        }
        return r;
    };
    auto check = [&](const pair& r, std::size_t from, unsigned places) __attribute__((always_inline, target("ssse3"))) {
        __m128i zero = _mm_setzero_si128();
        unsigned none = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(r.m[0], zero)) &
                                              _mm_movemask_epi8(_mm_cmpeq_epi8(r.m[1], zero)));
        unsigned hit = ~none & places;
        if (hit == 0) return;
        std::uint8_t b[2 * STEP];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b), r.m[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + STEP), r.m[1]);
        compare_step(x, s, n, from, b, hit, found);
    };
    auto step = [&](const std::uint8_t* at, std::size_t from, unsigned places)
                    __attribute__((always_inline, target("ssse3"))) { check(buckets(at), from, places); };
    auto step2 = [&](const std::uint8_t* at, std::size_t from) __attribute__((always_inline, target("ssse3"))) {
        pair a = buckets(at), b = buckets(at + STEP);
        __m128i any = _mm_or_si128(_mm_or_si128(a.m[0], a.m[1]), _mm_or_si128(b.m[0], b.m[1]));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff) return;
        check(a, from, 0xffffu);
        check(b, from + STEP, 0xffffu);
    };
    std::size_t at = 0;
    for (; n - at >= READ + STEP; at += 2 * STEP) step2(s + at, at);
    for (; n - at >= READ; at += STEP) step(s + at, at, 0xffffu);
    if (at == n) return;
    tail t(s, n, at);
    for (std::size_t j = 0; j < t.left; j += STEP) step(t.at(j), at + j, t.places(j));
}

VARNOK_TARGET("avx2")
void sweep_avx2(const text_search::impl& x, const std::uint8_t* s, std::size_t n, std::uint64_t* found) {
    // Both halves at once: the step's 16 bytes in each half of a register.
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i low[prefilter::SPAN], high[prefilter::SPAN];
    for (std::size_t j = 0; j < prefilter::SPAN; ++j) {
        low[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.pre.low[j]));
        high[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.pre.high[j]));
    }
    auto buckets = [&](const std::uint8_t* at) __attribute__((always_inline, target("avx2"))) {
        __m256i m = _mm256_set1_epi8(-1);
        for (std::size_t j = 0; j < prefilter::SPAN; ++j) {
            __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j)));
            __m256i lo = _mm256_shuffle_epi8(low[j], _mm256_and_si256(v, nibble));
            __m256i hi = _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
            m = _mm256_and_si256(m, _mm256_and_si256(lo, hi));
        }
        return m;
    };
    auto check = [&](__m256i m, std::size_t from, unsigned places) __attribute__((always_inline, target("avx2"))) {
        auto none = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
        unsigned hit = ~(none & none >> 16) & places;
        if (hit == 0) return;
        std::uint8_t b[2 * STEP];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), m);
        compare_step(x, s, n, from, b, hit, found);
    };
    auto step = [&](const std::uint8_t* at, std::size_t from, unsigned places)
                    __attribute__((always_inline, target("avx2"))) {
        __m256i m = buckets(at);
        if (!_mm256_testz_si256(m, m)) check(m, from, places);
    };
    auto step2 = [&](const std::uint8_t* at, std::size_t from) __attribute__((always_inline, target("avx2"))) {
        __m256i a = buckets(at), b = buckets(at + STEP);
        __m256i any = _mm256_or_si256(a, b);
        if (_mm256_testz_si256(any, any)) return;
        check(a, from, 0xffffu);
        check(b, from + STEP, 0xffffu);
    };
    std::size_t at = 0;
    for (; n - at >= READ + STEP; at += 2 * STEP) step2(s + at, at);
    for (; n - at >= READ; at += STEP) step(s + at, at, 0xffffu);
    if (at == n) return;
    tail t(s, n, at);
    for (std::size_t j = 0; j < t.left; j += STEP) step(t.at(j), at + j, t.places(j));
}
#endif

}  // namespace

text_search::text_search(std::vector<std::string> texts, simd_level level) : impl_(std::make_unique<impl>()) {
    for (std::string& t : texts)
        for (char& c : t) c = static_cast<char>(lower(static_cast<std::uint8_t>(c)));
    impl_->texts = std::move(texts);
    const std::vector<std::string>& t = impl_->texts;
#if VARNOK_X86
    simd_level can = simd_cap(level);
    if (can >= SIMD_SSSE3 && !t.empty() && t.size() <= prefilter::MAX_TEXTS && impl_->pre.build(t)) {
        impl_->sweep = can >= SIMD_AVX2 ? sweep_avx2 : sweep_ssse3;
        impl_->how = PREFILTER;
        return;
    }
#else
    (void)level;
#endif
    if (impl_->machine.build(t)) impl_->how = AUTOMATON;
}

text_search::~text_search() = default;

std::size_t text_search::size() const { return impl_->texts.size(); }

text_search::method text_search::used() const { return impl_->how; }

void text_search::scan(packet_view text, std::uint64_t* found) const {
    const impl& x = *impl_;
    switch (x.how) {
        case PREFILTER: x.sweep(x, text.data(), text.size(), found); return;
        case AUTOMATON: x.machine.scan(text, found); return;
        case ONE_BY_ONE:
            for (std::size_t k = 0; k < x.texts.size(); ++k)
                if (!bit(found, k) && holds_text(text, x.texts[k])) set_bit(found, k);
            return;
    }
}

}  // namespace varnok
