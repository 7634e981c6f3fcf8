#pragma once
// Every message the tool writes on standard error, each written here and
// only here, through one sink: tests can read them from memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/out.hpp"
#include "capture/live.hpp"
#include "cli/options.hpp"
#include "cli/watch_file.hpp"
#include "watch/command.hpp"

namespace varnok {

class error_sink {
  public:
    // terminal: standard error is a terminal, so the paths, options and
    // program names in messages are escaped as the report's text fields
    // are; a file or a pipe gets their bytes as they are.
    explicit error_sink(byte_sink& err, bool terminal = false) : err_(err), terminal_(terminal) {}

    void write_error();
    // A stop gave up output that could not be written.
    void stopped_unwritten(std::uint64_t bytes);
    // The report's output failed: by a stop that gave up `lost` bytes, or
    // by a write error. The run's status, a failure from now on.
    int output_failed(bool stopped, std::uint64_t lost, int status);
    // An output to a file failed (or could not be opened): its path and
    // the reason. The run's status, a failure from now on.
    int output_failed(std::string_view path, std::string_view reason, int status);
    // A page (into path, "-" for standard output) whose packets passed
    // the bound that a browser opens.
    int page_refused(std::string_view path, std::uint64_t packet_bytes, int status);
    void out_of_memory();
    void read_error();
    void seek_failed();
    void input_is_output();
    void unable_to_open(std::string_view path, std::string_view program);
    void unknown_option(std::string_view option, std::string_view program);
    // "--since: "2001-13-01" is not a date (YYYY-MM-DD, ...)", or that the
    // option has no value, then the hint.
    void bad_value(const bad_value& bad, std::string_view program);
    void options_conflict(std::string_view first, std::string_view second, std::string_view program);
    // --until before --since, both as given.
    void empty_range(std::string_view since, std::string_view until, std::string_view program);
    // An option given without the one it needs.
    void option_needs(std::string_view option, std::string_view needed, std::string_view program);
    void hint(std::string_view program);
    // An option of a part that this build leaves out (the broker's client).
    void not_built_in(std::string_view option, std::string_view program);
    // The broker's password file could not be read.
    void password_file_unreadable(std::string_view path, int error);
    // --mqtt, where libmosquitto (loaded only then) cannot be loaded.
    void broker_library_unloadable(std::string_view soname, std::string_view reason);
    // The watch file at the start of a run, with the hint; and read again
    // while following: refused (the old rules kept), or taken.
    void watch_file_refused(std::string_view path, const watch_file_problem& problem, std::string_view program);
    void watch_reload_refused(std::string_view path, const watch_file_problem& problem);
    void watch_reloaded(std::string_view path, std::size_t rules);
    // --on-watch: a rule's command failed (told once a rule), matches were
    // dropped, commands were ended after the wait at the end.
    void watch_command_failed(std::string_view rule, command_notices::failure how, int value);
    void watch_commands_dropped(std::uint64_t matches);
    void watch_commands_ended(std::size_t commands);
    // error: the system's error number, for a name that cannot be opened.
    void follow_notice(follow_event event, std::string_view path, int error);
    // A stop left out an unfinished last line of so many bytes.
    void unfinished_line(std::uint64_t bytes);
    // The summary of the run.
    void summary(std::string_view text);
    // --serve: where the page is (network: bound to an address that is
    // not loopback), or why it cannot be served.
    void serving(std::string_view url, bool network);
    void serve_failed(std::string_view reason);
    // --threads was asked for, and the capture is read on one thread: why.
    enum class one_thread { STDIN, FOLLOW, NOT_REGULAR, SMALL, OUTPUTS, COMMANDS };
    void threads_note(one_thread why);

    // True once a message could not be written.
    bool failed() const { return failed_; }

    // "--since: "x" is not a date (...)" or "--man needs a value: ...",
    // as this stream shows it (a served query's 400 says the same).
    std::string bad_value_text(const varnok::bad_value& bad) const;
    // "--until "X" comes before --since "Y": no packet can pass".
    std::string empty_range_text(std::string_view since, std::string_view until) const;

  private:
    void put(std::string_view text);
    // "FILE:LINE: what is wrong", or "FILE: ..." for the whole file.
    std::string watch_problem_text(std::string_view path, const watch_file_problem& problem) const;
    // A text from outside (a path, an argument) as this stream may show it.
    std::string shown(std::string_view text) const;

    byte_sink& err_;
    bool terminal_;
    bool failed_ = false;
};

// What --on-watch tells, through the error sink.
class command_messages final : public command_notices {
  public:
    explicit command_messages(error_sink& errors) : errors_(errors) {}
    void command_failed(std::string_view rule, failure how, int value) override {
        errors_.watch_command_failed(rule, how, value);
    }
    void commands_dropped(std::uint64_t matches) override { errors_.watch_commands_dropped(matches); }
    void commands_ended(std::size_t commands) override { errors_.watch_commands_ended(commands); }

  private:
    error_sink& errors_;
};

// "\nUse 'PROGRAM -h' for help\n".
std::string hint_text(std::string_view program_name);

}  // namespace varnok
