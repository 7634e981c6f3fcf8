#include "serve/feed.hpp"

#include <algorithm>
#include <cstring>

#include "base/out.hpp"
#include "report/report.hpp"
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

packet_feed::packet_feed(std::size_t keep, std::string lead)
    : keep_(std::max<std::size_t>(keep, 1)), lead_(std::move(lead)), tally_(true, true) {
    // The page's time chart by type.
    tally_.count_stacks();
}

namespace {

// A record's head: its line, time of arrival, sizes and flags, then the
// packet's bytes, its own-bytes counts and the names of the watch rules
// it matched (each a byte of its length, then the name).
struct record_head {
    std::uint64_t line;
    std::int64_t received_ms;
    std::uint32_t size;
    std::uint16_t own, names, tag_at;
    std::uint8_t flags, body_kind, body_class, name_count;
};
enum : std::uint8_t { REPEAT = 1, BAD_CRC = 2, ALL_OWN = 4, WATCHING = 8, LEFTOVER = 16 };

// The bytes of a packet that its object is rendered from, its tag known:
// the header and every stretch the body took (a length byte may point
// past the announced blocks). Past them every byte reads as zero, so a
// copy of these decodes alike.
std::size_t read_extent(packet_view p, const decoded_body& b) {
    std::size_t end = BLOCK_SIZE;
    for (std::size_t i = 0; i < b.taken_count; ++i) end = std::max<std::size_t>(end, b.taken[i].to);
    return std::min(end, p.size());
}

// The tag that settled a decoded body's kind: the first stretch it took.
body_tag tag_of(const decoded_body& b) {
    if (b.kind == BODY_PLAIN || b.taken_count == 0) return {BODY_PLAIN, 0};
    return {b.kind, b.taken[0].from - BLOCK_SIZE};
}

}  // namespace

void packet_handoff::put(packet_view whole, const packet_marks& m, const decoded_body& body) {
    packet_view p = whole.first(read_extent(whole, body));
    record_head h{};
    h.line = m.line;
    h.received_ms = m.received_ms;
    h.size = static_cast<std::uint32_t>(p.size());
    h.own = static_cast<std::uint16_t>(m.own.size());
    h.flags = static_cast<std::uint8_t>((m.repeat ? REPEAT : 0) | (m.bad_crc ? BAD_CRC : 0) |
                                        (m.all_own ? ALL_OWN : 0) | (m.watching ? WATCHING : 0) |
                                        (leftover_bytes(body, m) != 0 ? LEFTOVER : 0));
    body_tag tag = tag_of(body);
    h.body_kind = static_cast<std::uint8_t>(tag.kind);
    h.tag_at = static_cast<std::uint16_t>(tag.at);
    h.body_class = static_cast<std::uint8_t>(class_of(body));
    // Rule names are short (a watch file's rule); any longer is cut.
    std::size_t names = 0;
    for (std::string_view n : m.watch) names += 1 + std::min<std::size_t>(n.size(), 255);
    h.name_count = static_cast<std::uint8_t>(std::min<std::size_t>(m.watch.size(), 255));
    h.names = static_cast<std::uint16_t>(names);
    if (stage_.data == nullptr) stage_.data.reset(new char[BLOCK_BYTES]);
    char* w = stage_.data.get() + stage_.size;
    stage_.size += sizeof h + p.size() + m.own.size() + names;
    std::memcpy(w, &h, sizeof h);
    w += sizeof h;
    if (!p.empty()) std::memcpy(w, p.data(), p.size());
    w += p.size();
    if (!m.own.empty()) std::memcpy(w, m.own.data(), m.own.size());
    w += m.own.size();
    for (std::size_t i = 0; i < h.name_count; ++i) {
        std::size_t n = std::min<std::size_t>(m.watch[i].size(), 255);
        *w++ = static_cast<char>(n);
        std::memcpy(w, m.watch[i].data(), n);
        w += n;
    }
    ++staged_;
}

packet_handoff::record packet_handoff::read_record(std::string_view& records, std::vector<std::string_view>& names) {
    record_head h;
    std::memcpy(&h, records.data(), sizeof h);
    const auto* r = reinterpret_cast<const std::uint8_t*>(records.data()) + sizeof h;
    record t;
    t.packet = packet_view(r, h.size);
    r += h.size;
    t.marks.line = h.line;
    t.marks.received_ms = h.received_ms;
    t.marks.repeat = (h.flags & REPEAT) != 0;
    t.marks.bad_crc = (h.flags & BAD_CRC) != 0;
    t.marks.all_own = (h.flags & ALL_OWN) != 0;
    t.marks.watching = (h.flags & WATCHING) != 0;
    t.marks.own = std::span<const std::uint8_t>(r, h.own);
    r += h.own;
    names.clear();
    for (std::size_t i = 0; i < h.name_count; ++i) {
        std::size_t n = *r++;
        names.emplace_back(reinterpret_cast<const char*>(r), n);
        r += n;
    }
    t.marks.watch = names;
    t.tag = {static_cast<body_kind>(h.body_kind), h.tag_at};
    t.body_class = h.body_class;
    t.leftover = (h.flags & LEFTOVER) != 0;
    records.remove_prefix(sizeof h + h.size + h.own + h.names);
    return t;
}

