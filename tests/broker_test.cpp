// The built program publishing to a real broker: Debian's mosquitto,
// started here on a free loopback port with a configuration written for
// each test (anonymous, a password file, TLS with a CA and a server
// certificate made by openssl as the test runs). A subscriber of the
// test's own reads back what the program published.

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

namespace varnok::test {
namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "no free port";
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Polls until done or the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// mosquitto on `port` (and `tls_port` when the configuration has a TLS
// listener), with its own folder for the configuration and persistence:
// a subscriber's session and what is queued for it survive a restart,
// a hard kill included.
class broker {
  public:
    broker(std::string dir, std::string extra) : dir_(std::move(dir)), extra_(std::move(extra)), port_(free_port()) {}
    ~broker() { stop(); }
    int port() const { return port_; }

    // Starts, or starts again on the same port.
    void start() {
        std::string conf = dir_ + "/mosquitto.conf";
        // As root the broker would become the user "mosquitto", who may
        // not write the test's folder; as anyone else this is ignored.
        write_file(conf, "user root\nper_listener_settings false\npersistence true\npersistence_location " + dir_ +
                             "/\nautosave_interval 1\nautosave_on_changes true\nlistener " + std::to_string(port_) +
                             " 127.0.0.1\n" + extra_);
        launch l;
        l.program = MOSQUITTO_BROKER;
        l.argv0 = "mosquitto";
        l.args = {"-c", conf};
        l.out_path = dir_ + "/broker.out";
        l.err_path = dir_ + "/broker.err";
        proc_ = std::make_unique<process>(l);
        ASSERT_TRUE(eventually([this] { return accepts(port_) || proc_->ended(); })) << "the broker did not start";
        ASSERT_FALSE(proc_->ended()) << read_file(dir_ + "/broker.err");
    }
    void kill_hard() {
        if (proc_ && !proc_->ended()) {
            proc_->signal(SIGKILL);
            proc_->wait(5s);
        }
    }
    void stop() {
        if (proc_ && !proc_->ended()) {
            proc_->signal(SIGTERM);
            if (!proc_->wait(5s)) kill_hard();
        }
        proc_.reset();
    }

  private:
    std::string dir_, extra_;
    int port_;
    std::unique_ptr<process> proc_;
};

struct received {
    std::string topic, payload;
    bool retained;
};

// A subscriber of every topic under a prefix, at QoS 1, with a session
// that the broker keeps while it is away; it reconnects by itself.
class subscriber {
  public:
    subscriber(int port, std::string filter, std::string id = "test-subscriber") : filter_(std::move(filter)) {
        static const int init = mosquitto_lib_init();
        (void)init;
        mosq_ = mosquitto_new(id.c_str(), false, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<subscriber*>(self)->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->m_);
            s->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->m_);
            s->got_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                       static_cast<std::size_t>(msg->payloadlen)),
                               msg->retain});
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        EXPECT_TRUE(eventually([this] {
            std::lock_guard<std::mutex> lock(m_);
            return subscribed_;
        })) << "the subscriber could not subscribe";
    }
    ~subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    std::vector<received> on(const std::string& topic) {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<received> r;
        for (const received& g : got_)
            if (g.topic == topic) r.push_back(g);
        return r;
    }
    bool wait_for(const std::string& topic, std::size_t count, std::chrono::milliseconds limit = 15s) {
        return eventually([&] { return on(topic).size() >= count; }, limit);
    }

  private:
    std::string filter_;
    mosquitto* mosq_ = nullptr;
    std::mutex m_;
    bool subscribed_ = false;
    std::vector<received> got_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> payloads(const std::vector<received>& got) {
    std::vector<std::string> p;
    for (const received& r : got) p.push_back(r.payload);
    return p;
}

// The "line" of a packet's object.
std::string line_of(const std::string& json) {
    std::size_t at = json.find("\"line\":");
    return at == std::string::npos ? std::string() : json.substr(at + 7, json.find(',', at) - at - 7);
}

