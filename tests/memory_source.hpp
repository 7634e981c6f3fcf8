#pragma once
// Captures in memory for the tests, the fuzz targets and the benchmark,
// and the run over them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// The text report of a run with only -m set.
inline int run_core(std::int32_t man_filter, byte_source& in, byte_sink& out, byte_sink& err) {
    run_options o;
    o.man_filter = man_filter;
    return run_core(o, in, out, err);
}

}  // namespace varnok
