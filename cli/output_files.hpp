#pragma once
// The files of --output: checked before the capture is read, then opened
// and made outputs of the run.

#include <cstdio>
#include <memory>
#include <vector>

#include "cli/options.hpp"
#include "cli/streams.hpp"
#include "report/output.hpp"

namespace varnok {

class output_files {
  public:
    output_files();
    ~output_files();

    // A file that an output may not write: the capture itself (its
    // stream, or its path while it is not open), or a file that another
    // output writes too (standard output among them, when the report goes
    // there). False with the first of them in bad.
    static bool check(const command_line& cl, std::FILE* capture, bool report_to_stdout, bad_value& bad);

    // Opens each file, emptied, and adds its output to the list. One that
    // cannot be opened, or fails at its close, fails alone, told at the
    // end of the run.
    void open(const command_line& cl, const render_context& context, std::vector<run_output*>& list);

  private:
    class file_output;
    std::vector<std::unique_ptr<stream_sink>> sinks_;
    std::vector<std::unique_ptr<file_output>> outputs_;
};

}  // namespace varnok
