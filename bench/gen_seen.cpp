// Captures and measurements for the seen set; USAGE tells each mode. A
// capture holds one 2-block packet per MAN and round; every round after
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

#include "bench/args.hpp"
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

constexpr char USAGE[] =
    "usage: gen_seen collide SEED MANS ROUNDS > CAPTURE\n"
    "       gen_seen random MANS ROUNDS > CAPTURE\n"
    "       gen_seen peak MANS\n"
    "collide  MANS MANs whose hashes under SEED all want the first slots of the\n"
    "         seen set's index, each in ROUNDS rounds of one 2-block packet a MAN\n"
    "random   MANS distinct MANs in a fixed random order, the same way\n"
    "peak     adds MANS distinct MANs to a seen set in this process and prints:\n"
    "         MANs, peak kB, final kB, peak bytes per MAN, final bytes per MAN\n"
    "MANS is 1 to 16777216. Numbers are decimal, or hexadecimal after 0x.\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (bench_args::is_help(argv[i])) return bench_args::usage(USAGE, true);
    std::string_view mode = argc > 1 ? argv[1] : "";
    unsigned long long n[3] = {};
    bool numbers = argc > 2;
    for (int i = 2; i < argc && i < 5; ++i) numbers = numbers && bench_args::to_number(argv[i], 0, n[i - 2]);
    // MANS distinct MANs: no more than the 2^24 there are.
    auto mans_ok = [](unsigned long long m) { return m >= 1 && m <= MAN_SPACE; };
    if (numbers && mode == "collide" && argc == 5 && mans_ok(n[1]))
        return write_capture(colliding(n[0], n[1]), static_cast<unsigned long>(n[2]));
    if (numbers && mode == "random" && argc == 4 && mans_ok(n[0]))
        return write_capture(random_mans(n[0]), static_cast<unsigned long>(n[1]));
    if (numbers && mode == "peak" && argc == 3 && mans_ok(n[0])) return measure_peak(n[0]);
    return bench_args::usage(USAGE, false);
}
