#pragma once
// The live page and its streams over HTTP: a server on a thread of its
// own that serves what the run reports, as one more output of the run.
// Built only where its library is found; serve_built_in() says whether.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "report/output.hpp"
#include "report/summary.hpp"
#include "serve/feed.hpp"

namespace varnok {

// The query of a stream or list into a filter; null with the reason in
// `error` for a query that asks for nothing valid.
using filter_maker = std::function<std::unique_ptr<packet_filter>(std::string_view query, std::string& error)>;

struct serve_config {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string token;  // asked of every request when not empty
    std::size_t keep = 100000;
    std::string capture_name, selection;  // for the page
    std::string station_lead;  // first in every packet's object (--station)
    std::size_t max_connections = 512;
    filter_maker make_filter;
    // The broker's queue and drops under --mqtt, read on the server's
    // thread for the metrics; unset without it.
    std::function<std::uint64_t()> broker_queued, broker_dropped;
    // Polled on the server's thread: once true, the server closes.
    std::function<bool()> stop_requested;
};

bool serve_built_in();

class http_server final : public run_output {
  public:
    // Binds and starts serving; null with the reason in `error` when it
    // cannot (the address cannot be had, or the library is not built in).
    // usage: set when the command line asks for what cannot be served (an
    // address that is not one, or one off loopback without a token).
    static std::unique_ptr<http_server> start(serve_config config, std::string& error, bool* usage);
    ~http_server() override;

    // "http://HOST:PORT/" as bound.
    std::string url() const;
    bool loopback() const;

    std::string_view name() const override { return "--serve"; }
    void packet(const reported_packet& packet) override;
    // Its body is what the run decoded: only its kind is taken.
    void before_wait() override;
    void input_read() override;
    bool end(bool read_failed) override;
    void watch_totals(const run_stats& totals) override { totals_ = &totals; }
    // Serves on until stop_requested() holds, then closes every stream
    // and the listener.
    void hold() override;

    struct impl;

  private:
    explicit http_server(std::unique_ptr<impl> i);
    std::unique_ptr<impl> impl_;
    const run_stats* totals_ = nullptr;
    run_stats none_;
    const run_stats& totals() const { return totals_ != nullptr ? *totals_ : none_; }
};

}  // namespace varnok
