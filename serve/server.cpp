// Beast takes and gives the standard string views.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#include "serve/server.hpp"

#include <signal.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "report/html.hpp"
#include "report/markup.hpp"

namespace varnok {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

bool serve_built_in() { return true; }

namespace {

// A request's line and headers together, at most.
constexpr std::size_t HEADER_LIMIT = 8192;
// A request must come whole within this; a response's write must go on.
constexpr auto REQUEST_TIME = std::chrono::seconds(10);
constexpr auto WRITE_TIME = std::chrono::seconds(10);
// A stream with nothing to send sends a comment this often, so that a
// proxy keeps it and a gone client is found.
constexpr auto HEARTBEAT = std::chrono::seconds(15);
// Packets taken from the ring for one write.
constexpr std::size_t BATCH = 256;
constexpr std::string_view COOKIE = "varnok_token";
// Pages and lists sent at once: each holds its packets until it is sent,
// so that slow readers could otherwise keep many more than are kept.
constexpr std::size_t MAX_LISTINGS = 8;
// Memory made ready for the packets on their way to the server's thread,
// so that a burst the server falls behind on costs the run no page
// faults: about a packet's record for each kept, to this at most.
constexpr std::size_t READY_A_PACKET = 512;
constexpr std::size_t READY_MAX = std::size_t{64} << 20;
constexpr std::string_view OTHER_POLICY = "default-src 'none'; frame-ancestors 'none'";

bool loopback_address(const net::ip::address& a) { return a.is_loopback(); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A Host header that names this machine's loopback: localhost, an
// address of 127.0.0.0/8 or [::1], with or without a port.
bool loopback_host(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(1, close - 1);
    } else if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (same_text(name, "localhost") || same_text(name, "localhost.")) return true;
    boost::system::error_code ec;
    net::ip::address a = net::ip::make_address(std::string(name), ec);
    return !ec && a.is_loopback();
}

// The same bytes, in a time that does not tell how many matched.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i % (a.empty() ? 1 : a.size())] ^ b[i]);
    return diff == 0 && !a.empty();
}

// The query without the parameter `taken`, and that parameter's value.
std::string take_parameter(std::string_view query, std::string_view taken, std::string& value, bool& had) {
    std::string rest;
    had = false;
    for (std::size_t from = 0; from <= query.size();) {
        std::size_t amp = query.find('&', from);
        std::string_view part = query.substr(from, amp == std::string_view::npos ? query.npos : amp - from);
        std::string_view name = part.substr(0, part.find('='));
        if (name == taken) {
            had = true;
            value = url_decoded(part.size() > name.size() ? part.substr(name.size() + 1) : std::string_view());
        } else if (!part.empty()) {
            if (!rest.empty()) rest += '&';
            rest += part;
        }
        if (amp == std::string_view::npos) break;
        from = amp + 1;
    }
    return rest;
}

// A cookie's value from a Cookie header.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    for (std::size_t from = 0; from < header.size();) {
        std::size_t semi = header.find(';', from);
        std::string_view part = header.substr(from, semi == std::string_view::npos ? header.npos : semi - from);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return part.substr(name.size() + 1);
        if (semi == std::string_view::npos) break;
        from = semi + 1;
    }
    return {};
}


}  // namespace

struct http_server::impl {
    serve_config config;
    packet_feed feed;
    packet_handoff handoff;
    // Renders what the run hands over into the feed.
    std::thread renderer;
    std::string policy{live_page_policy()};
    std::string url;
    bool loopback = true;
    std::atomic<std::uint64_t> bytes_served{0};
    std::atomic<std::uint64_t> clients{0};
    std::atomic<std::uint64_t> streams{0};

    class session;
    // Every open session, for the stop; only the server's thread touches
    // it. Made before the context, so that the sessions the context still
    // holds at its end find it.
    std::unordered_set<session*> sessions;
    std::size_t listings = 0;  // pages and lists being sent
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer stop_watch{ioc};
    std::thread thread;
    bool closing = false;

