// libFuzzer target: parse_command_line on argument vectors.
//
// Input: the arguments after the program name, separated by zero bytes (at
// most 40 arguments of at most 300 bytes each). Every vector is held
// against a small model of the rules written here, apart from the parser,
// and against itself with the long options moved to the end.

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/messages.hpp"
#include "cli/options.hpp"

namespace {

using varnok::command_line;

void check(bool ok) {
    if (!ok) std::abort();
}

// C's atoi in 32-bit arithmetic: white space, a sign, digits.
std::int32_t model_man(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' ||
                            s[i] == '\r'))
        ++i;
    bool minus = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) minus = s[i++] == '-';
    std::uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = (v * 10 + static_cast<unsigned>(s[i++] - '0')) % (1ull << 32);
    if (minus) v = ((1ull << 32) - v) % (1ull << 32);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

bool is_letter_option(const std::string& a, char lower) {
    return a == std::string{'-', lower} || a == std::string{'-', static_cast<char>(lower - 'a' + 'A')};
}

struct model_result {
    command_line::action_t action = command_line::HINT;
    std::string path;
    std::int32_t man = 0;
    bool json = false, stats = false, follow = false, html = false, no_repeats = false, by_time = false;
    std::string unknown, bad_option, bad_value;
    bool missing = false;
    std::vector<std::uint32_t> mans, parties;
    std::vector<int> types;  // codes, in any order, repeated
    unsigned bodies = 0;
    std::uint64_t count = 0;
    unsigned threads = 1;  // the last valid --threads
    bool threads_given = false;
};

std::string lower(std::string_view s) {
    std::string t(s);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The number in s, or more than limit when it is larger.
std::uint64_t capped(std::string_view s, std::uint64_t limit) {
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > limit) return limit + 1;
    }
    return v;
}

bool model_date(std::string_view t) {
    if (t.size() != 10 && t.size() != 16 && t.size() != 19) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
        if (want == '0' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != want) return false;
    }
    auto at = [&t](std::size_t i, std::size_t n) { return static_cast<int>(capped(t.substr(i, n), 99999)); };
    int y = at(0, 4), m = at(5, 2), d = at(8, 2);
    int days = m == 2 ? ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28)
               : m == 4 || m == 6 || m == 9 || m == 11 ? 30
                                                        : 31;
    if (m < 1 || m > 12 || d < 1 || d > days) return false;
    return t.size() < 16 || (at(11, 2) < 24 && at(14, 2) < 60 && (t.size() < 19 || at(17, 2) < 60));
}

