#pragma once
// The outputs of a run. A renderer is made from its format here, and
// only here; a run holds a list of outputs (a renderer into a destination
// of its own, or an output that leaves the process) and hands each
// reported packet to every one of them. The capture is read and decoded
// once, whatever their number.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/out.hpp"
#include "base/packet.hpp"
#include "report/formats.hpp"
#include "report/render.hpp"

namespace varnok {

// What a renderer may need of the run beside its output.
struct render_context {
    bool escape_controls = false;  // text fields' control bytes as \xNN
    const page_info* page = nullptr;  // for the page
    std::string_view station_lead;  // first in every JSON object (--station)
    bool watching = false;  // --watch: the formats with fixed columns add the rules' marks
};

// The renderer of a format, writing to out.
std::unique_ptr<renderer> make_renderer(output_format format, out_buffer& out, const render_context& context);
// What a format's bytes pass through on their way to `to`, after every
// renderer of the run (of one part or of several) wrote them; null for a
// format that needs nothing of the kind.
struct format_stream : byte_sink {
    virtual ~format_stream() = default;
    // The bound of the page's packets that they passed, once the page is
    // refused as too large for a browser (every write fails from then on);
    // else 0.
    virtual std::uint64_t refused() const { return 0; }
};
// page: the bound of the page's packets, where the format is the page.
std::unique_ptr<format_stream> make_format_stream(output_format format, byte_sink& to, const page_info* page = nullptr);

// A reported packet as every output of a run is handed it.
class reported_packet {
  public:
    reported_packet(packet_view p, const packet_marks& m, const decoded_body* b, out_buffer& scratch,
                    std::string_view lead = {})
        : packet(p), marks(m), body(b), scratch_(scratch), lead_(lead) {}
    packet_view packet;
    const packet_marks& marks;
    // As decode_body gives it; null when no output uses it (see
    // run_output::uses_body).
    const decoded_body* body;
    // The packet's --json object and its line feed, rendered at the first
    // ask and shared by every output that asks. Valid during the call.
    std::string_view json() const;

  private:
    out_buffer& scratch_;
    std::string_view lead_;
    mutable std::string_view json_;
};

// How an output fared, asked at the end of the run once it is drained.
struct output_fate {
    bool failed = false;
    bool stopped = false;  // a stop gave a write up: the output did not fail
    std::uint64_t lost = 0;  // bytes that never got out
    std::string reason;  // for the message: what went wrong
    bool told = false;  // the output wrote its own messages: none is added
    // A page too large for a browser: the bound of its packets that they
    // passed, and the page refused (its bytes taken back where the
    // destination can); else 0.
    std::uint64_t refused_at = 0;
};

// One entry of a run's list of outputs. Each is called on the run's own
// thread, in the order of the list, and is never handed a packet once
// failed() says so; the run goes on while any output wants more.
class run_output {
  public:
    virtual ~run_output() = default;
    // How the output is named in a message: its path, "-" for standard
    // output.
    virtual std::string_view name() const = 0;
    // Before the input is read (the seek may still fail).
    virtual void begin(std::int32_t /*man_filter*/) {}
    // Whether the packet's report uses its decoded body.
    virtual bool uses_body(const packet_marks&) const { return true; }
    virtual void packet(const reported_packet& packet) = 0;
    // The run is about to wait for live input: what is owed so far goes
    // out now.
    virtual void before_wait() {}
    // More input is being read: the totals' counts of lines are those of
    // everything read before.
    virtual void input_read() {}
    // The input ended, or failed (read_failed). False when a read error
    // has no place in this output: the run tells it on standard error.
    virtual bool end(bool read_failed) = 0;
    // Everything written is out: before a message or the run's status.
    virtual void drain() {}
    virtual bool failed() const { return false; }
    // The run ends at once: a failure that leaves no point in going on
    // (a broker that refused the login), whatever the other outputs.
    virtual bool ends_run() const { return false; }
    // The run is over and drained: nothing more is written. A file is
    // closed here, where a file system may tell of a write it lost; its
    // fate says so.
    virtual void close_output() {}
    // Once drained. A failed output makes the run's status 1 and is told
    // in one line naming it and the reason.
    virtual output_fate fate() const { return {}; }
    // The run's summary of what is reported, for an output that shows it.
    virtual bool shows_summary() const { return false; }
    virtual void summarise(const run_stats&, traffic_tally*) {}
    // Its reader has gone (standard output's): it takes nothing more.
    virtual void give_up() {}
    // The run's totals, as they grow (the lines read at each wait and at
    // the end, the packets as they are reported); to be read on the run's
    // thread only, in the calls above.
    virtual void watch_totals(const run_stats&) {}
    // After the run, its messages and its summary: an output that goes on
    // (a server) goes on here until the process is asked to stop. The
    // run's status is decided already.
    virtual void hold() {}
};

// An output of a format into a byte sink: a file, standard output, a
// string in a test.
class rendered_output : public run_output {
  public:
    // error: the output could not be opened (errno); it fails at once.
    // stream: through the format's stream (false: `to` is one already).
    rendered_output(output_format format, byte_sink& to, std::string_view name, const render_context& context,
                    int error = 0, bool stream = true);
    std::string_view name() const override { return name_; }
    void begin(std::int32_t man_filter) override;
    bool uses_body(const packet_marks& marks) const override { return render_->uses_body(marks); }
    void packet(const reported_packet& p) override { render_->packet(p.packet, p.marks, p.body); }
    void before_wait() override;
    bool end(bool read_failed) override;
    void drain() override { out_.drain(); }
    bool failed() const override { return error_ != 0 || out_.failed(); }
    output_fate fate() const override;
    bool shows_summary() const override { return render_->shows_summary(); }
    void summarise(const run_stats& totals, traffic_tally* tally) override { render_->summarise(totals, tally); }
    void give_up() override { out_.give_up(); }

    renderer& render() { return *render_; }
    out_buffer& out() { return out_; }

  private:
    std::unique_ptr<format_stream> stream_;
    out_buffer out_;
    std::unique_ptr<renderer> render_;
    std::string name_;
    int error_;
};

// The renderer that a run's selection hands packets to when the run has
// several outputs, or one that is not a renderer: each packet, decoded
// once, to every output that wants more.
class output_list final : public renderer {
  public:
    // lead: first in every packet's JSON object (--station).
    explicit output_list(std::span<run_output* const> outputs, std::string_view lead = {});
    using renderer::packet;
    void begin(std::int32_t man_filter) override;
    void packet(packet_view packet, const packet_marks& marks, const decoded_body* body) override;
    bool uses_body(const packet_marks& marks) const override;
    void end() override;
    // True when every output has a place for it.
    bool read_error() override;
    void before_wait() override;
    // Once every output has failed.
    bool failed() const override;

  private:
    struct discard final : byte_sink {
        bool write(const char*, std::size_t) override { return true; }
    };
    std::vector<run_output*> outputs_;
    std::string_view lead_;
    discard nowhere_;
    out_buffer scratch_;
};

}  // namespace varnok
