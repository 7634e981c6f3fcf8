// Writes a benchmark capture on standard output; USAGE tells each mode.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/args.hpp"
#include "bench/capture_gen.hpp"

namespace {

constexpr char USAGE[] =
    "usage: gen_capture PACKETS [MODE] > CAPTURE\n"
    "Writes a capture of PACKETS packets on standard output (the same bytes for\n"
    "the same arguments) and a line of what it holds on standard error.\n"
    "MODE: mixed        2 to 30 blocks a packet, 10% e-mail and 2% iCalendar\n"
    "                   bodies, 1000 MANs, 20% repeats, BAD CRC on 1% of lines\n"
    "                   (the default)\n"
    "      all-repeats  as mixed, but every packet has the first one's MAN and\n"
    "                   packet ID: all but the first are repeats\n"
    "      no-repeats   as mixed, but no MAN and packet ID comes twice (up to\n"
    "                   256000 packets)\n"
    "      plain30      plain-text bodies of 30 blocks only, repeats as mixed\n"
    "      mail90       90% e-mail bodies, the rest plain, repeats as mixed\n"
    "      seeds        as mixed, in runs of at most 200000 packets each made\n"
    "                   from a seed (and 1000 MANs) of its own: 20% repeats at\n"
    "                   any size\n"
    "      small        2 to 4 blocks a packet, plain bodies only, 100000\n"
    "                   MANs, 20% repeats\n"
    "      distinct     2-block packets, each with a frame MAN (its sender), an\n"
    "                   addressee and an hour of its own: 4 distinct keys of the\n"
    "                   summary a packet (up to 279620 packets)\n";

// Every packet new to the summary: its MANs, its pair and its hour.
int write_distinct(unsigned long long packets) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    for (unsigned long long i = 0; i < packets; ++i) {
        unsigned man = static_cast<unsigned>(i + 1), addressee = static_cast<unsigned>(0x800000 + i);
        unsigned stamp = static_cast<unsigned>(i * 60 + 1);
        std::printf("%06X0101%02X%06X%06X%02X%02X%06X%02X\n48656C6C6F2C20726164696F20776F726C64\n\n", man, 2, man,
                    addressee, 0, 1, stamp, static_cast<unsigned>(i & 0xFF));
    }
    std::fflush(stdout);
    std::fprintf(stderr, "gen_capture: %llu packets, each with distinct MANs, pair and hour\n", packets);
    return std::ferror(stdout) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (bench_args::is_help(argv[i])) return bench_args::usage(USAGE, true);
    unsigned long long packets = 0;
    if (argc < 2 || argc > 3 || !bench_args::to_number(argv[1], 10, packets)) return bench_args::usage(USAGE, false);
    varnok_bench::capture_options opt;
    opt.packets = packets;
    std::string_view mode = argc == 3 ? argv[2] : "mixed";
    if (mode == "all-repeats") {
        opt.repeats = varnok_bench::capture_options::ALL_REPEATS;
    } else if (mode == "no-repeats") {
        opt.repeats = varnok_bench::capture_options::NO_REPEATS;
    } else if (mode == "plain30") {
        opt.bodies = varnok_bench::capture_options::PLAIN_TEXT_30;
    } else if (mode == "mail90") {
        opt.bodies = varnok_bench::capture_options::MOSTLY_MAIL;
    } else if (mode == "small") {
        opt.bodies = varnok_bench::capture_options::SMALL_PLAIN;
        opt.mans = 100000;
    } else if (mode == "distinct") {
        if (packets > 279620) return bench_args::usage(USAGE, false);
        return write_distinct(packets);
    } else if (mode != "mixed" && mode != "seeds") {
        std::fprintf(stderr, "gen_capture: unknown mode %s\n", argv[2]);
        return bench_args::usage(USAGE, false);
    }
    // Runs of one seed each; one run in every mode but seeds.
    constexpr std::size_t RUN = 200000;
    std::size_t runs = mode == "seeds" ? (opt.packets + RUN - 1) / RUN : 1;
    varnok_bench::capture_stats st;
    for (std::size_t i = 0, left = opt.packets; i < runs; ++i) {
        varnok_bench::capture_options run = opt;
        run.packets = runs == 1 ? left : std::min(left, RUN);
        run.seed = opt.seed + i;
        left -= run.packets;
        auto s = varnok_bench::generate_capture(
            run, [](const char* d, std::size_t n, void*) { std::fwrite(d, 1, n, stdout); }, nullptr);
        st.packets += s.packets, st.repeats += s.repeats, st.mime += s.mime, st.ical += s.ical;
        st.lines += s.lines, st.bad_crc += s.bad_crc, st.bytes += s.bytes;
    }
    std::fflush(stdout);
    std::fprintf(stderr,
                 "gen_capture: %zu packets (%zu repeats, %zu e-mail, %zu iCalendar), %zu lines (%zu BAD CRC), "
                 "%zu bytes\n",
                 st.packets, st.repeats, st.mime, st.ical, st.lines, st.bad_crc, st.bytes);
    return std::ferror(stdout) ? 1 : 0;
}
