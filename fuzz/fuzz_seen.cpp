// libFuzzer target: the seen set against a plain model, with allocations
// that fail on request, and the run when memory runs out.
//
// Input: bytes 0-7 the set's seed (little-endian); bytes 8-9 how many
// allocations succeed before one fails (0xFFFF: none fails); then records
// of five bytes: kind, a 24-bit MAN, a packet ID. A kind with bit 7 set
// adds ((kind & 63) + 1) * 64 distinct MANs from that MAN on, so the index
// and the chunks have to grow; bit 6 of such a kind also reports a capture
// of those packets through run_core with the same failing allocation.
// After a failed allocation the set must be as it was: the model is not
// changed, and every later answer must still agree with it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "cli/run.hpp"
#include "tests/memory_source.hpp"
#include "capture/seen.hpp"
#include "fuzz/harness.hpp"

namespace {

// Allocations left before one fails; only counted while armed.
std::size_t budget = SIZE_MAX;
bool armed = false;

void* allocate(std::size_t n) {
    if (armed) {
        if (budget == 0) {
            armed = false;  // one failure per request
            throw std::bad_alloc();
        }
        --budget;
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The fuzzer's own allocations, never failed; all of them end in free.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace varnok;

using fuzz_harness::check;
using fuzz_harness::string_sink;

void put_hex(std::string& s, std::uint32_t v, int bytes) {
    constexpr char digits[] = "0123456789ABCDEF";
    for (int b = bytes - 1; b >= 0; --b) {
        s += digits[(v >> (8 * b + 4)) & 15];
        s += digits[(v >> (8 * b)) & 15];
    }
}

// One two-block packet of each MAN, the first heard twice.
std::string capture_of(std::uint32_t first, std::size_t count, std::uint8_t id) {
    std::string s;
    for (std::size_t i = 0; i <= count; ++i) {
        std::uint32_t man = (first + static_cast<std::uint32_t>(i == count ? 0 : i)) & 0xFFFFFF;
        put_hex(s, man, 3);
        s += "010002000001000002000000000000";
        put_hex(s, id, 1);
        s += "\n48656c6c6f2c20726164696f20776f726c64\n\n";
    }
    return s;
}

// The run under the same failing allocation: the whole report, or the
// start of it and the out-of-memory message.
void check_run(const std::string& capture, std::size_t allowed) {
    memory_source ref_in(capture);
    string_sink ref_out, ref_err;
    check(run_core(0, ref_in, ref_out, ref_err) == EXIT_OK && ref_err.data.empty());

    memory_source in(capture);
    string_sink out, err;
    // Room reserved up front, so that the sinks themselves never allocate.
    out.data.reserve(ref_out.data.size());
    err.data.reserve(256);
    out.limit = ref_out.data.size();
    err.limit = 256;
    budget = allowed;
    armed = true;
    int status = run_core(0, in, out, err);
    bool failed = !armed && budget == 0;
    armed = false;
    if (!failed) {
        check(status == EXIT_OK && out.data == ref_out.data && err.data.empty());
        return;
    }
    check(status == EXIT_FAILURE_RUN && err.data == "\nOut of memory.\n");
    check(ref_out.data.compare(0, out.data.size(), out.data) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t HEAD = 10, RECORD = 5;
    if (size < HEAD) {
        seen_set any;  // the run's own seed
        check(!any.test_and_add(1, 2) && any.test_and_add(1, 2) && any.distinct_mans() == 1);
        return 0;
    }
    std::uint64_t seed;
    std::memcpy(&seed, data, 8);
    std::size_t allowed = data[8] | (std::size_t{data[9]} << 8);
    if (allowed == 0xFFFF) allowed = SIZE_MAX;

    std::map<std::uint32_t, std::set<std::uint8_t>> model;
    seen_set seen(seed);
    seen_set twin(seed);
    check(seen.hash(0xABCDEF) == twin.hash(0xABCDEF));
    budget = allowed;
    bool ran = false;
    auto add = [&](std::uint32_t man, std::uint8_t id) {
        armed = budget != SIZE_MAX;
        try {
            bool was = seen.test_and_add(man, id);
            armed = false;
            check(was == !model[man].insert(id).second);
        } catch (const std::bad_alloc&) {
            armed = false;
            budget = SIZE_MAX;
            check(model.find(man) == model.end());  // only a new MAN allocates
        }
        check(seen.distinct_mans() == model.size());
    };
    for (std::size_t at = HEAD; at + RECORD <= size; at += RECORD) {
        std::uint8_t kind = data[at];
        std::uint32_t man = (std::uint32_t{data[at + 1]} << 16) | (data[at + 2] << 8) | data[at + 3];
        std::uint8_t id = data[at + 4];
        if (!(kind & 128)) {
            add(man, id);
            continue;
        }
        std::size_t count = (std::size_t{kind & 63u} + 1) * 64;
        for (std::size_t i = 0; i < count; ++i) add((man + static_cast<std::uint32_t>(i)) & 0xFFFFFF, id);
        if ((kind & 64) && !ran) {
            ran = true;  // one run per input keeps each input fast
            check_run(capture_of(man, count, id), allowed);
        }
    }
    armed = false;
    budget = SIZE_MAX;
    // Every recorded pair is there, and its MAN with another ID is not.
    for (const auto& [man, ids] : model) {
        for (std::uint8_t id : ids) check(seen.test_and_add(man, id));
        if (ids.size() < 256) {
            std::uint8_t other = 0;
            while (ids.count(other)) ++other;
            check(!seen.test_and_add(man, other));
        }
    }
    return 0;
}
