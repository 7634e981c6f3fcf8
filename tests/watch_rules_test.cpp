// The watch rules as the run asks them: the texts searched all at once at
// every vector level, and the rules filed by their terms, held against
// asking each rule of each packet in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "cli/selection.hpp"
#include "cli/text_search.hpp"
#include "tests/packet_fixture.hpp"

namespace varnok {
namespace {

using test::levels_here;

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

packet_view view_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Which texts each piece holds, the plain way.
std::vector<bool> expected_found(const std::vector<std::string>& texts, const std::vector<std::string>& pieces) {
    std::vector<bool> want(texts.size(), false);
    for (const std::string& piece : pieces)
        for (std::size_t k = 0; k < texts.size(); ++k)
            want[k] = want[k] || lowered(piece).find(lowered(texts[k])) != std::string::npos;
    return want;
}

std::vector<bool> found_by(const text_search& search, const std::vector<std::string>& pieces) {
    std::vector<std::uint64_t> bits((search.size() + 63) / 64, 0);
    for (const std::string& piece : pieces) search.scan(view_of(piece), bits.data());
    std::vector<bool> got(search.size());
    for (std::size_t k = 0; k < got.size(); ++k) got[k] = (bits[k / 64] >> (k % 64) & 1u) != 0;
    return got;
}

const std::vector<std::string> WORDS = {"the",  "ab",   "Zq",    "mail",  "Fwd",   "VCAL",   "0x",
                                        "ok",   "xy",   "gate 7", "Harbour", "lunch", "ETA", "a,b",
                                        "qq",   "urgent", "radio", "mast", "van",   "dock"};

struct search_case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> pieces;
};

TEST(TextSearch, FindsEachTextAtEveryLevel) {
    std::string long_run(70, 'x');
    std::vector<search_case> cases = {
        {"at_start_and_end", {"abc", "xyz"}, {"abc" + std::string(40, '.') + "XYZ"}},
        {"whole_piece", {"radio"}, {"RaDiO"}},
        {"longer_than_piece", {"radios"}, {"radio"}},
        {"empty_piece", {"a"}, {""}},
        // Only A-Z fold: the bytes 0x20 apart that are not letters stay apart.
        {"only_letters_fold", {"[", "@", "\xe1"}, {"{`\xc1"}},
        {"shared_prefix", {"gate", "gate 7", "gate 729"}, {"at gate 72 now"}},
        {"overlapping", {"aab", "ab"}, {"aaab"}},
        {"one_byte", {"q"}, {std::string(33, '.') + "Q"}},
        {"binary_bytes", {std::string("\x00\xff", 2), std::string("\x80", 1)}, {std::string("..\x00\xff..", 6)}},
        {"across_pieces_no_match", {"ab"}, {"xa", "bx"}},
        {"second_piece", {"lunch"}, {"nothing", "LUNCH at noon"}},
        {"past_every_step", {"xxxy", "xy"}, {long_run + "y"}},
        {"many_words", WORDS, {"the harbour VAN at the dock, eta 0x1f", "fwd: urgent a,b", "mail23 gate 729"}},
    };
    // Every length around the steps' ends, the text at the last place.
    for (std::size_t n = 1; n <= 70; ++n)
        cases.push_back({"at_the_end", {"zq", "urgent"}, {std::string(n, '-') + "Zq", std::string(n, '-') + "urgenT"}});
    for (simd_level level : levels_here()) {
        for (const search_case& c : cases) {
            text_search search(c.texts, level);
            EXPECT_EQ(found_by(search, c.pieces), expected_found(c.texts, c.pieces))
                << c.name << " at " << simd_name(level) << " piece " << c.pieces[0];
        }
    }
}

// Which way the texts are searched: shuffles where there are, few texts
// that let few places through; else the automaton; past its size, one by one.
TEST(TextSearch, EachWayIsTakenWhereItShould) {
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("word" + std::to_string(i));
    std::vector<std::string> huge;
    for (int i = 0; i < 600; ++i) huge.push_back("a much longer text " + std::to_string(i));
    for (simd_level level : levels_here()) {
        bool shuffles = level >= SIMD_SSSE3;
        EXPECT_EQ(text_search(WORDS, level).used(), shuffles ? text_search::PREFILTER : text_search::AUTOMATON)
            << simd_name(level);
        // Single letters let too many places through to gain.
        EXPECT_EQ(text_search({"e", "t", "a", "o"}, level).used(), text_search::AUTOMATON);
        EXPECT_EQ(text_search(many, level).used(), text_search::AUTOMATON);
        EXPECT_EQ(text_search(huge, level).used(), text_search::ONE_BY_ONE);
    }
}

TEST(TextSearch, AgreesWithThePlainSearchOnRandomTexts) {
    std::mt19937 rnd(27);
    // A small alphabet, so that texts are found often and near misses abound.
    const std::string alphabet = "abAB z\x00\xff" "019[{@`";
    auto random_string = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[rnd() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 400; ++round) {
        std::size_t count = round % 4 == 0 ? 1 + rnd() % 100 : 1 + rnd() % 20;
        std::vector<std::string> texts;
        for (std::size_t k = 0; k < count; ++k) texts.push_back(lowered(random_string(1 + rnd() % 6)));
        if (round % 50 == 0)  // past the automaton's size
            for (int k = 0; k < 500; ++k) texts.push_back(lowered(random_string(9)));
        std::vector<std::string> pieces;
        for (std::size_t i = 1 + rnd() % 4; i > 0; --i) pieces.push_back(random_string(rnd() % 120));
        std::vector<bool> want = expected_found(texts, pieces);
        for (simd_level level : levels_here()) {
            text_search search(texts, level);
            ASSERT_EQ(found_by(search, pieces), want) << "round " << round << " at " << simd_name(level);
        }
    }
}

// ---- the rules filed by their terms ----

// The names each reported packet was marked with, by its line.
class marks_renderer final : public renderer {
  public:
    void begin(std::int32_t) override {}
    void packet(packet_view, const packet_marks& marks, const decoded_body*) override {
        std::vector<std::string> names(marks.watch.begin(), marks.watch.end());
        reported.emplace_back(marks.line, names);
    }
    void end() override {}
    bool read_error() override { return true; }
    bool failed() const override { return false; }
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> reported;
};

struct random_packet {
    packet_buffer_t bytes{};
    std::vector<std::uint8_t> own;
    packet_marks marks;
};

const std::vector<std::uint32_t> MANS = {0, 1, 258, 700, 4961, 16777215};
const std::vector<std::uint32_t> STAMPS = {0, 1, 1000, 525600, 525601, 9000000, 16777215};

// A text field at body offset x; where it ends.
std::size_t put_field_end(packet_buffer_t& p, std::size_t x, const std::string& text) {
    test::put_field(p, x, text);
    return x + 1 + text.size();
}

std::string random_words(std::mt19937& rnd) {
    std::string s;
    for (std::size_t n = rnd() % 4; n > 0; --n) {
        std::string w = WORDS[rnd() % WORDS.size()];
        if (rnd() % 2) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

random_packet make_random_packet(std::mt19937& rnd, std::uint64_t line) {
    random_packet r;
    test::header_fields h;
    h.rosi_man = MANS[rnd() % MANS.size()];
    h.sender_man = rnd() % 3 ? MANS[rnd() % MANS.size()] : h.rosi_man;
    h.addressee_man = MANS[rnd() % MANS.size()];
    h.data_blocks = static_cast<std::uint8_t>(2 + rnd() % 29);
    h.packet_type = static_cast<std::uint8_t>(rnd() % 8 == 0 ? rnd() % 256 : 1 + rnd() % 4);
    h.time_stamp = STAMPS[rnd() % STAMPS.size()] + (rnd() % 3 == 0 ? rnd() % 2 : 0);
    r.bytes = test::make_packet(h);
    std::size_t body = (h.data_blocks - 1) * BLOCK_SIZE;
    for (std::size_t i = 0; i < body; ++i) r.bytes[BLOCK_SIZE + i] = static_cast<std::uint8_t>(rnd());
    switch (rnd() % 4) {
        case 0: {  // an e-mail, its fields laid out as the receivers write them
            test::put_body(r.bytes, 0, "CMIME");
            std::size_t t = put_field_end(r.bytes, 9, "55") + 1;
            t = put_field_end(r.bytes, t, "77") + 17;
            std::uint8_t type = std::array<std::uint8_t, 3>{0x54, 0x5C, 0x33}[rnd() % 3];
            test::put_body(r.bytes, t, {type});
            std::size_t at = t + 11;
            for (std::size_t gap : {1u, 7u, 15u, 0u}) {
                std::string w = random_words(rnd);
                if (at + 1 + w.size() > body) break;
                at = put_field_end(r.bytes, at, w) + gap;
            }
            break;
        }
        case 1: {
            test::put_body(r.bytes, 0, "CICAL");
            std::string cal = "BEGIN:VCALENDAR\r\nSUMMARY:" + random_words(rnd) + "\r\nEND:VCALENDAR\r\n";
            if (30 + cal.size() <= body) test::put_body(r.bytes, 30, cal);
            break;
        }
        default:
            for (std::size_t n = rnd() % 4; n > 0; --n) {
                std::string w = random_words(rnd);
                std::size_t at = rnd() % body;
                if (at + w.size() <= body) test::put_body(r.bytes, at, w);
            }
    }
    r.own.assign(h.data_blocks, static_cast<std::uint8_t>(BLOCK_SIZE));
    r.marks.all_own = rnd() % 4 != 0;
    if (!r.marks.all_own) {
        r.own.resize(1 + rnd() % h.data_blocks);
        r.own.back() = static_cast<std::uint8_t>(rnd() % BLOCK_SIZE);
    }
    r.marks.repeat = rnd() % 4 == 0;
    r.marks.bad_crc = rnd() % 5 == 0;
    r.marks.line = line;
    return r;
}

packet_selection random_selection(std::mt19937& rnd) {
    packet_selection s;
    auto some_mans = [&] {
        std::vector<std::uint32_t> v;
        for (std::size_t n = 1 + rnd() % 2; n > 0; --n) v.push_back(MANS[rnd() % MANS.size()]);
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    if (rnd() % 4 == 0) s.parties = some_mans();
    if (rnd() % 6 == 0) s.mans = some_mans();
    if (rnd() % 4 == 0) {
        s.by_type = true;
        for (std::size_t n = 1 + rnd() % 3; n > 0; --n) s.types.set(rnd() % 6);
    }
    if (rnd() % 4 == 0) s.bodies = 1 + rnd() % 7;
    if (rnd() % 4 == 0) {
        s.by_time = true;
        std::int64_t a = std::int64_t{STAMPS[rnd() % STAMPS.size()]} * 60 + static_cast<int>(rnd() % 3) - 1;
        std::int64_t b = std::int64_t{STAMPS[rnd() % STAMPS.size()]} * 60 + static_cast<int>(rnd() % 3) - 1;
        s.since = rnd() % 5 == 0 ? INT64_MIN : std::min(a, b);
        s.until = rnd() % 5 == 0 ? INT64_MAX : std::max(a, b);
    }
    s.no_repeats = rnd() % 8 == 0;
    s.bad_crc = rnd() % 8 == 0;
    s.leftover = rnd() % 10 == 0;
    if (rnd() % 3 == 0)
        for (std::size_t n = 1 + rnd() % 2; n > 0; --n)
            s.grep.push_back(lowered(rnd() % 4 ? WORDS[rnd() % WORDS.size()] : "no such text"));
    return s;
}

bool passes_plainly(const packet_selection& s, packet_view p, const packet_marks& marks) {
    return passes_header(s, p, marks) && passes_body(s, decode_body(p), marks);
}

TEST(WatchRules, MarkWhatAskingEveryRuleInTurnMarks) {
    std::mt19937 rnd(2701);
    for (int round = 0; round < 300; ++round) {
        watch_list watch;
        watch.only = round % 3 == 0;
        for (std::size_t n = 1 + rnd() % 40; n > 0; --n)
            watch.rules.push_back({std::to_string(watch.rules.size()), random_selection(rnd)});
        // Now and then a selection of the run's own, which the rules come after.
        packet_selection select = round % 5 == 0 ? random_selection(rnd) : packet_selection{};
        std::vector<random_packet> packets;
        for (std::uint64_t line = 1; line <= 60; ++line) packets.push_back(make_random_packet(rnd, line));

        std::vector<std::pair<std::uint64_t, std::vector<std::string>>> want;
        std::vector<std::uint64_t> want_counts(watch.rules.size(), 0);
        for (random_packet& r : packets) {
            r.marks.own = r.own;
            if (!passes_plainly(select, r.bytes, r.marks)) continue;
            std::vector<std::string> names;
            for (std::size_t i = 0; i < watch.rules.size(); ++i) {
                if (!passes_plainly(watch.rules[i].select, r.bytes, r.marks)) continue;
                names.push_back(watch.rules[i].name);
                ++want_counts[i];
            }
            if (!names.empty() || !watch.only) want.emplace_back(r.marks.line, names);
        }

        marks_renderer render;
        run_stats stats;
        selection sink(0, select, 0, render, stats, nullptr, &watch);
        for (const random_packet& r : packets) sink.packet(r.bytes, r.marks);
        ASSERT_EQ(render.reported, want) << "round " << round;
        ASSERT_EQ(stats.watch.size(), watch.rules.size());
        for (std::size_t i = 0; i < watch.rules.size(); ++i)
            ASSERT_EQ(stats.watch[i].matches, want_counts[i]) << "round " << round << " rule " << i;
    }
}

}  // namespace
}  // namespace varnok
