#pragma once
// The watch file of --watch: one rule a line, "NAME: OPTIONS", the options
// in the selection's own syntax, words split at blanks as a shell splits
// them ('...' and "..." keep blanks, a backslash the next byte); a word
// that begins with # begins a comment to the end of its line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "cli/selection.hpp"

namespace varnok {

// The longest rule name, and the most rules a file holds: each reported
// packet's object names the rules it matches, and stays within one write.
constexpr std::size_t WATCH_NAME_MAX = 32;
constexpr std::size_t WATCH_RULES_MAX = 1000;
// A file past this size is not a watch file (a device, a capture given
// by mistake): it is refused before it is read to its end.
constexpr std::size_t WATCH_FILE_MAX = std::size_t{1} << 20;

// Why a watch file was refused: the line (from 1; 0 for the file as a
// whole) and what is wrong with it.
struct watch_file_problem {
    enum reason_t {
        UNREADABLE,  // error: the system's error number
        TOO_LARGE,
        TOO_MANY,
        NO_COLON,
        BAD_NAME,  // text: the name
        LONG_NAME,  // text: the name
        SAME_NAME,  // text: the name; earlier: the line of the first
        NO_OPTIONS,  // text: the name
        OPEN_QUOTE,
        NOT_SELECTION,  // text: the word
        NOT_IN_RULE,  // text: the option
        BAD_VALUE,  // bad
        EMPTY_RANGE,  // since, until as given
    } reason = UNREADABLE;
    std::uint64_t line = 0;
    std::string text;
    std::uint64_t earlier = 0;
    int error = 0;
    bad_value bad;
    std::string since, until;
};

// The rules of a watch file's bytes; false with the first problem.
bool parse_watch_rules(std::string_view bytes, std::vector<watch_rule>& rules, watch_file_problem& problem);
// The same read from the file at path.
bool read_watch_file(const std::string& path, std::vector<watch_rule>& rules, watch_file_problem& problem);

}  // namespace varnok
