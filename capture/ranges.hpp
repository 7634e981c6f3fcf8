#pragma once
// A capture that can be read at any offset, and parts of it as byte
// sources: what reading one regular file on several threads needs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "capture/reader.hpp"

namespace varnok {

struct range_source {
    // Up to cap bytes from offset into dst: the count, 0 at the end, -1 on
    // a read error. Called from several threads at once.
    virtual long read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t cap) = 0;

  protected:
    ~range_source() = default;
};

// An open regular file.
class file_ranges final : public range_source {
  public:
    explicit file_ranges(std::FILE* f);
    long read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t cap) override;

  private:
    int fd_;
#ifdef _WIN32
    std::mutex seek_;  // no positioned read there: a seek and a read in turn
#endif
};

// The bytes from `from` up to `to` (NO_END: to the end of the source).
class range_part final : public byte_source {
  public:
    static constexpr std::uint64_t NO_END = UINT64_MAX;
    range_part(range_source& src, std::uint64_t from, std::uint64_t to) : src_(src), from_(from), to_(to), at_(from) {}
    bool rewind() override {
        at_ = from_;
        return true;
    }
    long read(std::uint8_t* dst, std::size_t cap) override;
    // The source ended before `to`.
    bool ended_early() const { return ended_early_; }

  private:
    range_source& src_;
    std::uint64_t from_, to_, at_;
    bool ended_early_ = false;
};

// Where a part may start, at or after `at`: right after the first empty
// line (a line feed after a line feed) within `look` bytes, else right
// after the first line feed there. NO_END when there is neither, or when
// the bytes cannot be read; the part before then runs on.
std::uint64_t part_start(range_source& src, std::uint64_t at, std::size_t look);

}  // namespace varnok
