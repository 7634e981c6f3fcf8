// The message tags in a body area.

#include <bit>
#include <cstring>
#include <string_view>

#include "report/kinds.hpp"
#include "report/paths.hpp"

#if VARNOK_X86
#include <immintrin.h>
#endif

namespace varnok {
namespace {

constexpr std::string_view MIME_TAG = kind_info(BODY_MIME).tag;
constexpr std::string_view ICAL_TAG = kind_info(BODY_ICAL).tag;
static_assert(MIME_TAG.size() == TAG_SIZE && ICAL_TAG.size() == TAG_SIZE);
// The search below knows these two tags and the kind without one: a kind
// that the search does not know is an error here.
static_assert([] {
    for (std::size_t k = 0; k < BODY_KINDS; ++k) {
        switch (static_cast<body_kind>(k)) {
            case BODY_PLAIN:
                if (!kind_info(BODY_PLAIN).tag.empty()) return false;
                break;
            case BODY_MIME:
            case BODY_ICAL: break;
        }
    }
    return true;
}());
// Both tags start with "C", and their second letters tell them apart: the
// vector forms keep only the positions of "CM" and "CI".
static_assert(MIME_TAG[0] == ICAL_TAG[0] && MIME_TAG[1] != ICAL_TAG[1]);
// The second letters differ in one bit only, and no other byte with that
// bit set gives either: one compare finds both.
constexpr char SECOND_BIT = MIME_TAG[1] ^ ICAL_TAG[1];
constexpr char SECOND = MIME_TAG[1] | SECOND_BIT;
static_assert(std::has_single_bit(static_cast<unsigned char>(SECOND_BIT)) && (ICAL_TAG[1] | SECOND_BIT) == SECOND);

constexpr std::size_t NO_TAG = SIZE_MAX;

// The candidate at `at` of the n searched bytes, which starts with "C". An
// e-mail tag anywhere wins over a calendar tag: true ends the search.
// Candidates come in order, so the first calendar tag met is its first.
inline bool check_tag(const std::uint8_t* s, std::size_t n, std::size_t at, std::size_t& ical_at) {
    if (n - at < TAG_SIZE) return false;
    if (std::memcmp(s + at, MIME_TAG.data(), TAG_SIZE) == 0) return true;
    if (ical_at == NO_TAG && std::memcmp(s + at, ICAL_TAG.data(), TAG_SIZE) == 0) ical_at = at;
    return false;
}

body_tag ical_or_plain(std::size_t ical_at) {
    return ical_at == NO_TAG ? body_tag{BODY_PLAIN, 0} : body_tag{BODY_ICAL, ical_at};
}

// Tail positions from `from`, and the whole area in the scalar form.
body_tag tag_from(const std::uint8_t* s, std::size_t n, std::size_t from, std::size_t ical_at) {
    for (std::size_t at = from; at < n; ++at) {
        const void* c = std::memchr(s + at, MIME_TAG[0], n - at);
        if (c == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(c) - s);
        if (check_tag(s, n, at, ical_at)) return {BODY_MIME, at};
    }
    return ical_or_plain(ical_at);
}

body_tag tag_scalar(const std::uint8_t* s, std::size_t n) { return tag_from(s, n, 0, NO_TAG); }

#if VARNOK_X86
// Each step looks at 16 (32) positions and the byte after each, so it reads
// one byte past them. The last step ends at the area's end and skips the
// positions already looked at: no tag can start in the area's last byte.
// Candidates are checked in order throughout.
VARNOK_TARGET("sse2") body_tag tag_sse2(const std::uint8_t* s, std::size_t n) {
    if (n < 17) return tag_from(s, n, 0, NO_TAG);
    std::size_t ical_at = NO_TAG;
    const __m128i first = _mm_set1_epi8(MIME_TAG[0]);
    const __m128i mime = _mm_set1_epi8(MIME_TAG[1]);
    const __m128i cal = _mm_set1_epi8(ICAL_TAG[1]);
    auto hits = [&](std::size_t at) __attribute__((always_inline, target("sse2"))) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, first),
                                    _mm_or_si128(_mm_cmpeq_epi8(next, mime), _mm_cmpeq_epi8(next, cal)));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    std::size_t at = 0;
    for (; n - at >= 17; at += 16) {
        for (unsigned bits = hits(at); bits != 0; bits &= bits - 1) {
            std::size_t here_at = at + static_cast<std::size_t>(std::countr_zero(bits));
            if (check_tag(s, n, here_at, ical_at)) return {BODY_MIME, here_at};
        }
    }
    std::size_t from = n - 17;
    for (unsigned bits = hits(from) & ~((1u << (at - from)) - 1); bits != 0; bits &= bits - 1) {
        std::size_t here_at = from + static_cast<std::size_t>(std::countr_zero(bits));
        if (check_tag(s, n, here_at, ical_at)) return {BODY_MIME, here_at};
    }
    return ical_or_plain(ical_at);
}

