// Writes a benchmark capture on standard output:
//   gen_capture PACKETS [mixed|all-repeats|no-repeats|plain30|mail90]
// plain30: plain-text bodies of 30 blocks only; mail90: 90% e-mail. Both
// have the repeats of mixed.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/capture_gen.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: gen_capture PACKETS [mixed|all-repeats|no-repeats|plain30|mail90]\n", stderr);
        return 2;
    }
    varnok_bench::capture_options opt;
    opt.packets = std::strtoull(argv[1], nullptr, 10);
    std::string_view mode = argc == 3 ? argv[2] : "mixed";
    if (mode == "all-repeats") {
        opt.repeats = varnok_bench::capture_options::ALL_REPEATS;
    } else if (mode == "no-repeats") {
        opt.repeats = varnok_bench::capture_options::NO_REPEATS;
    } else if (mode == "plain30") {
        opt.bodies = varnok_bench::capture_options::PLAIN_TEXT_30;
    } else if (mode == "mail90") {
        opt.bodies = varnok_bench::capture_options::MOSTLY_MAIL;
    } else if (mode != "mixed") {
        std::fprintf(stderr, "gen_capture: unknown mode %s\n", argv[2]);
        return 2;
    }
    auto st = varnok_bench::generate_capture(
        opt, [](const char* d, std::size_t n, void*) { std::fwrite(d, 1, n, stdout); }, nullptr);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "gen_capture: %zu packets (%zu repeats, %zu e-mail, %zu iCalendar), %zu lines (%zu BAD CRC), "
                 "%zu bytes\n",
                 st.packets, st.repeats, st.mime, st.ical, st.lines, st.bad_crc, st.bytes);
    return std::ferror(stdout) ? 1 : 0;
}
