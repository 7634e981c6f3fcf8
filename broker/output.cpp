#include "broker/output.hpp"

#include <new>

#include "report/summary.hpp"

namespace varnok {
namespace {

class string_sink final : public byte_sink {
  public:
    explicit string_sink(std::string& text) : text_(text) {}
    bool write(const char* data, std::size_t len) override {
        text_.append(data, len);
        return true;
    }

  private:
    std::string& text_;
};

// The clock is read once in so many packets.
constexpr std::uint64_t PACKETS_A_LOOK = 256;

}  // namespace

void broker_output::packet(const reported_packet& p) {
    std::string_view json = p.json();
    json.remove_suffix(1);  // a message is the object, without its line feed
    std::string_view sent = json;
    if (!settings_.run_has_station) {
        message_.clear();
        message_.push_back('{');
        message_.append(settings_.station_lead);
        message_.append(json.data() + 1, json.size() - 1);
        sent = message_;
    }
    publisher_.publish_packet(sent);
    // Each watch rule that the packet matches: the same object again, at
    // PREFIX/STATION/watch/NAME (a name is letters, digits, - and _).
    for (std::string_view rule : p.marks.watch) {
        leaf_.assign("watch/");
        leaf_.append(rule);
        publisher_.publish(leaf_, sent);
    }
    if (++since_look_ >= PACKETS_A_LOOK) {
        since_look_ = 0;
        summary_when_due();
    }
}

void broker_output::summary_when_due() {
    if (settings_.summary_seconds == 0 || std::chrono::steady_clock::now() < next_summary_) return;
    publish_summary();
}

// The --json --stats object with the station first and, last, the
// packets that a full queue dropped.
void broker_output::publish_summary() {
    next_summary_ = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.summary_seconds);
    if (totals_ == nullptr || publisher_.failed()) return;
    std::string json;
    try {
        traffic_summary s = tally_ != nullptr ? tally_->summary(*totals_, true) : traffic_summary{};
        if (tally_ == nullptr) s.totals = *totals_;
        string_sink to_text(json);
        out_buffer text(to_text);
        summary_json(text, s, settings_.station_lead);
        text.flush();
    } catch (const std::bad_alloc&) {
        return;  // the next one, or the end's, may find the memory
    }
    while (!json.empty() && (json.back() == '\n' || json.back() == '}')) {
        bool brace = json.back() == '}';
        json.pop_back();
        if (brace) break;
    }
    json.append(",\"dropped\":");
    json.append(std::to_string(publisher_.dropped()));
    json.push_back('}');
    publisher_.publish_summary(json);
}

void broker_output::drain() {
    if (drained_) return;
    drained_ = true;
    publish_summary();
    not_published_ = publisher_.finish(std::chrono::seconds(settings_.timeout_seconds));
    if (not_published_ != 0 && tell_) {
        std::string t = "\nvarnok: ";
        t.append(std::to_string(not_published_));
        t.append(" packets not published to ");
        t.append(publisher_.address());
        t.push_back('\n');
        tell_(t);
    }
}

output_fate broker_output::fate() const {
    output_fate f;
    f.failed = not_published_ != 0 || publisher_.failed();
    f.told = true;  // by the client as it happened, and by drain
    return f;
}

}  // namespace varnok
