#pragma once
// The texts of --grep, found in a body's text in any case (ASCII): one
// text alone, or all the watch rules' texts in one pass whatever their
// number.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/packet.hpp"
#include "base/simd.hpp"

namespace varnok {

// Whether text holds needle (lowered, not empty) in any case (ASCII).
bool holds_text(packet_view text, std::string_view needle);

// Many texts searched at once. Where the processor has byte shuffles
// (ssse3 and up) and the texts are few enough, each step looks at 16 or
// 32 places for the first three bytes of every text at once and only the
// rare places that pass are compared in full; otherwise one automaton of
// all texts reads each byte once; past its size, the texts one by one.
class text_search {
  public:
    // texts: lowered here (none: nothing is found). level: the highest vector
    // instructions the search may use (capped at what the processor has).
    explicit text_search(std::vector<std::string> texts, simd_level level = simd_active());
    ~text_search();
    text_search(const text_search&) = delete;
    text_search& operator=(const text_search&) = delete;

    std::size_t size() const;
    // Sets bit k of found (at least (size() + 63) / 64 words) for each
    // text k that text holds; other bits are left as they are.
    void scan(packet_view text, std::uint64_t* found) const;

    // How the texts are searched, for the tests to reach each way.
    enum method { PREFILTER, AUTOMATON, ONE_BY_ONE };
    method used() const;

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

}  // namespace varnok
