#include "bench/capture_gen.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace varnok_bench {
namespace {

constexpr std::size_t BLOCK = 18;

// splitmix64: small, fast and the same on every platform.
struct rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(unsigned percent_times_10) { return below(1000) < percent_times_10; }
};

constexpr std::array<std::string_view, 8> WORDS = {
    "radio", "north", "depot", "route", "status", "meeting", "truck", "delivery",
};
constexpr std::array<std::string_view, 6> NAMES = {
    "anna@fleet.example", "dispatch@depot.example", "ola@north.example",
    "ops@route.example",  "kari@fleet.example",     "night@depot.example",
};

class writer {
  public:
    writer(capture_sink sink, void* ctx, capture_stats& st) : sink_(sink), ctx_(ctx), st_(st) {}
    ~writer() { flush(); }
    void put(std::string_view s) {
        if (buf_.size() + s.size() > (1u << 16)) flush();
        buf_.append(s);
    }
    void flush() {
        if (buf_.empty()) return;
        sink_(buf_.data(), buf_.size(), ctx_);
        st_.bytes += buf_.size();
        buf_.clear();
    }

  private:
    capture_sink sink_;
    void* ctx_;
    capture_stats& st_;
    std::string buf_;
};

struct body_builder {
    std::vector<std::uint8_t> b;
    std::size_t field(std::size_t at, std::string_view text) {
        if (b.size() < at + 1 + text.size()) b.resize(at + 1 + text.size(), 0);
        b[at] = static_cast<std::uint8_t>(text.size());
        std::memcpy(b.data() + at + 1, text.data(), text.size());
        return at + 1 + text.size();
    }
    void tag(std::string_view t) {
        if (b.size() < t.size()) b.resize(t.size(), 0);
        std::memcpy(b.data(), t.data(), t.size());
    }
};

std::string sentence(rng& r, std::size_t words) {
    std::string s;
    for (std::size_t i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += WORDS[r.below(WORDS.size())];
    }
    return s;
}

// An e-mail body laid out field by field, the gaps left as zero bytes.
std::vector<std::uint8_t> mime_body(rng& r, bool has_source, std::uint32_t src, std::uint32_t dst) {
    body_builder bb;
    bb.tag("CMIME");
    std::size_t p = 9;
    if (has_source) p = bb.field(9, std::to_string(src)) + 1;
    std::size_t t = bb.field(p, std::to_string(dst)) + 17;
    unsigned kind = static_cast<unsigned>(r.below(10));
    std::uint8_t type = kind < 5 ? 0x54 : kind < 8 ? static_cast<std::uint8_t>(0x5C + 8 * r.below(3)) : 0x33;
    if (bb.b.size() < t + 1) bb.b.resize(t + 1, 0);
    bb.b[t] = type;
    if (type == 0x33) {  // encrypted: opaque bytes after the type byte
        std::size_t n = 20 + r.below(200);
        for (std::size_t i = 0; i < n; ++i) bb.b.push_back(static_cast<std::uint8_t>(r.next()));
        return bb.b;
    }
    std::size_t a = t + 11;
    std::size_t from = bb.field(a, NAMES[r.below(NAMES.size())]) + 1;
    std::size_t subj = bb.field(from, NAMES[r.below(NAMES.size())]) + 7;
    std::size_t text = bb.field(subj, sentence(r, 1 + r.below(3))) + (type == 0x54 ? 15 : 30);
    bb.field(text, type != 0x54 && r.chance(200) ? std::string() : sentence(r, 3 + r.below(20)));
    return bb.b;
}

std::vector<std::uint8_t> ical_body(rng& r, std::uint32_t dst) {
    body_builder bb;
    bb.tag("CICAL");
    std::size_t start = bb.field(9, std::to_string(dst)) + 12;
    std::string cal = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:" + sentence(r, 2 + r.below(4)) +
                      "\r\nDTSTART:20261204T0900" + std::to_string(10 + r.below(50)) +
                      "Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    bb.b.resize(start, 0);
    bb.b.insert(bb.b.end(), cal.begin(), cal.end());
    return bb.b;
}

// Mostly text with some binary, like real data packets; all text when
// only_text is set.
std::vector<std::uint8_t> plain_body(rng& r, std::size_t len, bool only_text) {
    std::vector<std::uint8_t> b(len);
    bool text = only_text || r.chance(600);
    for (auto& c : b) {
        if (text && (only_text || !r.chance(30))) {
            c = static_cast<std::uint8_t>(0x20 + r.below(95));
        } else {
            c = static_cast<std::uint8_t>(r.next());
        }
    }
    return b;
}

