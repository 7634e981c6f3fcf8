#pragma once
// A finished file read ahead on a thread of its own: the kernel's copy of
// the next chunks overlaps the work on this one. The chunks are lent to
// the piece reader as they are, in a ring, so nothing is copied twice.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/reader.hpp"

namespace varnok {

class read_ahead_source final : public byte_source {
  public:
    static constexpr std::size_t DEFAULT_CHUNK = std::size_t{1} << 17;
    static constexpr std::size_t DEFAULT_SLOTS = 8;

    // Reads `in` in chunks of `chunk` bytes (a multiple of 4096), up to
    // `slots` of them ahead (at least 3), on a thread made here that
    // begins to read at the first borrow (so that a rewind can come
    // first). Throws std::bad_alloc when the ring cannot be had, and
    // std::system_error when the thread cannot.
    explicit read_ahead_source(byte_source& in, std::size_t chunk = DEFAULT_CHUNK, std::size_t slots = DEFAULT_SLOTS);
    ~read_ahead_source();
    read_ahead_source(const read_ahead_source&) = delete;
    read_ahead_source& operator=(const read_ahead_source&) = delete;

    // Before the first borrow only.
    bool rewind() override;
    // The same bytes, copied: for a reader that does not borrow.
    long read(std::uint8_t* dst, std::size_t cap) override;
    bool lends() const override { return true; }
    long borrow(std::uint8_t*& chunk) override;
    void give_back() override;

  private:
    // A slot's size when filled; EMPTY while the thread may fill it.
    static constexpr long EMPTY = -2;
    void loop();
    std::uint8_t* chunk_of(std::size_t slot) const { return ring_.get() + slot * stride_ + LEND_HEADROOM; }

    byte_source& in_;
    const std::size_t chunk_, slots_, stride_;
    struct ring_free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t[], ring_free> ring_;
    std::vector<long> size_;  // per slot: EMPTY, or what the read gave (0: end, -1: error)

    std::mutex m_;
    std::condition_variable filled_, freed_;
    std::size_t free_ = 0;  // slots EMPTY
    bool started_ = false, quit_ = false;
    bool reader_waits_ = false, borrower_waits_ = false;
    std::thread thread_;

    // The borrower's side: the next slot to borrow, the oldest one held,
    // and how many it holds.
    std::size_t next_ = 0, oldest_ = 0, held_ = 0;
    bool ended_ = false;  // the end or an error was lent: it is lent again
    long last_ = 0;
    // For read(): the rest of the chunk lent last.
    const std::uint8_t* copy_from_ = nullptr;
    std::size_t copy_left_ = 0;
};

}  // namespace varnok