// What the subscriber got is the expected packets in order, each at least
// once; a packet seen again is one that was on its way at a cut: the
// same object (and line), again at most `window` packets after it went.
::testing::AssertionResult in_order_with_repeats(const std::vector<std::string>& got,
                                                 const std::vector<std::string>& want, std::size_t window) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (next < want.size() && got[i] == want[next]) {
            ++next;
            continue;
        }
        auto earlier = std::find(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(next), got[i]);
        if (earlier == want.begin() + static_cast<std::ptrdiff_t>(next))
            return ::testing::AssertionFailure() << "message " << i << " is neither the next packet nor a repeat: "
                                                 << got[i].substr(0, 120);
        if (next - static_cast<std::size_t>(earlier - want.begin()) > window)
            return ::testing::AssertionFailure() << "packet of line " << line_of(got[i])
                                                 << " came again long after it went";
    }
    if (next != want.size())
        return ::testing::AssertionFailure() << "only " << next << " of " << want.size() << " packets arrived";
    return ::testing::AssertionSuccess();
}

class Broker : public temp_folder_test {
  protected:
    Broker() : temp_folder_test("varnok_broker") {}

    std::string url(int port, const std::string& prefix = "t") const {
        return "mqtt://127.0.0.1:" + std::to_string(port) + "/" + prefix;
    }
    // The golden captures, by name.
    static std::vector<std::string> captures() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(GOLDEN_DIR))
            if (e.path().extension() == ".txt") names.push_back(e.path().stem().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string golden(const std::string& name) { return std::string(GOLDEN_DIR) + "/" + name + ".txt"; }
};

