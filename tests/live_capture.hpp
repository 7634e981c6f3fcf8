#pragma once
// Captures that live tests feed in slices (random packets, and where each
// one ends), a socket to put where a capture was, and the receive times of
// a live JSON report.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace varnok::test {

// A capture of packets with CR LF line ends, each closed by an empty line:
// MANs from a small set (man_base and the two after it) so that some
// packets repeat, a BAD CRC remark now
// and then, 2 to 5 blocks. ends[k] is the offset just past packet k's
// closing line feed.
struct capture {
    std::string bytes;
    std::vector<std::size_t> ends;
};

inline capture make_capture(unsigned seed, int packets, unsigned man_base = 0x010000) {
    std::mt19937 rng(seed);
    auto byte = [&rng] { return static_cast<unsigned>(rng() & 0xFF); };
    auto hex = [](std::string& s, unsigned b) {
        const char* digits = "0123456789ABCDEF";
        s += digits[b >> 4];
        s += digits[b & 15];
    };
    capture c;
    for (int k = 0; k < packets; ++k) {
        unsigned man = man_base + rng() % 3;
        unsigned blocks = 2 + rng() % 4;
        std::string line;
        for (unsigned b : {man >> 16, (man >> 8) & 0xFF, man & 0xFF, byte(), byte(), blocks})
            hex(line, b);
        for (int i = 6; i < 17; ++i) hex(line, byte());
        hex(line, rng() % 4);  // packet ID: few, so repeats come up
        if (rng() % 5 == 0) line += " BAD CRC";
        c.bytes += line + "\r\n";
        for (unsigned b = 1; b < blocks; ++b) {
            std::string body;
            for (int i = 0; i < 18; ++i) hex(body, 0x20 + byte() % 0x5F);
            c.bytes += body + "\r\n";
        }
        c.bytes += "\r\n";
        c.ends.push_back(c.bytes.size());
    }
    return c;
}

// A Unix socket at the path (which must be short enough for one); false
// when it cannot be made.
inline bool make_socket(const std::string& path) {
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path) return false;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) close(fd);
    return made;
}

// A live JSON report as a finished file has it: each "received" time
// ("YYYY-MM-DDTHH:MM:SS.mmmZ") set to null, and its milliseconds since
// 1970 appended to times. A value of another form stays as it is, and
// makes ok false.
inline std::string without_received(const std::string& report, std::vector<std::int64_t>& times, bool& ok) {
    static const std::string KEY = "\"received\":\"";
    constexpr std::size_t SIZE = 24;
    ok = true;
    std::string r;
    std::size_t from = 0;
    for (std::size_t at; (at = report.find(KEY, from)) != std::string::npos;) {
        std::size_t value = at + KEY.size();
        std::tm tm{};
        int ms = 0, used = 0;
        std::string text = report.substr(value, SIZE + 1);
        if (text.size() != SIZE + 1 || text[SIZE] != '"' ||
            std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &used) != 7 ||
            used != static_cast<int>(SIZE)) {
            ok = false;
            r += report.substr(from, value - from);
            from = value;
            continue;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        times.push_back(static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms);
        r += report.substr(from, at - from) + "\"received\":null";
        from = value + SIZE + 1;
    }
    return r + report.substr(from);
}

}  // namespace varnok::test
