// The command line: the argument scan, the MAN
// parse and the two texts. cli_main itself runs in the golden cases.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/messages.hpp"
#include "cli/options.hpp"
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

TEST(LongHelpText, IsTheHelpTextThenOneLinePerLongOption) {
    std::string t = long_help_text();
    ASSERT_EQ(t.substr(0, help_text().size()), help_text());
    std::string rest = t.substr(help_text().size());
    for (const char* opt : {"--help", "--version", "--json", "--stats", "--follow", "--  "}) {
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
