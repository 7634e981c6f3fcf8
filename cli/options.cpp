#include "cli/options.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "capture/live.hpp"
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
    bool failed = f == stdout && std::ferror(stdout);
    if (failed) {
        write_all(stderr, "\nWrite error.\n");
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    std::exit(close_stdout(failed, status));
}

bool output_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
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
        } else if (cl.unknown.empty()) {
            cl.unknown = arg;
        }
    }
    if (have_info) {
        cl.action = info;
        return cl;
    }
    scan_short(cl, rest);
    if (cl.action != command_line::HELP && !cl.unknown.empty()) cl.action = command_line::UNKNOWN_OPTION;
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
    t += "\n\t--stats        : a summary of the capture on standard error";
    t += "\n\t--follow       : keep reading a capture that is still being written";
    t += "\n\t--             : ends the long options; later arguments are taken as they are";
    t += "\n\nThe manual page, 'man varnok', describes the report, the JSON schema and the summary.\n\n";
    return t;
}

std::string version_text() { return "varnok " VARNOK_VERSION "\n"; }

std::string hint_text(std::string_view program_name) {
    std::string t = "\nUse '";
    t += program_name;
    t += " -h' for help\n";
    return t;
}

namespace {

// Reading the file that the report goes to would feed the report back in
// until the disk is full. Standard output is looked at before the capture
// is opened: were it closed, the capture would take its descriptor.
class output_file {
  public:
    output_file() {
#ifndef _WIN32
        regular_ = fstat(STDOUT_FILENO, &st_) == 0 && S_ISREG(st_.st_mode);
#endif
    }
    bool is(std::FILE* in) const {
#ifdef _WIN32
        (void)in;
        return false;
#else
        struct stat in_st;
        return regular_ && fstat(fileno(in), &in_st) == 0 && in_st.st_dev == st_.st_dev && in_st.st_ino == st_.st_ino;
#endif
    }

  private:
    bool regular_ = false;
#ifndef _WIN32
    struct stat st_ {};
#endif
};

[[noreturn]] void cli_run(int argc, char** argv) {
    std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "varnok";
    command_line cl = parse_command_line(argc, argv);
    switch (cl.action) {
        case command_line::HELP: exit_with(stdout, help_text(), EXIT_OK);
        case command_line::LONG_HELP: exit_with(stdout, long_help_text(), EXIT_OK);
        case command_line::VERSION: exit_with(stdout, version_text(), EXIT_OK);
        case command_line::HINT: exit_with(stderr, hint_text(program), EXIT_USAGE);
        case command_line::UNKNOWN_OPTION:
            exit_with(stderr, "\nUnknown option " + cl.unknown + "\n" + hint_text(program), EXIT_USAGE);
        case command_line::RUN: break;
    }
    output_file out;
    // "-" is standard input, read as it comes; it ends when its writer
    // closes it, so --follow adds nothing there.
    bool from_stdin = cl.path == "-";
    std::FILE* f = from_stdin ? stdin : std::fopen(cl.path.c_str(), "rb");
    if (f == nullptr) {
        std::string msg = "\nUnable to open " + cl.path + "\n" + hint_text(program);
        exit_with(stderr, msg, EXIT_FAILURE_RUN);
    }
    if (out.is(f)) exit_with(stderr, "\nInput file is output file.\n", EXIT_FAILURE_RUN);
    run_options options;
    options.man_filter = cl.man_filter;
    options.format = cl.json ? output_format::JSON : output_format::TEXT;
    options.stats = cl.stats;
    options.escape_controls = !cl.json && output_is_terminal();
    if (from_stdin) run_stdin(options);
    if (cl.follow) run_follow(options, f, cl.path);
    run_capture(options, f);
}

std::terminate_handler default_terminate = nullptr;

// With memory this short, even the exception that would report it cannot
// be made, and the runtime ends the process with no exception active. Say
// what happened instead of aborting; anything else keeps the default.
[[noreturn]] void on_terminate() {
    if (!std::current_exception()) {
        std::fputs("\nOut of memory.\n", stderr);
        std::_Exit(EXIT_FAILURE_RUN);
    }
    if (default_terminate != nullptr) default_terminate();
    std::abort();
}

}  // namespace

void cli_main(int argc, char** argv) {
    default_terminate = std::set_terminate(on_terminate);
#ifdef SIGXFSZ
    // Past a file-size limit a write then fails and is reported, instead of
    // the signal ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    try {
        cli_run(argc, argv);
    } catch (const std::bad_alloc&) {
        write_all(stderr, "\nOut of memory.\n");
        std::exit(EXIT_FAILURE_RUN);
    }
}

}  // namespace varnok