    explicit impl(serve_config c) : config(std::move(c)), feed(config.keep, config.station_lead) {
        handoff.set_ready(std::min<std::size_t>(config.keep * READY_A_PACKET, READY_MAX));
    }

    // The packets last taken from the feed, shared by every stream that has
    // come that far: one take of the feed and one reference a batch,
    // whatever the number of streams.
    struct batch {
        std::uint64_t first = 0;  // the first one's sequence number
        std::vector<kept_ptr> packets;
    };
    std::deque<std::shared_ptr<const batch>> recent;
    std::uint64_t recent_next = 1;  // the sequence number after them
    static constexpr std::size_t RECENT = 8;
    // What came since, into recent.
    void take_recent();
    // The batch that holds seq; null when none does.
    std::shared_ptr<const batch> batch_of(std::uint64_t seq) const;

    void accept();
    void watch_stop();
    void close_all();
    // Every stream that waits is given what came.
    void wake_streams();
    std::string metrics() {
        std::string t = feed.metrics();
        put_metric(t, "varnok_http_clients", "gauge", "Connections open to the server.", clients.load());
        put_metric(t, "varnok_http_event_streams", "gauge", "Event streams open.", streams.load());
        put_metric(t, "varnok_http_served_bytes_total", "counter", "Bytes the server has written.", bytes_served.load());
        if (config.broker_queued) {
            put_metric(t, "varnok_broker_queued_packets", "gauge",
                       "Packets held for the broker, on their way included.", config.broker_queued());
            put_metric(t, "varnok_broker_dropped_packets_total", "counter",
                       "Packets pushed out of the broker's full queue.", config.broker_dropped());
        }
        return t;
    }
};

