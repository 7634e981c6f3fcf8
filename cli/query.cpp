#include "cli/query.hpp"

#include <vector>

#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "cli/selection.hpp"

namespace varnok {
namespace {

class query_filter final : public packet_filter {
  public:
    query_filter(packet_selection s, bool watch_only) : s_(std::move(s)), watch_only_(watch_only) {
        grep_.grep = s_.grep;
    }
    bool passes(const packet_fields& f, packet_view packet) const override {
        // The header's rules on the packet's bytes; of the body's, the
        // kind and the leftover bytes as they were found, and the text
        // decoded again only when a text is asked for.
        packet_marks marks;
        marks.repeat = f.repeat;
        marks.bad_crc = f.bad_crc;
        if (!passes_header(s_, packet, marks)) return false;
        if (s_.bodies != 0 && (s_.bodies >> f.body_kind & 1u) == 0) return false;
        if (s_.leftover && !f.leftover) return false;
        if (watch_only_ && !f.watched) return false;
        return grep_.grep.empty() || passes_body(grep_, decode_body(packet, body_tag{static_cast<body_kind>(f.body_kind), f.tag_at}), marks);
    }
    std::uint64_t count() const override { return s_.count; }

  private:
    packet_selection s_;
    packet_selection grep_;  // the texts alone
    bool watch_only_;
};

constexpr std::string_view NAMES[] = {"man",   "party", "type",       "body",    "grep",     "since",
                                      "until", "count", "no-repeats", "bad-crc", "leftover", "watch-only"};
constexpr std::string_view FLAGS[] = {"no-repeats", "bad-crc", "leftover", "watch-only"};

std::string names_text() {
    std::string t;
    for (std::string_view n : NAMES) {
        if (!t.empty()) t += ", ";
        t += n;
    }
    return t;
}

}  // namespace

std::unique_ptr<packet_filter> filter_of_query(std::string_view query, bool watching, std::string& error) {
    std::vector<std::string> args{"varnok"};
    bool watch_only = false;
    for (std::size_t from = 0; from <= query.size();) {
        std::size_t amp = query.find('&', from);
        std::string_view part = query.substr(from, amp == std::string_view::npos ? query.npos : amp - from);
        from = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        std::string name = url_decoded(part.substr(0, eq));
        bool known = false;
        for (std::string_view n : NAMES) known = known || n == name;
        if (!known) {
            error = "\"" + name + "\" is not a selection (" + names_text() + ")";
            return nullptr;
        }
        bool flag = false;
        for (std::string_view n : FLAGS) flag = flag || n == name;
        if (flag) {
            if (eq != std::string_view::npos && eq + 1 != part.size()) {
                error = name + " takes no value";
                return nullptr;
            }
            // The run's rules, which a query cannot give: asked of a run
            // that watches.
            if (name == "watch-only") {
                if (!watching) {
                    error = "--watch-only needs --watch";
                    return nullptr;
                }
                watch_only = true;
            } else {
                args.push_back("--" + name);
            }
            continue;
        }
        // A parameter without "=" is one with an empty value.
        args.push_back("--" + name + "=" + url_decoded(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)));
    }
    args.push_back("-");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    command_line cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    struct nowhere final : byte_sink {
        bool write(const char*, std::size_t) override { return true; }
    } sink;
    error_sink told(sink);
    if (cl.action == command_line::BAD_VALUE) {
        error = told.bad_value_text(cl.bad);
        return nullptr;
    }
    if (cl.action == command_line::CONFLICT) {
        error = std::string(cl.conflict_first) + " cannot be combined with " + std::string(cl.conflict_second);
        return nullptr;
    }
    if (cl.action == command_line::EMPTY_RANGE) {
        error = told.empty_range_text(cl.select.since_given, cl.select.until_given);
        return nullptr;
    }
    if (cl.action != command_line::RUN) {
        error = "the query asks for nothing that can be selected";
        return nullptr;
    }
    return std::make_unique<query_filter>(std::move(cl.select), watch_only);
}

}  // namespace varnok
