#include "cli/messages.hpp"

#include <string>

#include "report/render.hpp"
#include "report/report.hpp"

namespace varnok {

void error_sink::put(std::string_view text) {
    if (!err_.write(text.data(), text.size())) failed_ = true;
}

std::string error_sink::shown(std::string_view text) const {
    if (!terminal_) return std::string(text);
    std::string t(ESCAPED_MAX * text.size(), '\0');
    const char* end = write_escaped(t.data(), packet_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    t.resize(static_cast<std::size_t>(end - t.data()));
    return t;
}

void error_sink::write_error() { put("\nWrite error.\n"); }
void error_sink::stopped_unwritten(std::uint64_t bytes) {
    put("\nvarnok: stopped with " + std::to_string(bytes) + " bytes of the report not written\n");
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

void error_sink::options_conflict(std::string_view first, std::string_view second, std::string_view program) {
    std::string t = "\n";
    t += first;
    t += " cannot be combined with ";
    t += second;
    if (second == "--follow") t += " (the page is written once the capture has ended)";
    t += '\n';
    t += hint_text(shown(program));
    put(t);
}

void error_sink::hint(std::string_view program) { put(hint_text(shown(program))); }

void error_sink::follow_notice(follow_event event, std::string_view path) {
    std::string_view what = event == follow_event::TRUNCATED ? " was truncated; reading it from the start\n"
                                                             : " was replaced; reading the new file from the start\n";
    put("\nvarnok: " + shown(path) + std::string(what));
}

void error_sink::summary(std::string_view text) { put(text); }

std::string hint_text(std::string_view program_name) {
    std::string t = "\nUse '";
    t += program_name;
    t += " -h' for help\n";
    return t;
}

}  // namespace varnok
