// The decoder's time with --serve and event-stream clients against the same
// run without the option. Each round feeds the capture through standard
// input, once the clients are streaming, and times from the first byte
// written to the summary (--stats), which the run writes when its input is
// done; every client is then checked to have had every packet or been
// told what it skipped.
//
//   serve_bench VARNOK CAPTURE ROUNDS [--with OPTION]... CLIENTS...
//
// prints, for the run without the option and for each count of clients,
// the median seconds and its ratio to the run without; each --with
// OPTION is given to every run (--json: the report is the JSON that the
// server sends too).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct child {
    pid_t pid = -1;
    int in = -1, err = -1;
};

child spawn(const std::vector<std::string>& args) {
    int in[2], err[2];
    if (pipe(in) != 0 || pipe(err) != 0) std::exit(1);
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(in[1]);
        close(err[0]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    c.in = in[1];
    c.err = err[0];
    return c;
}

// Reads standard error until `text` (or `other`) has come; false at its
// end first.
bool read_until(int fd, std::string& got, const char* text, const char* other = nullptr) {
    char buf[4096];
    while (got.find(text) == std::string::npos && (other == nullptr || got.find(other) == std::string::npos)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int connect_stream(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    const char req[] = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) std::exit(1);
    return s;
}

struct stream_count {
    int fd;
    std::string tail;
    std::uint64_t events = 0, skipped = 0;
    bool streaming = false;
};

// Counts the events in what came ("id: " lines and skips).
void take(stream_count& c, const char* data, std::size_t n) {
    c.tail.append(data, n);
    std::size_t from = 0;
    if (!c.streaming) {
        std::size_t head = c.tail.find("\r\n\r\n");
        if (head == std::string::npos) return;
        c.streaming = true;
        from = head + 4;
    }
    for (;;) {
        std::size_t end = c.tail.find("\n\n", from);
        if (end == std::string::npos) break;
        std::string_view e(c.tail.data() + from, end - from);
        if (e.rfind("id: ", 0) == 0) ++c.events;
        if (e.rfind("event: skipped", 0) == 0) {
            std::size_t at = e.find("\"skipped\":");
            if (at != std::string_view::npos) c.skipped += std::strtoull(e.data() + at + 10, nullptr, 10);
        }
        from = end + 2;
    }
    c.tail.erase(0, from);
}

// The clients' reads on a thread of their own until each has `packets`
// or `stop` is set.
void read_clients(std::vector<stream_count>& clients, std::uint64_t packets, const std::atomic<bool>& stop,
                  std::atomic<bool>& done) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::vector<pollfd> fds;
        for (const stream_count& c : clients)
            if (c.events + c.skipped < packets) fds.push_back({c.fd, POLLIN, 0});
        if (fds.empty() || stop) {
            done = true;
            return;
        }
        poll(fds.data(), fds.size(), 50);
        for (const pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
            ssize_t n = read(p.fd, buf.data(), buf.size());
            for (stream_count& c : clients)
                if (c.fd == p.fd && n > 0) take(c, buf.data(), static_cast<std::size_t>(n));
        }
    }
}

// One round: seconds from the first byte fed to the summary; clients < 0
// for the run without --serve.
double round_seconds(const std::string& varnok, const std::vector<std::string>& with, const std::string& capture,
                     int clients, std::uint64_t packets, bool& all_delivered) {
    std::vector<std::string> args{varnok, "--stats", "-"};
    args.insert(args.end(), with.begin(), with.end());
    if (clients >= 0) args.insert(args.end(), {"--serve", "127.0.0.1:0"});
    child c = spawn(args);
    std::string err;
    std::vector<stream_count> streams;
    if (clients >= 0) {
        if (!read_until(c.err, err, "/\n")) std::exit(1);
        std::size_t at = err.rfind(':', err.rfind("/\n"));
        int port = std::atoi(err.c_str() + at + 1);
        for (int i = 0; i < clients; ++i) streams.push_back({connect_stream(port), {}, 0, 0, false});
        // Every client streaming before the capture comes.
        std::vector<char> buf(4096);
        for (stream_count& s : streams)
            while (!s.streaming) {
                ssize_t n = read(s.fd, buf.data(), buf.size());
                if (n <= 0) std::exit(1);
                take(s, buf.data(), static_cast<std::size_t>(n));
            }
    }
    std::atomic<bool> stop{false}, done{false};
    std::thread reader([&] { read_clients(streams, packets, stop, done); });
    auto t0 = clock_type::now();
    std::thread feeder([&] {
        for (std::size_t sent = 0; sent < capture.size();) {
            ssize_t n = write(c.in, capture.data() + sent, capture.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        close(c.in);
    });
    // The summary: text, or JSON with --json.
    if (!read_until(c.err, err, "Lines: ", "{\"lines\":") && clients >= 0) std::exit(1);
    auto t1 = clock_type::now();
    feeder.join();
    // The clients get what was sent, within a bound.
    auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (!done && clock_type::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    reader.join();
    for (const stream_count& s : streams) {
        all_delivered = all_delivered && s.events + s.skipped == packets;
        close(s.fd);
    }
    kill(c.pid, SIGTERM);
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.err);
    return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: serve_bench VARNOK CAPTURE ROUNDS [--with OPTION]... CLIENTS...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string varnok = argv[1];
    std::ifstream f(argv[2], std::ios::binary);
    std::string capture((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int rounds = std::max(1, std::atoi(argv[3]));
    std::vector<int> counts{-1};
    std::vector<std::string> with;
    for (int i = 4; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--with" && i + 1 < argc) {
            with.push_back(argv[++i]);
        } else {
            counts.push_back(std::atoi(argv[i]));
        }
    }
    // The packets a stream must get: what the run reports.
    unsigned long long packets = 0;
    {
        std::string cmd = "'" + varnok + "' --json '" + argv[2] + "' | wc -l";
        std::FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr || std::fscanf(p, "%llu", &packets) != 1) return 1;
        pclose(p);
    }
    // Interleaved rounds, so that a busy moment of the machine falls on
    // every variant alike.
    std::vector<std::vector<double>> times(counts.size());
    bool delivered = true;
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < counts.size(); ++k)
            times[k].push_back(round_seconds(varnok, with, capture, counts[k], packets, delivered));
    double base = median(times[0]);
    for (std::size_t k = 0; k < counts.size(); ++k) {
        double t = median(times[k]);
        if (counts[k] < 0) {
            std::string what = "without --serve";
            for (const std::string& w : with) what += " " + w;
            std::printf("   %-34s %8.3f s\n", what.c_str(), t);
        } else {
            std::string what = "--serve, " + std::to_string(counts[k]) + " clients";
            std::printf("   %-34s %8.3f s  %5.2fx\n", what.c_str(), t, t / base);
        }
    }
    std::printf("   every client had every packet or a skip: %s\n", delivered ? "yes" : "NO");
    return delivered ? 0 : 1;
}
