// The watch file: rules in the selection's own syntax, each line's words
// split as a shell splits them, and every bad line named with its reason.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/watch_file.hpp"
#include "cli/messages.hpp"
#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "tests/packet_fixture.hpp"

namespace varnok {
namespace {

using problem = watch_file_problem;

std::vector<watch_rule> good(std::string_view text) {
    std::vector<watch_rule> rules;
    watch_file_problem p;
    EXPECT_TRUE(parse_watch_rules(text, rules, p)) << text << ": reason " << p.reason << " line " << p.line;
    return rules;
}

TEST(WatchFile, RulesInTheSelectionsSyntax) {
    std::vector<watch_rule> rules = good(
        "# who matters\n"
        "\n"
        "boss: --party=2101234 --party 7,3\n"
        "  urgent :\t--grep=urgent --body=email   # any e-mail that says so\r\n"
        "night_shift-2: --since '2001-11-23 22' --until=\"2001-11-24 06\" --no-repeats\n"
        "quoted: --grep=\"a \\\"b\\\" c\" --grep it\\'s --grep='#not a comment' --grep=x#y\n"
        "flags: --bad-crc --leftover --type='HP Data',1\n"
        "last: --man=5");
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[0].name, "boss");
    EXPECT_EQ(rules[0].select.parties, (std::vector<std::uint32_t>{3, 7, 2101234}));
    EXPECT_EQ(rules[1].name, "urgent");
    EXPECT_EQ(rules[1].select.grep, (std::vector<std::string>{"urgent"}));
    EXPECT_EQ(rules[1].select.bodies, 1u << BODY_MIME);
    EXPECT_EQ(rules[2].name, "night_shift-2");
    EXPECT_EQ(rules[2].select.since_given, "2001-11-23 22");
    EXPECT_EQ(rules[2].select.until_given, "2001-11-24 06");
    EXPECT_TRUE(rules[2].select.no_repeats && rules[2].select.by_time);
    EXPECT_EQ(rules[3].select.grep, (std::vector<std::string>{"a \"b\" c", "it's", "#not a comment", "x#y"}));
    EXPECT_TRUE(rules[4].select.bad_crc && rules[4].select.leftover);
    EXPECT_TRUE(rules[4].select.types.test(4) && rules[4].select.types.test(1));
    EXPECT_EQ(rules[5].select.mans, (std::vector<std::uint32_t>{5}));
    EXPECT_TRUE(good("").empty());
    EXPECT_TRUE(good("# nothing\n\n   \n").empty());
}

struct bad_case {
    const char* name;
    std::string text;
    problem::reason_t reason;
    std::uint64_t line;
    std::string detail;  // the text the problem names, where it names one
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

const bad_case BAD_CASES[] = {
    {"no_colon", "boss --man=1\n", problem::NO_COLON, 1, ""},
    {"empty_name", ": --man=1\n", problem::BAD_NAME, 1, ""},
    {"blank_in_name", "the boss: --man=1\n", problem::BAD_NAME, 1, "the boss"},
    {"dot_in_name", "boss.1: --man=1\n", problem::BAD_NAME, 1, "boss.1"},
    {"name_33_bytes", std::string(33, 'a') + ": --man=1\n", problem::LONG_NAME, 1, std::string(33, 'a')},
    {"same_name_twice", "# x\nboss: --man=1\n\nboss: --man=2\n", problem::SAME_NAME, 4, "boss"},
    {"no_options", "a: --man=1\nboss:   # only a comment\n", problem::NO_OPTIONS, 2, "boss"},
    {"open_quote", "a: --grep='urgent\n", problem::OPEN_QUOTE, 1, ""},
    {"open_double_quote", "a: --grep=\"urgent\\\"\n", problem::OPEN_QUOTE, 1, ""},
    {"not_an_option", "a: --man=1 urgent\n", problem::NOT_SELECTION, 1, "urgent"},
    {"short_option", "a: -m 5\n", problem::NOT_SELECTION, 1, "-m"},
    {"other_long_option", "a: --json\n", problem::NOT_SELECTION, 1, "--json"},
    {"watch_in_rule", "a: --watch=x\n", problem::NOT_SELECTION, 1, "--watch=x"},
    {"count", "a: --man=1\nb: --count=3\n", problem::NOT_IN_RULE, 2, "--count"},
    {"bad_value", "a: --type=1,mail\n", problem::BAD_VALUE, 1, ""},
    {"value_missing", "a: --man=1 --party\n", problem::BAD_VALUE, 1, ""},
    {"empty_range", "a: --since=2002 --until=2001-12\n", problem::EMPTY_RANGE, 1, ""},
};

class WatchFileRefused : public ::testing::TestWithParam<bad_case> {};

TEST_P(WatchFileRefused, NamesTheLineAndWhy) {
    const bad_case& c = GetParam();
    std::vector<watch_rule> rules(1);
    watch_file_problem p;
    ASSERT_FALSE(parse_watch_rules(c.text, rules, p));
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.line, c.line);
    if (!c.detail.empty()) {
        EXPECT_EQ(p.text, c.detail);
    }
    // The rules given are left as they were.
    EXPECT_EQ(rules.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchFileRefused, ::testing::ValuesIn(BAD_CASES),
                         [](const ::testing::TestParamInfo<bad_case>& p) { return std::string(p.param.name); });

TEST(WatchFileRefused, TheMessagesNameFileLineAndReason) {
    struct {
        std::string text, message;
    } cases[] = {
        {"a: --man=1\nb: --type=1,mail\n",
         "\nw.txt:2: --type: \"mail\" is not a packet type (a type code from 0 to 255, or text, data, status, hp data "
         "or unknown; several separated by commas)\n"},
        {"a: --since=2002 --until=2001\n", "\nw.txt:1: --until \"2001\" comes before --since \"2002\"\n"},
        {"a b: --man=1\n", "\nw.txt:1: \"a b\" is not a rule name (letters, digits, - and _)\n"},
        {"a:b: --man=1\n", "\nw.txt:1: \"b:\" is not a selection option\n"},
        {"a: --man=1\na: --man=1\n", "\nw.txt:2: the rule name \"a\" is on line 1 already\n"},
    };
    for (const auto& c : cases) {
        std::vector<watch_rule> rules;
        watch_file_problem p;
        ASSERT_FALSE(parse_watch_rules(c.text, rules, p));
        test::string_sink err;
        error_sink errors(err);
        errors.watch_file_refused("w.txt", p, "varnok");
        std::string hinted = c.message;
        hinted += "\nUse 'varnok -h' for help\n";
        EXPECT_EQ(err.text, hinted);
        test::string_sink again;
        error_sink reload(again);
        reload.watch_reload_refused("w.txt", p);
        std::string kept = "\nvarnok: ";
        kept += c.message.substr(1, c.message.size() - 2);
        kept += "; the watch rules stay as they were\n";
        EXPECT_EQ(again.text, kept);
    }
}

TEST(WatchFileRefused, TooManyRulesAndFilesThatAreNoWatchFiles) {
    std::string text;
    for (std::size_t i = 0; i <= WATCH_RULES_MAX; ++i) {
        text += 'r';
        text += std::to_string(i);
        text += ": --man=1\n";
    }
    std::vector<watch_rule> rules;
    watch_file_problem p;
    ASSERT_FALSE(parse_watch_rules(text, rules, p));
    EXPECT_EQ(p.reason, problem::TOO_MANY);
    EXPECT_EQ(p.line, WATCH_RULES_MAX + 1);
    text.resize(text.rfind("r1000"));
    EXPECT_TRUE(parse_watch_rules(text, rules, p));
    EXPECT_EQ(rules.size(), WATCH_RULES_MAX);

    ASSERT_FALSE(read_watch_file("/nonexistent/watch.txt", rules, p));
    EXPECT_EQ(p.reason, problem::UNREADABLE);
    EXPECT_EQ(p.line, 0u);
    EXPECT_NE(p.error, 0);
#ifndef _WIN32
    ASSERT_FALSE(read_watch_file("/dev/zero", rules, p));
    EXPECT_EQ(p.reason, problem::TOO_LARGE);
    ASSERT_FALSE(read_watch_file("/", rules, p));
    EXPECT_EQ(p.reason, problem::UNREADABLE);
#endif
    EXPECT_EQ(rules.size(), WATCH_RULES_MAX);
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

// The marks of a JSON report, one list a packet.
std::vector<std::string> marks_of(const std::string& report) {
    std::vector<std::string> marks;
    for (std::size_t at = 0; (at = report.find("\"watch\":[", at)) != std::string::npos; at += 9)
        marks.push_back(report.substr(at + 9, report.find(']', at) - at - 9));
    return marks;
}

std::string watched_report(const std::string& capture, const std::vector<std::string>& rule_lines) {
    std::string text;
    for (const std::string& l : rule_lines) text += l + "\n";
    watch_list rules;
    watch_file_problem p;
    EXPECT_TRUE(parse_watch_rules(text, rules.rules, p));
    run_options o;
    o.format = output_format::JSON;
    o.watch = &rules;
    memory_source in(capture);
    test::string_sink out, err;
    EXPECT_EQ(run_core(o, in, out, err), 0);
    return out.text;
}

TEST(WatchRules, TextsFoundInOnePassAsWhenSearchedOneByOne) {
    // Texts that overlap, share ends and stand in each other, in bodies of
    // either case; a packet from MAN 7 for the rule found by its party.
    const char* bodies[] = {"xxABCxx", "abxbc", "zzzBcd", "cab", "Hello, World", "hellO"};
    std::string capture;
    std::uint8_t id = 0;
    for (const char* b : bodies) {
        test::header_fields h;
        h.sender_man = ++id == 4 ? 7 : 258;
        h.packet_id = id;
        h.data_blocks = 2;
        packet_buffer_t p = test::make_packet(h);
        test::put_body(p, 0, b);
        capture += test::capture_lines(p);
    }
    const std::vector<std::string> rules = {
        "abc: --grep=abc", "bc: --grep=BC",     "ab_or_cd: --grep=ab --grep=cd", "c: --grep=c",
        "comma: --grep='o, w'", "party: --party=7 --grep=a", "none: --grep=abcd",
    };
    const std::vector<std::string> want = {
        R"("abc","bc","ab_or_cd","c")", R"("bc","ab_or_cd","c")", R"("bc","ab_or_cd","c")",
        R"("ab_or_cd","c","party")",    R"("comma")",             "",
    };
    EXPECT_EQ(marks_of(watched_report(capture, rules)), want);
    // A text too long for the one pass: every text is then searched alone.
    std::vector<std::string> more = rules;
    more.push_back("long: --grep=" + std::string(5000, 'q'));
    EXPECT_EQ(marks_of(watched_report(capture, more)), want);
}

}  // namespace
}  // namespace varnok