class http_server::impl::session : public std::enable_shared_from_this<session> {
  public:
    session(impl& server, tcp::socket socket) : s_(server), stream_(std::move(socket)), heartbeat_(s_.ioc) {
        s_.sessions.insert(this);
        ++s_.clients;
    }
    ~session() {
        s_.sessions.erase(this);
        --s_.clients;
        if (streaming_) --s_.streams;
    }
    void start() { read(); }
    void close() {
        beast::error_code ec;
        heartbeat_.cancel();
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).socket().close(ec);
    }
    // New packets in the ring: a stream that is not writing sends them.
    void wake() {
        if (streaming_ && !writing_) pump();
    }

  private:
    using request = http::request<http::empty_body>;
    using shared = std::shared_ptr<session>;

    void read() {
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(0);
        stream_.expires_after(REQUEST_TIME);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (s_.closing) return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return fail(http::status::request_header_fields_too_large);
        if (ec == http::error::body_limit) return fail(http::status::payload_too_large);
        if (ec == beast::error::timeout && buffer_.size() != 0) return fail(http::status::request_timeout);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof)
            return close();
        if (ec) return fail(http::status::bad_request);
        handle(parser_->get());
    }

    // A request that could not be read: its answer, and the connection
    // closed.
    void fail(http::status status) {
        keep_alive_ = false;
        head_ = false;
        send_text(status, std::string(http::obsolete_reason(status)) + "\n");
    }

    void handle(const request& req) {
        keep_alive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head_) {
            auto res = base_response(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "405 Method Not Allowed\n";
            return send(std::move(res));
        }
        std::string_view host = req[http::field::host];
        if (host.empty() && req.version() >= 11) return send_text(http::status::bad_request, "400 Bad Request: no Host\n");
        // A page from elsewhere that names this server by a name of its
        // own (DNS rebinding) must not read it.
        if (s_.loopback && !loopback_host(host))
            return send_text(http::status::misdirected_request, "421 Misdirected Request: not a loopback name\n");
        std::string_view target = req.target();
        std::size_t q = target.find('?');
        std::string_view path = target.substr(0, q);
        std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
        set_cookie_.clear();
        if (!s_.config.token.empty()) {
            std::string given;
            bool in_query = false;
            query = take_parameter(query, "token", given, in_query);
            std::string_view auth = req[http::field::authorization];
            bool ok = false;
            if (in_query) {
                ok = same_secret(s_.config.token, given);
            } else if (auth.size() > 7 && same_text(auth.substr(0, 7), "bearer ")) {
                ok = same_secret(s_.config.token, auth.substr(7));
            } else {
                ok = same_secret(s_.config.token, cookie_value(req[http::field::cookie], COOKIE));
            }
            if (!ok) {
                auto res = base_response(http::status::unauthorized);
                res.set(http::field::www_authenticate, "Bearer");
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = "401 Unauthorized: the server's token is asked for\n";
                return send(std::move(res));
            }
            if (in_query) {
                // Kept by a cookie from now on, and out of the address
                // bar and its history.
                set_cookie_ = std::string(COOKIE) + "=" + s_.config.token + "; Path=/; HttpOnly; SameSite=Strict";
                if (path == "/") {
                    auto res = base_response(http::status::see_other);
                    res.set(http::field::location, query.empty() ? std::string("/") : "/?" + query);
                    return send(std::move(res));
                }
            }
        }
        if (path == "/") return page();
        if (path == "/events") return events(req, query);
        if (path == "/packets.jsonl") return packets(query);
        if (path == "/summary.json") return send_body("application/json", s_.feed.summary_json());
        if (path == "/summary.html") return send_body("text/html; charset=utf-8", *s_.feed.summary_section());
        if (path == "/metrics") return send_body("text/plain; version=0.0.4; charset=utf-8", s_.metrics());
        if (path == "/healthz") return send_body("text/plain; charset=utf-8", "ok\n");
        send_text(http::status::not_found, "404 Not Found\n");
    }

    template <class Body> void common_fields(http::response<Body>& res, bool page = false) {
        res.set(http::field::server, "varnok");
        res.set("Content-Security-Policy", page ? std::string_view(s_.policy) : OTHER_POLICY);
        res.set("X-Content-Type-Options", "nosniff");
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
        if (!set_cookie_.empty()) res.set(http::field::set_cookie, set_cookie_);
        res.keep_alive(keep_alive_);
    }

    http::response<http::string_body> base_response(http::status status) {
        http::response<http::string_body> res{status, 11};
        common_fields(res);
        return res;
    }

    void send_text(http::status status, std::string text) {
        // After a request that made no sense, the connection may be out
        // of step: it ends.
        if (status == http::status::bad_request) keep_alive_ = false;
        auto res = base_response(status);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::move(text);
        send(std::move(res));
    }

    void send_body(std::string_view type, std::string body) {
        auto res = base_response(http::status::ok);
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
        send(std::move(res));
    }

    void send(http::response<http::string_body>&& res) {
        res.prepare_payload();
        // A HEAD answer says the length of what GET would send.
        if (head_) res.body().clear();
        auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream_.expires_after(WRITE_TIME);
        http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t n) {
            self->s_.bytes_served += n;
            self->after_answer(ec);
        });
    }

    void after_answer(beast::error_code ec) {
        if (ec || !keep_alive_ || s_.closing) return close();
        read();
    }

    // A long answer: its head, then chunks made by `next` until it gives
    // none.
    using chunk_source = std::function<bool(std::vector<net::const_buffer>&)>;
    void send_chunked(std::string_view type, bool page, chunk_source next) {
        http::response<http::empty_body> res{http::status::ok, 11};
        common_fields(res, page);
        res.set(http::field::content_type, type);
        res.chunked(true);
        auto head = std::make_shared<http::response<http::empty_body>>(std::move(res));
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        stream_.expires_after(WRITE_TIME);
        http::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr, next = std::move(next)](
                                                   beast::error_code ec, std::size_t n) mutable {
            self->s_.bytes_served += n;
            if (ec) return self->close();
            if (self->head_) return self->after_answer(ec);
            self->next_chunk(std::move(next));
        });
    }

    void next_chunk(chunk_source next) {
        chunk_.clear();
        if (s_.closing) return close();
        if (!next(chunk_)) {
            net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->s_.bytes_served += n;
                self->after_answer(ec);
            });
            return;
        }
        stream_.expires_after(WRITE_TIME);
        net::async_write(stream_, http::make_chunk(chunk_),
                         [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t n) mutable {
                             self->s_.bytes_served += n;
                             if (ec) return self->close();
                             self->next_chunk(std::move(next));
                         });
    }

    // The kept packets, from a snapshot, in chunks of BATCH.
    struct listing {
        explicit listing(std::size_t& count) : count_(count) { ++count_; }
        ~listing() { --count_; }
        listing(const listing&) = delete;
        listing& operator=(const listing&) = delete;
        std::size_t& count_;
        std::vector<kept_ptr> packets;
        std::size_t at = 0;
        std::size_t in_part = 0;  // the page's bytes in its array's current element
        std::vector<std::string> escaped;  // the page's copies of objects that needed escaping
    };

    // Too many pages and lists on their way: later.
    bool busy() {
        if (s_.listings < MAX_LISTINGS) return false;
        auto res = base_response(http::status::service_unavailable);
        res.set(http::field::retry_after, "1");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "503 Service Unavailable: too many pages and lists are being sent\n";
        send(std::move(res));
        return true;
    }

    void page() {
        if (busy()) return;
        auto l = std::make_shared<listing>(s_.listings);
        std::uint64_t reported = 0;
        l->packets = s_.feed.all(&reported);
        // The live script's settings: how many packets the page keeps, how
        // many the run had reported when its packets were taken, and
        // whether its input had ended.
        std::string live = "{\"keep\":" + std::to_string(s_.feed.keep()) + ",\"reported\":" + std::to_string(reported) +
                           ",\"ended\":" + (s_.feed.ended() ? "true" : "false") + "}";
        auto begin = std::make_shared<std::string>();
        auto end = std::make_shared<std::string>(s_.feed.page_end(live));
        {
            string_out out(*begin);
            std::string notice;
            if (reported > l->packets.size())
                notice = "Only the last " + std::to_string(l->packets.size()) + " of " + std::to_string(reported) +
                         " packets are shown: older ones are no longer kept.";
            page_info info{s_.config.capture_name, s_.config.selection};
            info.policy = s_.policy;
            info.station_lead = s_.config.station_lead;
            info.notice = notice;
            html_page_begin(out.buffer, info);
        }
        int stage = 0;  // 0: the beginning, 1: packets, 2: the end, 3: done
        send_chunked("text/html; charset=utf-8", true, [l, begin, end, stage](std::vector<net::const_buffer>& b) mutable {
            if (stage == 0) {
                b.push_back(net::buffer(*begin));
                stage = 1;
                return true;
            }
            if (stage == 1) {
                l->escaped.clear();
                l->escaped.reserve(BATCH);
                for (std::size_t n = 0; n < BATCH && l->at < l->packets.size(); ++n, ++l->at) {
                    std::string_view json = l->packets[l->at]->json();
                    // The array in elements under the browser's limit, cut
                    // where a written page cuts it.
                    if (l->at != 0 && l->in_part >= page_parts_sink::PART_BYTES) {
                        b.push_back(net::buffer(page_next_part()));
                        l->in_part = 1;
                    } else if (l->at != 0) {
                        b.push_back(net::buffer(std::string_view(",")));
                        ++l->in_part;
                    }
                    if (json.find('<') != std::string_view::npos) {
                        l->escaped.push_back(script_safe(json));
                        json = l->escaped.back();
                    }
                    b.push_back(net::buffer(json.data(), json.size()));
                    l->in_part += json.size() + 1;
                    b.push_back(net::buffer(std::string_view("\n")));
                }
                if (l->at == l->packets.size()) stage = 2;
                if (!b.empty()) return true;
            }
            if (stage == 2) {
                b.push_back(net::buffer(*end));
                stage = 3;
                return true;
            }
            return false;
        });
    }

    // An object as the page's script element holds it.
    static std::string script_safe(std::string_view json) {
        std::string t;
        string_out out(t);
        char* start = out.buffer.end();
        out.buffer.put(json);
        escape_for_script(out.buffer, start);
        return t;
    }

    struct string_out {
        struct sink final : byte_sink {
            std::string& to;
            explicit sink(std::string& t) : to(t) {}
            bool write(const char* data, std::size_t len) override {
                to.append(data, len);
                return true;
            }
        };
        sink s;
        out_buffer buffer;
        explicit string_out(std::string& to) : s(to), buffer(s) {}
        ~string_out() { buffer.flush(); }
    };

    void packets(const std::string& query) {
        std::unique_ptr<packet_filter> filter;
        if (!query.empty()) {
            std::string error;
            if (s_.config.make_filter) filter = s_.config.make_filter(query, error);
            if (filter == nullptr) return send_text(http::status::bad_request, "400 Bad Request: " + error + "\n");
        }
        if (busy()) return;
        auto l = std::make_shared<listing>(s_.listings);
        l->packets = s_.feed.all();
        if (filter != nullptr) {
            std::uint64_t limit = filter->count();
            std::vector<kept_ptr> chosen;
            for (kept_ptr& k : l->packets) {
                if (limit != 0 && chosen.size() >= limit) break;
                if (filter->passes(k->fields, k->packet())) chosen.push_back(std::move(k));
            }
            l->packets = std::move(chosen);
        }
        send_chunked("application/jsonl; charset=utf-8", false, [l](std::vector<net::const_buffer>& b) {
            for (std::size_t n = 0; n < BATCH && l->at < l->packets.size(); ++n, ++l->at) {
                std::string_view json = l->packets[l->at]->json();
                b.push_back(net::buffer(json.data(), json.size()));
                b.push_back(net::buffer(std::string_view("\n")));
            }
            return !b.empty();
        });
    }

    void events(const request& req, std::string query) {
        // A new stream of the page resumes as the browser's own resumption
        // does, from a parameter (a new EventSource cannot send the
        // header); the header, where a resumption sends it, is newer.
        std::string resume;
        bool resumes = false;
        query = take_parameter(query, "last-event-id", resume, resumes);
        if (!query.empty()) {
            std::string error;
            if (s_.config.make_filter) filter_ = s_.config.make_filter(query, error);
            if (filter_ == nullptr) return send_text(http::status::bad_request, "400 Bad Request: " + error + "\n");
        }
        std::string_view last = req["Last-Event-ID"];
        if (last.empty()) last = resume;
        next_ = 1;
        bool resumed = false;
        if (!last.empty()) {
            std::uint64_t line = 0;
            bool digits = last.size() <= 19;
            for (char c : last) {
                digits = digits && c >= '0' && c <= '9';
                line = line * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (digits) {
                next_ = s_.feed.resume_after(line);
                resumed = true;
            }
        }
        (void)resumed;
        http::response<http::empty_body> res{http::status::ok, 11};
        keep_alive_ = false;
        common_fields(res);
        res.set(http::field::content_type, "text/event-stream; charset=utf-8");
        res.set("X-Accel-Buffering", "no");
        auto head = std::make_shared<http::response<http::empty_body>>(std::move(res));
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
        stream_.expires_after(WRITE_TIME);
        writing_ = true;
        http::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr](beast::error_code ec, std::size_t n) {
            self->s_.bytes_served += n;
            self->writing_ = false;
            if (ec || self->head_) return self->close();
            self->streaming_ = true;
            ++self->s_.streams;
            // The reconnection delay asked of the browser.
            self->extra_ = "retry: 1000\n\n";
            self->pump();
            self->beat();
        });
    }

    // What the stream owes its client, sent as one write.
    void pump() {
        if (s_.closing) return close();
        std::uint64_t skipped = 0;
        if (next_ >= s_.recent_next) s_.take_recent();
        out_.clear();
        auto add = [this](const kept_ptr& k) {
            if (filter_ == nullptr || filter_->passes(k->fields, k->packet())) out_.push_back(net::buffer(k->event));
        };
        if ((shared_ = s_.batch_of(next_)) != nullptr) {
            for (std::size_t i = static_cast<std::size_t>(next_ - shared_->first); i < shared_->packets.size(); ++i)
                add(shared_->packets[i]);
            next_ = shared_->first + shared_->packets.size();
        } else {
            // Behind what the streams share: a take of its own.
            inflight_ = s_.feed.take(next_, BATCH, skipped);
            for (const kept_ptr& k : inflight_) add(k);
        }
        if (skipped != 0)
            extra_ += "event: skipped\ndata: {\"skipped\":" + std::to_string(skipped) + "}\n\n";
        if (!extra_.empty()) out_.insert(out_.begin(), net::buffer(extra_));
        if (out_.empty()) {
            inflight_.clear();
            shared_.reset();
            return;
        }
        writing_ = true;
        stream_.expires_after(WRITE_TIME);
        net::async_write(stream_, out_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->s_.bytes_served += n;
            self->writing_ = false;
            self->extra_.clear();
            self->inflight_.clear();
            self->shared_.reset();
            if (ec) return self->close();
            self->pump();
        });
    }

    void beat() {
        heartbeat_.expires_after(HEARTBEAT);
        heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->s_.closing) return;
            if (!self->writing_) {
                self->extra_ += ": still here\n\n";
                self->pump();
            }
            self->beat();
        });
    }

    impl& s_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{HEADER_LIMIT + 1024};
    std::optional<http::request_parser<http::empty_body>> parser_;
    bool keep_alive_ = false, head_ = false;
    std::string set_cookie_;
    std::vector<net::const_buffer> chunk_;
    // The event stream's state.
    bool streaming_ = false, writing_ = false;
    std::uint64_t next_ = 1;
    std::unique_ptr<packet_filter> filter_;
    std::vector<kept_ptr> inflight_;
    std::shared_ptr<const batch> shared_;
    std::vector<net::const_buffer> out_;
    std::string extra_;
    net::steady_timer heartbeat_;
};

