// Captures and measurements for the seen set:
//   gen_seen collide SEED MANS ROUNDS   MANs that share the first slots of the
//                                       index under SEED, ROUNDS times each
//   gen_seen random MANS ROUNDS         as many distinct random MANs, the same way
//   gen_seen peak MANS                  inserts MANS distinct MANs into a seen set
//                                       in this process and prints its memory
// A capture holds one 2-block packet per MAN and round; every round after
// the first repeats the first one's packets, so those are all lookups.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "capture/seen.hpp"

namespace {

constexpr std::size_t MAN_SPACE = std::size_t{1} << 24;

std::vector<std::uint32_t> all_mans() {
    std::vector<std::uint32_t> mans(MAN_SPACE);
    std::iota(mans.begin(), mans.end(), 0u);
    return mans;
}

// The MANs of smallest hash: the index takes its slot from the high bits,
// so at every size they all want the first few slots.
std::vector<std::uint32_t> colliding(std::uint64_t seed, std::size_t count) {
    varnok::seen_set s(seed);
    std::vector<std::uint64_t> keyed(MAN_SPACE);
    for (std::uint32_t m = 0; m < MAN_SPACE; ++m) keyed[m] = (s.hash(m) & ~std::uint64_t{0xFFFFFF}) | m;
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(count), keyed.end());
    std::vector<std::uint32_t> mans(count);
    for (std::size_t i = 0; i < count; ++i) mans[i] = static_cast<std::uint32_t>(keyed[i] & 0xFFFFFF);
    std::shuffle(mans.begin(), mans.end(), std::mt19937_64(seed));
    return mans;
}

std::vector<std::uint32_t> random_mans(std::size_t count) {
    std::vector<std::uint32_t> mans = all_mans();
    std::shuffle(mans.begin(), mans.end(), std::mt19937_64(1));
    mans.resize(count);
    return mans;
}

int write_capture(const std::vector<std::uint32_t>& mans, unsigned long rounds) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    for (unsigned long r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < mans.size(); ++i)
            std::printf("%06X030702%022d%02X\n48656C6C6F2C20726164696F20776F726C64\n\n", mans[i], 0,
                        static_cast<unsigned>(i & 0xFF));
    std::fflush(stdout);
    std::fprintf(stderr, "gen_seen: %zu MANs, %lu rounds, %zu packets\n", mans.size(), rounds, mans.size() * rounds);
    return std::ferror(stdout) ? 1 : 0;
}

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long current_kb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

// A bijection of the 24-bit MANs (xor-shifts and odd multipliers), so that
// distinct MANs in a scattered order need no array of their own.
std::uint32_t scattered_man(std::uint32_t i) {
    std::uint32_t x = i & 0xFFFFFF;
    x ^= x >> 12;
    x = (x * 0x2C1B3Du) & 0xFFFFFF;
    x ^= x >> 11;
    x = (x * 0x297A2Du) & 0xFFFFFF;
    return x ^ (x >> 13);
}

// Peak and final resident memory of the set alone, per distinct MAN.
int measure_peak(std::size_t count) {
    long base_peak = peak_kb(), base_now = current_kb();
    varnok::seen_set s;
    for (std::uint32_t i = 0; i < count; ++i) s.test_and_add(scattered_man(i), 1);
    long peak = peak_kb() - base_peak, now = current_kb() - base_now;
    double n = static_cast<double>(s.distinct_mans());
    std::printf("%zu %ld %ld %.1f %.1f\n", s.distinct_mans(), peak, now, peak * 1024.0 / n, now * 1024.0 / n);
    return s.distinct_mans() == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    auto num = [&](int i) { return std::strtoull(argv[i], nullptr, 0); };
    if (mode == "collide" && argc == 5) return write_capture(colliding(num(2), num(3)), num(4));
    if (mode == "random" && argc == 4) return write_capture(random_mans(num(2)), num(3));
    if (mode == "peak" && argc == 3) return measure_peak(num(2));
    std::fputs(
        "usage: gen_seen collide SEED MANS ROUNDS | gen_seen random MANS ROUNDS | gen_seen peak MANS\n"
        "  peak prints: MANs, peak kB, final kB, peak bytes per MAN, final bytes per MAN\n",
        stderr);
    return 2;
}
