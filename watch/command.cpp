#include "watch/command.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace varnok {

#ifdef _WIN32

bool commands_built_in() { return false; }

struct watch_command::state {};

watch_command::watch_command(std::string, command_notices& notices, bool (*stopping)(), command_limits limits)
    : notices_(notices), stopping_(stopping), limits_(limits) {}
watch_command::~watch_command() = default;
void watch_command::packet(const reported_packet&) {}
void watch_command::before_wait() {}
bool watch_command::end(bool) { return true; }
void watch_command::drain() {}
void watch_command::tell() {}
void watch_command::end_children() {}

#else

bool commands_built_in() { return true; }

namespace {

struct job {
    std::string rule;
    std::string input;  // the packet's JSON object and its line feed
};

struct child {
    pid_t pid;
    std::string rule;
};

struct failure_note {
    std::string rule;
    command_notices::failure how;
    int value;
};

}  // namespace

struct watch_command::state {
    std::string command;
    command_limits limits;
    std::mutex m;
    std::condition_variable wake;  // for the thread: a job, or the end
    std::condition_variable idle;  // for the run: nothing waits or runs
    std::deque<job> queue;
    std::vector<child> running;
    bool closing = false;  // no more jobs: the thread ends once all are done
    bool abandon = false;  // the thread ends now, starting nothing more
    std::uint64_t dropped = 0;  // not yet told
    std::vector<failure_note> failures;  // not yet told
    std::vector<std::string> failed_rules;  // told once each
    std::thread thread;

    void note_failure(const std::string& rule, command_notices::failure how, int value) {
        for (const std::string& r : failed_rules)
            if (r == rule) return;
        failed_rules.push_back(rule);
        failures.push_back({rule, how, value});
    }

