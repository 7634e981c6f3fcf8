#pragma once
// What the fuzz targets share: a failed check ends the run as a finding,
// and a sink that collects the output in memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/out.hpp"

namespace fuzz_harness {

inline void check(bool ok) {
    if (!ok) std::abort();
}

struct string_sink final : varnok::byte_sink {
    std::string data;
    std::size_t limit = SIZE_MAX;  // fail a write that would go past it
    bool write(const char* p, std::size_t len) override {
        if (len > limit - data.size()) return false;
        data.append(p, len);
        return true;
    }
};

}  // namespace fuzz_harness
