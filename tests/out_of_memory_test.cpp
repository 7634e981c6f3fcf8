// A run whose allocations fail from some point on. Replacing operator new
// reaches every allocation in the process, so this test has a binary of its
// own and changes nothing for the other unit tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "packet_fixture.hpp"
#include "tests/memory_source.hpp"

// Allocation can be refused from a point of a run on; off, this is plain
// malloc and free.
namespace {
std::atomic<bool> refuse_new{false};

void* checked_alloc(std::size_t n) {
    if (refuse_new.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return checked_alloc(n); }
void* operator new[](std::size_t n) { return checked_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace varnok {
namespace {

const std::string SEPARATOR = "\n\n" + std::string(75, '=') + "\n";

// A sink that never allocates while writing, so that it keeps working when
// allocation is refused.
struct reserved_sink final : byte_sink {
    reserved_sink() { text.reserve(std::size_t{16} << 20); }
    bool write(const char* data, std::size_t len) override {
        if (text.size() + len > text.capacity()) return false;
        text.append(data, len);
        return true;
    }
    std::string text;
};

// Refuses allocation once the run has read `arm_at` bytes.
class arming_source final : public byte_source {
  public:
    arming_source(std::string_view data, std::size_t step, std::size_t arm_at) : src_(data, step), arm_at_(arm_at) {}
    bool rewind() override { return src_.rewind(); }
    long read(std::uint8_t* dst, std::size_t cap) override {
        if (src_.pos() >= arm_at_) refuse_new = true;
        return src_.read(dst, cap);
    }

  private:
    test::step_source src_;
    std::size_t arm_at_;
};

TEST(RunCoreOutOfMemory, KeepsTheReportSoFar) {
    // Distinct MANs make the seen set grow; from the 100th packet on no
    // allocation succeeds. The report of the packets before the failure
    // must still be written, whole packets only, then the message, with
    // status 1.
    constexpr std::size_t PACKETS = 5000;
    const std::string body = "out of memory ....";
    std::string capture;
    for (std::uint32_t man = 1; man <= PACKETS; ++man) {
        std::vector<std::uint8_t> p = test::header_block({man, 0, 0, 2, man, 1, 0, 1, 0, 1});
        p.insert(p.end(), body.begin(), body.end());
        capture += test::capture_lines(packet_view(p));
    }
    const std::size_t packet_bytes = capture.size() / PACKETS;
    ASSERT_EQ(packet_bytes, 2 * 37 + 1u);

    // The whole report, with nothing refused.
    test::string_sink all, all_err;
    memory_source whole(capture);
    ASSERT_EQ(run_core(0, whole, all, all_err), EXIT_OK);
    ASSERT_EQ(test::count_of(all.text, SEPARATOR), PACKETS);

    reserved_sink out, err;
    arming_source src(capture, packet_bytes, 100 * packet_bytes);
    int status = run_core(0, src, out, err);
    refuse_new = false;
    EXPECT_EQ(status, EXIT_FAILURE_RUN);
    EXPECT_EQ(err.text, "\nOut of memory.\n");
    // the start of the whole report, ending where a packet's report ends
    ASSERT_LE(out.text.size(), all.text.size());
    EXPECT_TRUE(all.text.compare(0, out.text.size(), out.text) == 0)
        << "the output is not the reports of the first packets";
    EXPECT_EQ(all.text.compare(out.text.size(), SEPARATOR.size(), SEPARATOR), 0) << "a packet's report was cut";
    std::size_t reported = test::count_of(out.text, SEPARATOR);
    EXPECT_GE(reported, 99u) << "packets read before allocation failed are missing";
    EXPECT_LT(reported, PACKETS);
}

}  // namespace
}  // namespace varnok
