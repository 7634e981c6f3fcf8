#include "cli/query.hpp"

#include <vector>

#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "cli/selection.hpp"

namespace varnok {
namespace {

class query_filter final : public packet_filter {
  public:
    explicit query_filter(packet_selection s) : s_(std::move(s)) {}
    bool passes(const packet_fields& f) const override {
        // The header's rules on the header block kept; of the body's, the
        // kind and the leftover bytes as they were found.
        packet_marks marks;
        marks.repeat = f.repeat;
        marks.bad_crc = f.bad_crc;
        if (!passes_header(s_, packet_view(f.head.data(), f.head.size()), marks)) return false;
        if (s_.bodies != 0 && (s_.bodies >> f.body_kind & 1u) == 0) return false;
        return !s_.leftover || f.leftover;
    }
    std::uint64_t count() const override { return s_.count; }

  private:
    packet_selection s_;
};

constexpr std::string_view NAMES[] = {"man", "party", "type", "body", "since", "until", "count", "no-repeats", "bad-crc",
                                      "leftover"};
constexpr std::string_view FLAGS[] = {"no-repeats", "bad-crc", "leftover"};

}  // namespace

std::unique_ptr<packet_filter> filter_of_query(std::string_view query, std::string& error) {
    std::vector<std::string> args{"varnok"};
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
            error = "\"" + name +
                    "\" is not a selection (man, party, type, body, since, until, count, no-repeats, bad-crc, leftover)";
            return nullptr;
        }
        bool flag = false;
        for (std::string_view n : FLAGS) flag = flag || n == name;
        if (flag) {
            if (eq != std::string_view::npos && eq + 1 != part.size()) {
                error = name + " takes no value";
                return nullptr;
            }
            args.push_back("--" + name);
            continue;
        }
        // A parameter without "=" is one with an empty value.
        args.push_back("--" + name + "=" + url_decoded(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)));
    }
    args.push_back("-");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    command_line cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    if (cl.action == command_line::BAD_VALUE) {
        struct nowhere final : byte_sink {
            bool write(const char*, std::size_t) override { return true; }
        } sink;
        error = error_sink(sink).bad_value_text(cl.bad);
        return nullptr;
    }
    if (cl.action == command_line::CONFLICT) {
        error = std::string(cl.conflict_first) + " cannot be combined with " + std::string(cl.conflict_second);
        return nullptr;
    }
    if (cl.action != command_line::RUN) {
        error = "the query asks for nothing that can be selected";
        return nullptr;
    }
    return std::make_unique<query_filter>(std::move(cl.select));
}

}  // namespace varnok