void http_server::impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (closing) return;
        if (!ec) {
            if (sessions.size() >= config.max_connections) {
                // Over the cap: closed at once, costing nothing more.
                socket.close(ec);
            } else {
                std::make_shared<session>(*this, std::move(socket))->start();
            }
        }
        accept();
    });
}

void http_server::impl::watch_stop() {
    stop_watch.expires_after(std::chrono::milliseconds(100));
    stop_watch.async_wait([this](beast::error_code ec) {
        if (ec) return;
        if (config.stop_requested && config.stop_requested()) return close_all();
        watch_stop();
    });
}

void http_server::impl::close_all() {
    closing = true;
    beast::error_code ec;
    acceptor.close(ec);
    stop_watch.cancel();
    std::vector<session*> open(sessions.begin(), sessions.end());
    for (session* s : open) s->close();
    ioc.stop();
}

void http_server::impl::take_recent() {
    // Streams further behind than what is shared take on their own.
    std::uint64_t newest = feed.next_seq();
    if (newest > RECENT * BATCH && recent_next < newest - RECENT * BATCH) recent_next = newest - RECENT * BATCH;
    for (;;) {
        std::uint64_t skipped = 0;
        auto b = std::make_shared<batch>();
        b->packets = feed.take(recent_next, BATCH, skipped);
        if (b->packets.empty()) return;
        b->first = recent_next - b->packets.size();
        recent.push_back(std::move(b));
        if (recent.size() > RECENT) recent.pop_front();
    }
}

