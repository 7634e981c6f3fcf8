#pragma once

namespace varnok {

// The process entry: parses, opens the capture and runs it; ends the process.
[[noreturn]] void cli_main(int argc, char** argv);

}  // namespace varnok
