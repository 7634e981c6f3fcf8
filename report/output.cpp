#include "report/output.hpp"

#include <cstring>

namespace varnok {

std::unique_ptr<renderer> make_renderer(output_format format, out_buffer& out, const render_context& context) {
    switch (format) {
        case output_format::TEXT: return std::make_unique<text_renderer>(out, context.escape_controls);
        case output_format::JSON: return std::make_unique<json_renderer>(out, context.station_lead);
        case output_format::HTML: return std::make_unique<html_renderer>(out, *context.page);
        case output_format::LIST: return std::make_unique<list_renderer>(out, context.watching);
        case output_format::CSV:
            return std::make_unique<csv_renderer>(out, context.station_lead, context.watching);
        case output_format::STATS: return std::make_unique<stats_renderer>(out, context.station_lead);
    }
    return nullptr;
}

namespace {

// A stream that writes through to `to`: a failure and a drain are its.
template <typename S> class owned_stream final : public format_stream {
  public:
    template <typename... A> explicit owned_stream(byte_sink& to, A... a) : s_(to, a...), to_(to) {}
    bool write(const char* data, std::size_t len) override { return s_.write(data, len); }
    failure last_failure() const override { return to_.last_failure(); }
    bool drain() override { return to_.drain(); }
    std::uint64_t refused() const override { return s_.refused(); }

  private:
    S s_;
    byte_sink& to_;
};

}  // namespace

std::unique_ptr<format_stream> make_format_stream(output_format format, byte_sink& to, const page_info* page) {
    switch (format) {
        case output_format::HTML:
            return std::make_unique<owned_stream<page_parts_sink>>(to, page_parts_sink::PART_BYTES,
                                                                    page != nullptr ? page->packet_bytes : PAGE_PACKET_BYTES);
        case output_format::TEXT:
        case output_format::JSON:
        case output_format::LIST:
        case output_format::CSV:
        case output_format::STATS: break;
    }
    return nullptr;
}

std::string_view reported_packet::json() const {
    if (json_.empty()) {
        const char* start = json_packet(scratch_, packet, marks, body, lead_);
        json_ = std::string_view(start, static_cast<std::size_t>(scratch_.end() - start));
    }
    return json_;
}

rendered_output::rendered_output(output_format format, byte_sink& to, std::string_view name,
                                 const render_context& context, int error, bool stream)
    : stream_(stream ? make_format_stream(format, to, context.page) : nullptr), out_(stream_ ? *stream_ : to),
      render_(make_renderer(format, out_, context)), name_(name), error_(error) {
    if (error_ != 0) out_.give_up();
}

void rendered_output::begin(std::int32_t man_filter) { render_->begin(man_filter); }

void rendered_output::before_wait() {
    render_->before_wait();
    out_.flush();
}

bool rendered_output::end(bool read_failed) {
    if (!read_failed) {
        render_->end();
        return true;
    }
    return render_->read_error();
}

output_fate rendered_output::fate() const {
    output_fate f{failed(), out_.stopped(), out_.lost(), {}};
    int error = error_ != 0 ? error_ : out_.error();
    if (error != 0) f.reason = std::strerror(error);
    if (stream_ != nullptr) f.refused_at = stream_->refused();
    return f;
}

output_list::output_list(std::span<run_output* const> outputs, std::string_view lead)
    : outputs_(outputs.begin(), outputs.end()), lead_(lead), scratch_(nowhere_) {}

void output_list::begin(std::int32_t man_filter) {
    for (run_output* o : outputs_) o->begin(man_filter);
}

bool output_list::uses_body(const packet_marks& marks) const {
    for (run_output* o : outputs_)
        if (!o->failed() && o->uses_body(marks)) return true;
    return false;
}

void output_list::packet(packet_view packet, const packet_marks& marks, const decoded_body* body) {
    // The last packet's object, if one was asked for, is let go.
    scratch_.flush();
    // Decoded here once, rather than by each output that uses it.
    decoded_body decoded;
    if (body == nullptr && uses_body(marks)) {
        decoded = decode_body(packet);
        body = &decoded;
    }
    reported_packet p(packet, marks, body, scratch_, lead_);
    for (run_output* o : outputs_)
        if (!o->failed()) o->packet(p);
}

void output_list::end() {
    for (run_output* o : outputs_) o->end(false);
}

bool output_list::read_error() {
    bool placed = true;
    for (run_output* o : outputs_) placed = o->end(true) && placed;
    return placed;
}

void output_list::before_wait() {
    for (run_output* o : outputs_) o->before_wait();
}

bool output_list::failed() const {
    for (run_output* o : outputs_)
        if (!o->failed()) return false;
    return true;
}

}  // namespace varnok
