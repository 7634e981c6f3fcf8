#pragma once
// The broker as one more output of a run: each reported packet's --json
// object goes to the publisher, the summary every so often and at the
// end, and the end drains the queue and tells what was not published.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "broker/publisher.hpp"
#include "report/output.hpp"

namespace varnok {

struct broker_output_settings {
    // "station":"NAME", first in every object the broker gets; put in
    // by this output when the run's own objects lack it (no --station).
    std::string station_lead;
    bool run_has_station = false;
    unsigned summary_seconds = 60;  // 0: at the end only
    unsigned timeout_seconds = 30;
};

class broker_output final : public run_output {
  public:
    // tell: the message at the end, a line of its own (standard error).
    using notice_sink = std::function<void(std::string_view)>;
    broker_output(packet_publisher& publisher, broker_output_settings settings, notice_sink tell)
        : publisher_(publisher), settings_(std::move(settings)), tell_(std::move(tell)) {}

    std::string_view name() const override { return publisher_.address(); }
    void packet(const reported_packet& packet) override;
    void before_wait() override { summary_when_due(); }
    // A read error has no place here: the run's report tells it.
    bool end(bool) override { return true; }
    // Once: the last summary, the queue drained for the timeout, and the
    // packets not published told.
    void drain() override;
    bool failed() const override { return publisher_.failed(); }
    // For other messages of the run (see packet_publisher::publish).
    packet_publisher& publisher() { return publisher_; }
    // A refused login or a failed TLS check: retrying is no use.
    bool ends_run() const override { return publisher_.failed(); }
    output_fate fate() const override;
    bool shows_summary() const override { return true; }
    void summarise(const run_stats& totals, traffic_tally* tally) override {
        totals_ = &totals;
        tally_ = tally;
    }

  private:
    void summary_when_due();
    void publish_summary();

    packet_publisher& publisher_;
    broker_output_settings settings_;
    notice_sink tell_;
    const run_stats* totals_ = nullptr;
    traffic_tally* tally_ = nullptr;
    std::string message_;
    std::string leaf_;  // a watch rule's topic under the station
    std::uint64_t since_look_ = 0;  // packets since the clock was read
    std::chrono::steady_clock::time_point next_summary_{};
    bool drained_ = false;
    std::uint64_t not_published_ = 0;
};

}  // namespace varnok
