#pragma once
// The report's writer thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <semaphore>
#include <thread>

#include "base/out.hpp"
#include "cli/streams.hpp"

namespace varnok {

// Output to a regular file, where the kernel's copy into the file takes
// longer than making the report: a thread of its own writes one block
// while the next is filled. The first failed write ends the writing; it
// shows at the next block handed over, or when the run drains its output.
class file_writer final : public byte_sink {
  public:
    // Throws std::bad_alloc, or std::system_error when no thread can be had.
    explicit file_writer(stream_sink& out)
        : out_(out), blocks_{std::make_unique<char[]>(BLOCK), std::make_unique<char[]>(BLOCK)},
          thread_([this] { loop(); }) {}
    ~file_writer() {
        drain();
        quit_ = true;
        asked_.release();
        thread_.join();
    }
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;

    bool write(const char* data, std::size_t len) override;
    bool drain() override;
    bool take_back(std::uint64_t from) override { return drain() && out_.take_back(from); }

    // The bytes of each of its two blocks.
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;

  private:
    void hand_over();
    void loop();

    stream_sink& out_;
    std::unique_ptr<char[]> blocks_[2];
    int current_ = 0;  // the block being filled
    std::size_t fill_ = 0;
    const char* job_ = nullptr;  // the block being written
    std::size_t job_size_ = 0;
    std::binary_semaphore asked_{0}, idle_{1};
    std::atomic<bool> failed_{false};
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace varnok
