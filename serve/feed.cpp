#include "serve/feed.hpp"

#include <algorithm>

#include "base/out.hpp"
#include "report/tables.hpp"

namespace varnok {
namespace {

// Minutes of a time stamp from here are seconds since 1970 from this.
constexpr std::uint64_t EPOCH_1984 = 441763200;

// Lines of packets no longer kept remembered beyond as many as are kept.
constexpr std::size_t GONE_EXTRA = 4096;

class string_sink final : public byte_sink {
  public:
    explicit string_sink(std::string& to) : to_(to) {}
    bool write(const char* data, std::size_t len) override {
        to_.append(data, len);
        return true;
    }

  private:
    std::string& to_;
};

// A label's value: backslash, quote and line feed escaped.
std::string label_value(std::string_view v) {
    std::string t;
    for (char c : v) {
        if (c == '\\' || c == '"') t += '\\';
        if (c == '\n') {
            t += "\\n";
            continue;
        }
        t += c;
    }
    return t;
}

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

std::string url_decoded(std::string_view s) {
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            t += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            t += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            t += s[i];
        }
    }
    return t;
}

void put_metric_head(std::string& t, std::string_view name, std::string_view type, std::string_view help) {
    t += "# HELP ";
    t += name;
    t += ' ';
    t += help;
    t += "\n# TYPE ";
    t += name;
    t += ' ';
    t += type;
    t += '\n';
}

void put_metric(std::string& t, std::string_view name, std::string_view type, std::string_view help,
                std::uint64_t value) {
    put_metric_head(t, name, type, help);
    t += name;
    t += ' ';
    t += std::to_string(value);
    t += '\n';
}

packet_feed::packet_feed(std::size_t keep) : keep_(std::max<std::size_t>(keep, 1)), tally_(true, true) {
    // The page's time chart by type.
    tally_.count_stacks();
}

void packet_feed::add(packet_view p, const packet_marks& marks, const decoded_body& body, std::string_view json,
                      const run_stats& counts) {
    auto k = std::make_shared<kept_packet>();
    k->line = marks.line;
    packet_fields& f = k->fields;
    f.man = read_man(p, ROSI_MAN);
    f.sender = read_man(p, SENDER_MAN);
    f.addressee = read_man(p, ADDRESSEE_MAN);
    f.stamp = get_u24(p, TIME_STAMP);
    f.type = get_u8(p, PACKET_TYPE);
    f.body_kind = static_cast<std::uint8_t>(body.kind);
    f.body_class = class_of(body);
    f.repeat = marks.repeat;
    f.bad_crc = marks.bad_crc;
    f.leftover = leftover_bytes(body, marks) != 0;
    f.watched = !marks.watch.empty();
    k->bytes.assign(p.begin(), p.end());
    std::string id = std::to_string(marks.line);
    k->event.reserve(json.size() + id.size() + 13);  // "id: ", "\ndata: " and "\n\n"
    k->event += "id: ";
    k->event += id;
    k->event += "\ndata: ";
    k->json_at = k->event.size();
    k->json_size = json.size();
    k->event += json;
    k->event += "\n\n";
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(m_);
        tally_.count(p, static_cast<body_class>(f.body_class));
        k->seq = next_seq_++;
        ++by_type_[f.type];
        ++by_body_[f.body_class];
        leftover_ += f.leftover;
        counts_ = counts;
        if (ring_.size() == keep_) {
            if (gone_lines_.size() == keep_ + GONE_EXTRA) gone_lines_.pop_front();
            gone_lines_.push_back(ring_.front()->line);
            ++gone_;
            ring_.pop_front();
        }
        ring_.push_back(std::move(k));
        if (!woken_ && wake_) {
            woken_ = true;
            wake = wake_;
        }
    }
    if (wake) wake();
}

void packet_feed::set_counts(const run_stats& counts) {
    std::lock_guard<std::mutex> lock(m_);
    counts_ = counts;
}

void packet_feed::set_ended(bool read_failed) {
    std::lock_guard<std::mutex> lock(m_);
    ended_ = true;
    read_failed_ = read_failed;
}

void packet_feed::on_new(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(m_);
    wake_ = std::move(wake);
    woken_ = false;
}

std::vector<kept_ptr> packet_feed::take(std::uint64_t& from, std::size_t max, std::uint64_t& skipped) {
    std::lock_guard<std::mutex> lock(m_);
    woken_ = false;
    skipped = 0;
    std::vector<kept_ptr> out;
    if (ring_.empty()) return out;
    std::uint64_t oldest = ring_.front()->seq;
    if (from < oldest) {
        skipped = oldest - from;
        from = oldest;
    }
    std::size_t at = static_cast<std::size_t>(from - oldest);
    std::size_t n = at < ring_.size() ? std::min(max, ring_.size() - at) : 0;
    out.assign(ring_.begin() + static_cast<std::ptrdiff_t>(at), ring_.begin() + static_cast<std::ptrdiff_t>(at + n));
    from += n;
    return out;
}

std::vector<kept_ptr> packet_feed::all(std::uint64_t* reported) const {
    std::lock_guard<std::mutex> lock(m_);
    if (reported != nullptr) *reported = next_seq_ - 1;
    return std::vector<kept_ptr>(ring_.begin(), ring_.end());
}

