#pragma once
// A served list's or stream's query (?party=2101234&type=text&since=...)
// as the selection options with the same names: the same rules, the same
// errors.

#include <memory>
#include <string>
#include <string_view>

#include "serve/feed.hpp"

namespace varnok {

// Null with the message in `error` for a parameter that is not one of the
// selection options or a value that the option does not take. watching:
// the run has watch rules, which watch-only asks of a packet.
std::unique_ptr<packet_filter> filter_of_query(std::string_view query, bool watching, std::string& error);

}  // namespace varnok
