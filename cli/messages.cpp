#include "cli/messages.hpp"

#include <cstring>
#include <initializer_list>
#include <string>

#include "cli/status.hpp"
#include "report/html.hpp"
#include "report/render.hpp"
#include "report/report.hpp"

namespace varnok {

void error_sink::put(std::string_view text) {
    // The flag is only ever set here, so one failed write stays on record even if later ones
    // succeed.
    if (!err_.write(text.data(), text.size())) failed_ = true;
}

std::string error_sink::shown(std::string_view text) const {
    if (!terminal_) return std::string(text);
    // Sized for the worst case, every byte growing to ESCAPED_MAX characters, then cut back to
    // what was written.
    std::string t(ESCAPED_MAX * text.size(), '\0');
    const char* end = write_escaped(t.data(), packet_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    t.resize(static_cast<std::size_t>(end - t.data()));
    return t;
}

void error_sink::write_error() { put("\nWrite error.\n"); }
void error_sink::stopped_unwritten(std::uint64_t bytes) {
    put("\nvarnok: stopped with " + std::to_string(bytes) + " bytes of the report not written\n");
}
int error_sink::output_failed(bool stopped, std::uint64_t lost, int status) {
    if (stopped) {
        stopped_unwritten(lost);
    } else {
        write_error();
    }
    return status == EXIT_OK ? EXIT_FAILURE_RUN : status;
}
int error_sink::output_failed(std::string_view path, std::string_view reason, int status) {
    put("\nvarnok: " + shown(path) + ": " + std::string(reason.empty() ? "write error" : reason) + "\n");
    return status == EXIT_OK ? EXIT_FAILURE_RUN : status;
}
int error_sink::page_refused(std::string_view path, std::uint64_t packet_bytes, int status) {
    put("\nvarnok: " + (path == "-" ? std::string("standard output") : shown(path)) + ": " +
        page_refusal_text(packet_bytes) + "\n");
    return status == EXIT_OK ? EXIT_FAILURE_RUN : status;
}
void error_sink::out_of_memory() { put("\nOut of memory.\n"); }
void error_sink::read_error() { put(READ_ERROR_TEXT); }
void error_sink::seek_failed() { put("\nFile seek failed.\n"); }
void error_sink::input_is_output() { put("\nInput file is output file.\n"); }

void error_sink::unable_to_open(std::string_view path, std::string_view program) {
    put("\nUnable to open " + shown(path) + "\n" + hint_text(shown(program)));
}

void error_sink::unknown_option(std::string_view option, std::string_view program) {
    put("\nUnknown option " + shown(option) + "\n" + hint_text(shown(program)));
}

std::string error_sink::bad_value_text(const varnok::bad_value& bad) const {
    std::string t;
    t += bad.option;
    if (bad.missing) {
        t += " needs a value: ";
    } else if (bad.empty_item != 0) {
        t += ": item " + std::to_string(bad.empty_item) + " of \"" + shown(bad.value) + "\" is empty, not ";
    } else {
        t += ": \"";
        t += shown(bad.value);
        t += "\" is not ";
    }
    t += bad.noun;
    t += " (";
    t += bad.forms;
    t += ")";
    return t;
}

void error_sink::bad_value(const varnok::bad_value& bad, std::string_view program) {
    std::string t = "\n";
    t += bad_value_text(bad);
    t += '\n';
    put(t + hint_text(shown(program)));
}

void error_sink::options_conflict(std::string_view first, std::string_view second, std::string_view program) {
    std::string t = "\n";
    t += first;
    t += " cannot be combined with ";
    t += second;
    // Only the second name is compared, so the explanation depends on the order in which the
    // caller passes the pair.
    if (second == "--follow") t += " (the page is written once the capture has ended)";
    t += '\n';
    t += hint_text(shown(program));
    put(t);
}

std::string error_sink::empty_range_text(std::string_view since, std::string_view until) const {
    std::string t = "--until \"";
    t += shown(until);
    t += "\" comes before --since \"";
    t += shown(since);
    t += "\": no packet can pass";
    return t;
}

void error_sink::empty_range(std::string_view since, std::string_view until, std::string_view program) {
    std::string t = "\n";
    t += empty_range_text(since, until);
    t += '\n';
    t += hint_text(shown(program));
    put(t);
}

void error_sink::option_needs(std::string_view option, std::string_view needed, std::string_view program) {
    std::string t = "\n";
    t += option;
    t += " needs ";
    t += needed;
    t += '\n';
    put(t + hint_text(shown(program)));
}

std::string error_sink::watch_problem_text(std::string_view path, const watch_file_problem& p) const {
    using w = watch_file_problem;
    // Appended piece by piece: g++ 12 warns of a literal added to a string.
    std::string t = shown(path);
    auto add = [&t](std::initializer_list<std::string_view> pieces) {
        for (std::string_view piece : pieces) t += piece;
    };
    if (p.line != 0) add({":", std::to_string(p.line)});
    t += ": ";
    std::string text = shown(p.text);
    switch (p.reason) {
        case w::UNREADABLE: add({"cannot be read (", std::strerror(p.error), ")"}); break;
        case w::TOO_LARGE: add({"is larger than ", std::to_string(WATCH_FILE_MAX >> 20), " MiB"}); break;
        case w::TOO_MANY: add({"more than ", std::to_string(WATCH_RULES_MAX), " rules"}); break;
        case w::NO_COLON: t += "no ':' after the rule's name (NAME: OPTIONS)"; break;
        case w::BAD_NAME: add({"\"", text, "\" is not a rule name (letters, digits, - and _)"}); break;
        case w::LONG_NAME:
            add({"the rule name \"", text, "\" is longer than ", std::to_string(WATCH_NAME_MAX), " bytes"});
            break;
        case w::SAME_NAME: add({"the rule name \"", text, "\" is on line ", std::to_string(p.earlier), " already"}); break;
        case w::NO_OPTIONS: add({"the rule \"", text, "\" has no options"}); break;
        case w::OPEN_QUOTE: t += "a quote is not closed"; break;
        case w::NOT_SELECTION: add({"\"", text, "\" is not a selection option"}); break;
        case w::NOT_IN_RULE: add({text, " has no place in a watch rule"}); break;
        case w::BAD_VALUE: t += bad_value_text(p.bad); break;
        case w::EMPTY_RANGE:
            add({"--until \"", shown(p.until), "\" comes before --since \"", shown(p.since), "\""});
            break;
    }
    return t;
}

void error_sink::watch_file_refused(std::string_view path, const watch_file_problem& problem, std::string_view program) {
    std::string t = "\n";
    t += watch_problem_text(path, problem);
    t += '\n';
    put(t + hint_text(shown(program)));
}

void error_sink::watch_reload_refused(std::string_view path, const watch_file_problem& problem) {
    std::string t = "\nvarnok: ";
    t += watch_problem_text(path, problem);
    t += "; the watch rules stay as they were\n";
    put(t);
}

void error_sink::watch_reloaded(std::string_view path, std::size_t rules) {
    std::string t = "\nvarnok: ";
    t += shown(path);
    t += " read again: ";
    t += std::to_string(rules);
    t += rules == 1 ? " rule\n" : " rules\n";
    put(t);
}

void error_sink::watch_command_failed(std::string_view rule, command_notices::failure how, int value) {
    std::string t = "\nvarnok: --on-watch: the command for ";
    t += rule;
    switch (how) {
        case command_notices::failure::STATUS: t += " ended with status " + std::to_string(value); break;
        case command_notices::failure::SIGNAL: t += " was ended by signal " + std::to_string(value); break;
        case command_notices::failure::NOT_STARTED:
            t += " could not be started (";
            t += std::strerror(value);
            t += ")";
            break;
    }
    t += " (told once for each rule)\n";
    put(t);
}

void error_sink::watch_commands_dropped(std::uint64_t matches) {
    std::string t = "\nvarnok: --on-watch: ";
    t += std::to_string(matches);
    t += matches == 1 ? " match was" : " matches were";
    t += " dropped, as the commands before them had not yet run\n";
    put(t);
}

void error_sink::watch_commands_ended(std::size_t commands) {
    std::string t = "\nvarnok: --on-watch: ";
    t += std::to_string(commands);
    t += commands == 1 ? " command was" : " commands were";
    t += " still running after the wait at the end, and were ended\n";
    put(t);
}

void error_sink::hint(std::string_view program) { put(hint_text(shown(program))); }

void error_sink::not_built_in(std::string_view option, std::string_view program) {
    std::string t = "\n";
    t += option;
    t += option == "--on-watch" ? ": running commands is not built into this varnok (it needs a POSIX shell)\n"
                                : ": publishing to a broker is not built into this varnok (it was built without libmosquitto)\n";
    put(t + hint_text(shown(program)));
}

void error_sink::broker_library_unloadable(std::string_view soname, std::string_view reason) {
    put("\nvarnok: --mqtt: cannot load " + shown(soname) + " (" + shown(reason) + ")\n");
}

void error_sink::password_file_unreadable(std::string_view path, int error) {
    put("\nvarnok: --mqtt-password-file: cannot read " + shown(path) + " (" + std::strerror(error) + ")\n");
}

void error_sink::follow_notice(follow_event event, std::string_view path, int error) {
    std::string name = shown(path);
    std::string text;
    switch (event) {
        case follow_event::TRUNCATED: text = name + " was truncated; reading it from the start"; break;
        case follow_event::REWRITTEN: text = name + " was rewritten; reading it from the start"; break;
        case follow_event::REPLACED: text = name + " was replaced; reading the new file from the start"; break;
        case follow_event::MISSING: text = "waiting for " + name + " to appear"; break;
        case follow_event::UNREADABLE:
            text = "cannot open " + name + " (" + std::strerror(error) + "); waiting until it can be opened";
            break;
        case follow_event::NOT_REGULAR: text = name + " is not a regular file; waiting for one"; break;
        case follow_event::APPEARED: text = name + " has appeared; reading it from the start"; break;
        case follow_event::OPENED: text = name + " can be opened now; reading it from the start"; break;
        case follow_event::BACK: text = name + " is back; reading on where it was left"; break;
        case follow_event::NO_WRITER: text = "waiting for something to be written to " + name; break;
    }
    put("\nvarnok: " + text + "\n");
}

void error_sink::unfinished_line(std::uint64_t bytes) {
    put("\nvarnok: stopped in the middle of a line; its " + std::to_string(bytes) + " bytes were left out\n");
}

void error_sink::summary(std::string_view text) { put(text); }

void error_sink::serving(std::string_view url, bool network) {
    std::string t = "\nvarnok: serving the live page at ";
    t += url;
    if (network) t += "\nvarnok: the page can be reached from the network; every request must give the token";
    put(t + "\n");
}

void error_sink::serve_failed(std::string_view reason) { put("\nvarnok: --serve: " + shown(reason) + "\n"); }

void error_sink::threads_note(one_thread why) {
    static constexpr std::string_view WHY[] = {
        "standard input is read as it comes",
        "a followed capture is read as it grows",
        "the capture is not a regular file",
        "the capture is smaller than 4 MiB",
        "the run has outputs of --output",
        "--on-watch runs its commands in capture order",
    };
    put("\nvarnok: --threads: " + std::string(WHY[static_cast<int>(why)]) + ", on one thread\n");
}

std::string hint_text(std::string_view program_name) {
    std::string t = "\nUse '";
    t += program_name;
    t += " -h' for help\n";
    return t;
}

}  // namespace varnok
