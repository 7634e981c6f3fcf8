#include "cli/options.hpp"

#include <vector>

#include "version.hpp"

namespace varnok {
namespace {

bool is_option(std::string_view arg, char letter) {
    return arg.size() == 2 && arg[0] == '-' && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::int32_t parse_man(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

namespace {

// The short options' scan, on the arguments left once the long options are
// taken out.
void scan_short(command_line& cl, const std::vector<std::string_view>& args) {
    std::size_t argc = args.size();
    if (argc < 1) return;
    bool have_path = false;
    if (!is_option(args[0], 'h') && !is_option(args[0], 'm')) {
        cl.path = args[0];
        have_path = true;
    }
    for (std::size_t i = 0; i < argc; ++i) {
        if (is_option(args[i], 'h')) {
            cl.action = command_line::HELP;
            return;
        }
        if (is_option(args[i], 'm')) {
            if (i + 1 >= argc) return;
            cl.man_filter = parse_man(args[i + 1]);
            if (cl.man_filter == 0 || i + 2 >= argc) return;
            cl.path = args[i + 2];
            have_path = true;
        }
    }
    cl.action = have_path ? command_line::RUN : command_line::HINT;
}

}  // namespace

command_line parse_command_line(int argc, const char* const* argv) {
    command_line cl;
    std::vector<std::string_view> rest;
    bool long_options = true;
    command_line::action_t info = command_line::HINT;  // --help or --version, the first given
    bool have_info = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!long_options || arg.size() < 2 || arg.substr(0, 2) != "--") {
            rest.push_back(arg);
        } else if (arg == "--") {
            long_options = false;
        } else if (arg == "--help" || arg == "--version") {
            if (!have_info) info = arg == "--help" ? command_line::LONG_HELP : command_line::VERSION;
            have_info = true;
        } else if (arg == "--json") {
            cl.json = true;
        } else if (arg == "--stats") {
            cl.stats = true;
        } else if (arg == "--follow") {
            cl.follow = true;
        } else if (arg == "--html") {
            cl.html = true;
        } else if (cl.unknown.empty()) {
            cl.unknown = arg;
        }
    }
    if (have_info) {
        cl.action = info;
        return cl;
    }
    scan_short(cl, rest);
    if (cl.action == command_line::HELP) return cl;
    if (!cl.unknown.empty()) {
        cl.action = command_line::UNKNOWN_OPTION;
    } else if (cl.html && (cl.json || cl.follow)) {
        // A page is one document of a finished capture: it neither goes
        // with JSON Lines nor grows while a capture is followed.
        cl.action = command_line::CONFLICT;
        cl.conflict_first = "--html";
        cl.conflict_second = cl.json ? "--json" : "--follow";
    }
    return cl;
}

std::string help_text() {
    std::string t;
    t += "\nvarnok by the varnok developers, " VARNOK_RELEASE_MONTH ", v" VARNOK_VERSION;
    t += "\n\nNAME";
    t += "\n\tvarnok - A post-processing tool for parsing Mobitex data";
    t += "\n\tpackets (MPAKs)";
    t += "\n\nUSAGE";
    t += "\n\tvarnok [ options... ] <raw mobitex filename>";
    t += "\n\nOPTIONS";
    t += "\n\t-h             : you're reading it";
    t += "\n\t-m man         : specific man to parse [default: parses all]";
    t += "\n\n";
    return t;
}

std::string long_help_text() {
    std::string t = help_text();
    t += "LONG OPTIONS";
    t += "\n\t--help         : this text";
    t += "\n\t--version      : the version";
    t += "\n\t--json         : the report as JSON Lines, one object per packet";
    t += "\n\t--html         : the report as one HTML page with charts and a packet list";
    t += "\n\t--stats        : a summary of the capture on standard error";
    t += "\n\t--follow       : keep reading a capture that is still being written";
    t += "\n\t--             : ends the long options; later arguments are taken as they are";
    t += "\n\nThe manual page, 'man varnok', describes the report, the JSON schema and the summary.\n\n";
    return t;
}

std::string version_text() { return "varnok " VARNOK_VERSION "\n"; }

}  // namespace varnok
