// The message tags in a body area.

#include <string_view>

#include "report/report.hpp"

namespace varnok {
namespace {

constexpr std::string_view MIME_TAG = "CMIME";
constexpr std::string_view ICAL_TAG = "CICAL";

}  // namespace

bool body_has_tag(packet_view area, std::string_view tag, std::size_t length) {
    // The last byte of the area never counts, and zero bytes do not end it.
    if (length == 0) return false;
    packet_view searched = get_bytes(area, 0, length - 1);
    std::string_view text(reinterpret_cast<const char*>(searched.data()), searched.size());
    return text.find(tag) != std::string_view::npos;
}

body_kind find_body_kind(packet_view area) {
    // Both tags start with "C", so one pass over the candidates finds either;
    // an e-mail tag anywhere wins over a calendar tag.
    static_assert(MIME_TAG[0] == ICAL_TAG[0] && MIME_TAG.size() == ICAL_TAG.size());
    packet_view searched = get_bytes(area, 0, BODY_AREA_SIZE - 1);
    std::string_view text(reinterpret_cast<const char*>(searched.data()), searched.size());
    bool ical = false;
    for (std::size_t at = text.find(MIME_TAG[0]); at != std::string_view::npos; at = text.find(MIME_TAG[0], at + 1)) {
        std::string_view rest = text.substr(at + 1, MIME_TAG.size() - 1);
        if (rest == MIME_TAG.substr(1)) return BODY_MIME;
        if (rest == ICAL_TAG.substr(1)) ical = true;
    }
    return ical ? BODY_ICAL : BODY_PLAIN;
}

}  // namespace varnok
