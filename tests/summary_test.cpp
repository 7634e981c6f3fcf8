// The summary's counts against a plain model of them, over enough keys to
// grow every table and to turn the hours into their array; the chart's
// rows and bars; the text's layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/out.hpp"
#include "cli/run.hpp"
#include "packet_fixture.hpp"
#include "report/decode.hpp"
#include "report/summary.hpp"
#include "report/tally.hpp"
#include "report/times.hpp"
#include "tests/memory_source.hpp"

namespace varnok {
namespace {

using namespace varnok::test;

// What the summary should hold, counted the plain way.
struct model {
    std::map<std::uint32_t, std::uint64_t> mans, senders, addressees, hours;
    std::map<std::uint8_t, std::uint64_t> types;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> talks;
    std::uint32_t earliest = 0, latest = 0;

    void add(std::uint32_t man, std::uint32_t sender, std::uint32_t addressee, std::uint8_t type, std::uint32_t stamp) {
        ++mans[man];
        ++senders[sender];
        ++addressees[addressee];
        ++types[type];
        auto& [n, first, last] = talks[{sender, addressee}];
        ++n;
        if (stamp != 0) {
            ++hours[stamp / 60];
            first = first == 0 ? stamp : std::min(first, stamp);
            last = std::max(last, stamp);
            earliest = earliest == 0 ? stamp : std::min(earliest, stamp);
            latest = std::max(latest, stamp);
        }
    }
};

std::vector<man_count> best(const std::map<std::uint32_t, std::uint64_t>& counts) {
    std::vector<man_count> all;
    for (auto [man, n] : counts) all.push_back({man, n});
    std::stable_sort(all.begin(), all.end(), [](const man_count& a, const man_count& b) { return a.packets > b.packets; });
    all.resize(std::min<std::size_t>(all.size(), SUMMARY_TOP));
    return all;
}


void expect_same_chart(const chart_rows& a, const chart_rows& b) {
    EXPECT_EQ(a.unit, b.unit);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
        EXPECT_EQ(a.rows[i].first_hour, b.rows[i].first_hour) << i;
        EXPECT_EQ(a.rows[i].packets, b.rows[i].packets) << i;
    }
}

void expect_summary(traffic_tally& tally, const model& m) {
    // Without every hour, the chart's rows alone: those of the hours.
    traffic_summary rows_only = tally.summary(run_stats{}, false);
    EXPECT_TRUE(rows_only.per_hour.empty());
    traffic_summary s = tally.summary(run_stats{});
    expect_same_chart(rows_only.chart, chart_of(s.per_hour));
    expect_same_chart(s.chart, chart_of(s.per_hour));
    EXPECT_EQ(s.mans, best(m.mans));
    EXPECT_EQ(s.senders, best(m.senders));
    EXPECT_EQ(s.addressees, best(m.addressees));
    std::vector<conversation> talks;
    for (auto [pair, v] : m.talks) talks.push_back({pair.first, pair.second, std::get<0>(v), std::get<1>(v), std::get<2>(v)});
    std::stable_sort(talks.begin(), talks.end(),
                     [](const conversation& a, const conversation& b) { return a.packets > b.packets; });
    talks.resize(std::min<std::size_t>(talks.size(), SUMMARY_TOP));
    EXPECT_EQ(s.conversations, talks);
    std::vector<hour_count> hours;
    for (auto [hour, n] : m.hours) hours.push_back({hour, n});
    EXPECT_EQ(s.per_hour, hours);
    ASSERT_EQ(s.types.size(), m.types.size());
    for (std::size_t i = 1; i < s.types.size(); ++i) {
        EXPECT_TRUE(s.types[i - 1].packets > s.types[i].packets ||
                    (s.types[i - 1].packets == s.types[i].packets && s.types[i - 1].code < s.types[i].code));
    }
    for (const type_count& t : s.types) EXPECT_EQ(t.packets, m.types.at(t.code));
    EXPECT_EQ(s.earliest, m.earliest);
    EXPECT_EQ(s.latest, m.latest);
}

void count(traffic_tally& tally, model& m, std::uint32_t man, std::uint32_t sender, std::uint32_t addressee,
           std::uint8_t type, std::uint32_t stamp) {
    header_fields h;
    h.rosi_man = man;
    h.sender_man = sender;
    h.addressee_man = addressee;
    h.packet_type = type;
    h.time_stamp = stamp;
    packet_buffer_t p = make_packet(h);
    tally.count(packet_view(p), decode_body(packet_view(p)));
    m.add(man, sender, addressee, type, stamp);
}

TEST(Tally, AgreesWithAPlainCountAsItsTablesGrow) {
    // Few MANs that come often, many pairs and hours that come once or
    // twice: every table grows, and the hours pass into their array. The
    // summaries taken on the way, amid a batch or at its end, change
    // nothing of what follows; counting on the tally's own thread, or
    // into a whole run's array of hours from the start, the same.
    for (auto [own_thread, whole_run] : {std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
        SCOPED_TRACE(::testing::Message() << (own_thread ? "own thread" : "caller's thread")
                                          << (whole_run ? ", whole run" : ", a part"));
        std::mt19937 rng(5);
        traffic_tally tally(own_thread, whole_run);
        model m;
        std::vector<std::uint32_t> mans = {0, 1, 700, 0xFFFFFF};
        for (int i = 0; i < 60; ++i) mans.push_back(rng() & 0xFFFFFF);
        for (int i = 0; i < 120000; ++i) {
            std::uint32_t man = mans[rng() % mans.size()];
            std::uint32_t sender = rng() % 2 ? man : mans[rng() % mans.size()];
            std::uint32_t addressee = rng() % 3 ? rng() & 0xFFFFFF : man;
            std::uint32_t stamp = rng() % 10 == 0 ? 0 : rng() & 0xFFFFFF;
            count(tally, m, man, sender, addressee, static_cast<std::uint8_t>(rng() % 7), stamp);
            if (i == 0 || i == 20000 || i == 3 * 1024 - 1) expect_summary(tally, m);
        }
        expect_summary(tally, m);
    }
}

TEST(Tally, HoursAtTheEdgesOfTheStamps) {
    // A whole run's tally keeps an array of every hour and walks only the
    // stretch it has counts in: the first hour, the last one a stamp can
    // name, one between, both ends, or none; each on its own, and kept by
    // a part's tally and counted into a run's of two shards.
    const std::vector<std::vector<std::uint32_t>> cases = {
        {}, {1}, {59, 60}, {0xFFFFFF}, {1, 0xFFFFFF}, {0xFFFFFF, 900000, 1, 0},
    };
    for (const std::vector<std::uint32_t>& stamps : cases) {
        SCOPED_TRACE(::testing::PrintToString(stamps));
        traffic_tally run(true, true), sharded(false, true, 2);
        std::unique_ptr<traffic_tally> part = sharded.for_part();
        model m, ignored;
        for (std::uint32_t stamp : stamps) {
            count(run, m, 5, 6, 7, 1, stamp);
            count(*part, ignored, 5, 6, 7, 1, stamp);
        }
        for (std::size_t shard : {1, 0}) sharded.count_part(*part, shard);
        expect_summary(run, m);
        expect_summary(sharded, m);
    }
}

TEST(Tally, PartsCountedShardByShardAgreeWithOneTallyThatCountedAll) {
    // Packets dealt at random to parts (one empty, some of several
    // batches, one of exactly one) or counted into the sharded tally
    // itself, as the rest of a run on one thread is; every shard counts
    // every part once, each in an order of its own: the summary of one
    // tally that counted all, with every table grown on the way and the
    // hours in their array. Few MANs and many pairs, so that the leaders
    // of each shard make the conversations' ten.
    for (std::size_t shards : {1, 2, 3, 4}) {
        SCOPED_TRACE(::testing::Message() << shards << " shards");
        std::mt19937 rng(16);
        traffic_tally all(true, true), sharded(false, true, shards);
        std::vector<std::unique_ptr<traffic_tally>> parts;
        for (int i = 0; i < 6; ++i) parts.push_back(sharded.for_part());
        model m, ignored, direct;
        for (int i = 0; i < 60000; ++i) {
            std::uint32_t man = rng() % 50;
            std::uint32_t sender = rng() % 2 ? man : rng() & 0xFFFFFF, addressee = rng() % 40;
            std::uint32_t stamp = rng() % 8 == 0 ? 0 : rng() & 0xFFFFFF;
            auto type = static_cast<std::uint8_t>(rng() % 7);
            count(all, m, man, sender, addressee, type, stamp);
            // Part 0 stays empty; part 1 takes one batch exactly.
            std::size_t to = i < static_cast<int>(traffic_tally::BATCH) ? 1 : 2 + rng() % 5;
            if (to == 6) {
                count(sharded, direct, man, sender, addressee, type, stamp);
            } else {
                count(*parts[to], ignored, man, sender, addressee, type, stamp);
            }
        }
        for (std::size_t shard = 0; shard < shards; ++shard) {
            std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
            std::shuffle(order.begin(), order.end(), rng);
            for (std::size_t k : order) sharded.count_part(*parts[k], shard);
        }
        expect_summary(sharded, m);
        expect_summary(all, m);
    }
}

TEST(Tally, TiesGoToTheSmallerNumber) {
    traffic_tally tally;
    model m;
    // Twelve MANs of one packet each, two of two: the two first, then the
    // smallest eight of the rest.
    for (std::uint32_t man : {90u, 5u, 77u, 12u, 3u, 40u, 41u, 1000u, 8u, 2u, 66u, 13u}) count(tally, m, man, man, 1, 1, 0);
    count(tally, m, 77, 77, 1, 1, 0);
    count(tally, m, 2, 2, 1, 1, 0);
    traffic_summary s = tally.summary(run_stats{});
    std::vector<std::uint32_t> order;
    for (const man_count& c : s.mans) order.push_back(c.man);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 77, 3, 5, 8, 12, 13, 40, 41, 66}));
    expect_summary(tally, m);
}

