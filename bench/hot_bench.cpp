// The hot functions one by one, and the whole core on an in-memory capture.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench/capture_gen.hpp"
#include "capture/hex.hpp"
#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "report/report.hpp"

namespace {

// Output sink that drops what it is given and only counts the bytes. It reports success for each
// write, so the code under test runs to its end and no cost of real output enters the timing.
struct null_sink final : varnok::byte_sink {
    std::size_t bytes = 0;
    bool write(const char*, std::size_t len) override {
        bytes += len;
        return true;
    }
};

void bm_hex_to_bytes(benchmark::State& state) {
    // 36 digits make one 18-byte block. The text mixes lower and upper case (bcA5), so both kinds
    // of letter are converted.
    const std::string line = "0001020307020001020002bcA5010000002A";
    std::array<std::uint8_t, varnok::BLOCK_SIZE> area{};
    for (auto _ : state) {
        // Hides the text from the optimizer; otherwise the conversion of a constant line could be
        // worked out once and moved out of the loop.
        benchmark::DoNotOptimize(line.data());
        varnok::hex_to_bytes(line, area);
        benchmark::DoNotOptimize(area.data());
    }
    // The rate is in characters read, 36 an iteration, not in the 18 bytes they become.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(bm_hex_to_bytes);

void bm_hex_to_block(benchmark::State& state) {
    const std::string line = "0001020307020001020002bcA5010000002A";
    std::array<std::uint8_t, varnok::BLOCK_SIZE> block{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(line.data());
        benchmark::DoNotOptimize(varnok::hex_to_block(line.data(), block.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(bm_hex_to_block);

// A packet's 30 common lines, one call a line or one call for the run.
std::string thirty_lines() {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "0001020307020001020002bcA5010000002A\n";
    return text;
}

void bm_hex_to_block_30_lines(benchmark::State& state) {
    const std::string text = thirty_lines();
    std::array<std::uint8_t, 30 * varnok::BLOCK_SIZE> blocks{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        // A line is 36 digits and a line feed, so text advances by 37 while output advances by 18:
        // the last line, i = 29, starts at character 1073 and fills bytes 522 to 539.
        for (std::size_t i = 0; i < 30; ++i)
            benchmark::DoNotOptimize(varnok::hex_to_block(text.data() + 37 * i, blocks.data() + 18 * i));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bm_hex_to_block_30_lines);

void bm_hex_to_blocks_30_lines(benchmark::State& state) {
    const std::string text = thirty_lines();
    std::array<std::uint8_t, 30 * varnok::BLOCK_SIZE> blocks{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        // The same 1110 characters as in the benchmark with one call a line, so the two rates
        // compare directly. The last argument caps the run at the 30 blocks that the array has
        // room for.
        benchmark::DoNotOptimize(varnok::hex_to_blocks(text.data(), text.size(), blocks.data(), 30));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(bm_hex_to_blocks_30_lines);

// A body of the given number of bytes: full rows and, unless it is a
// multiple of 18, one short row at the end.
void bm_dump_bytes(benchmark::State& state) {
    std::array<std::uint8_t, 522> data{};
    // 37 is odd, so 256 successive bytes are all different: 11, 48, 85 and so on, wrapping at i =
    // 7 from 270 to 14.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto len = static_cast<std::size_t>(state.range(0));
    null_sink sink;
    varnok::out_buffer out(sink);
    for (auto _ : state) {
        varnok::dump_bytes(out, varnok::packet_view(data.data(), len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
// One full row, a full row with 7 bytes over, and 29 full rows. No length may exceed the 522 bytes
// of the data array, which the benchmark does not check.
BENCHMARK(bm_dump_bytes)->Arg(18)->Arg(25)->Arg(522);

// Mostly text with a few "C"s and no tag: the search runs the whole area.
void bm_find_body_tag(benchmark::State& state) {
    std::array<std::uint8_t, varnok::BODY_AREA_SIZE> area{};
    // 7919 leaves 34 modulo 95, which shares no factor with 95, so each run of 95 bytes holds
    // every character from 0x20 to 0x7E once. A "C" thus comes once in 95 bytes, with an "e" after
    // it.
    for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(0x20 + (i * 7919) % 95);
    for (auto _ : state) {
        benchmark::DoNotOptimize(area.data());
        benchmark::DoNotOptimize(varnok::find_body_tag(area));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * area.size()));
}
BENCHMARK(bm_find_body_tag);

void bm_run_core(benchmark::State& state) {
    varnok_bench::capture_options opt;
    opt.packets = static_cast<std::size_t>(state.range(0));
    const std::string capture = varnok_bench::generate_capture_string(opt);
    for (auto _ : state) {
        // A new source for each iteration, since a run reads its input to the end; the capture
        // itself is generated once, outside the timing.
        varnok::memory_source in(capture);
        null_sink out, err;
        int status = varnok::run_core(0, in, out, err);
        benchmark::DoNotOptimize(status);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * capture.size()));
}
BENCHMARK(bm_run_core)->Arg(20000)->Unit(benchmark::kMillisecond);

void print_usage(std::FILE* to) {
    std::fputs("usage: varnok_bench [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS] [...]\n"
               "Times the hot functions one by one and the whole core on a capture in memory.\n",
               to);
}

void print_help() {
    // Also handed to the library as its help callback, so -h and --help print the same text.
    print_usage(stdout);
    std::fputs("The benchmark library's options:\n", stdout);
    benchmark::PrintDefaultHelp();
}

}  // namespace

// The library's own main, but -h asks for the help too, and an argument the
// library does not take gets the usage and status 2.
int main(int argc, char** argv) {
    // Looks through all arguments before the library sees them, so -h wins wherever it stands and
    // no benchmark runs.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-h") {
            print_help();
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv, print_help);  // --help ends here, status 0
    // Initialize takes the options it knows out of argv and lowers argc, so whatever is left after
    // the program name is unknown; the first one is reported.
    if (argc > 1) {
        std::fprintf(stderr, "varnok_bench: unknown argument %s\n", argv[1]);
        print_usage(stderr);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
