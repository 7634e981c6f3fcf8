// The floor for a run to a file: reads the capture in large chunks and
// writes as many bytes as the report, with no work in between. After each
// chunk it writes that chunk's share of the report, as a filter would.
// The read buffer starts on a page, as varnok's does: the kernel copies
// into it much faster than into one that starts 16 bytes into a page,
// where a plain new[] of this size puts it. --unaligned reads there, for
// the figure the benchmark gave before.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "bench/args.hpp"

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 20;
constexpr std::size_t PAGE = 4096;

constexpr char USAGE[] =
    "usage: floor [--unaligned] CAPTURE REPORT_BYTES > FILE\n"
    "Reads CAPTURE in chunks of 1 MiB and, after each, writes its share of\n"
    "REPORT_BYTES zero bytes: what a run to a file costs with no work between\n"
    "the reads and the writes. The chunks are read into a buffer that starts\n"
    "on a page; --unaligned reads them 16 bytes into one, where the kernel's\n"
    "copy is slower.\n";

bool write_zeros(const char* zeros, unsigned long long n) {
    while (n > 0) {
        std::size_t k = n < CHUNK ? static_cast<std::size_t>(n) : CHUNK;
        if (std::fwrite(zeros, 1, k, stdout) != k) return false;
        n -= k;
    }
    return true;
}

struct page_free {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(PAGE)); }
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (bench_args::is_help(argv[i])) return bench_args::usage(USAGE, true);
    bool unaligned = argc > 1 && std::strcmp(argv[1], "--unaligned") == 0;
    if (unaligned) {
        --argc;
        ++argv;
    }
    unsigned long long report = 0;
    if (argc != 3 || !bench_args::to_number(argv[2], 10, report)) return bench_args::usage(USAGE, false);
    std::error_code ec;
    unsigned long long capture = std::filesystem::file_size(argv[1], ec);
    std::FILE* in = ec ? nullptr : std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::unique_ptr<char[], page_free> in_buf(static_cast<char*>(::operator new[](CHUNK + PAGE, std::align_val_t(PAGE))));
    char* read_at = in_buf.get() + (unaligned ? 16 : 0);
    std::unique_ptr<char[]> zeros(new char[CHUNK]());
    unsigned long long read = 0, written = 0;
    std::size_t got;
    while ((got = std::fread(read_at, 1, CHUNK, in)) > 0) {
        read += got;
        unsigned long long due = capture == 0 ? report : read * report / capture;
        if (due > report) due = report;
        if (!write_zeros(zeros.get(), due - written)) return 1;
        written = due;
    }
    if (!write_zeros(zeros.get(), report - written)) return 1;
    return std::ferror(in) ? 1 : 0;
}
