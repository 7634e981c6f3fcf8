#include "cli/options.hpp"

#include <cstdio>
#include <cstdlib>

#include "capture/run.hpp"
#include "version.hpp"

namespace varnok {
namespace {

bool is_option(std::string_view arg, char letter) {
    return arg.size() == 2 && arg[0] == '-' && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void write_all(std::FILE* f, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

[[noreturn]] void exit_with(std::FILE* f, std::string_view text, int status) {
    write_all(f, text);
    if (f == stdout && std::ferror(stdout)) {
        write_all(stderr, "\nWrite error.\n");
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    std::exit(status);
}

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

command_line parse_command_line(int argc, const char* const* argv) {
    command_line cl;
    if (argc < 2) return cl;
    bool have_path = false;
    std::string_view first = argv[1];
    if (!is_option(first, 'h') && !is_option(first, 'm')) {
        cl.path = first;
        have_path = true;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (is_option(arg, 'h')) {
            cl.action = command_line::HELP;
            return cl;
        }
        if (is_option(arg, 'm')) {
            if (i + 1 >= argc) return cl;
            cl.man_filter = parse_man(argv[i + 1]);
            if (cl.man_filter == 0 || i + 2 >= argc) return cl;
            cl.path = argv[i + 2];
            have_path = true;
        }
    }
    cl.action = have_path ? command_line::RUN : command_line::HINT;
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

std::string hint_text(std::string_view program_name) {
    std::string t = "\nUse '";
    t += program_name;
    t += " -h' for help\n";
    return t;
}

void cli_main(int argc, char** argv) {
    std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "varnok";
    command_line cl = parse_command_line(argc, argv);
    switch (cl.action) {
        case command_line::HELP: exit_with(stdout, help_text(), EXIT_OK);
        case command_line::HINT: exit_with(stderr, hint_text(program), EXIT_USAGE);
        case command_line::RUN: break;
    }
    std::FILE* f = std::fopen(cl.path.c_str(), "rb");
    if (f == nullptr) {
        std::string msg = "\nUnable to open " + cl.path + "\n" + hint_text(program);
        exit_with(stderr, msg, EXIT_FAILURE_RUN);
    }
    run_capture(cl.man_filter, f);
}

}  // namespace varnok
