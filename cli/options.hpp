#pragma once
// The command line: what it asks for, and the texts that explain it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/settings.hpp"
#include "cli/packet_selection.hpp"
#include "report/formats.hpp"

namespace varnok {

// A long option whose value is not valid: the option, the value (the item
// of a list that is not valid), and what a valid value is.
struct bad_value {
    std::string_view option;
    std::string value;
    bool missing = false;  // the option came last, with no value at all
    std::string_view noun, forms;  // "a date", "YYYY-MM-DD, ..."
    // The item (from 1) of a list that is empty: value is the whole list.
    std::size_t empty_item = 0;
};

struct command_line {
    enum action_t {
        RUN,
        HELP,
        HINT,
        LONG_HELP,
        VERSION,
        UNKNOWN_OPTION,
        BAD_VALUE,
        CONFLICT,
        EMPTY_RANGE,  // --until before --since
        NEEDS,  // conflict_first needs conflict_second
        NOT_BUILT_IN,
    } action = HINT;
    std::int32_t man_filter = 0;  // 0: every packet
    std::string path;
    bool json = false;
    bool stats = false;
    bool follow = false;
    bool html = false;
    bool list = false, csv = false;
    // --output FORMAT:PATH, in the order given ("-": standard output).
    struct output {
        output_format format;
        std::string path;
    };
    std::vector<output> outputs;
    // --threads: how many threads read a regular file (0: one per core).
    unsigned threads = 1;
    bool threads_given = false;
    packet_selection select;
    // --mqtt and its company: the broker, the station and the client's
    // limits (the password is read by the run, from its file or the
    // environment).
    bool mqtt = false;
    bool station_given = false;  // --station: a "station" key in every object
    broker_settings broker;
    std::string password_file;
    // NOT_BUILT_IN: the option asked for that this build leaves out.
    std::string_view not_built_in;
    // --watch: the watch file; --watch-only; --on-watch: the command.
    std::string watch_file, on_watch;
    bool watch_given = false, on_watch_given = false, watch_only = false;
    // --serve [HOST:]PORT, --serve-keep N, --serve-token-file FILE.
    bool serve = false;
    std::string serve_host = "127.0.0.1";
    std::uint16_t serve_port = 0;
    std::uint64_t serve_keep = 100000;
    std::string serve_token_file;
    // The first problem of the long options: an unknown option, or a bad
    // value.
    std::string unknown;
    bad_value bad;
    // CONFLICT: two options that cannot be combined, as given.
    std::string_view conflict_first, conflict_second;
};

// The most packets --serve-keep keeps.
constexpr std::uint64_t MAX_SERVE_KEEP = 10000000;

// The most threads --threads takes.
constexpr unsigned MAX_THREADS = 1024;

command_line parse_command_line(int argc, const char* const* argv);

// Decimal like C's atoi, but kept to the low 32 bits on overflow.
std::int32_t parse_man(std::string_view text);

// A time of --since or --until, "YYYY", "YYYY-MM", "YYYY-MM-DD",
// "YYYY-MM-DDTHH", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space
// for the T too), as seconds from 1984-01-01 00:00:00; a form without the
// minutes is the first second of its year, month, day or hour, or its
// last when last_second is set. False for anything else, a date that
// does not exist included.
bool parse_time(std::string_view text, bool last_second, std::int64_t& seconds);

// A selection option at args[i], with its value there or in the next
// argument (i is left at the last argument taken): TAKEN into s, BAD with
// what is wrong in bad, NONE when args[i] is no selection option. The
// command line and the watch rules take them alike.
enum class selection_arg { NONE, TAKEN, BAD };
selection_arg take_selection_arg(packet_selection& s, std::span<const std::string_view> args, std::size_t& i,
                                 bad_value& bad);
// Once every option is taken: the lists sorted.
void settle_selection(packet_selection& s);
// --until before --since: nothing can pass.
bool empty_range(const packet_selection& s);

std::string help_text();
// The help text, then the long options and where the manual is.
std::string long_help_text();
std::string version_text();

}  // namespace varnok
