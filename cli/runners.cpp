#include "cli/runners.hpp"

#include <memory>
#include <new>
#include <system_error>

#include "capture/read_ahead.hpp"
#include "capture/live.hpp"
#include "cli/file_writer.hpp"
#include "cli/headroom.hpp"
#include "cli/run_plan.hpp"
#include "cli/signals.hpp"
#include "cli/streams.hpp"
#include "cli/threads.hpp"

#include <sys/stat.h>
#include <sys/types.h>

namespace varnok {
namespace {

// The run on any source as planned; stream (if not null) is closed at a
// normal end.
[[noreturn]] void run_source(const run_options& options, byte_source& in, std::FILE* stream, const run_plan& plan) {
    // The report is buffered in large blocks already; stdio's own buffers
    // would only add a copy.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stream_sink out(stdout);
    std::unique_ptr<file_writer> writer;
    std::unique_ptr<read_ahead_source> ahead;
    if (options.hook == nullptr) {
        // No thread or no room for its blocks: the writes, or the reads,
        // stay in line.
        try {
            if (plan.writer_thread && room_for(thread_space(true) + 2 * file_writer::BLOCK))
                writer = std::make_unique<file_writer>(out);
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
        try {
            if (stream != nullptr && plan.read_ahead &&
                room_for(thread_space(true) + read_ahead_source::DEFAULT_CHUNK * read_ahead_source::DEFAULT_SLOTS))
                ahead = std::make_unique<read_ahead_source>(in);
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
    }
    byte_source& source = ahead ? static_cast<byte_source&>(*ahead) : in;
    int status = writer ? run_core(options, source, *writer, stderr_sink()) : run_core(options, source, out, stderr_sink());
    // Its thread reads the stream: it is done before the stream is closed.
    ahead.reset();
    writer.reset();
    if (status == EXIT_OK && stream != nullptr) std::fclose(stream);
    std::exit(close_stdout(out.failed(), status));
}

// The threaded run, which ends the process; it returns only when there is
// no room for its threads and what they hold, or no thread could be
// started (nothing is written then).
void run_on_threads(const run_options& options, std::FILE* stream, const thread_plan& plan) {
    if (!room_for(threaded_space(plan))) return;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    stream_sink out(stdout);
    file_ranges in(stream);
    int status;
    try {
        status = run_threaded(options, in, plan, out, stderr_sink());
    } catch (const std::system_error&) {
        return;
    }
    if (status == EXIT_OK) std::fclose(stream);
    std::exit(close_stdout(out.failed(), status));
}

}  // namespace

void run_capture(const run_options& options, std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    run_plan plan = plan_capture(options, stream, knobs_from_environment());
    set_capture_size(plan.capture_size);
    if (plan.on_threads) run_on_threads(options, stream, plan.threads);
    if (plan.one_thread) stderr_errors().threads_note(*plan.one_thread);
    file_source in(stream);
    run_source(options, in, stream, plan);
}

namespace {

// Standard output's reader going away ends a live run only when the
// report goes there: the outputs of --output alone go on to the stop.
int report_to_watch(const run_options& options) { return options.report ? output_to_watch() : -1; }

}  // namespace

void run_stdin(const run_options& options) {
    run_plan plan = plan_live(options, error_sink::one_thread::STDIN, knobs_from_environment());
    if (plan.one_thread) stderr_errors().threads_note(*plan.one_thread);
    install_stop_handlers();
    if (options.watch != nullptr) install_reload_handler();
    live_hook hook;
    stdin_source in(hook, report_to_watch(options));
    run_options o = options;
    o.hook = &hook;
    run_source(o, in, nullptr, plan);
}

void run_follow(const run_options& options, std::FILE* stream, const std::string& path) {
    run_plan plan = plan_live(options, error_sink::one_thread::FOLLOW, knobs_from_environment());
    if (plan.one_thread) stderr_errors().threads_note(*plan.one_thread);
    install_stop_handlers();
    if (options.watch != nullptr) install_reload_handler();
    live_hook hook;
#ifndef _WIN32
    // A FIFO is a stream: read as it comes, as standard input is, to its
    // writer's end. Its descriptor is the source's from here on.
    struct stat st;
    if (stream != nullptr && fstat(fileno(stream), &st) == 0 && S_ISFIFO(st.st_mode)) {
        stdin_source fifo(hook, report_to_watch(options), fileno(stream), path);
        run_options o = options;
        o.hook = &hook;
        run_source(o, fifo, nullptr, plan);
    }
#endif
    // The stream is not read again: its descriptor is the follow's from
    // here on, to close for the next file at the name.
    follow_source in(stream == nullptr ? -1 : fileno(stream), path, hook, report_to_watch(options));
    run_options o = options;
    o.hook = &hook;
    run_source(o, in, nullptr, plan);
}

}  // namespace varnok
