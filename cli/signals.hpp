#pragma once
// The signals a run answers. SIGINT and SIGTERM stop a follow as the end
// of a file ends a run; after a stop the output has half a second to get
// out, so that a reader that does not read cannot hold the process.
// SIGUSR1 asks for the summary of the run so far; SIGHUP, with --watch
// while following, for the watch file to be read again.

namespace varnok {

void install_stop_handlers();
bool stop_requested();
// The output's half second, from the first write after a stop (or the
// write that the stop cut short); once over, a write still waiting is
// given up and none is begun.
void start_stop_deadline();
bool stop_deadline_passed();

// While a live capture is read with --watch: SIGHUP asks for the watch
// file to be read again.
void install_reload_handler();
// True once for each request since the last call.
bool reload_requested();

// Before anything else: SIGUSR1 would otherwise end the process.
void install_summary_handler();
// True once for each request since the last call.
bool summary_requested();

}  // namespace varnok