// A selection option's value into r; false when it is not valid, with the
// part that is not in bad.
bool model_value(model_result& r, std::string_view option, std::string_view value, std::string& bad) {
    if (option == "--since" || option == "--until") {
        r.by_time = true;
        bad = value;
        return model_date(value);
    }
    if (option == "--threads") {
        bad = value;
        if (!all_digits(value) || capped(value, 1024) > 1024) return false;
        r.threads = static_cast<unsigned>(capped(value, 1024));
        r.threads_given = true;
        return true;
    }
    if (option == "--count") {
        bad = value;
        if (!all_digits(value) || value.find_first_not_of('0') == std::string_view::npos) return false;
        std::uint64_t n = capped(value, UINT64_MAX / 10 - 10);
        r.count = r.count == 0 ? n : std::min(r.count, n);
        return true;
    }
    for (std::size_t from = 0;;) {
        std::size_t comma = value.find(',', from);
        std::string item(value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        bad = item;
        if (option == "--man" || option == "--party") {
            if (!all_digits(item) || capped(item, 0xFFFFFF) > 0xFFFFFF) return false;
            (option == "--man" ? r.mans : r.parties).push_back(static_cast<std::uint32_t>(capped(item, 0xFFFFFF)));
        } else if (option == "--type") {
            static const char* const NAMES[] = {"", "text", "data", "status", "hp data"};
            std::string l = lower(item);
            if (all_digits(item) && capped(item, 255) <= 255) {
                r.types.push_back(static_cast<int>(capped(item, 255)));
            } else if (l == "unknown") {
                for (int c = 0; c < 256; ++c)
                    if (c < 1 || c > 4) r.types.push_back(c);
            } else {
                int found = 0;
                for (int c = 1; c <= 4; ++c)
                    if (l == NAMES[c]) found = c;
                if (found == 0) return false;
                r.types.push_back(found);
            }
        } else {
            static const char* const KINDS[] = {"dump", "email", "icalendar"};
            int found = -1;
            for (int k = 0; k < 3; ++k)
                if (lower(item) == KINDS[k]) found = k;
            if (found < 0) return false;
            r.bodies |= 1u << found;
        }
        if (comma == std::string_view::npos) return true;
        from = comma + 1;
    }
}

bool takes_value(std::string_view name) {
    for (std::string_view o : {"--man", "--party", "--type", "--body", "--since", "--until", "--count", "--threads"})
        if (name == o) return true;
    return false;
}

model_result model(const std::vector<std::string>& args) {
    model_result r;
    std::vector<std::string> rest;
    bool ended = false;
    std::optional<command_line::action_t> info;
    bool problem = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (ended || a.rfind("--", 0) != 0) {
            rest.push_back(a);
            continue;
        }
        std::string name = a.substr(0, a.find('='));
        if (a == "--") ended = true;
        else if (a == "--help") info = info.value_or(command_line::LONG_HELP);
        else if (a == "--version") info = info.value_or(command_line::VERSION);
        else if (a == "--json") r.json = true;
        else if (a == "--stats") r.stats = true;
        else if (a == "--follow") r.follow = true;
        else if (a == "--html") r.html = true;
        else if (a == "--no-repeats") r.no_repeats = true;
        else if (takes_value(name)) {
            bool inline_value = a.size() > name.size();
            if (!inline_value && i + 1 == args.size()) {
                if (!problem) r.bad_option = name, r.missing = true;
                problem = true;
                continue;
            }
            std::string value = inline_value ? a.substr(name.size() + 1) : args[++i];
            std::string bad;
            if (!model_value(r, name, value, bad)) {
                if (!problem) r.bad_option = name, r.bad_value = bad;
                problem = true;
            }
        } else if (!problem) {
            r.unknown = a;
            problem = true;
        }
    }
    if (info) {
        r.action = *info;
        return r;
    }
    // The short scan: a path up front unless the first is an option, then
    // every argument in turn; -m takes the next two and the scan goes on
    // right after the -m.
    auto scan = [&]() -> command_line::action_t {
        if (rest.empty()) return command_line::HINT;
        std::optional<std::string> path;
        if (!is_letter_option(rest[0], 'h') && !is_letter_option(rest[0], 'm')) path = rest[0];
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (is_letter_option(rest[i], 'h')) return command_line::HELP;
            if (!is_letter_option(rest[i], 'm')) continue;
            if (i + 1 == rest.size()) return command_line::HINT;
            r.man = model_man(rest[i + 1]);
            if (r.man == 0 || i + 2 == rest.size()) return command_line::HINT;
            path = rest[i + 2];
        }
        if (!path) return command_line::HINT;
        r.path = *path;
        return command_line::RUN;
    };
    r.action = scan();
    if (r.action == command_line::HELP) return r;
    if (problem) {
        r.action = r.unknown.empty() ? command_line::BAD_VALUE : command_line::UNKNOWN_OPTION;
    } else if (r.html && (r.json || r.follow)) {
        r.action = command_line::CONFLICT;  // a page goes with neither
    }
    return r;
}

command_line parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"varnok"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return varnok::parse_command_line(static_cast<int>(args.size() + 1), argv.data());
}

