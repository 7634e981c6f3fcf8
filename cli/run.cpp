#include "cli/run.hpp"

#include <csignal>
#include <memory>
#include <new>
#include <optional>

#include "capture/assemble.hpp"
#include "cli/headroom.hpp"
#include "cli/signals.hpp"
#include "cli/watch_file.hpp"
#include "report/render.hpp"

namespace varnok {
namespace {

// The summary's bytes, handed to the error sink in pieces.
class summary_stream final : public byte_sink {
  public:
    explicit summary_stream(error_sink& errors) : errors_(errors) {}
    bool write(const char* data, std::size_t len) override {
        errors_.summary(std::string_view(data, len));
        return !errors_.failed();
    }

  private:
    error_sink& errors_;
};

}  // namespace

void write_run_summary(const run_options& options, error_sink& errors, const run_stats& stats,
                       traffic_tally* tally) {
    if (tally != nullptr) {
        try {
            traffic_summary s = tally->summary(stats, options.format == output_format::JSON);
            summary_stream to_errors(errors);
            out_buffer text(to_errors);
            if (options.format == output_format::JSON) {
                summary_json(text, s, options.station_lead);
            } else {
                summary_text(text, s, options.chart);
            }
            text.flush();
            return;
        } catch (const std::bad_alloc&) {
            // No memory for the sections: the totals at least.
        }
    }
    if (options.format == output_format::JSON) {
        summary_stream to_errors(errors);
        out_buffer text(to_errors);
        stats_json(text, stats, options.station_lead);
        text.flush();
        return;
    }
    errors.summary(stats_text(stats));
}

void run_end::drain() {
    for (run_output* o : outputs_) o->drain();
}

int run_end::input_ended(assembler::result result) {
    switch (result) {
        case assembler::READ_ERROR: {
            bool placed = true;
            for (run_output* o : outputs_) placed = o->end(true) && placed;
            if (!placed) {
                drain();
                errors_.read_error();
            }
            return finish(EXIT_FAILURE_RUN);
        }
        case assembler::STOPPED: return finish(EXIT_FAILURE_RUN);
        case assembler::END: break;
    }
    for (run_output* o : outputs_) o->end(false);
    return finish(EXIT_OK);
}

int run_end::seek_failed() {
    drain();
    errors_.seek_failed();
    return finish(EXIT_FAILURE_RUN);
}

int run_end::out_of_memory() {
    // The report written so far still goes out before the message.
    drain();
    errors_.out_of_memory();
    return finish(EXIT_FAILURE_RUN);
}

int run_end::finish(int status) {
    drain();
    for (run_output* o : outputs_) o->close_output();
    for (run_output* o : outputs_) {
        output_fate f = fate(*o);
        if (!f.failed) continue;
        if (f.told) {
            if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
            continue;
        }
        if (f.refused_at != 0) {
            status = errors_.page_refused(o->name(), f.refused_at, status);
        } else if (f.stopped || o->name() == "-") {
            status = errors_.output_failed(f.stopped, f.lost, status);
        } else {
            status = errors_.output_failed(o->name(), f.reason, status);
        }
    }
    if (options_.stats) {
        summary();
        // A summary asked for and lost is a failed run.
        if (errors_.failed() && status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    return status;
}

// What the live hook and the end of the run reach.
struct run_state : run_end {
    run_state(const run_options& o, std::span<run_output* const> list, error_sink& e, run_stats& s)
        : run_end(o, e, s, list), options(o), outputs(list), errors(e), stats(s) {}
    const run_options& options;
    std::span<run_output* const> outputs;
    error_sink& errors;
    run_stats& stats;
    const assembler* assembly = nullptr;
    selection* select = nullptr;  // whose watch rules a reload changes

    // What assembly has counted so far, into the summary's counts.
    void take_counts() {
        if (assembly != nullptr) {
            const assembly_counts& c = assembly->counts();
            stats.lines = c.lines;
            stats.hex_lines = c.hex_lines;
            stats.empty_lines = c.empty_lines;
            stats.other_lines = c.other_lines;
            stats.packets = c.packets;
            stats.distinct_mans = assembly->distinct_mans();
        }
    }
    void answer_summary_request() {
        if (summary_requested()) {
            take_counts();
            summary();
        }
        if (reload_requested()) reload_watch();
    }
    // The watch file read again; a file that is not good leaves the rules
    // as they were.
    void reload_watch() {
        if (options.watch == nullptr || select == nullptr) return;
        std::vector<watch_rule> rules;
        watch_file_problem problem;
        if (!read_watch_file(options.watch_path, rules, problem)) {
            errors.watch_reload_refused(options.watch_path, problem);
            return;
        }
        options.watch->rules = std::move(rules);
        select->rules_changed();
        errors.watch_reloaded(options.watch_path, options.watch->rules.size());
    }
    // The lines counted so far, for the outputs that show them as they
    // grow.
    void input_read() {
        take_counts();
        for (run_output* o : outputs) o->input_read();
    }
    // An output asks for the run to end now.
    bool ending() const {
        for (run_output* o : outputs)
            if (o->ends_run()) return true;
        return false;
    }
    // False once no output takes more.
    bool before_wait() {
        answer_summary_request();
        // The counts as they stand, for the outputs' summaries and lines.
        take_counts();
        bool any = false;
        for (run_output* o : outputs) {
            o->before_wait();
            any = any || !o->failed();
        }
        return any;
    }
};

namespace {

// The capture on its way to assembly: between two reads, a summary asked
// for by signal goes out.
class watched_source final : public byte_source {
  public:
    watched_source(byte_source& in, run_state& run) : in_(in), run_(run) {}
    bool rewind() override { return in_.rewind(); }
    // An output that ends the run ends its input here.
    long read(std::uint8_t* dst, std::size_t cap) override {
        run_.input_read();
        run_.answer_summary_request();
        if (run_.ending()) return 0;
        return in_.read(dst, cap);
    }
    std::int64_t received_ms() const override { return in_.received_ms(); }
    bool interrupted() const override { return in_.interrupted(); }
    bool next_file() override { return in_.next_file(); }
    bool lends() const override { return in_.lends(); }
    long borrow(std::uint8_t*& chunk) override {
        run_.input_read();
        run_.answer_summary_request();
        if (run_.ending()) return 0;
        return in_.borrow(chunk);
    }
    void give_back() override { in_.give_back(); }

  private:
    byte_source& in_;
    run_state& run_;
};

}  // namespace

bool live_hook::before_wait() { return run_ == nullptr || run_->before_wait(); }

bool live_hook::stop_requested() { return varnok::stop_requested() || (run_ != nullptr && run_->ending()); }

void live_hook::notice(follow_event event, std::string_view path, int error) {
    if (run_ != nullptr) run_->errors.follow_notice(event, path, error);
}

void live_hook::output_closed() {
#ifdef SIGPIPE
    std::raise(SIGPIPE);
#endif
    if (run_ == nullptr) return;
    for (run_output* o : run_->outputs)
        if (o->name() == "-") o->give_up();
}

namespace {

int run_with(const run_options& options, byte_source& source, std::span<run_output* const> outputs,
             error_sink& errors, run_stats& stats) {
    // A single output that renders is handed the packets by the selection
    // itself; any other list, through one renderer that hands them on.
    rendered_output* only = outputs.size() == 1 ? dynamic_cast<rendered_output*>(outputs[0]) : nullptr;
    std::optional<output_list> list;
    renderer& render = only != nullptr ? only->render() : list.emplace(outputs, options.station_lead);
    run_state run(options, outputs, errors, stats);
    if (options.hook != nullptr) options.hook->attach(&run);
    watched_source in(source, run);
    std::unique_ptr<assembler> assembly;
    std::unique_ptr<traffic_tally> tally;  // kept for the summary after a failure too
    try {
        // The page always shows the summary; the text and JSON Lines
        // only with --stats.
        bool shown = false;
        for (run_output* o : outputs) shown = shown || o->shows_summary();
        // Its counting thread only where there is room for it.
        if (options.stats || shown) tally = std::make_unique<traffic_tally>(room_for(thread_space(true)), true);
        run.set_tally(options.stats ? tally.get() : nullptr);
        for (run_output* o : outputs)
            if (o->shows_summary()) o->summarise(stats, tally.get());
        for (run_output* o : outputs) o->watch_totals(stats);
        for (run_output* o : outputs) o->begin(options.man_filter);
        if (!in.rewind()) return run.seek_failed();
        piece_reader reader(in);
        selection select(options.man_filter, options.select, options.select.count, render, stats, tally.get(),
                         options.watch);
        run.select = &select;
        assembly = std::make_unique<assembler>(select);
        run.assembly = assembly.get();
        assembler::result result;
        // Each file of a followed capture in turn, the packet in progress
        // of one ended before the next begins.
        while ((result = assembly->run(reader)) == assembler::END && reader.next_file()) assembly->new_file();
        if (reader.left_out() != 0) errors.unfinished_line(reader.left_out());
        if (result == assembler::STOPPED && select.counted_out()) result = assembler::END;
        // The counts are taken before the outputs end: the page shows
        // them.
        run.take_counts();
        return run.input_ended(result);
    } catch (const std::bad_alloc&) {
        run.take_counts();
        return run.out_of_memory();
    }
}

}  // namespace

int run_core(const run_options& options, byte_source& in, std::span<run_output* const> outputs, byte_sink& err,
             run_stats* stats) {
    run_stats local;
    error_sink errors(err, options.terminal_errors);
    try {
        int status = run_with(options, in, outputs, errors, stats ? *stats : local);
        // Everything is out and the status is known: an output that goes
        // on (a server) goes on here until the process is asked to stop.
        for (run_output* o : outputs) o->hold();
        return status;
    } catch (const std::bad_alloc&) {
        errors.out_of_memory();
        return EXIT_FAILURE_RUN;
    }
}

int run_core(const run_options& options, byte_source& in, byte_sink& out, byte_sink& err, run_stats* stats) {
    try {
        render_context context{options.escape_controls, &options.page, options.station_lead, options.watch != nullptr};
        rendered_output report(options.format, out, "-", context);
        std::vector<run_output*> list;
        if (options.report) list.push_back(&report);
        list.insert(list.end(), options.outputs.begin(), options.outputs.end());
        return run_core(options, in, list, err, stats);
    } catch (const std::bad_alloc&) {
        error_sink errors(err, options.terminal_errors);
        errors.out_of_memory();
        return EXIT_FAILURE_RUN;
    }
}

}  // namespace varnok