TEST(SummaryRun, RepeatsCountTheirBodiesInEveryFormat) {
    // A plain body, an original and an encrypted e-mail and a calendar,
    // each reported in full and then as a repeat (which the text shows by
    // its bytes alone): every body counted twice, in the text as in the
    // JSON. The report itself is the one the run gives without --stats.
    std::string capture;
    auto twice = [&capture](const packet_buffer_t& p) { capture += capture_lines(p) + capture_lines(p); };
    header_fields h;
    h.data_blocks = 2;
    packet_buffer_t plain = make_packet(h);
    put_body(plain, 0, "hello, radio");
    twice(plain);
    packet_buffer_t original = worked_email_packet();
    twice(original);
    packet_buffer_t encrypted = worked_email_packet();
    encrypted[PACKET_ID] = 43;
    put_body(encrypted, 33, {0x99});
    twice(encrypted);
    h.packet_id = 44;
    packet_buffer_t calendar = make_packet(h);
    put_body(calendar, 0, "CICAL");
    twice(calendar);

    for (output_format format : {output_format::TEXT, output_format::JSON}) {
        memory_source in(capture);
        string_sink out, err;
        run_options o;
        o.format = format;
        o.stats = true;
        ASSERT_EQ(run_core(o, in, out, err), EXIT_OK);
        memory_source again(capture);
        string_sink plain_out, plain_err;
        o.stats = false;
        ASSERT_EQ(run_core(o, again, plain_out, plain_err), EXIT_OK);
        EXPECT_EQ(out.text, plain_out.text);
        if (format == output_format::TEXT) {
            EXPECT_NE(err.text.find("Repeats: 4\n"), std::string::npos) << err.text;
            EXPECT_NE(err.text.find("\nBodies:\n  dump       2\n  e-mail     4  (original 2, forwarded 0, encrypted 2)\n"
                                    "  iCalendar  2\n"),
                      std::string::npos)
                << err.text;
        } else {
            EXPECT_NE(err.text.find("\"bodies\":{\"dump\":2,\"email\":4,\"email_original\":2,\"email_forwarded\":0,"
                                    "\"email_encrypted\":2,\"icalendar\":2}"),
                      std::string::npos)
                << err.text;
        }
    }
}

