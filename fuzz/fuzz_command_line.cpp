// libFuzzer target: parse_command_line on argument vectors.
//
// Input: the arguments after the program name, separated by zero bytes (at
// most 40 arguments of at most 300 bytes each). Every vector is held
// against a small model of the rules written here, apart from the parser,
// and against itself with the long options moved to the end.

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
    bool json = false, stats = false, follow = false, html = false;
    std::string unknown;
};

model_result model(const std::vector<std::string>& args) {
    model_result r;
    std::vector<std::string> rest;
    bool ended = false;
    std::optional<command_line::action_t> info;
    for (const std::string& a : args) {
        if (ended || a.rfind("--", 0) != 0) {
            rest.push_back(a);
            continue;
        }
        if (a == "--") ended = true;
        else if (a == "--help") info = info.value_or(command_line::LONG_HELP);
        else if (a == "--version") info = info.value_or(command_line::VERSION);
        else if (a == "--json") r.json = true;
        else if (a == "--stats") r.stats = true;
        else if (a == "--follow") r.follow = true;
        else if (a == "--html") r.html = true;
        else if (r.unknown.empty()) r.unknown = a;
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
    if (!r.unknown.empty()) {
        r.action = command_line::UNKNOWN_OPTION;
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
    return a.action == b.action && a.path == b.path && a.man_filter == b.man_filter && a.json == b.json &&
           a.stats == b.stats && a.follow == b.follow && a.html == b.html && a.unknown == b.unknown;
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
    if (cl.action == command_line::RUN) {
        check(cl.path == m.path && cl.man_filter == m.man);
        check(varnok::parse_man(std::to_string(cl.man_filter)) == cl.man_filter);
    }
    if (cl.action == command_line::UNKNOWN_OPTION) check(cl.unknown.size() > 2 && cl.unknown.rfind("--", 0) == 0);

    // Long options do not depend on where they stand among the others.
    std::vector<std::string> moved, longs;
    bool ended = false;
    for (const std::string& a : args) {
        bool is_long = !ended && a.rfind("--", 0) == 0 && a != "--";
        if (!ended && a == "--") ended = true;
        (is_long ? longs : moved).push_back(a);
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
