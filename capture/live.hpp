#pragma once
// Live input: standard input as it arrives, and a capture file that the
// receiving program is still writing.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "capture/reader.hpp"

namespace varnok {

// What a followed capture may tell its run.
enum class follow_event { TRUNCATED, REPLACED };

// The run's side of a live source: a source that is about to wait for more
// input first has the report made so far handed out, and a followed
// capture tells of a change of file.
struct live_events {
    // False once the output has failed: waiting on would be for nothing.
    virtual bool before_wait() = 0;
    // True once the run is asked to stop (a followed capture only).
    virtual bool stop_requested() = 0;
    virtual void notice(follow_event event, std::string_view path) = 0;

  protected:
    ~live_events() = default;
};

// "-": standard input to its end, with nothing to seek. Before a read that
// would block, the report made so far goes out.
class stdin_source final : public byte_source {
  public:
    explicit stdin_source(live_events& events);
    bool rewind() override { return true; }
    long read(std::uint8_t* dst, std::size_t cap) override;
    std::int64_t received_ms() const override { return received_ms_; }

  private:
    live_events& events_;
    std::int64_t received_ms_ = -1;
#ifdef _WIN32
    bool short_read_ = false;
#else
    bool may_block_ = true;  // a pipe or a terminal, not a regular file
#endif
};

// A capture file read past its end: at the end it waits for what is
// appended (an unfinished line stays pending in the reader), starts again
// when the file is truncated or replaced, and ends only when the run is
// asked to stop. The stream stays open and keeps its descriptor throughout.
class follow_source final : public byte_source {
  public:
    follow_source(std::FILE* stream, std::string path, live_events& events);
    ~follow_source();
    follow_source(const follow_source&) = delete;
    follow_source& operator=(const follow_source&) = delete;

    bool rewind() override;
    long read(std::uint8_t* dst, std::size_t cap) override;
    std::int64_t received_ms() const override { return received_ms_; }

  private:
    bool truncated();
    bool replaced();
    void switch_to_new_file();
    void watch();
    void wait();

    int fd_;
    std::string path_;
    live_events& events_;
    std::int64_t pos_ = 0;  // bytes read since the last start
    std::int64_t received_ms_ = -1;
    bool replace_pending_ = false;
    int notify_fd_ = -1;
    int file_watch_ = -1;
};

// The system clock in milliseconds since 1970 (UTC).
std::int64_t now_ms();

}  // namespace varnok