VARNOK_TARGET("avx2") body_tag tag_avx2(const std::uint8_t* s, std::size_t n) {
    if (n < 33) return tag_sse2(s, n);
    std::size_t ical_at = NO_TAG;
    const __m256i first = _mm256_set1_epi8(MIME_TAG[0]);
    const __m256i second = _mm256_set1_epi8(SECOND);
    const __m256i second_bit = _mm256_set1_epi8(SECOND_BIT);
    auto hit_lanes = [&](std::size_t at) __attribute__((always_inline, target("avx2"))) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
        __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + 1));
        return _mm256_and_si256(_mm256_cmpeq_epi8(here, first),
                                _mm256_cmpeq_epi8(_mm256_or_si256(next, second_bit), second));
    };
    auto hits = [&](std::size_t at) __attribute__((always_inline, target("avx2"))) {
        return static_cast<unsigned>(_mm256_movemask_epi8(hit_lanes(at)));
    };
    // Most areas hold no candidate at all: a pass with no branch per step
    // tells, before the search in order. A tagged body mostly has its tag
    // at the start, though: a candidate in the first step goes straight
    // to the search.
    if (hits(0) == 0) {
        __m256i any = hit_lanes(n - 33), more = _mm256_setzero_si256();
        std::size_t at = 32;
        for (; n - at >= 65; at += 64) {
            any = _mm256_or_si256(any, hit_lanes(at));
            more = _mm256_or_si256(more, hit_lanes(at + 32));
        }
        if (n - at >= 33) any = _mm256_or_si256(any, hit_lanes(at));
        any = _mm256_or_si256(any, more);
        if (_mm256_testz_si256(any, any)) return {BODY_PLAIN, 0};
    }
    std::size_t at = 0;
    for (; n - at >= 33; at += 32) {
        for (unsigned bits = hits(at); bits != 0; bits &= bits - 1) {
            std::size_t here_at = at + static_cast<std::size_t>(std::countr_zero(bits));
            if (check_tag(s, n, here_at, ical_at)) return {BODY_MIME, here_at};
        }
    }
    std::size_t from = n - 33;
    unsigned unseen = at - from < 32 ? ~((1u << (at - from)) - 1) : 0u;
    for (unsigned bits = hits(from) & unseen; bits != 0; bits &= bits - 1) {
        std::size_t here_at = from + static_cast<std::size_t>(std::countr_zero(bits));
        if (check_tag(s, n, here_at, ical_at)) return {BODY_MIME, here_at};
    }
    return ical_or_plain(ical_at);
}
#endif

using tag_fn = body_tag (*)(const std::uint8_t* s, std::size_t n);

#if VARNOK_X86
constexpr tag_fn TAG_FORMS[] = {tag_scalar, tag_sse2, tag_sse2, tag_avx2};
#else
constexpr tag_fn TAG_FORMS[] = {tag_scalar};
#endif

const simd_dispatch<tag_fn> tag_forms(TAG_FORMS);

// The tags must lie wholly within the first 521 bytes: the last byte of
// the area never counts, and zero bytes do not end it.
packet_view searched_part(packet_view area) { return get_bytes(area, 0, BODY_AREA_SIZE - 1); }

}  // namespace

body_tag find_body_tag(packet_view area) {
    packet_view s = searched_part(area);
    return tag_forms.active()(s.data(), s.size());
}

body_tag find_body_tag_at(simd_level level, packet_view area) {
    packet_view s = searched_part(area);
    return tag_forms.at(level)(s.data(), s.size());
}

}  // namespace varnok
