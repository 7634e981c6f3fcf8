// The command line: the argument scan, the MAN
// parse and the two texts. cli_main itself runs in the golden cases.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "report/decode.hpp"
#include "report/times.hpp"
#include "version.hpp"

namespace varnok {
namespace {

// ---- parse_man ----

struct man_case {
    const char* name;
    std::string text;
    std::int32_t value;
};

void PrintTo(const man_case& c, std::ostream* os) { *os << c.name; }

const man_case MAN_CASES[] = {
    {"plain", "5", 5},
    {"large", "16777215", 16777215},
    {"leading_blanks", "   12", 12},
    {"every_white_space", " \t\n\v\f\r7", 7},
    {"plus", "+8", 8},
    {"minus", "-5", -5},
    {"blanks_then_minus", "  -42", -42},
    {"trailing_text", "12x", 12},
    {"digits_then_blank", "5 6", 5},
    {"digit_letter_digit", "1x2", 1},
    {"leading_zeros", "00012", 12},
    {"zero", "0", 0},
    {"minus_zero", "-0", 0},
    {"letters", "abc", 0},
    {"empty", "", 0},
    {"sign_alone", "-", 0},
    {"plus_alone", "+", 0},
    {"two_signs", "--5", 0},
    {"blank_after_sign", "- 5", 0},
    {"trailing_blank_only", "7 ", 7},
    {"int_max", "2147483647", INT32_MAX},
    {"int_max_plus_one_wraps", "2147483648", INT32_MIN},
    {"int_min", "-2147483648", INT32_MIN},
    {"two_to_32_is_zero", "4294967296", 0},
    {"two_to_32_plus_5", "4294967301", 5},
    {"eleven_digits", "99999999999", 1215752191},      // 99999999999 mod 2^32
    {"negative_eleven_digits", "-99999999999", -1215752191},
    {"all_ones", "4294967295", -1},
    {"option_text", "-h", 0},
    {"non_ascii_space", "\xA0" "5", 0},
};

class ParseMan : public ::testing::TestWithParam<man_case> {};

TEST_P(ParseMan, ReadsLikeAtoiInThirtyTwoBits) { EXPECT_EQ(parse_man(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Cases, ParseMan, ::testing::ValuesIn(MAN_CASES),
                         [](const ::testing::TestParamInfo<man_case>& p) { return std::string(p.param.name); });

TEST(ParseManLong, KeepsTheLowBitsOfAVeryLongNumber) {
    // 10^40 + 7: only the value modulo 2^32 counts.
    std::string text = "1" + std::string(39, '0') + "7";
    std::uint32_t want = 0;
    for (char c : text) want = want * 10u + static_cast<std::uint32_t>(c - '0');
    EXPECT_EQ(parse_man(text), static_cast<std::int32_t>(want));
}

// ---- parse_command_line ----

constexpr auto RUN = command_line::RUN;
constexpr auto HELP = command_line::HELP;
constexpr auto HINT = command_line::HINT;
constexpr auto LONG_HELP = command_line::LONG_HELP;
constexpr auto VERSION = command_line::VERSION;
constexpr auto UNKNOWN_OPTION = command_line::UNKNOWN_OPTION;
constexpr auto CONFLICT = command_line::CONFLICT;

struct scan_case {
    const char* name;
    std::vector<std::string> args;  // after the program name
    command_line::action_t action;
    std::int32_t man = 0;  // checked for RUN only
    std::string path;      // checked for RUN only
};

void PrintTo(const scan_case& c, std::ostream* os) { *os << c.name; }

const std::string LONG_PATH = std::string(300, 'p');

const scan_case SCAN_CASES[] = {
    {"no_argument", {}, HINT, 0, ""},
    {"path_alone", {"a.txt"}, RUN, 0, "a.txt"},
    {"second_path_ignored", {"a.txt", "b.txt"}, RUN, 0, "a.txt"},
    {"help", {"-h"}, HELP, 0, ""},
    {"help_upper", {"-H"}, HELP, 0, ""},
    {"help_after_path", {"capture.txt", "-h"}, HELP, 0, ""},
    {"help_after_run", {"-m", "5", "a.txt", "-h"}, HELP, 0, ""},
    {"help_before_bad_m", {"-h", "-m", "0"}, HELP, 0, ""},
    {"help_between_paths", {"a.txt", "-H", "b.txt"}, HELP, 0, ""},
    // -m 5 -h: -h is the path at first, then is met in the scan
    {"m_then_help", {"-m", "5", "-h"}, HELP, 0, ""},
    {"m_man_path", {"-m", "5", "a.txt"}, RUN, 5, "a.txt"},
    {"m_upper", {"-M", "258", "a.txt"}, RUN, 258, "a.txt"},
    {"path_replaced", {"a.txt", "-m", "5", "b.txt"}, RUN, 5, "b.txt"},
    {"extra_after_path_ignored", {"-m", "5", "a.txt", "c.txt"}, RUN, 5, "a.txt"},
    {"path_before_m_does_not_count", {"a.txt", "-m", "5"}, HINT, 0, ""},
    {"m_alone", {"-m"}, HINT, 0, ""},
    {"m_at_end", {"a.txt", "-m"}, HINT, 0, ""},
    {"man_zero", {"-m", "0", "a.txt"}, HINT, 0, ""},
    {"man_letters", {"-m", "abc", "a.txt"}, HINT, 0, ""},
    {"man_two_to_32", {"-m", "4294967296", "a.txt"}, HINT, 0, ""},
    // -m -h: "-h" is the MAN, which reads as 0; the scan ends there
    {"man_is_help", {"-m", "-h"}, HINT, 0, ""},
    {"man_zero_then_help", {"-m", "0", "-h"}, HINT, 0, ""},
    {"man_negative", {"-m", "-5", "a.txt"}, RUN, -5, "a.txt"},
    {"man_trailing_text", {"-m", "12x", "a.txt"}, RUN, 12, "a.txt"},
    {"man_blank_first", {"-m", " 7", "a.txt"}, RUN, 7, "a.txt"},
    {"dash_x_is_a_path", {"-x"}, RUN, 0, "-x"},
    {"path_looks_like_option", {"-m", "5", "-x"}, RUN, 5, "-x"},
    {"not_options", {"-mm", "-hh", "h", "m", "-"}, RUN, 0, "-mm"},
    {"empty_path", {""}, RUN, 0, ""},
    {"second_m_wins", {"-m", "5", "a.txt", "-m", "6", "b.txt"}, RUN, 6, "b.txt"},
    {"second_m_bad", {"-m", "5", "a.txt", "-m", "0", "b.txt"}, HINT, 0, ""},
    {"second_m_without_path", {"-m", "5", "a.txt", "-m", "6"}, HINT, 0, ""},
    // -m 5 -m 6 p: the first -m takes "-m" as its path; the scan then meets
    // that "-m", which takes 6 and p
    {"m_as_path_of_m", {"-m", "5", "-m", "6", "p"}, RUN, 6, "p"},
    {"m_as_path_then_end", {"-m", "5", "-m"}, HINT, 0, ""},
    {"long_path_whole", {LONG_PATH}, RUN, 0, LONG_PATH},
    {"long_path_after_man", {"-m", "9", LONG_PATH}, RUN, 9, LONG_PATH},
};

class ParseCommandLine : public ::testing::TestWithParam<scan_case> {};

TEST_P(ParseCommandLine, SettlesActionManAndPath) {
    const scan_case& c = GetParam();
    std::vector<const char*> argv = {"varnok"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    command_line cl = parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
    ASSERT_EQ(cl.action, c.action);
    if (c.action == RUN) {
        EXPECT_EQ(cl.man_filter, c.man);
        EXPECT_EQ(cl.path, c.path);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandLine, ::testing::ValuesIn(SCAN_CASES),
                         [](const ::testing::TestParamInfo<scan_case>& p) { return std::string(p.param.name); });

TEST(ParseCommandLineEdge, NoProgramNameAtAll) {
    const char* argv[] = {nullptr};
    EXPECT_EQ(parse_command_line(0, argv).action, HINT);
}

// ---- long options: taken out first, the rest scanned as before ----

struct long_case {
    const char* name;
    std::vector<std::string> args;
    command_line::action_t action;
    std::string path;  // for RUN; the unknown option for UNKNOWN_OPTION
    bool json = false, stats = false, follow = false;
    std::int32_t man = 0;
};

const long_case LONG_CASES[] = {
    {"json_before_path", {"--json", "a.txt"}, RUN, "a.txt", true},
    {"json_after_path", {"a.txt", "--json"}, RUN, "a.txt", true},
    {"all_flags_around_m", {"--stats", "-m", "5", "--follow", "a.txt", "--json"}, RUN, "a.txt", true, true, true, 5},
    {"long_alone_is_no_argument", {"--json"}, HINT, ""},
    {"double_dash_ends_long", {"--", "--json"}, RUN, "--json"},
    {"double_dash_removed", {"--json", "--", "a.txt"}, RUN, "a.txt", true},
    {"double_dash_then_m", {"--", "-m", "5", "--stats"}, RUN, "--stats", false, false, false, 5},
    {"second_double_dash_is_a_path", {"--", "--"}, RUN, "--"},
    {"unknown", {"--bogus", "a.txt"}, UNKNOWN_OPTION, "--bogus"},
    {"unknown_first_named", {"a.txt", "--x", "--y"}, UNKNOWN_OPTION, "--x"},
    {"unknown_case_matters", {"--JSON", "a.txt"}, UNKNOWN_OPTION, "--JSON"},
    {"unknown_with_value", {"--json=1", "a.txt"}, UNKNOWN_OPTION, "--json=1"},
    {"unknown_over_hint", {"--bogus"}, UNKNOWN_OPTION, "--bogus"},
    {"short_help_over_unknown", {"--bogus", "-h"}, HELP, ""},
    {"help_over_everything", {"--bogus", "-m", "0", "--help"}, LONG_HELP, ""},
    {"version_over_everything", {"-m", "--version"}, VERSION, ""},
    {"first_of_help_and_version", {"--version", "--help"}, VERSION, ""},
    {"help_after_double_dash_is_a_path", {"--", "--help"}, RUN, "--help"},
    {"single_dash_is_a_path", {"-", "--json"}, RUN, "-", true},
};

class ParseLongOptions : public ::testing::TestWithParam<long_case> {};

TEST_P(ParseLongOptions, TakesThemOutBeforeTheScan) {
    const long_case& c = GetParam();
    std::vector<const char*> argv = {"varnok"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    command_line cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(cl.action, c.action);
    if (c.action == RUN) {
        EXPECT_EQ(cl.path, c.path);
        EXPECT_EQ(cl.man_filter, c.man);
        EXPECT_EQ(cl.json, c.json);
        EXPECT_EQ(cl.stats, c.stats);
        EXPECT_EQ(cl.follow, c.follow);
    }
    if (c.action == UNKNOWN_OPTION) {
        EXPECT_EQ(cl.unknown, c.path);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseLongOptions, ::testing::ValuesIn(LONG_CASES),
                         [](const ::testing::TestParamInfo<long_case>& p) { return std::string(p.param.name); });

// --html alone, and with the options it cannot go with: those are
// refused, after the help texts and an unknown option.
struct html_case {
    const char* name;
    std::vector<std::string> args;
    command_line::action_t action;
    std::string_view other;  // the option named beside --html for CONFLICT
    bool html = true;  // for RUN
};

const html_case HTML_CASES[] = {
    {"alone", {"--html", "a.txt"}, RUN, ""},
    {"with_m_and_stats", {"-m", "5", "a.txt", "--html", "--stats"}, RUN, ""},
    {"from_stdin", {"--html", "-"}, RUN, ""},
    {"with_json", {"--html", "--json", "a.txt"}, CONFLICT, "--json"},
    {"with_follow", {"a.txt", "--follow", "--html"}, CONFLICT, "--follow"},
    {"with_both_names_json", {"--follow", "--json", "--html", "a.txt"}, CONFLICT, "--json"},
    {"conflict_without_path", {"--html", "--json"}, CONFLICT, "--json"},
    {"short_help_wins", {"--html", "--json", "-h"}, HELP, ""},
    {"long_help_wins", {"--html", "--follow", "--help"}, LONG_HELP, ""},
    {"unknown_comes_first", {"--html", "--json", "--bogus", "a.txt"}, UNKNOWN_OPTION, ""},
    {"after_double_dash_a_path", {"--json", "--", "--html"}, RUN, "", false},
};

void PrintTo(const html_case& c, std::ostream* os) { *os << c.name; }

class ParseHtmlOption : public ::testing::TestWithParam<html_case> {};

TEST_P(ParseHtmlOption, RunsOrIsRefused) {
    const html_case& c = GetParam();
    std::vector<const char*> argv = {"varnok"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    command_line cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(cl.action, c.action);
    if (c.action == RUN) {
        EXPECT_EQ(cl.html, c.html);
    }
    if (c.action == CONFLICT) {
        EXPECT_EQ(cl.conflict_first, "--html");
        EXPECT_EQ(cl.conflict_second, c.other);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHtmlOption, ::testing::ValuesIn(HTML_CASES),
                         [](const ::testing::TestParamInfo<html_case>& p) { return std::string(p.param.name); });

// ---- the selection options ----

command_line parse(std::vector<std::string> args) {
    std::vector<const char*> argv = {"varnok"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(SelectionOptions, ListsAddUpInBothForms) {
    command_line cl = parse({"--man=7,3", "a.txt", "--man", "5", "--party", "9,16777215", "--type=text,HP data",
                             "--type", "200", "--body", "Dump", "--body=icalendar", "--no-repeats", "--count=12"});
    ASSERT_EQ(cl.action, RUN);
    EXPECT_EQ(cl.path, "a.txt");
    EXPECT_EQ(cl.select.mans, (std::vector<std::uint32_t>{3, 5, 7}));
    EXPECT_EQ(cl.select.parties, (std::vector<std::uint32_t>{9, 16777215}));
    EXPECT_TRUE(cl.select.by_type);
    EXPECT_EQ(cl.select.types.count(), 3u);
    EXPECT_TRUE(cl.select.types.test(1) && cl.select.types.test(4) && cl.select.types.test(200));
    EXPECT_EQ(cl.select.bodies, (1u << BODY_PLAIN) | (1u << BODY_ICAL));
    EXPECT_TRUE(cl.select.no_repeats);
    EXPECT_EQ(cl.select.count, 12u);
    EXPECT_FALSE(cl.select.by_time);
    EXPECT_EQ(cl.select.given, (std::vector<std::string>{"--man=7,3", "--man=5", "--party=9,16777215",
                                                         "--type=text,HP data", "--type=200", "--body=Dump",
                                                         "--body=icalendar", "--no-repeats", "--count=12"}));
}

TEST(SelectionOptions, UnknownTypeIsEveryCodeWithoutAName) {
    command_line cl = parse({"--type=UNKNOWN", "a.txt"});
    ASSERT_EQ(cl.action, RUN);
    EXPECT_EQ(cl.select.types.count(), 252u);
    for (int code : {1, 2, 3, 4}) EXPECT_FALSE(cl.select.types.test(static_cast<std::size_t>(code)));
    EXPECT_TRUE(cl.select.types.test(0) && cl.select.types.test(5) && cl.select.types.test(255));
}

TEST(SelectionOptions, TheLastTimeAndCountWin) {
    // 2001-11-23 is day 6536 from 1984-01-01.
    command_line cl = parse({"--since", "2001-11-22", "--until=2001-11-24", "--since=2001-11-23T17:42", "a.txt",
                             "--until", "2001-11-23", "--count=4", "--count", "99999999999999999999999"});
    ASSERT_EQ(cl.action, RUN);
    EXPECT_TRUE(cl.select.by_time);
    EXPECT_EQ(cl.select.since, std::int64_t{6536} * 86400 + 17 * 3600 + 42 * 60);
    EXPECT_EQ(cl.select.until, std::int64_t{6536} * 86400 + 86399);
    EXPECT_EQ(cl.select.count, UINT64_MAX);
    EXPECT_EQ(parse({"--count=9", "--count=4", "a.txt"}).select.count, 4u);
    // A later --since past an earlier --until's end is the last that counts.
    EXPECT_EQ(parse({"--until=2001", "--since=2002", "--until=2003", "a.txt"}).action, RUN);
}

TEST(SelectionOptions, AnEndBeforeTheStartIsRefusedWithBothValues) {
    command_line cl = parse({"--since=2001-11-23 17:42", "--until", "2001-11-23T17", "a.txt"});
    ASSERT_EQ(cl.action, RUN) << "the hour's end is after 17:42";
    cl = parse({"--until", "2001-11-23T17", "--since=2001-11-23T18", "a.txt"});
    ASSERT_EQ(cl.action, command_line::EMPTY_RANGE);
    EXPECT_EQ(cl.select.since_given, "2001-11-23T18");
    EXPECT_EQ(cl.select.until_given, "2001-11-23T17");
    // The same instant at both ends is a range of one second.
    EXPECT_EQ(parse({"--since=2001-11-23T17:42:00", "--until=2001-11-23T17:42", "a.txt"}).action, RUN);
    // A bad value is named before the range.
    EXPECT_EQ(parse({"--since=2002", "--until=2001", "--man=x", "a.txt"}).action, command_line::BAD_VALUE);
}

TEST(SelectionOptions, FlagsAndTextsAreKeptAsGiven) {
    command_line cl = parse({"--grep=Urgent, Now", "--bad-crc", "a.txt", "--grep", "ÄBC", "--leftover"});
    ASSERT_EQ(cl.action, RUN);
    // Lowered in ASCII only; the comma is part of the text.
    EXPECT_EQ(cl.select.grep, (std::vector<std::string>{"urgent, now", "Äbc"}));
    EXPECT_TRUE(cl.select.bad_crc && cl.select.leftover);
    EXPECT_EQ(cl.select.given, (std::vector<std::string>{"--grep=Urgent, Now", "--bad-crc", "--grep=ÄBC", "--leftover"}));
    EXPECT_EQ(parse({"--bad-crc=1", "a.txt"}).action, UNKNOWN_OPTION);
}

struct name_case {
    const char* given;
    bool is_type;  // else a body kind
    unsigned code;  // the type code, or the body kind
};

TEST(SelectionOptions, NamesAsShownAndInPlainSpellingsInAnyCase) {
    const name_case cases[] = {
        {"hp data", true, 4},  {"HP Data", true, 4},   {"hp-data", true, 4},   {"hp_data", true, 4},
        {"HPDATA", true, 4},   {"Text", true, 1},      {"STATUS", true, 3},    {"da-ta", true, 2},
        {"e-mail", false, BODY_MIME}, {"email", false, BODY_MIME}, {"E_Mail", false, BODY_MIME},
        {"iCalendar", false, BODY_ICAL}, {"ICALENDAR", false, BODY_ICAL}, {"Dump", false, BODY_PLAIN},
    };
    for (const name_case& c : cases) {
        command_line cl = parse({std::string(c.is_type ? "--type=" : "--body=") + c.given, "a.txt"});
        ASSERT_EQ(cl.action, RUN) << c.given;
        if (c.is_type) {
            EXPECT_EQ(cl.select.types.count(), 1u) << c.given;
            EXPECT_TRUE(cl.select.types.test(c.code)) << c.given;
        } else {
            EXPECT_EQ(cl.select.bodies, 1u << c.code) << c.given;
        }
    }
}

struct bad_value_case {
    const char* name;
    std::vector<std::string> args;
    std::string option, value;
    bool missing = false;
    std::size_t empty_item = 0;
};

void PrintTo(const bad_value_case& c, std::ostream* os) { *os << c.name; }

const bad_value_case BAD_VALUE_CASES[] = {
    {"man_too_large", {"--man=16777216", "a.txt"}, "--man", "16777216"},
    {"man_negative", {"--man=-1", "a.txt"}, "--man", "-1"},
    {"man_sign", {"--man=+5", "a.txt"}, "--man", "+5"},
    // An empty item of a list: the whole list, the item pointed at.
    {"man_empty_item", {"--man=1,,2", "a.txt"}, "--man", "1,,2", false, 2},
    {"man_trailing_comma", {"--man", "1,", "a.txt"}, "--man", "1,", false, 2},
    {"type_leading_comma", {"--type=,text", "a.txt"}, "--type", ",text", false, 1},
    {"bad_item_before_empty", {"--body=mail,,dump", "a.txt"}, "--body", "mail"},
    {"man_letters", {"--party=12x", "a.txt"}, "--party", "12x"},
    {"man_blank", {"--party= 5", "a.txt"}, "--party", " 5"},
    {"empty_value", {"--man=", "a.txt"}, "--man", ""},
    {"type_256", {"--type=1,256", "a.txt"}, "--type", "256"},
    {"type_name", {"--type=hp-date", "a.txt"}, "--type", "hp-date"},
    {"type_only_punctuation", {"--type=-", "a.txt"}, "--type", "-"},
    {"body_kind", {"--body=mail", "a.txt"}, "--body", "mail"},
    {"grep_empty", {"--grep=", "a.txt"}, "--grep", ""},
    {"grep_missing", {"a.txt", "--grep"}, "--grep", "", true},
    {"month_13", {"--since=2001-13-01", "a.txt"}, "--since", "2001-13-01"},
    {"no_leap_day", {"--until=2001-02-29", "a.txt"}, "--until", "2001-02-29"},
    {"no_leap_century", {"--until=1900-02-29", "a.txt"}, "--until", "1900-02-29"},
    {"day_31_of_april", {"--since=2001-04-31", "a.txt"}, "--since", "2001-04-31"},
    {"hour_24", {"--since=2001-11-23T24:00", "a.txt"}, "--since", "2001-11-23T24:00"},
    {"second_60", {"--since=2001-11-23T17:42:60", "a.txt"}, "--since", "2001-11-23T17:42:60"},
    {"short_year", {"--since=201-11-23", "a.txt"}, "--since", "201-11-23"},
    {"hour_without_colon", {"--since=2001-11-23T1742", "a.txt"}, "--since", "2001-11-23T1742"},
    {"other_separator", {"--since=2001-11-23_17", "a.txt"}, "--since", "2001-11-23_17"},
    {"month_13_alone", {"--until=2001-13", "a.txt"}, "--until", "2001-13"},
    {"month_one_digit", {"--until=2001-1", "a.txt"}, "--until", "2001-1"},
    {"year_three_digits", {"--until=201", "a.txt"}, "--until", "201"},
    {"zone", {"--since=2001-11-23T17:42Z", "a.txt"}, "--since", "2001-11-23T17:42Z"},
    {"count_zero", {"--count=0", "a.txt"}, "--count", "0"},
    {"count_negative", {"--count=-3", "a.txt"}, "--count", "-3"},
    {"count_letters", {"--count=ten", "a.txt"}, "--count", "ten"},
    // The next argument is the value, whatever it looks like.
    {"value_is_next_argument", {"--count", "a.txt"}, "--count", "a.txt"},
    {"value_looks_like_option", {"--since", "--json", "a.txt"}, "--since", "--json"},
    {"missing_at_the_end", {"a.txt", "--type"}, "--type", "", true},
    {"first_problem_named", {"--body=x", "--bogus", "--man=y", "a.txt"}, "--body", "x"},
    {"over_the_hint", {"--man=x"}, "--man", "x"},
};

class BadSelectionValue : public ::testing::TestWithParam<bad_value_case> {};

TEST_P(BadSelectionValue, IsNamedWithTheOption) {
    const bad_value_case& c = GetParam();
    command_line cl = parse(c.args);
    ASSERT_EQ(cl.action, command_line::BAD_VALUE);
    EXPECT_EQ(cl.bad.option, c.option);
    EXPECT_EQ(cl.bad.value, c.value);
    EXPECT_EQ(cl.bad.missing, c.missing);
    EXPECT_EQ(cl.bad.empty_item, c.empty_item);
    EXPECT_FALSE(cl.bad.noun.empty() || cl.bad.forms.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadSelectionValue, ::testing::ValuesIn(BAD_VALUE_CASES),
                         [](const ::testing::TestParamInfo<bad_value_case>& p) { return std::string(p.param.name); });

TEST(BadSelectionValue, HelpWinsAndAnUnknownOptionBeforeItIsNamed) {
    EXPECT_EQ(parse({"--man=x", "-h"}).action, HELP);
    EXPECT_EQ(parse({"--man=x", "--version"}).action, VERSION);
    command_line cl = parse({"--bogus", "--man=x", "a.txt"});
    EXPECT_EQ(cl.action, UNKNOWN_OPTION);
    EXPECT_EQ(cl.unknown, "--bogus");
    // After "--" it is a path; a flag given a value is unknown.
    EXPECT_EQ(parse({"--", "--man=x"}).action, RUN);
    EXPECT_EQ(parse({"--no-repeats=1", "a.txt"}).action, UNKNOWN_OPTION);
}

struct time_case {
    const char* text;
    std::int64_t first, last;  // seconds from 1984-01-01, as --since and as --until
};

TEST(ParseTime, ShorterFormsCoverTheirWholePeriodAtTheEnd) {
    constexpr std::int64_t DAY = 86400;
    // 2000 is a leap year; 2001-11-23 is day 6536.
    const time_case cases[] = {
        {"1984", 0, 366 * DAY - 1},
        {"2000-02", 5875 * DAY, (5875 + 29) * DAY - 1},
        {"2001-02", 6241 * DAY, (6241 + 28) * DAY - 1},
        {"2001-12", 6544 * DAY, (6544 + 31) * DAY - 1},
        {"2001-11-23", 6536 * DAY, 6537 * DAY - 1},
        {"2001-11-23T17", 6536 * DAY + 17 * 3600, 6536 * DAY + 18 * 3600 - 1},
        {"2001-11-23 17", 6536 * DAY + 17 * 3600, 6536 * DAY + 18 * 3600 - 1},
        {"2001-11-23 17:42", 6536 * DAY + 17 * 3600 + 42 * 60, 6536 * DAY + 17 * 3600 + 42 * 60},
        {"2001-11-23 17:42:09", 6536 * DAY + 17 * 3600 + 42 * 60 + 9, 6536 * DAY + 17 * 3600 + 42 * 60 + 9},
    };
    for (const time_case& c : cases) {
        std::int64_t t = -1;
        ASSERT_TRUE(parse_time(c.text, false, t)) << c.text;
        EXPECT_EQ(t, c.first) << c.text;
        ASSERT_TRUE(parse_time(c.text, true, t)) << c.text;
        EXPECT_EQ(t, c.last) << c.text;
    }
}

TEST(ParseTime, EveryFormAndTheDayCount) {
    std::int64_t t = 0;
    ASSERT_TRUE(parse_time("1984-01-01", false, t));
    EXPECT_EQ(t, 0);
    ASSERT_TRUE(parse_time("1984-01-01", true, t));
    EXPECT_EQ(t, 86399);
    ASSERT_TRUE(parse_time("1984-01-01T00:01", true, t));
    EXPECT_EQ(t, 60);
    ASSERT_TRUE(parse_time("1983-12-31T23:59:59", false, t));
    EXPECT_EQ(t, -1);
    ASSERT_TRUE(parse_time("2000-02-29T12:00:30", false, t));
    // Every day of two centuries from 1984 against the report's own calendar.
    ASSERT_TRUE(parse_time("1900-01-01", false, t));
    for (std::int64_t day = t / 86400; day < 80000; ++day) {
        if (day < 0) continue;
        civil_date d = date_from_day_count(static_cast<std::uint32_t>(day));
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", d.year, d.month, d.day);
        ASSERT_TRUE(parse_time(text, false, t)) << text;
        ASSERT_EQ(t, day * 86400) << text;
    }
}

TEST(LongHelpText, IsTheHelpTextThenOneLinePerLongOption) {
    std::string t = long_help_text();
    ASSERT_EQ(t.substr(0, help_text().size()), help_text());
    std::string rest = t.substr(help_text().size());
    for (const char* opt : {"--help", "--version", "--json", "--stats", "--follow", "--man=", "--party=", "--type=",
                            "--body=", "--since=", "--until=", "--no-repeats", "--count=", "--  "}) {
        std::size_t at = rest.find(std::string("\n\t") + opt);
        ASSERT_NE(at, std::string::npos) << opt;
        // the colons stand in the short options' column
        EXPECT_EQ(rest.find(':', at) - at, std::size_t{17}) << opt;
    }
    EXPECT_NE(rest.find("man varnok"), std::string::npos);
    EXPECT_EQ(version_text(), "varnok " VARNOK_VERSION "\n");
}

// ---- the texts ----

TEST(HelpText, IsExactlyTheUsageText) {
    const std::string banner = "\nvarnok by the varnok developers, " VARNOK_RELEASE_MONTH ", v1.00";
    const std::string want = banner +
                             "\n\nNAME"
                             "\n\tvarnok - A post-processing tool for parsing Mobitex data"
                             "\n\tpackets (MPAKs)"
                             "\n\nUSAGE"
                             "\n\tvarnok [ options... ] <raw mobitex filename>"
                             "\n\nOPTIONS"
                             "\n\t-h             : you're reading it"
                             "\n\t-m man         : specific man to parse [default: parses all]"
                             "\n\n";
    EXPECT_EQ(help_text(), want);
}

TEST(HelpText, BannerNamesToolMakersMonthAndVersion) {
    // a line feed and one line
    std::string t = help_text();
    ASSERT_EQ(t[0], '\n');
    std::string banner = t.substr(1, t.find('\n', 1) - 1);
    EXPECT_NE(banner.find("varnok"), std::string::npos);
    EXPECT_NE(banner.find("the varnok developers"), std::string::npos);
    EXPECT_NE(banner.find(VARNOK_RELEASE_MONTH), std::string::npos);
    EXPECT_NE(banner.find("v1.00"), std::string::npos);
    EXPECT_EQ(std::string(VARNOK_VERSION), "1.00");
    EXPECT_EQ(t.substr(1 + banner.size(), 6), "\n\nNAME");
}

TEST(HelpText, OptionColonsLineUp) {
    std::string t = help_text();
    std::size_t h = t.find("\t-h");
    std::size_t m = t.find("\t-m man");
    ASSERT_NE(h, std::string::npos);
    ASSERT_NE(m, std::string::npos);
    EXPECT_EQ(t.find(':', h) - h, t.find(':', m) - m);
    EXPECT_EQ(t.substr(h, 17), "\t-h             :");  // 13 blanks
    EXPECT_EQ(t.substr(m, 17), "\t-m man         :");  // 9 blanks
}

struct hint_case {
    std::string program;
    std::string text;
};

TEST(HintText, UsesTheProgramNameAsGiven) {
    const hint_case cases[] = {
        {"varnok", "\nUse 'varnok -h' for help\n"},
        {"./build/varnok", "\nUse './build/varnok -h' for help\n"},
        {"/usr/bin/VARNOK", "\nUse '/usr/bin/VARNOK -h' for help\n"},
        {"my tool", "\nUse 'my tool -h' for help\n"},
        {"", "\nUse ' -h' for help\n"},
        {"%s%d", "\nUse '%s%d -h' for help\n"},
    };
    for (const hint_case& c : cases) EXPECT_EQ(hint_text(c.program), c.text) << c.program;
}

}  // namespace
}  // namespace varnok
