#include "base/simd.hpp"

#include <cstdlib>
#include <string_view>

namespace varnok {
namespace {

constexpr const char* NAMES[] = {"scalar", "sse2", "ssse3", "avx2"};

simd_level detect() {
#if VARNOK_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
    if (__builtin_cpu_supports("ssse3")) return SIMD_SSSE3;
    if (__builtin_cpu_supports("sse2")) return SIMD_SSE2;
#endif
    return SIMD_SCALAR;
}

}  // namespace

simd_level simd_supported() {
    static const simd_level level = detect();
    return level;
}

simd_level simd_choose(const char* name, simd_level supported) {
    if (name == nullptr) return supported;
    for (int i = SIMD_SCALAR; i <= SIMD_AVX2; ++i) {
        if (std::string_view(name) == NAMES[i]) return i < supported ? static_cast<simd_level>(i) : supported;
    }
    return supported;
}

simd_level simd_active() {
    static const simd_level level = simd_choose(std::getenv("VARNOK_SIMD"), simd_supported());
    return level;
}

simd_level simd_cap(simd_level wanted) { return wanted < simd_supported() ? wanted : simd_supported(); }

const char* simd_name(simd_level level) { return NAMES[level]; }

}  // namespace varnok
