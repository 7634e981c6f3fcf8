#pragma once
// Every message the tool writes on standard error, each written here and
// only here, through one sink: tests can read them from memory.

#include <string_view>

#include "base/out.hpp"
#include "capture/live.hpp"

namespace varnok {

class error_sink {
  public:
    explicit error_sink(byte_sink& err) : err_(err) {}

    void write_error();
    void out_of_memory();
    void read_error();
    void seek_failed();
    void input_is_output();
    void unable_to_open(std::string_view path, std::string_view program);
    void unknown_option(std::string_view option, std::string_view program);
    void hint(std::string_view program);
    void follow_notice(follow_event event, std::string_view path);
    // The summary of the run.
    void summary(std::string_view text);

    // True once a message could not be written.
    bool failed() const { return failed_; }

  private:
    void put(std::string_view text);

    byte_sink& err_;
    bool failed_ = false;
};

// "\nUse 'PROGRAM -h' for help\n".
std::string hint_text(std::string_view program_name);

}  // namespace varnok