std::shared_ptr<const http_server::impl::batch> http_server::impl::batch_of(std::uint64_t seq) const {
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (seq >= (*it)->first && seq < (*it)->first + (*it)->packets.size()) return *it;
    return nullptr;
}

void http_server::impl::wake_streams() {
    // Taken once for every stream, and not at all while none streams.
    if (streams.load() != 0) take_recent();
    std::vector<session*> open(sessions.begin(), sessions.end());
    for (session* s : open) s->wake();
}

http_server::http_server(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

http_server::~http_server() {
    impl_->handoff.stop();
    if (impl_->renderer.joinable()) impl_->renderer.join();
    if (impl_->thread.joinable()) {
        net::post(impl_->ioc, [i = impl_.get()] { i->close_all(); });
        impl_->thread.join();
    }
}

std::unique_ptr<http_server> http_server::start(serve_config config, std::string& error, bool* usage) {
    auto i = std::make_unique<impl>(std::move(config));
    beast::error_code ec;
    net::ip::address address = net::ip::make_address(i->config.host == "localhost" ? "127.0.0.1" : i->config.host, ec);
    bool wrong = false;
    if (ec) {
        error = "\"" + i->config.host + "\" is not an IP address to serve on";
        wrong = true;
    } else if (!address.is_loopback() && i->config.token.empty()) {
        error = "serving on " + i->config.host + ", which is not loopback, needs a token (--serve-token-file)";
        wrong = true;
    }
    if (wrong) {
        if (usage != nullptr) *usage = true;
        return nullptr;
    }
    tcp::endpoint at(address, i->config.port);
    i->acceptor.open(at.protocol(), ec);
    if (!ec) i->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) i->acceptor.bind(at, ec);
    if (!ec) i->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot serve on " + i->config.host + " port " + std::to_string(i->config.port) + ": " + ec.message();
        return nullptr;
    }
    i->loopback = loopback_address(address);
    tcp::endpoint bound = i->acceptor.local_endpoint(ec);
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    i->url = "http://" + host + ":" + std::to_string(bound.port()) + "/";
    impl* raw = i.get();
    raw->feed.on_new([raw] { net::post(raw->ioc, [raw] { raw->wake_streams(); }); });
    raw->accept();
    raw->watch_stop();
    // The run's thread takes the signals: its waits must end on them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        raw->thread = std::thread([raw] {
            for (;;) {
                try {
                    raw->ioc.run();
                    return;
                } catch (const std::exception&) {
                    // A session that ran out of memory is dropped; the
                    // server goes on.
                }
            }
        });
        raw->renderer = std::thread([raw] {
            for (;;) {
                try {
                    raw->feed.serve_from(raw->handoff);
                    return;
                } catch (const std::bad_alloc&) {
                    // The block in hand is lost; the next ones come.
                }
            }
        });
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (raw->thread.joinable()) {
            net::post(raw->ioc, [raw] { raw->close_all(); });
            raw->thread.join();
        }
        error = std::string("cannot start the server's thread: ") + e.what();
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return std::unique_ptr<http_server>(new http_server(std::move(i)));
}

std::string http_server::url() const { return impl_->url; }
bool http_server::loopback() const { return impl_->loopback; }

void http_server::packet(const reported_packet& p) {
    decoded_body own;
    const decoded_body* body = p.body;
    if (body == nullptr) {
        own = decode_body(p.packet);
        body = &own;
    }
    impl_->handoff.put(p.packet, p.marks, *body);
    if (impl_->handoff.full()) impl_->handoff.flush(totals());
}

void http_server::before_wait() { impl_->handoff.flush(totals()); }

// The packets staged go over when a block is full or the run waits, not
// at every read: a pipe's reads are small, and blocks half full would
// cost the run more of them.
void http_server::input_read() { impl_->feed.lines_read.store(totals().lines, std::memory_order_relaxed); }

bool http_server::end(bool read_failed) {
    impl_->handoff.end(totals(), read_failed);
    // The page tells of a failed read itself.
    return true;
}

void http_server::hold() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace varnok
