#pragma once
// Which vector instructions the hot loops use. One binary runs on any
// x86-64: the level is the best the processor has, chosen once per run;
// VARNOK_SIMD (scalar, sse2, ssse3, avx2) forces a lower one so that every
// path can be tested on one machine. Other processors use the scalar path,
// as does a build with VARNOK_NO_SIMD defined.

#if (defined(__x86_64__) || defined(__i386__)) && !defined(VARNOK_NO_SIMD)
#define VARNOK_X86 1
#define VARNOK_TARGET(isa) __attribute__((target(isa)))
#else
#define VARNOK_X86 0
#endif

#include <cstddef>

namespace varnok {

enum simd_level { SIMD_SCALAR, SIMD_SSE2, SIMD_SSSE3, SIMD_AVX2 };

// The best level this processor and build can run.
simd_level simd_supported();
// The level for the whole run: VARNOK_SIMD when it names one, else the
// best; never above what is supported. Read once, at the first call.
simd_level simd_active();
// The level a VARNOK_SIMD value asks for, capped at supported; a missing
// or unknown name means supported.
simd_level simd_choose(const char* name, simd_level supported);
// wanted, or the best supported level below it.
simd_level simd_cap(simd_level wanted);
const char* simd_name(simd_level level);

// The one dispatch of a hot function: its forms, one for each level from
// SIMD_SCALAR up to the highest built here (a missing level takes the form
// below it), and the form of the run's level. Defined at namespace scope,
// the choice is made once before main and a call costs a load and an
// indirect call, with no first-call guard.
template <class Fn> class simd_dispatch {
  public:
    template <std::size_t N>
    explicit simd_dispatch(const Fn (&forms)[N]) : forms_(forms), count_(N), active_(at(simd_active())) {}

    Fn active() const { return active_; }
    // The form for a level, capped at what the processor has: for tests
    // that hold the forms against each other.
    Fn at(simd_level level) const {
        auto i = static_cast<std::size_t>(simd_cap(level));
        return forms_[i < count_ ? i : count_ - 1];
    }

  private:
    const Fn* forms_;
    std::size_t count_;
    Fn active_;
};

}  // namespace varnok
