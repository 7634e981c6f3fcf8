#pragma once
// The command line: what it asks for, and the texts that explain it.

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

struct command_line {
    enum action_t { RUN, HELP, HINT, LONG_HELP, VERSION, UNKNOWN_OPTION, CONFLICT } action = HINT;
    std::int32_t man_filter = 0;  // 0: every packet
    std::string path;
    bool json = false;
    bool stats = false;
    bool follow = false;
    bool html = false;
    std::string unknown;  // the first unknown long option
    // CONFLICT: two options that cannot be combined, as given.
    std::string_view conflict_first, conflict_second;
};

command_line parse_command_line(int argc, const char* const* argv);

// Decimal like C's atoi, but kept to the low 32 bits on overflow.
std::int32_t parse_man(std::string_view text);

std::string help_text();
// The help text, then the long options and where the manual is.
std::string long_help_text();
std::string version_text();

}  // namespace varnok
