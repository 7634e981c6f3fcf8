#include "broker/client.hpp"
#include "broker/library.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace varnok {
namespace {

using steady = std::chrono::steady_clock;

// Messages handed to the library at once and not yet taken by the broker:
// the most that a broken connection can send twice.
constexpr std::size_t WINDOW = 256;
constexpr std::size_t MAX_OTHERS = 1000;
constexpr std::chrono::seconds FIRST_BACKOFF{1}, LAST_BACKOFF{60};
// A broker that takes the connection but never answers it.
constexpr std::chrono::seconds CONNACK_WAIT{10};
constexpr std::chrono::seconds DROPS_TOLD_EVERY{60};
// The offline state at the end is waited for this long past the drain.
constexpr std::chrono::seconds OFFLINE_WAIT{1};
constexpr int KEEPALIVE_SECONDS = 30;
constexpr const char* SYSTEM_CA_FOLDER = "/etc/ssl/certs";

// Loaded by start before anything else calls into it.
const mosquitto_library& mq() { return *loaded_mosquitto(); }

struct message {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool summary = false;  // replaced by a newer summary while not handed
    // A packet's number in the run; for another message, the last packet
    // queued before it, which goes first.
    std::uint64_t seq = 0;
};

// Messages in order; the first handed.size() are with the library, each
// with its id (-1 while being handed) and whether the broker took it.
struct outbox {
    std::deque<message> items;
    std::deque<std::pair<int, bool>> handed;
    std::size_t waiting() const { return items.size() - handed.size(); }
};

std::string hex(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string t;
    do {
        t.insert(t.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return t;
}

// Text of our own or validated bytes for a JSON string.
std::string json_text(std::string_view s) {
    std::string t;
    for (char c : s) {
        if (c == '"' || c == '\\') t += '\\';
        t += c;
    }
    return t;
}

}  // namespace

struct broker_client::impl {
    broker_settings s;
    notice_sink notices;
    std::string address, packets_topic, status_topic, summary_topic, client_id;
    broker_counters counters;

    // Shared with the callers' thread.
    std::mutex m;
    outbox packets, others;
    std::uint64_t last_seq = 0;
    bool finishing = false;
    steady::time_point deadline;
    std::atomic<bool> failed{false};
    std::atomic<bool> idle{false};
    int wake[2] = {-1, -1};
    std::thread thread;

    // The client's thread alone.
    mosquitto* mosq = nullptr;
    bool up = false;  // CONNACK received
    bool ever_up = false;
    bool told_down = false;
    bool broken = false;  // a callback saw the connection end
    std::string broken_reason;
    bool ending = false;
    outbox* publishing = nullptr;  // the box whose message is being handed
    steady::time_point next_try, connect_started, drops_told_at;
    steady::duration backoff = FIRST_BACKOFF;
    std::uint64_t drops_told = 0;
    std::string last_log;  // the library's last error, for a TLS failure's reason

    impl(const broker_settings& settings, notice_sink n) : s(settings), notices(std::move(n)) {
        address = host_port(s.url);
        packets_topic = s.topic("packets");
        status_topic = s.topic("status");
        summary_topic = s.topic("summary");
        // Unique to the process, so that two instances of one station
        // never push each other off the broker.
        std::random_device rd;
        client_id = "varnok-" + s.station + "-" + hex(static_cast<std::uint64_t>(getpid())) + "-" + hex(rd());
    }

    void tell(const std::string& text) {
        if (notices) notices("\nvarnok: " + text + "\n");
    }

    void wake_up() {
        if (wake[1] >= 0) {
            char c = 1;
            while (::write(wake[1], &c, 1) < 0 && errno == EINTR) {
            }
        }
    }

    std::string status_json(std::string_view state) {
        std::string t = "{\"state\":\"";
        t += state;
        t += "\",\"station\":\"" + json_text(s.station) + "\"";
        t += ",\"published\":" + std::to_string(counters.published.load());
        t += ",\"dropped\":" + std::to_string(counters.dropped.load());
        t += ",\"queued\":" + std::to_string(counters.queued.load()) + "}";
        return t;
    }

    // A message for the broker before the others still waiting (m held).
    void status_first(std::string_view state) {
        message msg{status_topic, status_json(state), true, false, 0};
        others.items.insert(others.items.begin() + static_cast<std::ptrdiff_t>(others.handed.size()), std::move(msg));
    }

    // The broker took the message of this id: the taken ones at the front
    // of each box leave (m held).
    void taken(int mid) {
        bool found = false;
        for (outbox* box : {&packets, &others}) {
            for (auto& h : box->handed) {
                if (h.first == mid) {
                    h.second = true;
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
        // The library may call back within the publish that hands the
        // message, before its id is known here.
        if (!found && publishing != nullptr && !publishing->handed.empty() && publishing->handed.back().first == -1)
            publishing->handed.back() = {mid, true};
        std::uint64_t n = 0, bytes = 0;
        while (!packets.handed.empty() && packets.handed.front().second) {
            bytes += packets.items.front().payload.size();
            packets.handed.pop_front();
            packets.items.pop_front();
            ++n;
        }
        while (!others.handed.empty() && others.handed.front().second) {
            others.handed.pop_front();
            others.items.pop_front();
        }
        if (n != 0) {
            counters.published += n;
            counters.queued -= n;
            counters.queued_bytes -= bytes;
        }
    }

    static impl& of(void* obj) { return *static_cast<impl*>(obj); }

    static void on_connect(mosquitto*, void* obj, int rc) {
        impl& c = of(obj);
        if (rc == 0) {
            c.up = true;
            c.counters.connected = true;
            c.backoff = FIRST_BACKOFF;
            std::uint64_t queued;
            {
                std::lock_guard<std::mutex> lock(c.m);
                c.status_first("online");
                queued = c.packets.items.size();
            }
            if (c.told_down) {
                c.tell("reconnected to the broker at " + c.address + "; sending the " + std::to_string(queued) +
                       " packets queued");
                c.told_down = false;
            }
            c.ever_up = true;
            return;
        }
        if (rc == 4 || rc == 5) {
            c.fail("the broker at " + c.address + " refused the login (" + mq().connack_string(rc) + ")");
            return;
        }
        c.broken = true;
        c.broken_reason = mq().connack_string(rc);
    }

    static void on_disconnect(mosquitto*, void* obj, int rc) {
        impl& c = of(obj);
        if (c.ending) return;
        c.broken = true;
        if (c.broken_reason.empty()) c.broken_reason = rc == 0 ? "the connection was closed" : mq().strerror(rc);
    }

    static void on_publish(mosquitto*, void* obj, int mid) {
        impl& c = of(obj);
        std::lock_guard<std::mutex> lock(c.m);
        c.taken(mid);
    }

    static void on_log(mosquitto*, void* obj, int level, const char* text) {
        if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) of(obj).last_log = text;
    }

    void drop_connection() {
        if (mosq != nullptr) {
            mq().destroy(mosq);
            mosq = nullptr;
        }
        up = false;
        broken = false;
        counters.connected = false;
        std::lock_guard<std::mutex> lock(m);
        // What was on its way goes again on the next connection, in order.
        packets.handed.clear();
        others.handed.clear();
    }

    void fail(const std::string& reason) {
        if (failed) return;
        tell(reason);
        failed = true;
    }

    // The connection is gone, or was never made: told once a change.
    void lose(const std::string& reason) {
        drop_connection();
        if (!told_down) {
            tell(ever_up ? "lost the broker at " + address + " (" + reason + "); queueing packets until it is back"
                         : "cannot reach the broker at " + address + " (" + reason +
                               "); queueing packets until it can be reached");
            told_down = true;
        }
        next_try = steady::now() + backoff;
        backoff = std::min<steady::duration>(backoff * 2, LAST_BACKOFF);
    }

    std::string error_text(int rc) const {
        if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
        return mq().strerror(rc);
    }

    bool is_tls_error(int rc) const { return rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE; }

    void tls_failed(int rc) {
        fail("the TLS check of the broker at " + address + " failed (" +
             (last_log.empty() ? std::string(mq().strerror(rc)) : last_log) + ")");
    }

    void connect() {
        broken = false;
        broken_reason.clear();
        last_log.clear();
        mosq = mq().new_client(client_id.c_str(), true, this);
        if (mosq == nullptr) {
            lose("out of memory");
            return;
        }
        mq().connect_callback_set(mosq, on_connect);
        mq().disconnect_callback_set(mosq, on_disconnect);
        mq().publish_callback_set(mosq, on_publish);
        mq().log_callback_set(mosq, on_log);
        mq().max_inflight_messages_set(mosq, WINDOW);
        std::string offline = "{\"state\":\"offline\",\"station\":\"" + json_text(s.station) + "\"}";
        mq().will_set(mosq, status_topic.c_str(), static_cast<int>(offline.size()), offline.data(), 1, true);
        if (!s.url.user.empty())
            mq().username_pw_set(mosq, s.url.user.c_str(), s.has_password ? s.password.c_str() : nullptr);
        if (s.url.tls) {
            // Without --mqtt-ca, the system's CAs, in Debian's folder of them.
            if (s.ca_file.empty()) mq().int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            int rc = mq().tls_set(mosq, s.ca_file.empty() ? nullptr : s.ca_file.c_str(),
                                       s.ca_file.empty() ? SYSTEM_CA_FOLDER : nullptr,
                                       s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
                                       s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                fail("cannot use the TLS files for the broker at " + address + " (" +
                     (last_log.empty() ? error_text(rc) : last_log) + ")");
                drop_connection();
                return;
            }
            // The broker's name is checked against its certificate.
            mq().tls_insecure_set(mosq, false);
        }
        connect_started = steady::now();
        int rc = mq().connect_async(mosq, s.url.host.c_str(), s.url.port, KEEPALIVE_SECONDS);
        if (rc == MOSQ_ERR_SUCCESS) return;
        if (is_tls_error(rc)) {
            tls_failed(rc);
            drop_connection();
            return;
        }
        lose(error_text(rc));
    }

    // Messages to the library while the window has room: the others
    // (state, summary) first, then the packets in order.
    void hand() {
        for (std::size_t sent = 0; sent < WINDOW && up && mosq != nullptr; ++sent) {
            outbox* box = nullptr;
            message msg;
            {
                std::lock_guard<std::mutex> lock(m);
                if (packets.handed.size() + others.handed.size() >= WINDOW) return;
                // Another message goes once the packets queued before it have.
                bool other = others.waiting() != 0 &&
                             (packets.waiting() == 0 || packets.items[packets.handed.size()].seq >
                                                            others.items[others.handed.size()].seq);
                box = other ? &others : packets.waiting() != 0 ? &packets : nullptr;
                if (box == nullptr) return;
                const message& next = box->items[box->handed.size()];
                msg.topic = next.topic;
                msg.payload = next.payload;
                msg.retain = next.retain;
                box->handed.emplace_back(-1, false);
            }
            int qos = box == &packets ? s.qos : 1;
            const std::string& topic = box == &packets ? packets_topic : msg.topic;
            int mid = 0;
            publishing = box;
            int rc = mq().publish(mosq, &mid, topic.c_str(), static_cast<int>(msg.payload.size()),
                                       msg.payload.data(), qos, msg.retain);
            publishing = nullptr;
            {
                std::lock_guard<std::mutex> lock(m);
                if (!box->handed.empty() && box->handed.back().first == -1) {
                    if (rc == MOSQ_ERR_SUCCESS) {
                        box->handed.back().first = mid;
                    } else {
                        box->handed.pop_back();
                    }
                }
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                broken = true;
                broken_reason = error_text(rc);
                return;
            }
        }
    }

    bool ready_to_hand() {
        if (!up) return false;
        std::lock_guard<std::mutex> lock(m);
        return packets.handed.size() + others.handed.size() < WINDOW && packets.waiting() + others.waiting() != 0;
    }

    // Drops told at most once a minute, and shown on the status topic.
    void tell_drops(steady::time_point now) {
        std::uint64_t d = counters.dropped;
        if (d == drops_told || (drops_told != 0 && now - drops_told_at < DROPS_TOLD_EVERY)) return;
        tell("the queue for the broker at " + address + " is full: " + std::to_string(d) +
             " packets dropped so far");
        drops_told = d;
        drops_told_at = now;
        if (up) {
            std::lock_guard<std::mutex> lock(m);
            status_first("online");
        }
    }

    // One turn of the library's network loop on what poll saw.
    void network(short revents) {
        int rc = MOSQ_ERR_SUCCESS;
        // TLS may hold read bytes that poll cannot see: read every turn.
        if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 || s.url.tls) rc = mq().loop_read(mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosq != nullptr && !failed && (revents & POLLOUT) != 0)
            rc = mq().loop_write(mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosq != nullptr && !failed) rc = mq().loop_misc(mosq);
        if (failed) {
            drop_connection();
            return;
        }
        if (rc == MOSQ_ERR_SUCCESS && !broken) return;
        // A TLS error before the broker answered is the TLS check failing,
        // ours or the broker's (which may end the connection with an
        // alert, as for a client certificate it wants and did not get).
        if (!up && (is_tls_error(rc) || (s.url.tls && last_log.rfind("OpenSSL Error", 0) == 0))) {
            tls_failed(rc);
            drop_connection();
            return;
        }
        lose(broken && !broken_reason.empty() ? broken_reason : error_text(rc));
    }

    void run() {
        next_try = steady::now();
        for (;;) {
            steady::time_point now = steady::now();
            bool fin;
            bool empty;
            steady::time_point until;
            {
                std::lock_guard<std::mutex> lock(m);
                fin = finishing;
                until = deadline;
                empty = packets.items.empty() && others.items.empty();
            }
            if (failed) break;
            if (fin && (empty || now >= until)) break;
            if (mosq == nullptr && now >= next_try) connect();
            if (failed) break;
            if (mosq != nullptr && !up && now - connect_started > CONNACK_WAIT) lose("no answer to the connection");
            if (up) hand();
            if (broken) lose(std::string(broken_reason));
            tell_drops(now);

            steady::time_point wake_at = now + std::chrono::seconds(1);
            if (mosq == nullptr) wake_at = std::min(wake_at, next_try);
            if (fin) wake_at = std::min(wake_at, until);
            pollfd fds[2] = {{wake[0], POLLIN, 0}, {-1, 0, 0}};
            nfds_t n = 1;
            if (mosq != nullptr) {
                fds[n++] = {mq().socket(mosq),
                            static_cast<short>(POLLIN | (mq().want_write(mosq) ? POLLOUT : 0)), 0};
            }
            idle = true;
            long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - steady::now()).count() + 1;
            if (wait_ms < 0 || ready_to_hand()) wait_ms = 0;
            int woken = poll(fds, n, static_cast<int>(wait_ms));
            idle = false;
            if (woken > 0 && (fds[0].revents & POLLIN) != 0) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            if (mosq != nullptr) network(woken > 0 ? fds[1].revents : 0);
        }
        end();
    }

    // A clean end: the offline state, retained, then the disconnect.
    void end() {
        if (mosq == nullptr || !up || failed) {
            drop_connection();
            return;
        }
        int mid = 0;
        std::string offline = status_json("offline");
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(m);
            others.items.clear();
            others.handed.clear();
            others.items.push_back({status_topic, offline, true, false, 0});
            others.handed.emplace_back(-1, false);
        }
        publishing = &others;
        int rc = mq().publish(mosq, &mid, status_topic.c_str(), static_cast<int>(offline.size()),
                                   offline.data(), 1, true);
        publishing = nullptr;
        {
            std::lock_guard<std::mutex> lock(m);
            if (!others.handed.empty() && others.handed.back().first == -1) others.handed.back().first = mid;
        }
        steady::time_point until = steady::now() + OFFLINE_WAIT;
        while (rc == MOSQ_ERR_SUCCESS && !broken && steady::now() < until) {
            {
                std::lock_guard<std::mutex> lock(m);
                taken = others.items.empty();
            }
            if (taken) break;
            pollfd p{mq().socket(mosq), static_cast<short>(POLLIN | (mq().want_write(mosq) ? POLLOUT : 0)),
                     0};
            if (poll(&p, 1, 50) > 0) {
                if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mq().loop_read(mosq, 1);
                if (rc == MOSQ_ERR_SUCCESS && (p.revents & POLLOUT) != 0) rc = mq().loop_write(mosq, 1);
            }
        }
        ending = true;
        if (mq().disconnect(mosq) == MOSQ_ERR_SUCCESS) {
            // The DISCONNECT packet out, so the broker keeps no will.
            for (int i = 0; i < 20 && mq().want_write(mosq); ++i) {
                pollfd p{mq().socket(mosq), POLLOUT, 0};
                if (poll(&p, 1, 50) <= 0 || mq().loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
        drop_connection();
    }
};

broker_client::broker_client(const broker_settings& settings, notice_sink notices)
    : impl_(std::make_unique<impl>(settings, std::move(notices))) {}

broker_client::~broker_client() {
    if (impl_->thread.joinable()) finish(std::chrono::milliseconds(0));
    for (int fd : impl_->wake)
        if (fd >= 0) ::close(fd);
}

bool broker_client::start() {
    impl& c = *impl_;
    std::string reason;
    if (load_mosquitto(MOSQUITTO_SONAME, reason) == nullptr) {
        c.tell("--mqtt: cannot load " + std::string(MOSQUITTO_SONAME) + " (" + reason + ")");
        return false;
    }
    if (pipe2(c.wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        c.tell("cannot start the broker's client (" + std::string(std::strerror(errno)) + ")");
        return false;
    }
    try {
        c.thread = std::thread([&c] {
            // The run's signals go to its own thread; and a write to a
            // connection the broker has closed (TLS writes without
            // MSG_NOSIGNAL) fails with EPIPE instead of ending the process.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            c.run();
        });
    } catch (const std::system_error& e) {
        c.tell("cannot start the broker's client (" + std::string(e.what()) + ")");
        return false;
    }
    return true;
}

bool broker_client::publish_packet(std::string_view json) {
    impl& c = *impl_;
    if (c.failed) return false;
    {
        std::lock_guard<std::mutex> lock(c.m);
        outbox& q = c.packets;
        std::uint64_t size = json.size();
        // Full: the oldest that are not on their way make room.
        std::uint64_t dropped = 0, freed = 0;
        while ((q.items.size() >= c.s.queue_packets || c.counters.queued_bytes - freed + size > c.s.queue_bytes) &&
               q.waiting() != 0) {
            auto oldest = q.items.begin() + static_cast<std::ptrdiff_t>(q.handed.size());
            freed += oldest->payload.size();
            q.items.erase(oldest);
            ++dropped;
        }
        c.counters.queued_bytes -= freed;
        c.counters.queued -= dropped;
        if (q.items.size() >= c.s.queue_packets || c.counters.queued_bytes + size > c.s.queue_bytes) {
            ++dropped;  // all of it on its way: this one has no room
        } else {
            q.items.push_back({std::string(), std::string(json), false, false, ++c.last_seq});
            c.counters.queued += 1;
            c.counters.queued_bytes += size;
        }
        c.counters.dropped += dropped;
    }
    if (c.idle.exchange(false)) c.wake_up();
    return true;
}

bool broker_client::publish(std::string_view leaf, std::string_view payload, bool retain) {
    impl& c = *impl_;
    if (c.failed) return false;
    {
        std::lock_guard<std::mutex> lock(c.m);
        outbox& q = c.others;
        if (q.waiting() >= MAX_OTHERS) q.items.erase(q.items.begin() + static_cast<std::ptrdiff_t>(q.handed.size()));
        q.items.push_back({c.s.topic(leaf), std::string(payload), retain, false, c.last_seq});
    }
    c.wake_up();
    return true;
}

void broker_client::publish_summary(std::string_view json) {
    impl& c = *impl_;
    if (c.failed) return;
    {
        std::lock_guard<std::mutex> lock(c.m);
        outbox& q = c.others;
        for (std::size_t i = q.handed.size(); i < q.items.size();) {
            if (q.items[i].summary) {
                q.items.erase(q.items.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        q.items.push_back({c.summary_topic, std::string(json), true, true, c.last_seq});
    }
    c.wake_up();
}

std::uint64_t broker_client::finish(std::chrono::milliseconds timeout) {
    impl& c = *impl_;
    if (c.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(c.m);
            c.finishing = true;
            c.deadline = steady::now() + timeout;
        }
        c.wake_up();
        c.thread.join();
    }
    std::lock_guard<std::mutex> lock(c.m);
    return c.counters.dropped + c.packets.items.size();
}

bool broker_client::failed() const { return impl_->failed; }
const broker_counters& broker_client::counters() const { return impl_->counters; }
const std::string& broker_client::address() const { return impl_->address; }

}  // namespace varnok