std::vector<hour_count> hours_at(std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> list) {
    std::vector<hour_count> h;
    for (auto [hour, n] : list) h.push_back({hour, n});
    return h;
}

// Hours from 1984-01-01 00:00 to the start of a day.
std::uint32_t day_hour(int year, unsigned month, unsigned day) {
    return static_cast<std::uint32_t>(day_count_of(year, month, day) * 24);
}

TEST(Chart, RowsMergeIntoDaysMonthsOrYears) {
    // 48 hours stay hours; 49 over three days become those days.
    std::vector<hour_count> h;
    for (std::uint32_t i = 0; i < 48; ++i) h.push_back({i * 2, 1});
    chart_rows c = chart_of(h);
    EXPECT_EQ(c.unit, chart_unit::HOUR);
    EXPECT_EQ(c.rows.size(), 48u);
    h.push_back({200, 5});
    c = chart_of(h);
    ASSERT_EQ(c.unit, chart_unit::DAY);
    ASSERT_EQ(c.rows.size(), 5u);  // hours 0-94 lie on days 0-3, hour 200 on day 8
    EXPECT_EQ(c.rows[0].first_hour, 0u);
    EXPECT_EQ(c.rows[0].packets, 12u);
    EXPECT_EQ(c.rows[4].first_hour, 8u * 24);
    EXPECT_EQ(c.rows[4].packets, 5u);

    // One hour on each of 60 days of 1990: the months, from their first days.
    h.clear();
    for (unsigned d = 0; d < 60; ++d) h.push_back({day_hour(1990, 1, 1) + d * 24 + 3, 2});
    c = chart_of(h);
    ASSERT_EQ(c.unit, chart_unit::MONTH);
    ASSERT_EQ(c.rows.size(), 3u);
    EXPECT_EQ(c.rows[0].first_hour, day_hour(1990, 1, 1));
    EXPECT_EQ(c.rows[0].packets, 62u);
    EXPECT_EQ(c.rows[1].first_hour, day_hour(1990, 2, 1));
    EXPECT_EQ(c.rows[1].packets, 56u);
    EXPECT_EQ(c.rows[2].first_hour, day_hour(1990, 3, 1));
    EXPECT_EQ(c.rows[2].packets, 2u);

    // A day in each of 50 months: years; every stamp's year fits.
    h.clear();
    for (unsigned i = 0; i < 50; ++i) h.push_back({day_hour(1984 + static_cast<int>(i / 12), i % 12 + 1, 9), 1});
    c = chart_of(h);
    ASSERT_EQ(c.unit, chart_unit::YEAR);
    ASSERT_EQ(c.rows.size(), 5u);
    EXPECT_EQ(c.rows[4].first_hour, day_hour(1988, 1, 1));
    EXPECT_EQ(c.rows[4].packets, 2u);
    h.clear();
    for (std::uint32_t hour = 0; hour < 0xFFFFFF / 60; hour += 7) h.push_back({hour, 1});
    c = chart_of(h);
    EXPECT_EQ(c.unit, chart_unit::YEAR);
    EXPECT_EQ(c.rows.size(), 32u);  // 1984 to 2015
    EXPECT_TRUE(chart_of({}).rows.empty());
}

