#include "cli/run_plan.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "cli/streams.hpp"

#ifndef _WIN32
#ifdef __linux__
#include <sched.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnok {
namespace {

// Below this size a capture is read on one thread: parts and threads
// would cost more than they gain.
constexpr std::uint64_t THREADS_FROM = std::uint64_t{4} << 20;
// A smaller capture is read before a thread that reads ahead pays for its
// start and its hand-overs (measured here: a loss at 8 MB, even at 32 MB,
// a gain of about a tenth at 115 MB).
constexpr std::uint64_t READ_AHEAD_FROM = std::uint64_t{32} << 20;

// The processors this process may run on (its affinity mask where the
// system has one), at least 1.
unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// More than one processor to run on: else a second thread only takes
// turns with the first.
bool spare_processor() { return usable_processors() >= 2; }

// The threads --threads asks for: 0 is one for each processor the
// process may use.
unsigned threads_wanted(const run_options& options) {
    return options.threads != 0 ? options.threads : usable_processors();
}

// Standard output is a regular file (on Windows, never taken for one).
bool stdout_regular() {
#ifdef _WIN32
    return false;
#else
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

}  // namespace

run_knobs knobs_from_environment() {
    run_knobs k;
    const char* writer = std::getenv("VARNOK_WRITER_THREAD");
    k.writer_thread = writer == nullptr || std::string_view(writer) != "off";
    const char* ahead = std::getenv("VARNOK_READ_AHEAD");
    std::string_view asked = ahead != nullptr ? ahead : "";
    k.read_ahead = asked == "off" ? run_knobs::ahead::OFF : asked == "on" ? run_knobs::ahead::ON : run_knobs::ahead::AUTO;
    if (const char* library = std::getenv("VARNOK_MOSQUITTO_LIBRARY")) k.mosquitto_library = library;
    // A positive decimal number, else 0.
    auto count = [](const char* name) -> unsigned long long {
        const char* v = std::getenv(name);
        if (v == nullptr || *v < '1' || *v > '9') return 0;
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        return *end == '\0' ? n : 0;
    };
    k.thread_part = static_cast<std::size_t>(count("VARNOK_THREAD_PART"));
    k.page_limit = count("VARNOK_PAGE_LIMIT");
    return k;
}

run_plan plan_capture(const run_options& options, std::FILE* stream, const run_knobs& knobs) {
    run_plan plan;
    plan.knobs = knobs;
    plan.threads.threads = threads_wanted(options);
    std::uint64_t size = 0;
    bool regular = regular_file(stream, size);
    plan.capture_size = regular ? size : 0;
    if (plan.threads.threads > 1 && (!options.outputs.empty() || !options.report)) {
        // The outputs of --output (and --on-watch's commands) are handed
        // each packet in turn.
        bool commands = options.outputs.size() == 1 && options.outputs[0]->name() == "--on-watch";
        if (options.threads_given)
            plan.one_thread = commands ? error_sink::one_thread::COMMANDS : error_sink::one_thread::OUTPUTS;
    } else if (plan.threads.threads > 1) {
        std::uint64_t from = THREADS_FROM;
        if (knobs.thread_part != 0) {
            plan.threads.part_size = knobs.thread_part;
            from = 0;
        }
        plan.on_threads = regular && size >= from;
        if (options.threads_given && !plan.on_threads)
            plan.one_thread = regular ? error_sink::one_thread::SMALL : error_sink::one_thread::NOT_REGULAR;
    }
    plan.writer_thread = knobs.writer_thread && stdout_regular();
    switch (knobs.read_ahead) {
        case run_knobs::ahead::OFF: break;
        case run_knobs::ahead::ON: plan.read_ahead = regular; break;
        case run_knobs::ahead::AUTO: plan.read_ahead = regular && size >= READ_AHEAD_FROM && spare_processor(); break;
    }
    return plan;
}

run_plan plan_live(const run_options& options, error_sink::one_thread why, const run_knobs& knobs) {
    run_plan plan;
    plan.knobs = knobs;
    if (options.threads_given && threads_wanted(options) > 1) plan.one_thread = why;
    return plan;
}

}  // namespace varnok