void packet_handoff::flush(const run_stats& counts) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (staged_ != 0) {
            pending_.push_back(std::move(stage_));
            stage_ = block();
            if (!free_.empty()) {
                stage_ = std::move(free_.back());
                free_.pop_back();
            }
        }
        pending_packets_ += staged_;
        counts_ = counts;
        counts_new_ = true;
    }
    staged_ = 0;
    cv_.notify_one();
}

void packet_handoff::end(const run_stats& counts, bool read_failed) {
    {
        std::lock_guard<std::mutex> lock(m_);
        ended_ = true;
        read_failed_ = read_failed;
    }
    flush(counts);
}

void packet_handoff::set_ready(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_);
    ready_blocks_ = bytes / BLOCK_BYTES;
    while (free_.size() < ready_blocks_) {
        block b;
        b.data.reset(new char[BLOCK_BYTES]);
        std::memset(b.data.get(), 0, BLOCK_BYTES);
        free_.push_back(std::move(b));
    }
}

bool packet_handoff::take(taken& t) {
    std::unique_lock<std::mutex> lock(m_);
    for (block& b : t.blocks) {
        b.size = 0;
        if (free_.size() < ready_blocks_) free_.push_back(std::move(b));
    }
    t.blocks.clear();
    cv_.wait(lock, [this] { return stopped_ || counts_new_ || ended_; });
    if (stopped_ || end_taken_) return false;
    counts_new_ = false;
    t.blocks.swap(pending_);
    t.packets = pending_packets_;
    pending_packets_ = 0;
    t.counts = counts_;
    t.ended = ended_;
    t.read_failed = read_failed_;
    end_taken_ = ended_;
    return true;
}

void packet_handoff::stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
    }
    cv_.notify_all();
}

void packet_feed::serve_from(packet_handoff& from) {
    struct nowhere final : byte_sink {
        bool write(const char*, std::size_t) override { return true; }
    } sink;
    out_buffer scratch(sink);
    packet_handoff::taken t;
    while (from.take(t)) {
        // Those that the newer ones of the same block would push out are
        // only counted: a server that fell behind catches up at once.
        std::size_t counted_only = t.packets > keep_ ? t.packets - keep_ : 0;
        std::size_t n = 0;
        for (const packet_handoff::block& b : t.blocks) packet_handoff::each(b.records(), [&](const packet_handoff::record& r) {
            packet_fields f;
            packet_view p = r.packet;
            f.man = read_man(p, ROSI_MAN);
            f.sender = read_man(p, SENDER_MAN);
            f.addressee = read_man(p, ADDRESSEE_MAN);
            f.stamp = get_u24(p, TIME_STAMP);
            f.type = get_u8(p, PACKET_TYPE);
            f.body_kind = static_cast<std::uint8_t>(r.tag.kind);
            f.tag_at = static_cast<std::uint16_t>(r.tag.at);
            f.body_class = r.body_class;
            f.repeat = r.marks.repeat;
            f.bad_crc = r.marks.bad_crc;
            f.leftover = r.leftover;
            f.watched = !r.marks.watch.empty();
            if (n++ < counted_only) return add(p, f, r.marks.line, nullptr);
            decoded_body body = decode_body(p, r.tag);
            scratch.flush();
            const char* start = json_packet(scratch, p, r.marks, &body, lead_);
            std::string_view json(start, static_cast<std::size_t>(scratch.end() - start));
            if (!json.empty() && json.back() == '\n') json.remove_suffix(1);
            auto k = std::make_shared<kept_packet>();
            k->line = r.marks.line;
            k->fields = f;
            k->bytes.assign(p.begin(), p.end());
            std::string id = std::to_string(r.marks.line);
            k->event.reserve(json.size() + id.size() + 13);  // "id: ", "\ndata: " and "\n\n"
            k->event += "id: ";
            k->event += id;
            k->event += "\ndata: ";
            k->json_at = k->event.size();
            k->json_size = json.size();
            k->event += json;
            k->event += "\n\n";
            add(p, f, r.marks.line, std::move(k));
        });
        set_counts(t.counts);
        if (t.ended) set_ended(t.read_failed);
    }
}

void packet_feed::add(packet_view p, const packet_fields& f, std::uint64_t line, std::shared_ptr<kept_packet> k) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(m_);
        tally_.count(p, static_cast<body_class>(f.body_class));
        ++by_type_[f.type];
        ++by_body_[f.body_class];
        leftover_ += f.leftover;
        std::uint64_t seq = next_seq_++;
        // What is pushed out, and (not kept) this one too: every kept
        // packet is older than it.
        while (!ring_.empty() && (ring_.size() == keep_ || k == nullptr)) {
            if (gone_lines_.size() == keep_ + GONE_EXTRA) gone_lines_.pop_front();
            gone_lines_.push_back(ring_.front()->line);
            ++gone_;
            ring_.pop_front();
        }
        if (k == nullptr) {
            if (gone_lines_.size() == keep_ + GONE_EXTRA) gone_lines_.pop_front();
            gone_lines_.push_back(line);
            ++gone_;
            return;
        }
        k->seq = seq;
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
        varnok::summary_json(out, s, lead_);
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
        html_page_end(out, s, read_failed_, lead_, live);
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
    put_metric(t, "varnok_lines_read_total", "counter", "Capture lines read.",
               std::max(counts_.lines, lines_read.load(std::memory_order_relaxed)));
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
