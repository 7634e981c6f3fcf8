#pragma once
// A whole run: the capture read and assembled, the packets selected and
// rendered, the summary and the messages, and the exit status.

#include <cstdint>
#include <span>
#include <vector>
#include <string>

#include "base/out.hpp"
#include "capture/assemble.hpp"
#include "capture/live.hpp"
#include "capture/reader.hpp"
#include "cli/messages.hpp"
#include "cli/selection.hpp"
#include "cli/status.hpp"
#include "report/html.hpp"
#include "report/output.hpp"
#include "report/render.hpp"
#include "report/summary.hpp"
#include "report/tally.hpp"

namespace varnok {

struct run_state;

// The run's side of a live source: before a wait the report made so far
// goes out (and a summary asked for by SIGUSR1), and a change of file is
// told through the run's error sink.
class live_hook final : public live_events {
  public:
    bool before_wait() override;
    bool stop_requested() override;
    void notice(follow_event event, std::string_view path, int error) override;
    // Ends the process as a write to the closed pipe would (SIGPIPE); where
    // that is ignored, the output has failed.
    void output_closed() override;

    // The run, for as long as it lasts.
    void attach(run_state* run) { run_ = run; }

  private:
    run_state* run_ = nullptr;
};

struct run_options {
    std::int32_t man_filter = 0;  // 0: every packet
    packet_selection select;  // and of those, the ones these options let pass
    output_format format = output_format::TEXT;
    bool stats = false;  // the summary on err at the end
    chart_style chart;  // how the text summary draws its chart
    bool escape_controls = false;  // text fields' control bytes as \xNN
    bool terminal_errors = false;  // err is a terminal: see error_sink
    page_info page;  // the capture's name and the selection, for the page
    // --station: "station":"NAME", first in every JSON object of the run
    // (the page's lead is page.station_lead); empty without the option.
    std::string_view station_lead;
    live_hook* hook = nullptr;  // for sources that may block
    // Outputs beside the report of `format` (which is left out when
    // `report` is false), in this order: --output's, and outputs that
    // leave the process. Each is handed every reported packet.
    std::vector<run_output*> outputs;
    bool report = true;
    // --watch: the rules, which a reload changes (null without it), and
    // the file they were read from.
    watch_list* watch = nullptr;
    std::string watch_path;
    // --threads: a regular file is read on this many (0: one a core).
    unsigned threads = 1;
    bool threads_given = false;  // asked for: a run on one thread says why
};

// Reads the capture from in, writes the report to out (and hands every
// reported packet to options.outputs too) and every message
// to err; returns the exit status. Never ends the process. Between reads
// and before each wait, a summary asked for by SIGUSR1 (see signals.hpp)
// goes to err: what the end of the run would write, counted so far; and
// a reload asked for by SIGHUP reads the watch file again.
int run_core(const run_options& options, byte_source& in, byte_sink& out, byte_sink& err,
             run_stats* stats = nullptr);
// The same with each reported packet handed to every output of the list,
// in order. An output that fails fails alone: the run goes on for the
// others, and its status is 1.
int run_core(const run_options& options, byte_source& in, std::span<run_output* const> outputs, byte_sink& err,
             run_stats* stats = nullptr);

// The summary of what is counted so far, in the form the end of the run
// writes it: with a tally (--stats) its sections too; else its first ten
// lines; as one JSON object with --json.
void write_run_summary(const run_options& options, error_sink& errors, const run_stats& stats,
                       traffic_tally* tally);

// The end of a run, written once for the run on one thread and on several:
// how the input ended, each output's end and failure, the summary with
// --stats, the messages and the exit status. The run's counts are taken
// before it is asked.
class run_end {
  public:
    run_end(const run_options& options, error_sink& errors, const run_stats& stats,
            std::span<run_output* const> outputs)
        : options_(options), errors_(errors), stats_(stats), outputs_(outputs) {}
    virtual ~run_end() = default;
    // tally: the summary's sections (--stats), or null for its totals.
    void set_tally(traffic_tally* tally) { tally_ = tally; }

    // The input read to its end, stopped, or failed: each output ended as
    // that asks.
    int input_ended(assembler::result result);
    int seek_failed();
    int out_of_memory();
    // Each output drained and closed, its failure told, then the summary.
    int finish(int status);
    // A summary asked for by signal, of what is counted so far.
    void summary() { write_run_summary(options_, errors_, stats_, tally_); }

  protected:
    // How an output fared, once drained: the run on several threads
    // writes past its buffer too.
    virtual output_fate fate(const run_output& output) const { return output.fate(); }

  private:
    // What every output holds goes out: before a message.
    void drain();

    const run_options& options_;
    error_sink& errors_;
    const run_stats& stats_;
    std::span<run_output* const> outputs_;
    traffic_tally* tally_ = nullptr;
};

}  // namespace varnok