std::uint64_t packet_feed::resume_after(std::uint64_t line) const {
    std::lock_guard<std::mutex> lock(m_);
    // Lines grow with the packets in a capture: the first kept past it.
    auto past = std::upper_bound(ring_.begin(), ring_.end(), line,
                                 [](std::uint64_t l, const kept_ptr& k) { return l < k->line; });
    if (past != ring_.begin()) return past == ring_.end() ? next_seq_ : (*past)->seq;
    auto gone_past = std::upper_bound(gone_lines_.begin(), gone_lines_.end(), line);
    std::uint64_t missed = gone_past == gone_lines_.begin() ? gone_ : static_cast<std::uint64_t>(gone_lines_.end() - gone_past);
    return next_seq_ - ring_.size() - missed;
}

bool packet_feed::ended() const {
    std::lock_guard<std::mutex> lock(m_);
    return ended_;
}

std::uint64_t packet_feed::next_seq() const {
    std::lock_guard<std::mutex> lock(m_);
    return next_seq_;
}

std::uint64_t packet_feed::kept() const {
    std::lock_guard<std::mutex> lock(m_);
    return ring_.size();
}

std::uint64_t packet_feed::reported() const {
    std::lock_guard<std::mutex> lock(m_);
    return next_seq_ - 1;
}

std::string packet_feed::summary_json() {
    std::string t;
    string_sink sink(t);
    out_buffer out(sink);
    {
        std::lock_guard<std::mutex> lock(m_);
        traffic_summary s = tally_.summary(counts_, true);
        varnok::summary_json(out, s);
    }
    out.flush();
    return t;
}

std::string packet_feed::page_end(std::string_view live) {
    std::string t;
    string_sink sink(t);
    out_buffer out(sink);
    {
        std::lock_guard<std::mutex> lock(m_);
        traffic_summary s = tally_.summary(counts_, true);
        html_page_end(out, s, read_failed_, {}, live);
    }
    out.flush();
    return t;
}

std::shared_ptr<const std::string> packet_feed::summary_section() {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_);
        if (section_ != nullptr && now - section_at_ < SECTION_AGE) return section_;
    }
    auto t = std::make_shared<std::string>();
    string_sink sink(*t);
    out_buffer out(sink);
    std::lock_guard<std::mutex> lock(m_);
    traffic_summary s = tally_.summary(counts_, true);
    // Without the summary's object, which grows with the parties and
    // their conversations (/summary.json has it): the number reported
    // instead, for the page to tell how new it is, and whether the input
    // has ended.
    out.put("<section id=\"varnok-summary\" data-reported=\"");
    out.put(std::to_string(s.totals.reported));
    out.put(ended_ ? "\" data-ended=\"true\">\n" : "\" data-ended=\"false\">\n");
    html_summary_parts(out, s);
    out.flush();
    section_ = t;
    section_at_ = now;
    return section_;
}

std::string packet_feed::metrics() {
    std::lock_guard<std::mutex> lock(m_);
    std::string t;
    put_metric(t, "varnok_packets_total", "counter", "Packets reported.", next_seq_ - 1);
    put_metric_head(t, "varnok_type_packets_total", "counter", "Packets reported, by packet type.");
    for (std::size_t code = 0; code < by_type_.size(); ++code) {
        if (by_type_[code] == 0) continue;
        t += "varnok_type_packets_total{code=\"" + std::to_string(code) + "\",type=\"" +
             label_value(packet_type_text(static_cast<std::uint8_t>(code))) + "\"} " + std::to_string(by_type_[code]) +
             '\n';
    }
    put_metric_head(t, "varnok_body_packets_total", "counter", "Packets reported, by body kind.");
    for (std::size_t b = 0; b < by_body_.size(); ++b) {
        // The kind's JSON name, and an e-mail's class after it.
        body_class_info c = class_info(static_cast<body_class>(b));
        std::string name(kind_info(c.kind).name);
        if (!c.sort.empty()) {
            name += '_';
            name += c.sort;
        }
        t += "varnok_body_packets_total{kind=\"";
        t += name;
        t += "\"} ";
        t += std::to_string(by_body_[b]);
        t += '\n';
    }
    put_metric(t, "varnok_bad_crc_packets_total", "counter", "Packets reported with a line marked as failing its CRC.",
           counts_.bad_crc);
    put_metric(t, "varnok_repeated_packets_total", "counter", "Packets reported that were heard before.", counts_.repeats);
    put_metric(t, "varnok_leftover_packets_total", "counter", "Packets reported with bytes left over after their body.",
           leftover_);
    put_metric(t, "varnok_lines_read_total", "counter", "Capture lines read.", counts_.lines);
    put_metric(t, "varnok_assembled_packets_total", "counter", "Packets assembled, reported or not.", counts_.packets);
    put_metric_head(t, "varnok_newest_packet_timestamp_seconds", "gauge",
                "The time stamp of the newest reported packet that has one, in seconds since 1970.");
    t += "varnok_newest_packet_timestamp_seconds ";
    t += counts_.last_time == 0 ? std::string("NaN") : std::to_string(counts_.last_time * 60ull + EPOCH_1984);
    t += '\n';
    put_metric(t, "varnok_kept_packets", "gauge", "Packets kept for the page and the streams.", ring_.size());
    put_metric(t, "varnok_input_ended", "gauge", "1 once the capture has been read to its end (or failed), else 0.",
           ended_ ? 1 : 0);
    return t;
}

}  // namespace varnok
