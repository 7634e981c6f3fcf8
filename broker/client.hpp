#pragma once
// The client that publishes to a broker (built with libmosquitto only).
// The run hands it each packet's JSON object and never waits on it: the
// packets go into a bounded queue that a thread of the client's own
// empties, connecting, reconnecting and draining as the broker allows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/publisher.hpp"
#include "broker/settings.hpp"

namespace varnok {

// What the client counts, readable from any thread (a status page).
struct broker_counters {
    std::atomic<std::uint64_t> queued{0};  // packets held, those on their way included
    std::atomic<std::uint64_t> queued_bytes{0};
    std::atomic<std::uint64_t> published{0};  // taken by the broker (at QoS 1, acknowledged)
    std::atomic<std::uint64_t> dropped{0};  // pushed out of a full queue
    std::atomic<bool> connected{false};
};

class broker_client final : public packet_publisher {
  public:
    // notices: one message a call, a line of its own, from the client's
    // thread or the caller's; standard error in the tool.
    using notice_sink = std::function<void(std::string_view)>;

    broker_client(const broker_settings& settings, notice_sink notices);
    ~broker_client();  // stops the thread without a drain
    broker_client(const broker_client&) = delete;
    broker_client& operator=(const broker_client&) = delete;

    // Makes the thread, which connects; false (and told) when it cannot.
    bool start();
    // A packet's JSON object, without its line feed, to PREFIX/STATION/
    // packets. False once the client has failed for good (see failed).
    bool publish_packet(std::string_view json) override;
    // A message to PREFIX/STATION/LEAF at QoS 1, such as a match of a
    // watch list: queued apart from the packets, in order, at most 1000.
    bool publish(std::string_view leaf, std::string_view payload, bool retain = false) override;
    // The summary object, retained; a newer one replaces one not yet sent.
    void publish_summary(std::string_view json) override;
    // Waits up to timeout for what is queued to be taken, then publishes
    // the offline state and disconnects. Returns the packets that were
    // not published: dropped, or never taken.
    std::uint64_t finish(std::chrono::milliseconds timeout) override;

    // The broker refused the login, or the TLS check failed: retrying is
    // no use, and the run ends. The reason has been told.
    bool failed() const override;
    std::uint64_t dropped() const override { return counters().dropped; }
    std::uint64_t queued() const override { return counters().queued; }
    const broker_counters& counters() const;
    // "HOST:PORT", for messages.
    const std::string& address() const override;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace varnok
