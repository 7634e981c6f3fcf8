#include "cli/signals.hpp"

#include <csignal>

#ifndef _WIN32
#include <sys/time.h>
#endif

namespace varnok {
namespace {

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t stop_deadline = 0;
volatile std::sig_atomic_t summary_signal = 0;
volatile std::sig_atomic_t reload_signal = 0;

extern "C" void on_stop_signal(int) { stop_signal = 1; }
extern "C" void on_stop_deadline(int) { stop_deadline = 1; }
extern "C" void on_summary_signal(int) { summary_signal = 1; }
#ifdef SIGHUP
extern "C" void on_reload_signal(int) { reload_signal = 1; }
#endif

}  // namespace

void install_stop_handlers() {
#ifdef _WIN32
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    // No SA_RESTART: a wait or a blocked write returns at once, short or
    // with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_stop_deadline;
    sigaction(SIGALRM, &sa, nullptr);
#endif
}

bool stop_requested() { return stop_signal != 0; }
void start_stop_deadline() {
#ifndef _WIN32
    static bool started = false;
    if (started) return;
    started = true;
    // SIGALRM, without SA_RESTART, ends a write that still waits then.
    itimerval grace{};
    grace.it_value.tv_usec = 500000;
    setitimer(ITIMER_REAL, &grace, nullptr);
#endif
}

bool stop_deadline_passed() { return stop_deadline != 0; }

namespace {

#ifndef _WIN32
// A request by signal. SA_RESTART: a write goes on undisturbed; the waits
// (poll) return all the same, and the request is answered there.
void on_request(int signal, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signal, &sa, nullptr);
}
#endif

bool take_request(volatile std::sig_atomic_t& flag) {
    if (flag == 0) return false;
    flag = 0;
    return true;
}

}  // namespace

void install_summary_handler() {
#ifdef SIGUSR1
    on_request(SIGUSR1, on_summary_signal);
#endif
}

bool summary_requested() { return take_request(summary_signal); }

void install_reload_handler() {
#ifdef SIGHUP
    on_request(SIGHUP, on_reload_signal);
#endif
}

bool reload_requested() { return take_request(reload_signal); }

}  // namespace varnok
