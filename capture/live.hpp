#pragma once
// Live input: standard input as it arrives, and a capture file that the
// receiving program is still writing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/reader.hpp"

namespace varnok {

// What a followed capture tells its run about the file under its name.
enum class follow_event {
    TRUNCATED,    // shorter than what was read: read again from the start
    REWRITTEN,    // the bytes read so far are not there any more: the same
    REPLACED,     // another file has the name: read from its start
    MISSING,      // nothing has the name: wait for it
    UNREADABLE,   // the name cannot be opened (error says why): wait
    NOT_REGULAR,  // the name is a folder, a socket, a FIFO...: wait
    APPEARED,     // a file has the name again: read from its start
    OPENED,       // the name opens now: read from its start
    BACK,         // the open file has the name again: read on
    NO_WRITER,    // a FIFO that nothing has written to yet: wait
};

// The run's side of a live source: a source that is about to wait for more
// input first has the report made so far handed out, and a followed
// capture tells of a change of file.
struct live_events {
    // False once the output has failed: waiting on would be for nothing.
    virtual bool before_wait() = 0;
    // True once the run is asked to stop (a followed capture only).
    virtual bool stop_requested() = 0;
    // error: the system's error number for UNREADABLE, else 0.
    virtual void notice(follow_event event, std::string_view path, int error) = 0;
    // Standard output's reader has gone while the input was idle.
    virtual void output_closed() = 0;

  protected:
    ~live_events() = default;
};

// "-": standard input to its end, with nothing to seek; or a FIFO named
// for --follow, read the same way (fifo: its descriptor, and path its
// name, told of while nothing has been written to it). Before a read that
// would block, the report made so far goes out. output_fd (or -1): a pipe
// or socket whose reader's going ends the wait. A stop ends it as the end
// of the input would, with an unfinished last line left out.
class stdin_source final : public byte_source {
  public:
    stdin_source(live_events& events, int output_fd = -1, int fifo = -1, std::string path = {});
    ~stdin_source();
    stdin_source(const stdin_source&) = delete;
    stdin_source& operator=(const stdin_source&) = delete;
    bool rewind() override { return true; }
    long read(std::uint8_t* dst, std::size_t cap) override;
    std::int64_t received_ms() const override { return received_ms_; }
    bool interrupted() const override { return stopped_; }

  private:
    live_events& events_;
    int output_fd_;
    int fd_;
    std::string path_;
    std::int64_t received_ms_ = -1;
    bool stopped_ = false;
#ifdef _WIN32
    bool short_read_ = false;
#else
    bool may_block_ = true;  // a pipe or a terminal, not a regular file
    bool told_ = false;  // the FIFO's wait for a writer
#endif
};

// A capture file read past its end, as tail -F reads it: at the end it
// waits for what is appended (an unfinished line stays pending in the
// reader). After each read past the start, at every wake and at the end
// it looks at the open file, wherever its name has gone: truncated, or no
// longer holding the bytes read so far (the first 4 KiB of them are
// compared), it ends this file's input and is read again from the start
// (a read that may hold the new bytes at the old offset is dropped). At
// every wake and at the end it looks at the name too: another file there
// is taken once the old one is read to its end; a name that is missing or
// cannot be opened is waited on, with one notice for each state. Only a
// rewrite that keeps the first bytes and grows goes unseen. It ends when
// the run is asked to stop.
class follow_source final : public byte_source {
  public:
    // fd: the capture opened (owned from now on), or -1 when it could not
    // be; output_fd as for stdin_source.
    follow_source(int fd, std::string path, live_events& events, int output_fd = -1);
    ~follow_source();
    follow_source(const follow_source&) = delete;
    follow_source& operator=(const follow_source&) = delete;

    bool rewind() override;
    long read(std::uint8_t* dst, std::size_t cap) override;
    std::int64_t received_ms() const override { return received_ms_; }
    bool interrupted() const override { return stopped_; }
    bool next_file() override;

  private:
    enum class pending { NONE, RESTART, SWITCH };

    void look();
    bool rewritten(std::int64_t size);
    bool same_bytes_at_start();
    int open_fresh();
    void report(int problem);
    void watch_file();
    bool wait();

    int fd_;
    std::string path_;
    live_events& events_;
    int output_fd_;
    std::int64_t pos_ = 0;  // bytes read since the file's start
    std::int64_t received_ms_ = -1;
    // The first bytes read, to tell a rewrite from an append.
    std::array<std::uint8_t, 4096> head_{};
    std::size_t head_len_ = 0;
    int fresh_ = -1;  // another file at the name, taken at the old one's end
    // Another file at the name, with no descriptor to spare for it: it is
    // opened once the old one is read to its end and closed.
    bool reopen_ = false;
    pending pending_ = pending::NONE;
    follow_event pending_event_ = follow_event::TRUNCATED;
    int problem_ = 0;  // what was last told of a name that does not open
    bool look_due_ = false;  // after a wake: look before reading on
    bool looked_ = false;  // nothing read since the last look
    bool stopped_ = false;
    int notify_fd_ = -1;
    int file_watch_ = -1;
};

// The system clock in milliseconds since 1970 (UTC).
std::int64_t now_ms();

}  // namespace varnok