TEST(Chart, RunsOfDaysFallIntoTheirMonthsAndYears) {
    // An hour with packets on every day of a run: its rows by month or
    // by year, each from the first day of its own.
    struct row {
        int year;
        unsigned month;
        std::uint64_t packets;
    };
    struct run_case {
        int year;
        unsigned month;
        unsigned days;
        std::uint64_t per_day;
        chart_unit unit;
        std::vector<row> rows;
    };
    const run_case cases[] = {
        {1990, 12, 62, 1, chart_unit::MONTH, {{1990, 12, 31}, {1991, 1, 31}}},  // over a year's end
        {1992, 2, 60, 2, chart_unit::MONTH, {{1992, 2, 58}, {1992, 3, 62}}},  // a leap year's February
        {1984, 1, 1827, 1, chart_unit::YEAR, {{1984, 1, 366}, {1985, 1, 365}, {1986, 1, 365}, {1987, 1, 365}, {1988, 1, 366}}},
    };
    for (const run_case& k : cases) {
        std::vector<hour_count> h;
        for (unsigned d = 0; d < k.days; ++d) h.push_back({day_hour(k.year, k.month, 1) + d * 24 + 5, k.per_day});
        chart_rows c = chart_of(h);
        EXPECT_EQ(c.unit, k.unit) << k.year;
        ASSERT_EQ(c.rows.size(), k.rows.size()) << k.year;
        for (std::size_t i = 0; i < k.rows.size(); ++i) {
            EXPECT_EQ(c.rows[i].first_hour, day_hour(k.rows[i].year, k.rows[i].month, 1)) << k.year << " row " << i;
            EXPECT_EQ(c.rows[i].packets, k.rows[i].packets) << k.year << " row " << i;
        }
    }
}

