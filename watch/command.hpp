#pragma once
// --on-watch: a command of the user's run for each packet that a watch
// rule matches, through /bin/sh -c, with the packet's JSON object on its
// standard input and the rule's name in VARNOK_WATCH. Nothing from the air
// reaches its command line or environment. The report never waits for a
// command: at most `running` run at once, `waiting` more are held, and a
// match beyond them is dropped and counted. The commands are started and
// reaped on a thread of the runner's own; what is to be told is told on
// the run's thread, at the next packet, wait or end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "report/output.hpp"

namespace varnok {

// What the runner tells, on the run's thread.
class command_notices {
  public:
    // The first failure of a rule's command: its exit status, or the
    // signal that ended it, or the system's error when it could not be
    // started.
    enum class failure { STATUS, SIGNAL, NOT_STARTED };
    virtual void command_failed(std::string_view rule, failure how, int value) = 0;
    // Matches dropped since the last telling, the queue being full.
    virtual void commands_dropped(std::uint64_t matches) = 0;
    // Commands still running when the wait at the end ran out, ended.
    virtual void commands_ended(std::size_t commands) = 0;

  protected:
    ~command_notices() = default;
};

struct command_limits {
    std::size_t running = 4;
    std::size_t waiting = 64;
    // At the end of a finished capture, how long the commands left are
    // waited for (those waiting are started in that time too).
    std::chrono::milliseconds end_wait{30000};
};

// Whether this build can run commands (not on Windows).
bool commands_built_in();

class watch_command final : public run_output {
  public:
    // stopping: whether the run was stopped (a follow's SIGINT), which
    // waits for nothing at its end. Throws std::system_error when its
    // thread cannot be made.
    watch_command(std::string command, command_notices& notices, bool (*stopping)(), command_limits limits = {});
    ~watch_command() override;
    std::string_view name() const override { return "--on-watch"; }
    bool uses_body(const packet_marks& marks) const override { return !marks.watch.empty(); }
    void packet(const reported_packet& p) override;
    void before_wait() override;
    // Has no place for a read error: leaves it to the other outputs.
    bool end(bool read_failed) override;
    // After the end of a finished capture, the commands left are waited
    // for here, once the outputs before this one are out.
    void drain() override;

    struct state;

  private:
    void tell();
    void end_children();
    std::unique_ptr<state> s_;
    command_notices& notices_;
    bool (*stopping_)();
    command_limits limits_;
    bool ended_ = false, drained_ = false;
};

}  // namespace varnok
