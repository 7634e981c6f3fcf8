// seen_set: (MAN, packet ID) pairs; a pair is a repeat when it was recorded
// before. Memory follows the distinct MANs, not the pairs.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "capture/seen.hpp"

namespace varnok {
namespace {

struct seen_step {
    std::uint32_t man;
    std::uint8_t id;
    bool was_seen;
};

struct seen_case {
    const char* name;
    std::vector<seen_step> steps;
    std::size_t distinct_mans;
};

void PrintTo(const seen_case& c, std::ostream* os) { *os << c.name; }

const seen_case SEEN_CASES[] = {
    {"first_is_new", {{700, 42, false}}, 1},
    {"second_is_repeat", {{700, 42, false}, {700, 42, true}, {700, 42, true}}, 1},
    {"same_man_other_id", {{700, 42, false}, {700, 43, false}, {700, 41, false}, {700, 42, true}}, 1},
    {"other_man_same_id", {{700, 42, false}, {701, 42, false}, {699, 42, false}, {701, 42, true}}, 3},
    {"man_zero", {{0, 0, false}, {0, 0, true}, {1, 0, false}}, 2},
    {"largest_man", {{0xFFFFFF, 255, false}, {0xFFFFFF, 255, true}, {0xFFFFFE, 255, false}}, 2},
    // ids at the edges of the four 64-bit words
    {"word_edges",
     {{5, 0, false}, {5, 63, false}, {5, 64, false}, {5, 127, false}, {5, 128, false}, {5, 191, false},
      {5, 192, false}, {5, 255, false}, {5, 1, false}, {5, 62, false}, {5, 65, false}, {5, 254, false},
      {5, 0, true}, {5, 63, true}, {5, 64, true}, {5, 127, true}, {5, 128, true}, {5, 191, true},
      {5, 192, true}, {5, 255, true}},
     1},
    // MANs that differ only in their high byte
    {"high_byte_differs",
     {{0x000100, 1, false}, {0x010100, 1, false}, {0x020100, 1, false}, {0x000100, 1, true},
      {0x010100, 1, true}, {0x020100, 2, false}},
     3},
};

class SeenSet : public ::testing::TestWithParam<seen_case> {};

TEST_P(SeenSet, TellsRepeats) {
    const seen_case& c = GetParam();
    seen_set s;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const seen_step& st = c.steps[i];
        EXPECT_EQ(s.test_and_add(st.man, st.id), st.was_seen) << "step " << i << " man " << st.man << " id "
                                                               << int{st.id};
    }
    EXPECT_EQ(s.distinct_mans(), c.distinct_mans);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeenSet, ::testing::ValuesIn(SEEN_CASES),
                         [](const ::testing::TestParamInfo<seen_case>& p) { return std::string(p.param.name); });

TEST(SeenSetIds, AllIdsOfOneManAreOneEntry) {
    seen_set s;
    for (int id = 0; id < 256; ++id) EXPECT_FALSE(s.test_and_add(258, static_cast<std::uint8_t>(id))) << id;
    for (int id = 0; id < 256; ++id) EXPECT_TRUE(s.test_and_add(258, static_cast<std::uint8_t>(id))) << id;
    EXPECT_EQ(s.distinct_mans(), 1u);
}

TEST(SeenSetGrowth, KeepsEveryPairAcrossGrowth) {
    // Far more MANs than the first table holds: every pair must survive
    // each doubling, and pairs never added must stay unseen.
    constexpr std::uint32_t MANS = 100000;
    seen_set s;
    for (std::uint32_t i = 0; i < MANS; ++i) {
        std::uint32_t man = (i * 2654435761u) & 0xFFFFFF;  // spread over the 24-bit range
        ASSERT_FALSE(s.test_and_add(man, static_cast<std::uint8_t>(i))) << i;
    }
    EXPECT_EQ(s.distinct_mans(), MANS);
    for (std::uint32_t i = 0; i < MANS; ++i) {
        std::uint32_t man = (i * 2654435761u) & 0xFFFFFF;
        ASSERT_TRUE(s.test_and_add(man, static_cast<std::uint8_t>(i))) << i;
        ASSERT_FALSE(s.test_and_add(man, static_cast<std::uint8_t>(i + 1))) << i;
    }
    EXPECT_EQ(s.distinct_mans(), MANS);
}

TEST(SeenSetGrowth, SequentialMans) {
    seen_set s;
    for (std::uint32_t man = 0; man < 70000; ++man) ASSERT_FALSE(s.test_and_add(man, 7)) << man;
    for (std::uint32_t man = 0; man < 70000; ++man) ASSERT_TRUE(s.test_and_add(man, 7)) << man;
    EXPECT_EQ(s.distinct_mans(), 70000u);
}

TEST(SeenSetModel, MatchesASetOfPairs) {
    std::mt19937 rng(42);
    seen_set s;
    std::set<std::pair<std::uint32_t, int>> model;
    for (int i = 0; i < 200000; ++i) {
        // few MANs and ids, so that repeats are common
        std::uint32_t man = static_cast<std::uint32_t>(rng() % 3000) * 5591u % 0x1000000u;
        int id = static_cast<int>(rng() % 64) * 4;
        bool want = !model.insert({man, id}).second;
        ASSERT_EQ(s.test_and_add(man, static_cast<std::uint8_t>(id)), want) << "step " << i;
    }
    std::set<std::uint32_t> mans;
    for (const auto& m : model) mans.insert(m.first);
    EXPECT_EQ(s.distinct_mans(), mans.size());
}

TEST(SeenSetScale, TenMillionPacketsOfFewMans) {
    // The size follows the MANs: ten million packets over 1000 MANs leave
    // 1000 entries, and every lookup after the first round is a repeat.
    seen_set s;
    std::size_t repeats = 0;
    for (std::uint32_t i = 0; i < 10000000; ++i) {
        if (s.test_and_add(i % 1000, static_cast<std::uint8_t>(i / 1000 % 256))) ++repeats;
    }
    EXPECT_EQ(s.distinct_mans(), 1000u);
    EXPECT_EQ(repeats, 10000000u - 1000u * 256u);
}

}  // namespace
}  // namespace varnok