bool same(const command_line& a, const command_line& b) {
    const varnok::packet_selection &x = a.select, &y = b.select;
    return a.action == b.action && a.path == b.path && a.man_filter == b.man_filter && a.json == b.json &&
           a.stats == b.stats && a.follow == b.follow && a.html == b.html && a.unknown == b.unknown &&
           a.bad.option == b.bad.option && a.bad.value == b.bad.value && a.bad.missing == b.bad.missing &&
           x.mans == y.mans && x.parties == y.parties && x.types == y.types && x.bodies == y.bodies &&
           x.since == y.since && x.until == y.until && x.no_repeats == y.no_repeats && x.count == y.count &&
           x.given == y.given && a.threads == b.threads && a.threads_given == b.threads_given;
}

std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The texts that explain the command line stand on their own lines.
    static const bool texts_ok = varnok::long_help_text().rfind(varnok::help_text(), 0) == 0 &&
                                 varnok::help_text().ends_with("\n\n") &&
                                 varnok::version_text().ends_with("\n") &&
                                 varnok::hint_text("x") == "\nUse 'x -h' for help\n";
    check(texts_ok);

    constexpr std::size_t MAX_ARGS = 40, MAX_LEN = 300;
    std::vector<std::string> args;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty() && args.size() < MAX_ARGS) {
        std::size_t cut = in.find('\0');
        std::string_view a = in.substr(0, cut);
        args.emplace_back(a.substr(0, MAX_LEN));
        in.remove_prefix(cut == std::string_view::npos ? in.size() : cut + 1);
    }

    command_line cl = parse(args);
    model_result m = model(args);
    check(cl.action == m.action);
    check(cl.json == m.json && cl.stats == m.stats && cl.follow == m.follow && cl.html == m.html &&
          cl.unknown == m.unknown);
    check(cl.threads_given == m.threads_given && cl.threads == m.threads);
    if (cl.action == command_line::RUN) {
        check(cl.path == m.path && cl.man_filter == m.man);
        check(varnok::parse_man(std::to_string(cl.man_filter)) == cl.man_filter);
        const varnok::packet_selection& s = cl.select;
        check(s.mans == sorted_unique(m.mans) && s.parties == sorted_unique(m.parties));
        std::bitset<256> types;
        for (int t : m.types) types.set(static_cast<std::size_t>(t));
        check(s.types == types && s.by_type == !m.types.empty() && s.bodies == m.bodies);
        check(s.no_repeats == m.no_repeats && s.by_time == m.by_time);
        check(m.by_time || (s.since == INT64_MIN && s.until == INT64_MAX));
        // Past what 64 bits hold a count is as good as none: the model caps
        // it lower.
        check(s.count == m.count || (m.count > UINT64_MAX / 10 - 10 && s.count > UINT64_MAX / 10 - 10));
    }
    if (cl.action == command_line::UNKNOWN_OPTION) check(cl.unknown.size() > 2 && cl.unknown.rfind("--", 0) == 0);
    if (cl.action == command_line::BAD_VALUE) {
        check(cl.bad.option == m.bad_option && cl.bad.missing == m.missing && cl.bad.value == m.bad_value);
        check(!cl.bad.noun.empty() && !cl.bad.forms.empty());
    }

    // Long options do not depend on where they stand among the others.
    // A selection option and its value in the next argument move together.
    std::vector<std::string> moved, longs;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool is_long = !ended && a.rfind("--", 0) == 0 && a != "--";
        if (!ended && a == "--") ended = true;
        (is_long ? longs : moved).push_back(a);
        if (is_long && takes_value(a) && i + 1 < args.size()) longs.push_back(args[++i]);
    }
    if (!ended) {
        moved.insert(moved.end(), longs.begin(), longs.end());
    } else {
        moved.insert(moved.begin(), longs.begin(), longs.end());
    }
    check(same(parse(moved), cl));

    // After "--" a long-looking argument is an argument like any other:
    // alone it is the path.
    if (!args.empty() && args[0].rfind("--", 0) == 0 && args[0].size() > 2) {
        command_line plain = parse({"--", args[0]});
        check(plain.action == command_line::RUN && plain.path == args[0] && !plain.json && !plain.stats);
    }
    return 0;
}