void put_line(writer& w, rng& r, capture_stats& st, const std::uint8_t* block, bool lower) {
    static constexpr char UPPER[] = "0123456789ABCDEF";
    static constexpr char LOWER[] = "0123456789abcdef";
    const char* digits = lower ? LOWER : UPPER;
    char line[64];
    std::size_t n = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        line[n++] = digits[block[i] >> 4];
        line[n++] = digits[block[i] & 15];
    }
    if (r.chance(10)) {
        std::memcpy(line + n, " BAD CRC", 8);
        n += 8;
        ++st.bad_crc;
    }
    line[n++] = '\n';
    w.put({line, n});
    ++st.lines;
}

}  // namespace

capture_stats generate_capture(const capture_options& opt, capture_sink sink, void* ctx) {
    capture_stats st;
    rng r{opt.seed};
    const std::size_t man_count = opt.mans;
    const std::size_t pair_count = man_count * 256;  // distinct (MAN, packet ID)
    std::vector<std::uint32_t> mans(man_count);
    for (auto& m : mans) m = static_cast<std::uint32_t>(1000 + r.below(0xFFFFFF - 1000));
    std::size_t fresh = 0;  // pairs handed out so far
    writer w(sink, ctx, st);
    std::vector<bool> handed(pair_count);
    for (std::size_t k = 0; k < opt.packets; ++k) {
        // Pairs are numbered so that the first pair_count are all distinct.
        std::size_t pair;
        if (opt.repeats == capture_options::ALL_REPEATS) {
            pair = 0;
        } else if (opt.repeats == capture_options::NO_REPEATS || fresh == 0 || !r.chance(200)) {
            pair = fresh++ % pair_count;
        } else {
            pair = r.below(fresh < pair_count ? fresh : pair_count);
        }
        std::uint32_t man = mans[pair % man_count];
        auto id = static_cast<std::uint8_t>(pair / man_count);
        std::uint32_t other = mans[r.below(man_count)];
        unsigned role = static_cast<unsigned>(r.below(10));  // whose frame: sender's, addressee's or a relay's
        std::uint32_t sender = role < 5 ? man : other;
        std::uint32_t addressee = role >= 5 && role < 9 ? man : mans[r.below(man_count)];

        std::vector<std::uint8_t> body;
        unsigned kind = static_cast<unsigned>(r.below(100));
        bool only_text = opt.bodies == capture_options::PLAIN_TEXT_30;
        bool small = opt.bodies == capture_options::SMALL_PLAIN;
        unsigned mime_below = only_text || small ? 0 : opt.bodies == capture_options::MOSTLY_MAIL ? 90 : 10;
        unsigned ical_below = opt.bodies == capture_options::MIXED_BODIES ? 12 : 0;
        if (kind < mime_below) {
            body = mime_body(r, man == addressee, sender, addressee);
            ++st.mime;
        } else if (kind < ical_below) {
            body = ical_body(r, addressee);
            ++st.ical;
        }
        std::size_t blocks;
        if (body.empty()) {
            blocks = only_text ? 30 : small ? 2 + r.below(3) : 2 + r.below(29);
            body = plain_body(r, (blocks - 1) * BLOCK, only_text);
        } else {
            blocks = 1 + (body.size() + BLOCK - 1) / BLOCK;
            if (blocks > 30) blocks = 30;
        }
        body.resize((blocks - 1) * BLOCK, 0);

        std::uint8_t h[BLOCK];
        auto put24 = [&](std::size_t at, std::uint32_t v) {
            h[at] = static_cast<std::uint8_t>(v >> 16);
            h[at + 1] = static_cast<std::uint8_t>(v >> 8);
            h[at + 2] = static_cast<std::uint8_t>(v);
        };
        put24(0, man);
        h[3] = static_cast<std::uint8_t>(r.next());
        h[4] = static_cast<std::uint8_t>(k);
        h[5] = static_cast<std::uint8_t>(blocks);
        put24(6, sender);
        put24(9, addressee);
        h[12] = static_cast<std::uint8_t>(r.next());
        h[13] = static_cast<std::uint8_t>(r.chance(950) ? 1 + r.below(4) : r.below(256));
        put24(14, r.chance(100) ? 0 : static_cast<std::uint32_t>(r.below(0x1000000)));
        h[17] = id;

        if (handed[pair]) ++st.repeats;
        handed[pair] = true;
        bool lower = r.chance(50);
        put_line(w, r, st, h, lower);
        for (std::size_t b = 0; b + 1 < blocks; ++b) put_line(w, r, st, body.data() + b * BLOCK, lower);
        w.put("\n");  // the line that closes the packet
        ++st.packets;
    }
    w.flush();
    return st;
}

std::string generate_capture_string(const capture_options& opt) {
    std::string s;
    generate_capture(
        opt, [](const char* d, std::size_t n, void* ctx) { static_cast<std::string*>(ctx)->append(d, n); }, &s);
    return s;
}

}  // namespace varnok_bench
