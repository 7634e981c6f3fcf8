#pragma once
// Seeds for the tables that hash keys from the input: drawn at random for
// each run, so that no input can be chosen to make their lookups slow.

#include <cstdint>

namespace varnok {

// The next word of a splitmix64 stream.
inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// From the system's entropy source, or where there is none from the clock
// and an address, which still differ from run to run.
std::uint64_t random_seed();

}  // namespace varnok