    // Runs on the thread, without the lock: the command started with the
    // input on its standard input; false with the error when it cannot be.
    static int start(const std::string& command, const job& j, pid_t& pid) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return errno;
        // The input fits the pipe (the largest object is well under 64
        // KiB), so the write never waits for the command to read.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::string variable = "VARNOK_WATCH=" + j.rule;
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 13) != "VARNOK_WATCH=") env.push_back(*e);
        env.push_back(variable.data());
        env.push_back(nullptr);
        char sh[] = "/bin/sh", dash_c[] = "-c";
        std::string text = command;
        char* argv[] = {sh, dash_c, text.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        // Its output would land in the report: it goes where the
        // messages go.
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Nothing else of the run's: a command left running must not hold
        // the report's pipe or an output file open.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        sigaddset(&defaults, SIGUSR1);
        sigaddset(&defaults, SIGHUP);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int error = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, env.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (error == 0) {
            // What does not fit, or finds the command gone, is left out.
            const char* at = j.input.data();
            std::size_t left = j.input.size();
            while (left > 0) {
                ssize_t n = write(fds[1], at, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                at += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        close(fds[1]);
        return error;
    }

    // The thread: jobs started as room allows, commands reaped.
    void run() {
        std::unique_lock<std::mutex> lock(m);
        // A child's end wakes nothing here: it is looked for at times, more
        // seldom the longer nothing happens (a command that hangs costs a
        // few wake-ups a second).
        auto pause = std::chrono::milliseconds(1);
        while (true) {
            bool changed = false;
            for (std::size_t i = 0; i < running.size();) {
                int status = 0;
                pid_t r = waitpid(running[i].pid, &status, WNOHANG);
                if (r == 0 || (r < 0 && errno == EINTR)) {
                    ++i;
                    continue;
                }
                if (r > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                    note_failure(running[i].rule, command_notices::failure::STATUS, WEXITSTATUS(status));
                if (r > 0 && WIFSIGNALED(status))
                    note_failure(running[i].rule, command_notices::failure::SIGNAL, WTERMSIG(status));
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
            }
            while (!abandon && running.size() < limits.running && !queue.empty()) {
                job j = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                pid_t pid = 0;
                int error = start(command, j, pid);
                lock.lock();
                if (error != 0) {
                    note_failure(j.rule, command_notices::failure::NOT_STARTED, error);
                } else {
                    running.push_back({pid, std::move(j.rule)});
                }
                changed = true;
            }
            if (queue.empty() && running.empty()) idle.notify_all();
            if (abandon || (closing && queue.empty() && running.empty())) return;
            if (running.empty()) {
                wake.wait(lock, [this] { return !queue.empty() || closing || abandon; });
            } else {
                pause = changed ? std::chrono::milliseconds(1) : std::min(pause * 2, std::chrono::milliseconds(200));
                wake.wait_for(lock, pause);
            }
        }
    }
};

watch_command::watch_command(std::string command, command_notices& notices, bool (*stopping)(),
                             command_limits limits)
    : s_(std::make_unique<state>()), notices_(notices), stopping_(stopping), limits_(limits) {
    s_->command = std::move(command);
    s_->limits = limits;
    // The thread takes no signal: each stays the run's, to wake its waits.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        s_->thread = std::thread([this] { s_->run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

watch_command::~watch_command() {
    {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->abandon = true;
    }
    s_->wake.notify_all();
    if (s_->thread.joinable()) s_->thread.join();
}

void watch_command::packet(const reported_packet& p) {
    if (p.marks.watch.empty()) return;
    std::string_view input = p.json();
    {
        std::lock_guard<std::mutex> lock(s_->m);
        for (std::string_view rule : p.marks.watch) {
            if (s_->queue.size() >= limits_.waiting) {
                ++s_->dropped;
                continue;
            }
            s_->queue.push_back({std::string(rule), std::string(input)});
        }
    }
    s_->wake.notify_all();
    tell();
}

void watch_command::before_wait() {
    tell();
    std::uint64_t dropped;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        dropped = s_->dropped;
        s_->dropped = 0;
    }
    if (dropped != 0) notices_.commands_dropped(dropped);
}

// The commands left after the wait at the end: asked to end, then made
// to, and reaped.
void watch_command::end_children() {
    for (const child& c : s_->running) kill(c.pid, SIGTERM);
    for (int round = 0; round < 100; ++round) {
        bool all = true;
        for (child& c : s_->running) {
            int status;
            if (c.pid > 0 && waitpid(c.pid, &status, WNOHANG) != 0) c.pid = -1;
            all = all && c.pid < 0;
        }
        if (all) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const child& c : s_->running) {
        if (c.pid < 0) continue;
        kill(c.pid, SIGKILL);
        int status;
        waitpid(c.pid, &status, 0);
    }
}

void watch_command::tell() {
    std::vector<failure_note> failures;
    {
        std::lock_guard<std::mutex> lock(s_->m);
        failures.swap(s_->failures);
    }
    for (const failure_note& f : failures) notices_.command_failed(f.rule, f.how, f.value);
}

bool watch_command::end(bool) {
    {
        std::lock_guard<std::mutex> lock(s_->m);
        if (stopping_ != nullptr && stopping_()) {
            // A stop waits for nothing: what waits is dropped, what runs
            // goes on by itself.
            s_->dropped += s_->queue.size();
            s_->queue.clear();
            s_->abandon = true;
        } else {
            s_->closing = true;
        }
    }
    s_->wake.notify_all();
    ended_ = true;
    return true;
}

void watch_command::drain() {
    if (!ended_ || drained_) return;
    drained_ = true;
    std::size_t left = 0;
    {
        std::unique_lock<std::mutex> lock(s_->m);
        bool done = s_->abandon || s_->idle.wait_for(lock, limits_.end_wait, [this] {
            return s_->queue.empty() && s_->running.empty();
        });
        if (!done) {
            s_->dropped += s_->queue.size();
            s_->queue.clear();
            s_->abandon = true;
            left = s_->running.size();
        }
    }
    s_->wake.notify_all();
    if (s_->thread.joinable()) s_->thread.join();
    if (left != 0) end_children();
    before_wait();
    if (left != 0) notices_.commands_ended(left);
}

#endif

}  // namespace varnok