// Every golden capture read back by a subscriber equals its --json with
// the station, in order, at QoS 1 (the default); the summary topic holds
// the --json --stats object, and the status ends offline, both retained.
TEST_F(Broker, RoundTripOfEveryGoldenCaptureEqualsItsJson) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    subscriber sub(b.port(), "rt/#");
    for (const std::string& name : captures()) {
        SCOPED_TRACE(name);
        result r = run({.args = {"--json", "--stats", "--station", "rx-" + name, "--mqtt",
                                 url(b.port(), "rt"), golden(name)}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want = lines_of(r.out);
        std::string topic = "rt/rx-" + name + "/";
        ASSERT_TRUE(sub.wait_for(topic + "status", 2)) << "no offline state";
        ASSERT_TRUE(sub.wait_for(topic + "packets", want.size()));
        EXPECT_EQ(payloads(sub.on(topic + "packets")), want);
        // The summary is the --stats object (the run's last line on
        // standard error) with the drops added.
        std::string stats = lines_of(r.err).back();
        ASSERT_TRUE(sub.wait_for(topic + "summary", 1));
        std::string summary = sub.on(topic + "summary").back().payload;
        EXPECT_EQ(summary, stats.substr(0, stats.size() - 1) + ",\"dropped\":0}");
        std::vector<received> status = sub.on(topic + "status");
        EXPECT_NE(status.front().payload.find("\"state\":\"online\""), std::string::npos);
        EXPECT_NE(status.back().payload.find("\"state\":\"offline\""), std::string::npos);
        EXPECT_NE(status.back().payload.find("\"dropped\":0"), std::string::npos);
    }
    // Retained: a subscriber that comes later gets the last state and
    // summary, and no packet.
    subscriber late(b.port(), "rt/rx-hello/#", "late-subscriber");
    ASSERT_TRUE(late.wait_for("rt/rx-hello/status", 1));
    ASSERT_TRUE(late.wait_for("rt/rx-hello/summary", 1));
    EXPECT_NE(late.on("rt/rx-hello/status")[0].payload.find("offline"), std::string::npos);
    EXPECT_TRUE(late.on("rt/rx-hello/packets").empty());
}

// --watch with --mqtt: each match also on PREFIX/STATION/watch/NAME, the
// packet's object as its packets topic has it, in order.
TEST_F(Broker, WatchMatchesGoToTheirRulesTopics) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    subscriber sub(b.port(), "w/#");
    std::string rules = path("rules.txt");
    write_file(rules, "mail: --body=e-mail\nfrom_258: --party=258 --type=text\n");
    result r = run({.args = {"--json", "--station", "rx", "--watch", rules, "--mqtt", url(b.port(), "w"),
                             golden("body_messages")}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<std::string>> want;
    for (const std::string& line : lines_of(r.out)) {
        std::size_t marks = line.rfind("\"watch\":[");
        for (const char* rule : {"mail", "from_258"})
            if (line.find(std::string("\"") + rule + "\"", marks) != std::string::npos) want[rule].push_back(line);
    }
    ASSERT_FALSE(want["mail"].empty());
    ASSERT_FALSE(want["from_258"].empty());
    for (const auto& [rule, objects] : want) {
        ASSERT_TRUE(sub.wait_for("w/rx/watch/" + rule, objects.size())) << rule;
        EXPECT_EQ(payloads(sub.on("w/rx/watch/" + rule)), objects) << rule;
    }
}

// Without --station the report has no station, the broker's objects have
// the host's name; at QoS 0 they arrive all the same on a quiet machine.
TEST_F(Broker, StationDefaultsToTheHostNameAndQosZeroPublishes) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    subscriber sub(b.port(), "q0/#");
    result r = run({.args = {"--json", "--mqtt-qos=0", "--mqtt", url(b.port(), "q0"), golden("body_messages")}});
    ASSERT_EQ(r.status, 0) << r.err;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string topic = "q0/" + std::string(host) + "/packets";
    std::vector<std::string> want;
    for (const std::string& line : lines_of(r.out)) {
        EXPECT_EQ(line.find("\"station\""), std::string::npos);
        want.push_back("{\"station\":\"" + std::string(host) + "\"," + line.substr(1));
    }
    ASSERT_TRUE(sub.wait_for(topic, want.size()));
    EXPECT_EQ(payloads(sub.on(topic)), want);
}

// The broker down at the start: the packets wait in the queue and go,
// in order, once it is up; the notices say so, once each.
TEST_F(Broker, DownAtTheStartThenUpGetsEveryPacket) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    { subscriber sub(b.port(), "late/#"); }  // its session stays with the broker
    b.stop();
    process p({.args = {"--json", "--station", "s", "--mqtt", url(b.port(), "late"), golden("body_messages")}});
    ASSERT_TRUE(eventually([&] { return read_file(p.err_path()).find("cannot reach") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(b.start());
    ASSERT_TRUE(p.wait(20s));
    result r = p.collect();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("varnok: cannot reach the broker at 127.0.0.1:" + std::to_string(b.port()) +
                         " (Connection refused); queueing packets until it can be reached\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("reconnected to the broker at 127.0.0.1:" + std::to_string(b.port())), std::string::npos);
    EXPECT_EQ(r.err.find("cannot reach"), r.err.rfind("cannot reach")) << "told once";
    subscriber sub(b.port(), "late/#");
    ASSERT_TRUE(sub.wait_for("late/s/packets", lines_of(r.out).size()));
    EXPECT_EQ(payloads(sub.on("late/s/packets")), lines_of(r.out));
}

// Killed mid-capture and started again: nothing is lost, and what comes
// twice is a packet that was on its way at the cut, the same object.
TEST_F(Broker, KilledAndStartedAgainLosesNothing) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    subscriber sub(b.port(), "cut/#");
    std::string all = read_file(golden("body_messages"));
    std::string json = run({.args = {"--json", "--station", "s", golden("body_messages")}}).out;
    std::vector<std::string> want;
    // The capture over and over, as a receiver writes it, and followed.
    std::string capture = path("capture.txt");
    write_file(capture, all);
    process p({.args = {"--follow", "--json", "--station", "s", "--mqtt", url(b.port(), "cut"), capture}});
    // Packets, not messages: a packet on its way at the cut may come twice,
    // and counting it twice would stop the wait before the last ones came.
    auto all_came = [&](std::size_t count) {
        return eventually(
            [&] {
                std::vector<std::string> got = payloads(sub.on("cut/s/packets"));
                return std::set<std::string>(got.begin(), got.end()).size() >= count;
            },
            30s);
    };
    for (int round = 0; round < 6; ++round) {
        for (const std::string& line : lines_of(json)) want.push_back(line);
        if (round == 2) {
            ASSERT_TRUE(all_came(want.size()));
            b.kill_hard();
            ASSERT_TRUE(eventually([&] { return read_file(p.err_path()).find("lost the broker") != std::string::npos; }));
        }
        if (round == 4) {
            ASSERT_NO_FATAL_FAILURE(b.start());
        }
        if (round < 5) append_file(capture, all);
    }
    ASSERT_TRUE(all_came(want.size())) << read_file(p.err_path());
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(20s)) << read_file(p.err_path());
    result r = p.collect();
    EXPECT_EQ(r.status, 0) << r.err;
    // Lines run on in a followed file: what the report wrote is the truth.
    std::vector<std::string> reported = lines_of(r.out);
    ASSERT_EQ(reported.size(), want.size());
    EXPECT_TRUE(in_order_with_repeats(payloads(sub.on("cut/s/packets")), reported, 256));
    EXPECT_NE(r.err.find("lost the broker at 127.0.0.1:" + std::to_string(b.port())), std::string::npos);
    EXPECT_NE(r.err.find("reconnected to the broker"), std::string::npos);
}

// A queue too small while the broker is away: the oldest are dropped and
// counted, told, shown in the summary and the status, and the status is 1.
TEST_F(Broker, QueueTooSmallDropsTheOldestAndFails) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    { subscriber sub(b.port(), "small/#"); }
    b.stop();
    std::string json = run({.args = {"--json", "--station", "s", golden("body_messages")}}).out;
    std::vector<std::string> want = lines_of(json);
    ASSERT_GT(want.size(), 2u);
    process p({.args = {"--station", "s", "--mqtt-queue", "2", "--mqtt", url(b.port(), "small"), golden("body_messages")}});
    ASSERT_TRUE(eventually([&] { return read_file(p.err_path()).find("cannot reach") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(b.start());
    ASSERT_TRUE(p.wait(20s));
    result r = p.collect();
    std::uint64_t dropped = want.size() - 2;
    EXPECT_EQ(r.status, 1);
    // Told once: with the count at the first drop that was seen.
    EXPECT_NE(r.err.find("varnok: the queue for the broker at 127.0.0.1:" + std::to_string(b.port()) + " is full: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(" is full: "), r.err.rfind(" is full: ")) << r.err;
    EXPECT_NE(r.err.find("varnok: " + std::to_string(dropped) + " packets not published to 127.0.0.1:" +
                         std::to_string(b.port()) + "\n"),
              std::string::npos)
        << r.err;
    subscriber sub(b.port(), "small/#");
    ASSERT_TRUE(sub.wait_for("small/s/packets", 2));
    std::vector<std::string> newest(want.end() - 2, want.end());
    EXPECT_EQ(payloads(sub.on("small/s/packets")), newest);
    ASSERT_TRUE(sub.wait_for("small/s/summary", 1));
    EXPECT_NE(sub.on("small/s/summary").back().payload.find(",\"dropped\":" + std::to_string(dropped) + "}"),
              std::string::npos);
    ASSERT_TRUE(sub.wait_for("small/s/status", 1));
    EXPECT_NE(sub.on("small/s/status").back().payload.find("\"dropped\":" + std::to_string(dropped)),
              std::string::npos);
}

// A broker that needs a password: the right one from the environment or a
// file gets in; a wrong one ends the run with the reason, under --follow
// too, and retrying it is no use.
TEST_F(Broker, PasswordFromEnvironmentOrFileAndAWrongOneEndsTheRun) {
    std::string passwords = path("passwords");
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " rx s3cret >/dev/null 2>&1").c_str()), 0);
    broker b(dir_, "allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    std::string user_url = "mqtt://rx@127.0.0.1:" + std::to_string(b.port()) + "/pw";
    write_file(path("pw.txt"), "s3cret\n");
    struct login_case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
    };
    const login_case cases[] = {
        {"environment", {"--mqtt", user_url, golden("hello")}, {"VARNOK_MQTT_PASSWORD=s3cret"}, 0},
        {"file", {"--mqtt-password-file", path("pw.txt"), "--mqtt", user_url, golden("hello")}, {}, 0},
        {"file_over_environment", {"--mqtt-password-file=" + path("pw.txt"), "--mqtt", user_url, golden("hello")},
         {"VARNOK_MQTT_PASSWORD=wrong"}, 0},
        {"wrong", {"--mqtt", user_url, golden("hello")}, {"VARNOK_MQTT_PASSWORD=wrong"}, 1},
        {"none", {"--mqtt", user_url, golden("hello")}, {}, 1},
        {"wrong_under_follow", {"--follow", "--mqtt", user_url, golden("hello")}, {"VARNOK_MQTT_PASSWORD=x"}, 1},
    };
    for (const login_case& c : cases) {
        SCOPED_TRACE(c.name);
        process p({.args = c.args, .env = c.env});
        ASSERT_TRUE(p.wait(20s)) << "the run did not end";
        result r = p.collect();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("varnok: the broker at 127.0.0.1:" + std::to_string(b.port()) +
                                 " refused the login (Connection Refused: not authorised.)"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
        }
    }
    EXPECT_EQ(run({.args = {"--mqtt-password-file", path("missing"), "--mqtt", user_url, golden("hello")}}).status, 1);
}

// TLS: the broker's certificate checked against the CA given, and its
// name against the host of the URL, always.
TEST_F(Broker, TlsChecksTheCertificateAndTheName) {
    auto sh = [this](const std::string& command) {
        return std::system(("cd " + dir_ + " && " + command + " >/dev/null 2>&1").c_str());
    };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_EQ(sh("openssl req -x509 " + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=varnok-test-ca"), 0);
    ASSERT_EQ(sh("openssl req -x509 " + key + " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca"), 0);
    ASSERT_EQ(sh("openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost"), 0);
    write_file(path("san.ext"), "subjectAltName=DNS:localhost\n");
    ASSERT_EQ(sh("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                 "-extfile san.ext -out server.crt"),
              0);
    // A client certificate of the same CA, for the listener that asks for one.
    ASSERT_EQ(sh("openssl req " + key + " -keyout client.key -out client.csr -subj /CN=rx"), 0);
    ASSERT_EQ(sh("openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt"),
              0);
    int tls_port = free_port(), cert_port = free_port();
    std::string server = "\ncafile " + path("ca.crt") + "\ncertfile " + path("server.crt") + "\nkeyfile " +
                         path("server.key") + "\n";
    broker b(dir_, "allow_anonymous true\nlistener " + std::to_string(tls_port) + " 127.0.0.1" + server + "listener " +
                       std::to_string(cert_port) + " 127.0.0.1" + server + "require_certificate true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    subscriber sub(b.port(), "tls/#");
    struct tls_case {
        const char* name;
        std::string host, ca;
        int status;
        bool client_certificate = false;  // to the listener that asks for one
        bool give_certificate = false;
        std::string reason = "certificate verify failed";
    };
    const tls_case cases[] = {
        {"right_ca", "localhost", path("ca.crt"), 0},
        {"wrong_ca", "localhost", path("other.crt"), 1},
        {"system_cas", "localhost", "", 1},
        {"name_not_in_certificate", "127.0.0.1", path("ca.crt"), 1},
        {"client_certificate", "localhost", path("ca.crt"), 0, true, true},
        {"client_certificate_missing", "localhost", path("ca.crt"), 1, true, false, "alert certificate required"},
    };
    for (const tls_case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = c.client_certificate ? cert_port : tls_port;
        std::string url = "mqtts://" + c.host + ":" + std::to_string(port) + "/tls";
        std::vector<std::string> args = {"--station", c.name, "--mqtt-timeout=5", "--mqtt", url, golden("hello")};
        if (!c.ca.empty()) args.push_back("--mqtt-ca=" + c.ca);
        if (c.give_certificate) {
            args.push_back("--mqtt-cert=" + path("client.crt"));
            args.push_back("--mqtt-key=" + path("client.key"));
        }
        process p({.args = args});
        ASSERT_TRUE(p.wait(20s)) << "the run did not end";
        result r = p.collect();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(sub.wait_for("tls/" + std::string(c.name) + "/packets", 1));
        } else {
            EXPECT_NE(r.err.find("varnok: the TLS check of the broker at " + c.host + ":" + std::to_string(port) +
                                 " failed ("),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
    }
}

// What is wrong on the command line is refused before anything is read.
TEST_F(Broker, BadStationOrUrlIsAUsageError) {
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    const usage_case cases[] = {
        {{"--mqtt", "mqtt://h/a+b", "x.txt"}, "--mqtt: \"mqtt://h/a+b\" is not a broker URL (the prefix holds no +, # or control bytes)"},
        {{"--mqtt", "http://h", "x.txt"}, "--mqtt: \"http://h\" is not a broker URL (the scheme is mqtt:// or mqtts://)"},
        {{"--mqtt", "mqtt://h:0", "x.txt"}, "is not a broker URL (the port is a number from 1 to 65535)"},
        {{"--mqtt=mqtt://rx:hunter2@h", "x.txt"},
         "--mqtt: \"mqtt://rx:***@h\" is not a broker URL (a password in the URL can be read by every user of this "
         "machine; give it in VARNOK_MQTT_PASSWORD or a file named by --mqtt-password-file)"},
        {{"--station", "a/b", "--mqtt", "mqtt://h", "x.txt"}, "--station: \"a/b\" is not a station name"},
        {{"--mqtt", "mqtt://h", "--mqtt-qos", "2", "x.txt"}, "--mqtt-qos: \"2\" is not a quality of service (0 or 1)"},
        {{"--mqtt", "mqtt://h", "--mqtt-ca", "ca.pem", "x.txt"}, "--mqtt-ca: \"ca.pem\" is not usable with mqtt://"},
    };
    for (const usage_case& c : cases) {
        result r = run({.args = c.args});
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
}

// libmosquitto, and the TLS libraries it needs, are loaded by --mqtt
// alone: the loader's list of what it maps at the start (which the tests
// above show to be enough for --mqtt) holds none of them.
TEST_F(Broker, LibraryIsNotLoadedAtTheStart) {
    result r = run({.args = {golden(captures().front())}, .env = {"LD_TRACE_LOADED_OBJECTS=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
    for (const char* library : {"libmosquitto", "libssl", "libcrypto"})
        EXPECT_EQ(r.out.find(library), std::string::npos) << r.out;
}

// A library that cannot be loaded, or lacks a function the client calls,
// ends the run before the capture is read, with one line and status 2.
TEST_F(Broker, LibraryThatCannotBeLoadedEndsTheRunBeforeReading) {
    struct load_case {
        std::string soname;
        std::string lead, reason_end;
    };
    const load_case cases[] = {
        {"libvarnok-absent.so.1", "varnok: --mqtt: cannot load libvarnok-absent.so.1 (",
         "cannot open shared object file: No such file or directory)\n"},
        {"libm.so.6", "varnok: --mqtt: cannot load libm.so.6 (", "undefined symbol: mosquitto_lib_init)\n"},
    };
    for (const load_case& c : cases) {
        result r = run({.args = {"--mqtt", url(free_port()), golden(captures().front())},
                        .env = {"VARNOK_MOSQUITTO_LIBRARY=" + c.soname}});
        EXPECT_EQ(r.status, 2) << c.soname;
        EXPECT_TRUE(r.out.empty()) << r.out;
        std::string err = r.err.substr(r.err.find_first_not_of('\n'));
        EXPECT_EQ(err.rfind(c.lead, 0), 0u) << r.err;
        EXPECT_TRUE(err.size() >= c.reason_end.size() && err.ends_with(c.reason_end)) << r.err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << r.err;
    }
}

// Live: under --follow, the packet whose last line (the one that closes
// it) is appended reaches a subscriber at once (the bound here only keeps a stuck run from hanging
// the suite; the benchmark times it).
TEST_F(Broker, FollowedPacketReachesTheSubscriberAsItsLastLineComes) {
    broker b(dir_, "allow_anonymous true\n");
    ASSERT_NO_FATAL_FAILURE(b.start());
    subscriber sub(b.port(), "live/#");
    std::vector<std::string> lines = lines_of(read_file(golden("hello")));
    std::string capture = path("live.txt");
    write_file(capture, "");
    process p({.args = {"--follow", "--station", "s", "--mqtt", url(b.port(), "live"), capture}});
    ASSERT_TRUE(sub.wait_for("live/s/status", 1));
    // Up to the packet's last block, then the line that closes it.
    ASSERT_GT(lines.size(), 2u);
    std::string head, tail = lines.back() + "\n";
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) head += lines[i] + "\n";
    append_file(capture, head);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sub.on("live/s/packets").empty()) << "published before its last line";
    auto appended = std::chrono::steady_clock::now();
    append_file(capture, tail);
    ASSERT_TRUE(sub.wait_for("live/s/packets", 1, 10s)) << read_file(p.err_path()) << read_file(p.out_path()) << read_file(capture) << (sub.on("live/s/summary").empty() ? "" : sub.on("live/s/summary").back().payload.substr(0, 200));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - appended);
    RecordProperty("latency_ms", static_cast<int>(ms.count()));
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(20s));
    EXPECT_EQ(p.collect().status, 0);
    ASSERT_TRUE(sub.wait_for("live/s/status", 2));
    EXPECT_NE(sub.on("live/s/status").back().payload.find("offline"), std::string::npos);
}

}  // namespace
}  // namespace varnok::test
