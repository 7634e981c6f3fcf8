#pragma once
// What a run hands a broker: the narrow side of the client, so that the
// run, and its tests, need neither the library nor a broker.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

class packet_publisher {
  public:
    // A packet's JSON object, without its line feed; never waits. False
    // once the publisher has failed for good: the run then ends.
    virtual bool publish_packet(std::string_view json) = 0;
    // Another message, to PREFIX/STATION/LEAF (a watch list's match, say),
    // after the packets queued before it; never waits.
    virtual bool publish(std::string_view leaf, std::string_view payload, bool retain = false) = 0;
    // The summary object; a newer one replaces one not yet sent.
    virtual void publish_summary(std::string_view json) = 0;
    // The end: waits up to timeout for what is queued, then returns the
    // packets that were not published (dropped, or never taken).
    virtual std::uint64_t finish(std::chrono::milliseconds timeout) = 0;
    virtual bool failed() const = 0;
    // Packets pushed out of a full queue so far, and those held now (on
    // their way included): for a status page, from any thread.
    virtual std::uint64_t dropped() const = 0;
    virtual std::uint64_t queued() const = 0;
    // "HOST:PORT", for messages.
    virtual const std::string& address() const = 0;

  protected:
    ~packet_publisher() = default;
};

}  // namespace varnok