std::string text_of(const traffic_summary& s, chart_style style) {
    return render([&](out_buffer& out) { summary_text(out, s, style); });
}

TEST(SummaryText, ChartBarsFillTheWidthInBlocksOrHashes) {
    traffic_summary s;
    // 1984-01-01 00:00 and 01:00 with 8 and 3 packets.
    s.per_hour = hours_at({{0, 8}, {1, 3}});
    std::string t = text_of(s, {40, false});
    // "  1984-01-01T00:00  8  " is 23 columns: 17 for the bar of 8, and
    // 3/8 of 17 (6.375) rounds to 6.
    EXPECT_NE(t.find("\nPer hour:\n  1984-01-01T00:00  8  " + std::string(17, '#') + "\n  1984-01-01T01:00  3  " +
                     std::string(6, '#') + "\n"),
              std::string::npos)
        << t;
    // In eighths: 17 full blocks; 3/8 of 136 eighths is 51, 6 blocks and
    // three eighths.
    std::string full;
    for (int i = 0; i < 17; ++i) full += "\u2588";
    std::string part;
    for (int i = 0; i < 6; ++i) part += "\u2588";
    part += "\u258D";
    t = text_of(s, {40, true});
    EXPECT_NE(t.find("  1984-01-01T00:00  8  " + full + "\n  1984-01-01T01:00  3  " + part + "\n"), std::string::npos)
        << t;
    // A width too narrow for the labels still shows every bar.
    s.per_hour = hours_at({{0, 1000}, {1, 1}});
    t = text_of(s, {10, false});
    EXPECT_NE(t.find("  1984-01-01T00:00  1000  #\n  1984-01-01T01:00     1  #\n"), std::string::npos) << t;
    t = text_of(s, {80, true});
    EXPECT_NE(t.find("  1984-01-01T01:00     1  \u258F\n"), std::string::npos) << t;  // one eighth at the least
}

TEST(SummaryText, SectionsWithNothingSayNone) {
    std::string t = text_of(traffic_summary{}, {});
    for (const char* section : {"\nTypes:\n  none\n", "\nMANs:\n  none\n", "\nSenders:\n  none\n",
                                "\nAddressees:\n  none\n", "\nConversations:\n  none\n", "\nPer hour:\n  none\n"})
        EXPECT_NE(t.find(section), std::string::npos) << section;
    EXPECT_NE(t.find("First and last in the capture: none\nEarliest: none\nLatest: none\n"), std::string::npos);
}

}  // namespace
}  // namespace varnok
