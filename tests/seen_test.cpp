// seen_set: (MAN, packet ID) pairs; a pair is a repeat when it was recorded
// before. Memory follows the distinct MANs, not the pairs, and the answers
// never depend on the seed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <numeric>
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

// Replays the steps on sets with the given seeds and on a std::set of
// pairs: every answer and the count of MANs must agree.
void check_against_model(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& steps,
                         std::initializer_list<std::uint64_t> seeds) {
    std::vector<std::unique_ptr<seen_set>> sets;
    sets.push_back(std::make_unique<seen_set>());  // the run's own seed
    for (std::uint64_t seed : seeds) sets.push_back(std::make_unique<seen_set>(seed));
    std::set<std::pair<std::uint32_t, std::uint8_t>> model;
    std::set<std::uint32_t> mans;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        bool want = !model.insert(steps[i]).second;
        mans.insert(steps[i].first);
        for (std::size_t k = 0; k < sets.size(); ++k)
            ASSERT_EQ(sets[k]->test_and_add(steps[i].first, steps[i].second), want)
                << "step " << i << " man " << steps[i].first << " id " << int{steps[i].second} << " set " << k;
    }
    for (const auto& s : sets) EXPECT_EQ(s->distinct_mans(), mans.size());
}

// The MANs whose hashes under `seed` are the smallest: they all want the
// first slots of the index at every size, one long cluster.
std::vector<std::uint32_t> colliding_mans(std::uint64_t seed, std::size_t count) {
    seen_set probe(seed);
    std::vector<std::uint32_t> mans(std::size_t{1} << 24);
    std::iota(mans.begin(), mans.end(), 0u);
    std::nth_element(mans.begin(), mans.begin() + static_cast<std::ptrdiff_t>(count), mans.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return probe.hash(a) < probe.hash(b); });
    mans.resize(count);
    return mans;
}

TEST(SeenSetModel, RandomAndAdversarialSequences) {
    std::mt19937 rng(7);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> steps;
    auto add_rounds = [&](const std::vector<std::uint32_t>& mans, int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (std::uint32_t man : mans) steps.push_back({man, static_cast<std::uint8_t>(rng() % 8)});
    };
    std::vector<std::uint32_t> mans;
    for (int i = 0; i < 20000; ++i) mans.push_back(rng() & 0xFFFFFF);  // random, some twice
    add_rounds(mans, 3);
    mans.clear();
    for (std::uint32_t m = 0xFFFFFF; m > 0xFFFFFF - 5000; --m) mans.push_back(m);  // a run down to the top
    for (std::uint32_t m = 0; m < 5000; ++m) mans.push_back(m << 12);               // only high bits differ
    add_rounds(mans, 2);
    // Clustered for seed 99, with a sprinkle of the others in between.
    mans = colliding_mans(99, 4000);
    add_rounds(mans, 3);
    check_against_model(steps, {99, 0, ~std::uint64_t{0}});
}

TEST(SeenSetSeed, OneSeedOneHashOtherSeedsOthers) {
    seen_set a(12345), b(12345), c(12346);
    int same = 0;
    for (std::uint32_t man : {0u, 1u, 2101234u, 0xFFFFFFu}) {
        EXPECT_EQ(a.hash(man), b.hash(man)) << man;
        same += a.hash(man) == c.hash(man);
    }
    EXPECT_EQ(same, 0);
    // Every byte of the MAN takes part.
    EXPECT_NE(a.hash(0x000001), a.hash(0x000000));
    EXPECT_NE(a.hash(0x000100), a.hash(0x000000));
    EXPECT_NE(a.hash(0x010000), a.hash(0x000000));
}

// Heavy on memory, and address-space limits clash with sanitizer shadow
// memory: left out of sanitizer builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SEEN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SEEN_TEST_SANITIZED 1
#endif
#endif
#ifndef SEEN_TEST_SANITIZED
TEST(SeenSetGrowth, EveryManOnce) {
    // All 2^24 MANs in a shuffled order: the record numbers and the index
    // reach their largest, and no MAN is taken for another.
    std::vector<std::uint32_t> mans(std::size_t{1} << 24);
    std::iota(mans.begin(), mans.end(), 0u);
    std::shuffle(mans.begin(), mans.end(), std::mt19937(3));
    seen_set s;
    for (std::uint32_t man : mans) ASSERT_FALSE(s.test_and_add(man, static_cast<std::uint8_t>(man))) << man;
    EXPECT_EQ(s.distinct_mans(), mans.size());
    for (std::uint32_t man = 0; man < mans.size(); man += 4099) {
        ASSERT_TRUE(s.test_and_add(man, static_cast<std::uint8_t>(man))) << man;
        ASSERT_FALSE(s.test_and_add(man, static_cast<std::uint8_t>(man + 1))) << man;
    }
    EXPECT_EQ(s.distinct_mans(), mans.size());
}

TEST(SeenSetMemory, OutOfMemoryLeavesTheSetUsable) {
    // In a child under an address-space limit raised in small steps: each
    // step inserts until memory runs out, so that both the chunks of
    // records and the index fail to grow at some point. Every pair recorded
    // before a failure must stay, and the MAN that failed must not.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
#ifdef __GLIBC__
        // The heap that earlier tests in this process freed would hold the
        // set's chunks, and the limit would never be met: it goes back to
        // the system, and large blocks come straight from there.
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        malloc_trim(0);
#endif
        seen_set s(5);
        rlimit old{};
        if (getrlimit(RLIMIT_AS, &old) != 0) _exit(10);
        long pages = 0;  // what the process maps already
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages <= 0) _exit(11);
        rlim_t base = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        auto man_of = [](std::uint32_t i) { return i * 40503u & 0xFFFFFF; };
        constexpr std::uint32_t TARGET = 300000;
        std::uint32_t added = 0;
        int failures = 0;
        for (rlim_t room = rlim_t{1} << 20; added < TARGET; room += rlim_t{128} << 10) {
            rlimit low = old;
            low.rlim_cur = base + room;
            if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < low.rlim_cur) _exit(12);
            if (setrlimit(RLIMIT_AS, &low) != 0) _exit(13);
            try {
                for (; added < TARGET; ++added) s.test_and_add(man_of(added), 9);
            } catch (const std::bad_alloc&) {
                ++failures;
                if (s.distinct_mans() != added) _exit(14);
            }
        }
        if (setrlimit(RLIMIT_AS, &old) != 0) _exit(15);
        if (failures < 20) _exit(16);
        for (std::uint32_t i = 0; i < added; ++i)
            if (!s.test_and_add(man_of(i), 9) || s.test_and_add(man_of(i), 10)) _exit(17);
        for (std::uint32_t i = added; i < added + 100000; ++i)
            if (s.test_and_add(man_of(i), 9)) _exit(18);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
}
#endif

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
