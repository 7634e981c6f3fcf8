#pragma once
// Captures that live tests feed in slices: random packets, and where each
// one ends.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace varnok::test {

// A capture of packets with CR LF line ends, each closed by an empty line:
// MANs from a small set so that some packets repeat, a BAD CRC remark now
// and then, 2 to 5 blocks. ends[k] is the offset just past packet k's
// closing line feed.
struct capture {
    std::string bytes;
    std::vector<std::size_t> ends;
};

inline capture make_capture(unsigned seed, int packets) {
    std::mt19937 rng(seed);
    auto byte = [&rng] { return static_cast<unsigned>(rng() & 0xFF); };
    auto hex = [](std::string& s, unsigned b) {
        const char* digits = "0123456789ABCDEF";
        s += digits[b >> 4];
        s += digits[b & 15];
    };
    capture c;
    for (int k = 0; k < packets; ++k) {
        unsigned man = 0x010000 + rng() % 3;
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

}  // namespace varnok::test
