// --on-watch: each match's command gets the packet's JSON on its standard
// input and the rule's name in VARNOK_WATCH, and nothing else from the
// capture; failures are told once a rule; the queue bounds what a command
// that hangs can hold up, and the end waits for what runs, within its
// limit.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "tests/packet_fixture.hpp"
#include "watch/command.hpp"

namespace varnok {
namespace {

using namespace test;

struct told final : command_notices {
    std::vector<std::string> failures;
    std::uint64_t dropped = 0;
    std::size_t ended = 0;
    void command_failed(std::string_view rule, failure how, int value) override {
        failures.push_back(std::string(rule) + (how == failure::STATUS ? " status " : " other ") + std::to_string(value));
    }
    void commands_dropped(std::uint64_t matches) override { dropped += matches; }
    void commands_ended(std::size_t commands) override { ended += commands; }
};

bool never_stopping() { return false; }
bool stopping() { return true; }

class WatchCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/varnok_watch_command_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        for (const std::string& f : files()) std::remove((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // A run of capture with the watch rules and the command, its report as
    // JSON Lines in out.
    int run(const std::string& capture, watch_list& rules, watch_command& command, std::string& out) {
        run_options o;
        o.format = output_format::JSON;
        o.watch = &rules;
        o.outputs.push_back(&command);
        memory_source in(capture);
        string_sink report, err;
        int status = run_core(o, in, report, err);
        out = report.text;
        EXPECT_EQ(err.text, "");
        return status;
    }

    std::string dir_;
};

// Packets from MANs 1 to n, each with the same plain body.
std::string capture_of(int n, std::string_view body) {
    std::string c;
    for (int i = 1; i <= n; ++i) {
        header_fields h;
        h.rosi_man = static_cast<std::uint32_t>(i);
        h.data_blocks = static_cast<std::uint8_t>(1 + (body.size() + BLOCK_SIZE - 1) / BLOCK_SIZE);
        h.packet_id = static_cast<std::uint8_t>(i);
        packet_buffer_t p = make_packet(h);
        put_body(p, 0, body);
        c += capture_lines(p);
    }
    return c;
}

watch_rule rule(std::string name, std::vector<std::uint32_t> mans) {
    watch_rule r;
    r.name = std::move(name);
    r.select.mans = std::move(mans);
    return r;
}

TEST_F(WatchCommand, InputIsTheJsonObjectAndHostileBytesStayThere) {
    // Shell syntax from the air, in the body: it must reach the command as
    // data only.
    const std::string hostile = "$(touch x1)`touch x2`;touch x3|touch x4\n'\"$VARNOK_WATCH";
    std::string capture = capture_of(3, hostile);
    watch_list rules;
    rules.rules = {rule("one", {1}), rule("odd", {1, 3})};
    told t;
    {
        watch_command command("cd '" + dir_ + "' && cat > \"$VARNOK_WATCH.$$\"", t, never_stopping);
        std::string out;
        ASSERT_EQ(run(capture, rules, command, out), 0);
        std::vector<std::string> lines;
        std::istringstream s(out);
        for (std::string l; std::getline(s, l);) lines.push_back(l + "\n");
        ASSERT_EQ(lines.size(), 3u);
        std::map<std::string, std::vector<std::string>> got;
        for (const std::string& f : files()) got[f.substr(0, f.find('.'))].push_back(read(f));
        for (auto& [name, inputs] : got) std::sort(inputs.begin(), inputs.end());
        std::vector<std::string> odd = {lines[0], lines[2]};
        std::sort(odd.begin(), odd.end());
        EXPECT_EQ(got.size(), 2u) << "no file but the commands' own";
        EXPECT_EQ(got["one"], std::vector<std::string>{lines[0]});
        EXPECT_EQ(got["odd"], odd);
    }
    EXPECT_TRUE(t.failures.empty());
    EXPECT_EQ(t.dropped, 0u);
}

TEST_F(WatchCommand, AFailureIsToldOnceARuleWithItsStatus) {
    watch_list rules;
    rules.rules = {rule("a", {1, 2, 3, 4}), rule("b", {2}), rule("quiet", {5})};
    told t;
    {
        watch_command command("test \"$VARNOK_WATCH\" = quiet || exit 7", t, never_stopping);
        std::string out;
        ASSERT_EQ(run(capture_of(5, "hello"), rules, command, out), 0);
    }
    std::sort(t.failures.begin(), t.failures.end());
    EXPECT_EQ(t.failures, (std::vector<std::string>{"a status 7", "b status 7"}));
}

TEST_F(WatchCommand, CommandsThatHangAreBoundedByTheQueueAndEndedAfterTheWait) {
    watch_list rules;
    rules.rules = {rule("all", {})};
    told t;
    command_limits limits;
    limits.running = 2;
    limits.waiting = 3;
    limits.end_wait = std::chrono::milliseconds(300);
    std::string out;
    {
        // Each command that starts leaves a file, then hangs.
        watch_command command("cd '" + dir_ + "' && touch started.$$ && exec sleep 600", t, never_stopping, limits);
        ASSERT_EQ(run(capture_of(40, "x"), rules, command, out), 0);
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40) << "the report is whole";
    std::size_t started = files().size();
    EXPECT_LE(started, 5u);
    EXPECT_GE(t.dropped, 40u - 5u);
    EXPECT_EQ(started + t.dropped, 40u) << "each match run or counted as dropped";
    EXPECT_EQ(t.ended, 2u);
}

TEST_F(WatchCommand, TenThousandMatchesEndInBoundedTime) {
    watch_list rules;
    rules.rules = {rule("all", {})};
    told t;
    command_limits limits;
    limits.end_wait = std::chrono::milliseconds(20000);
    std::string out;
    {
        watch_command command(":", t, never_stopping, limits);
        ASSERT_EQ(run(capture_of(10000, "x"), rules, command, out), 0);
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10000);
    EXPECT_LE(t.dropped, 10000u);
    EXPECT_EQ(t.ended, 0u);
    EXPECT_TRUE(t.failures.empty());
}

TEST_F(WatchCommand, AStopWaitsForNothingAndDropsWhatWaits) {
    watch_list rules;
    rules.rules = {rule("all", {})};
    told t;
    command_limits limits;
    limits.running = 1;
    limits.waiting = 10;
    {
        watch_command command("exec sleep 2", t, stopping, limits);
        std::string out;
        ASSERT_EQ(run(capture_of(5, "x"), rules, command, out), 0);
    }
    EXPECT_GE(t.dropped, 4u);
    EXPECT_EQ(t.ended, 0u);
}

}  // namespace
}  // namespace varnok

#endif
