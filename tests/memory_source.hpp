#pragma once
// Captures in memory for the tests, the fuzz targets and the benchmark,
// and the run over them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/ranges.hpp"
#include "capture/reader.hpp"
#include "cli/run.hpp"

namespace varnok {

class memory_source final : public byte_source {
  public:
    explicit memory_source(std::string_view bytes, bool seekable = true) : bytes_(bytes), seekable_(seekable) {}
    bool rewind() override {
        if (!seekable_) return false;
        pos_ = 0;
        return true;
    }
    long read(std::uint8_t* dst, std::size_t cap) override {
        std::size_t n = std::min(cap, bytes_.size() - pos_);
        std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool seekable_;
};

// As memory_source, but every read from fail_at on fails, and none reads
// past it, as a file's bad spot.
class failing_source final : public byte_source {
  public:
    explicit failing_source(std::string_view bytes, std::size_t fail_at = SIZE_MAX) : bytes_(bytes), fail_at_(fail_at) {}
    bool rewind() override {
        pos_ = 0;
        return true;
    }
    long read(std::uint8_t* dst, std::size_t cap) override {
        if (pos_ >= fail_at_ && pos_ < bytes_.size()) return -1;
        std::size_t n = std::min({cap, bytes_.size() - pos_, fail_at_ - pos_});
        std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0, fail_at_;
};

// The report in a string; a write that would take it past `limit` fails,
// with its bytes up to the limit kept.
struct limited_sink final : byte_sink {
    std::string data;
    std::size_t limit = SIZE_MAX;
    bool write(const char* p, std::size_t len) override {
        if (len > limit - data.size()) {
            data.append(p, limit - data.size());
            return false;
        }
        data.append(p, len);
        return true;
    }
};

// The same bytes for a run on several threads: read at any offset, failing
// as failing_source does.
class memory_ranges final : public range_source {
  public:
    explicit memory_ranges(std::string_view bytes, std::size_t fail_at = SIZE_MAX) : bytes_(bytes), fail_at_(fail_at) {}
    long read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t cap) override {
        if (offset >= bytes_.size()) return 0;
        if (offset >= fail_at_) return -1;
        std::size_t n = std::min({cap, bytes_.size() - static_cast<std::size_t>(offset),
                                  fail_at_ - static_cast<std::size_t>(offset)});
        std::memcpy(dst, bytes_.data() + offset, n);
        return static_cast<long>(n);
    }

  private:
    std::string_view bytes_;
    std::size_t fail_at_;
};

// The text report of a run with only -m set.
inline int run_core(std::int32_t man_filter, byte_source& in, byte_sink& out, byte_sink& err) {
    run_options o;
    o.man_filter = man_filter;
    return run_core(o, in, out, err);
}

}  // namespace varnok
