#include "base/random.hpp"

#include <chrono>
#include <cstdint>
#include <random>

namespace varnok {

std::uint64_t random_seed() {
    try {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd();
    } catch (...) {
        std::uint64_t s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return s ^ reinterpret_cast<std::uintptr_t>(&s);
    }
}

}  // namespace varnok
