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
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/settings.hpp"
#include "cli/messages.hpp"
#include "watch/command.hpp"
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
    bool bad_crc = false, leftover = false;
    std::vector<std::string> grep;  // lowered
    std::string watch, on_watch;  // the last --watch and --on-watch
    bool watch_given = false, watch_only = false, on_watch_given = false;
    // The last --since and --until as given, and as YYYY-MM-DDTHH:MM:SS
    // at the start or the end of the period they name.
    std::string since, until, since_key, until_key;
    bool list = false, csv = false;
    std::string unknown, bad_option, bad_value;
    bool missing = false;
    std::vector<std::uint32_t> mans, parties;
    std::vector<int> types;  // codes, in any order, repeated
    unsigned bodies = 0;
    std::uint64_t count = 0;
    unsigned threads = 1;  // the last valid --threads
    bool threads_given = false;
    // The broker's options: the last valid value of each.
    bool mqtt = false, station_given = false, tls = false;
    std::string url, station, password_file, ca, cert, key;
    int qos = 1;
    std::uint64_t queue = 100000, summary = 60, timeout = 30;
    // --output FORMAT:PATH, in order.
    std::vector<std::pair<std::string, std::string>> outputs;
    bool serve = false;  // the last valid --serve
    std::string serve_host = "127.0.0.1";
    unsigned serve_port = 0;
    std::uint64_t serve_keep = 100000;
    std::string serve_token_file;
};

// FORMAT:PATH of --output into r; false when it is not one.
bool model_output(model_result& r, std::string_view value) {
    std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon + 1 == value.size()) return false;
    std::string format(value.substr(0, colon));
    for (std::string_view f : {"text", "json", "html", "list", "csv", "stats"}) {
        if (format == f) {
            r.outputs.emplace_back(format, value.substr(colon + 1));
            return true;
        }
    }
    return false;
}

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

// A time as "YYYY-MM-DDTHH:MM:SS": its first second, or with last its
// last one; empty when it is not valid. A space may stand for the T.
std::string model_date(std::string_view t, bool last) {
    static const char* const FORMS[] = {"0000", "0000-00", "0000-00-00", "0000-00-00T00", "0000-00-00T00:00",
                                        "0000-00-00T00:00:00"};
    const char* form = nullptr;
    for (const char* f : FORMS)
        if (std::string_view(f).size() == t.size()) form = f;
    if (form == nullptr) return {};
    std::string full(t);
    for (std::size_t i = 0; i < t.size(); ++i) {
        char want = form[i];
        if (i == 10 && t[i] == ' ') full[i] = 'T';
        else if (want == '0' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != want) return {};
    }
    auto at = [&full](std::size_t i, std::size_t n) { return static_cast<int>(capped(full.substr(i, n), 99999)); };
    int y = at(0, 4);
    int m = full.size() >= 7 ? at(5, 2) : last ? 12 : 1;
    int days = m == 2 ? ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28)
               : m == 4 || m == 6 || m == 9 || m == 11 ? 30
                                                        : 31;
    int d = full.size() >= 10 ? at(8, 2) : last ? days : 1;
    if (m < 1 || m > 12 || d < 1 || d > days) return {};
    if (full.size() >= 13 && at(11, 2) > 23) return {};
    if (full.size() >= 16 && at(14, 2) > 59) return {};
    if (full.size() >= 19 && at(17, 2) > 59) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%s:%s:%s", y, m, d,
                  full.size() >= 13 ? full.substr(11, 2).c_str() : last ? "23" : "00",
                  full.size() >= 16 ? full.substr(14, 2).c_str() : last && full.size() < 16 ? "59" : "00",
                  full.size() >= 19 ? full.substr(17, 2).c_str() : last && full.size() < 16 ? "59" : "00");
    return text;
}

// A name in any case with its spaces, '-' and '_' left out.
std::string plain_name(std::string_view s) {
    std::string t;
    for (char c : lower(s))
        if (c != ' ' && c != '-' && c != '_') t += c;
    return t;
}

// A selection option's value into r; false when it is not valid, with the
// part that is not in bad.
bool model_value(model_result& r, std::string_view option, std::string_view value, std::string& bad) {
    if (option == "--since" || option == "--until") {
        bad = value;
        std::string key = model_date(value, option == "--until");
        if (key.empty()) return false;
        r.by_time = true;
        (option == "--since" ? r.since : r.until) = value;
        (option == "--since" ? r.since_key : r.until_key) = key;
        return true;
    }
    if (option == "--watch" || option == "--on-watch") {
        bad = value;
        if (value.empty()) return false;
        (option == "--watch" ? r.watch : r.on_watch) = value;
        (option == "--watch" ? r.watch_given : r.on_watch_given) = true;
        return true;
    }
    if (option == "--grep") {
        bad = value;
        if (value.empty()) return false;
        r.grep.push_back(lower(value));
        return true;
    }
    if (option == "--threads") {
        bad = value;
        if (!all_digits(value) || capped(value, 1024) > 1024) return false;
        r.threads = static_cast<unsigned>(capped(value, 1024));
        r.threads_given = true;
        return true;
    }
    if (option == "--serve") {
        // [HOST:]PORT, an IPv6 HOST in brackets.
        bad = value;
        std::string_view host, port = value;
        if (value.starts_with("[")) {
            std::size_t close = value.find("]:");
            if (close == std::string_view::npos || close == 1) return false;
            host = value.substr(1, close - 1);
            port = value.substr(close + 2);
        } else if (std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
            if (host.empty() || host.find(':') != std::string_view::npos) return false;
        }
        if (!all_digits(port) || capped(port, 65535) > 65535) return false;
        r.serve = true;
        if (!host.empty()) r.serve_host = host;
        r.serve_port = static_cast<unsigned>(capped(port, 65535));
        return true;
    }
    if (option == "--serve-keep") {
        bad = value;
        if (!all_digits(value) || capped(value, 10000000) > 10000000 || capped(value, 10000000) == 0) return false;
        r.serve_keep = capped(value, 10000000);
        return true;
    }
    if (option == "--serve-token-file") {
        bad = value;
        if (value.empty()) return false;
        r.serve_token_file = value;
        return true;
    }
    if (option == "--count") {
        bad = value;
        if (!all_digits(value) || value.find_first_not_of('0') == std::string_view::npos) return false;
        r.count = capped(value, UINT64_MAX / 10 - 10);
        return true;
    }
    for (std::size_t from = 0;;) {
        std::size_t comma = value.find(',', from);
        std::string item(value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        // An empty item of a list is told with the whole list.
        bad = item.empty() && value.find(',') != std::string_view::npos ? std::string(value) : item;
        if (option == "--man" || option == "--party") {
            if (!all_digits(item) || capped(item, 0xFFFFFF) > 0xFFFFFF) return false;
            (option == "--man" ? r.mans : r.parties).push_back(static_cast<std::uint32_t>(capped(item, 0xFFFFFF)));
        } else if (option == "--type") {
            static const char* const NAMES[] = {"", "text", "data", "status", "hpdata"};
            std::string l = plain_name(item);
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
                if (plain_name(item) == KINDS[k]) found = k;
            if (found < 0) return false;
            r.bodies |= 1u << found;
        }
        if (comma == std::string_view::npos) return true;
        from = comma + 1;
    }
}

// UTF-8 without overlong forms, surrogates, C0 or C1 controls or DEL.
bool model_plain_utf8(std::string_view s) {
    std::u32string points;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) return false;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if (d < 0x80 || d > 0xBF) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

bool model_station(std::string_view s) {
    return !s.empty() && s.size() <= 64 && s.find_first_of("/+#") == std::string_view::npos && model_plain_utf8(s);
}

bool is_broker_option(std::string_view name) {
    for (std::string_view o : {"--mqtt", "--station", "--mqtt-password-file", "--mqtt-ca", "--mqtt-cert", "--mqtt-key",
                               "--mqtt-qos", "--mqtt-queue", "--mqtt-summary", "--mqtt-timeout"})
        if (name == o) return true;
    return false;
}

// A broker option's value into r, as model_value does for the others. The
// URL's own rules are the parser's: what the model checks of them is that
// an accepted URL's parts make a URL that gives them again, and that a
// password is never shown.
bool model_broker_value(model_result& r, std::string_view option, std::string_view value, std::string& bad) {
    bad = value;
    std::uint64_t n = all_digits(value) ? capped(value, 100000000) : 100000001;
    if (option == "--mqtt") {
        r.mqtt = true;
        if (!varnok::broker_built_in()) return true;
        varnok::broker_url url;
        bool ok = varnok::parse_broker_url(value, url).empty();
        std::string lower_value = lower(value.substr(0, 8));
        check(!ok || lower_value.rfind("mqtt://", 0) == 0 || lower_value.rfind("mqtts://", 0) == 0);
        bad = varnok::shown_broker_url(value);
        if (ok) {
            std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
            std::string again = std::string(url.tls ? "mqtts://" : "mqtt://") + (url.user.empty() ? "" : url.user + "@") +
                                host + ":" + std::to_string(url.port) + "/" + url.prefix;
            varnok::broker_url back;
            check(varnok::parse_broker_url(again, back).empty());
            check(back.tls == url.tls && back.user == url.user && back.host == url.host && back.port == url.port &&
                  back.prefix == url.prefix);
            check(url.port != 0 && !url.host.empty() && url.prefix.find_first_of("+#") == std::string::npos);
            r.url = value;
            r.tls = url.tls;
        } else {
            std::size_t scheme = value.find("://");
            std::string_view authority = scheme == std::string_view::npos ? std::string_view() : value.substr(scheme + 3);
            authority = authority.substr(0, authority.find('/'));
            std::size_t at = authority.rfind('@');
            std::size_t colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
            // The password, and only it, is hidden; its text may be in the
            // user name too.
            if (at != std::string_view::npos && colon != std::string_view::npos)
                check(bad == std::string(value.substr(0, scheme + 3 + colon + 1)) + "***" +
                                 std::string(value.substr(scheme + 3 + at)));
            else
                check(bad == value);
        }
        return ok;
    }
    if (option == "--station") {
        if (!model_station(value)) return false;
        r.station = value;
        r.station_given = true;
        return true;
    }
    if (option == "--mqtt-qos") {
        if (value != "0" && value != "1") return false;
        r.qos = value[0] - '0';
        return true;
    }
    if (option == "--mqtt-queue") {
        if (n == 0 || n > 100000000) return false;
        r.queue = n;
        return true;
    }
    if (option == "--mqtt-summary" || option == "--mqtt-timeout") {
        if (n > 86400) return false;
        (option == "--mqtt-summary" ? r.summary : r.timeout) = n;
        return true;
    }
    if (value.empty()) return false;
    (option == "--mqtt-password-file" ? r.password_file
     : option == "--mqtt-ca"          ? r.ca
     : option == "--mqtt-cert"        ? r.cert
                                      : r.key) = value;
    return true;
}

bool takes_value(std::string_view name) {
    for (std::string_view o :
         {"--man", "--party", "--type", "--body", "--since", "--until", "--count", "--threads", "--output", "--grep", "--watch", "--on-watch",
          "--serve", "--serve-keep", "--serve-token-file"})
        if (name == o) return true;
    return is_broker_option(name);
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
        else if (a == "--list") r.list = true;
        else if (a == "--csv") r.csv = true;
        else if (a == "--no-repeats") r.no_repeats = true;
        else if (a == "--bad-crc") r.bad_crc = true;
        else if (a == "--leftover") r.leftover = true;
        else if (a == "--watch-only") r.watch_only = true;
        else if (takes_value(name)) {
            bool inline_value = a.size() > name.size();
            if (!inline_value && i + 1 == args.size()) {
                if (!problem) r.bad_option = name, r.missing = true;
                problem = true;
                continue;
            }
            std::string value = inline_value ? a.substr(name.size() + 1) : args[++i];
            std::string bad;
            bool ok = name == "--output"       ? (bad = value, model_output(r, value))
                      : is_broker_option(name) ? model_broker_value(r, name, value, bad)
                                               : model_value(r, name, value, bad);
            if (!ok) {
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
    // TLS files ask for TLS; a certificate goes with its key.
    if (!problem && r.mqtt && varnok::broker_built_in()) {
        if (!r.tls && !(r.ca + r.cert + r.key).empty()) {
            r.bad_option = !r.ca.empty() ? "--mqtt-ca" : !r.cert.empty() ? "--mqtt-cert" : "--mqtt-key";
            r.bad_value = !r.ca.empty() ? r.ca : !r.cert.empty() ? r.cert : r.key;
            problem = true;
        } else if (r.tls && r.cert.empty() != r.key.empty()) {
            r.bad_option = r.cert.empty() ? "--mqtt-key" : "--mqtt-cert";
            r.bad_value = r.cert.empty() ? r.key : r.cert;
            problem = true;
        }
    }
    // At most one output to standard output: a format option's or one
    // --output to -.
    if (!problem) {
        int to_stdout = r.json || r.html || r.list || r.csv ? 1 : 0;
        for (const auto& [format, path] : r.outputs) {
            if (path != "-" || ++to_stdout < 2) continue;
            r.bad_option = "--output";
            r.bad_value = format + ":-";
            problem = true;
            break;
        }
    }
    if (problem) {
        r.action = r.unknown.empty() ? command_line::BAD_VALUE : command_line::UNKNOWN_OPTION;
    } else if ((r.mqtt && !varnok::broker_built_in()) || (r.on_watch_given && !varnok::commands_built_in())) {
        r.action = command_line::NOT_BUILT_IN;
    } else if (r.html && (r.json || r.follow)) {
        r.action = command_line::CONFLICT;  // a page goes with neither
    } else if (int(r.json) + int(r.html) + int(r.list) + int(r.csv) > 1) {
        r.action = command_line::CONFLICT;  // one format on standard output
    } else if (!r.since.empty() && !r.until.empty() && r.until_key < r.since_key) {
        r.action = command_line::EMPTY_RANGE;
    } else if ((r.watch_only || r.on_watch_given) && !r.watch_given) {
        r.action = command_line::NEEDS;  // neither has anything to act on alone
    }
    return r;
}

command_line parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"varnok"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return varnok::parse_command_line(static_cast<int>(args.size() + 1), argv.data());
}

bool same_outputs(const command_line& a, const command_line& b) {
    if (a.outputs.size() != b.outputs.size()) return false;
    for (std::size_t i = 0; i < a.outputs.size(); ++i)
        if (a.outputs[i].format != b.outputs[i].format || a.outputs[i].path != b.outputs[i].path) return false;
    return true;
}

bool same(const command_line& a, const command_line& b) {
    const varnok::packet_selection &x = a.select, &y = b.select;
    return a.action == b.action && a.path == b.path && a.man_filter == b.man_filter && a.json == b.json &&
           a.stats == b.stats && a.follow == b.follow && a.html == b.html && a.list == b.list && a.csv == b.csv &&
           a.unknown == b.unknown &&
           a.bad.option == b.bad.option && a.bad.value == b.bad.value && a.bad.missing == b.bad.missing &&
           x.mans == y.mans && x.parties == y.parties && x.types == y.types && x.bodies == y.bodies &&
           x.since == y.since && x.until == y.until && x.no_repeats == y.no_repeats && x.count == y.count &&
           x.grep == y.grep && x.bad_crc == y.bad_crc && x.leftover == y.leftover &&
           a.watch_file == b.watch_file && a.watch_given == b.watch_given && a.watch_only == b.watch_only &&
           a.on_watch == b.on_watch && a.on_watch_given == b.on_watch_given &&
           x.given == y.given && a.threads == b.threads && a.threads_given == b.threads_given && a.mqtt == b.mqtt &&
           a.station_given == b.station_given && a.broker.station == b.broker.station &&
           a.broker.url.host == b.broker.url.host && a.broker.url.port == b.broker.url.port &&
           a.broker.qos == b.broker.qos && a.broker.queue_packets == b.broker.queue_packets &&
           a.password_file == b.password_file && a.broker.ca_file == b.broker.ca_file && same_outputs(a, b) &&
           a.serve == b.serve && a.serve_host == b.serve_host && a.serve_port == b.serve_port &&
           a.serve_keep == b.serve_keep && a.serve_token_file == b.serve_token_file;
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
          cl.list == m.list && cl.csv == m.csv && cl.unknown == m.unknown);
    if (cl.action == command_line::CONFLICT) check(!cl.conflict_first.empty() && cl.conflict_first != cl.conflict_second);
    check(cl.threads_given == m.threads_given && cl.threads == m.threads);
    check(cl.watch_given == m.watch_given && cl.watch_file == m.watch && cl.watch_only == m.watch_only);
    check(cl.on_watch_given == m.on_watch_given && cl.on_watch == m.on_watch);
    check(cl.mqtt == m.mqtt && cl.station_given == m.station_given);
    if (cl.action == command_line::RUN) {
        const varnok::broker_settings& b = cl.broker;
        check(!m.station_given || b.station == m.station);
        check(b.qos == m.qos && b.queue_packets == m.queue && b.summary_seconds == m.summary &&
              b.timeout_seconds == m.timeout);
        check(cl.password_file == m.password_file && b.ca_file == m.ca && b.cert_file == m.cert && b.key_file == m.key);
        check(!m.mqtt || b.url.tls == m.tls);
    }
    if (cl.action == command_line::NOT_BUILT_IN)
        check(cl.not_built_in == (m.mqtt && !varnok::broker_built_in() ? "--mqtt" : "--on-watch"));
    check(cl.serve == m.serve && cl.serve_host == m.serve_host && cl.serve_port == m.serve_port &&
          cl.serve_keep == m.serve_keep && cl.serve_token_file == m.serve_token_file);
    if (cl.action == command_line::RUN) {
        check(cl.path == m.path && cl.man_filter == m.man);
        check(cl.outputs.size() == m.outputs.size());
        for (std::size_t i = 0; i < m.outputs.size(); ++i)
            check(varnok::format_of(cl.outputs[i].format).name == m.outputs[i].first &&
                  cl.outputs[i].path == m.outputs[i].second);
        check(varnok::parse_man(std::to_string(cl.man_filter)) == cl.man_filter);
        const varnok::packet_selection& s = cl.select;
        check(s.mans == sorted_unique(m.mans) && s.parties == sorted_unique(m.parties));
        std::bitset<256> types;
        for (int t : m.types) types.set(static_cast<std::size_t>(t));
        check(s.types == types && s.by_type == !m.types.empty() && s.bodies == m.bodies);
        check(s.no_repeats == m.no_repeats && s.by_time == m.by_time);
        check(m.by_time || (s.since == INT64_MIN && s.until == INT64_MAX));
        check(s.since_given == m.since && s.until_given == m.until);
        check(s.grep == m.grep && s.bad_crc == m.bad_crc && s.leftover == m.leftover);
        // Past what 64 bits hold a count is as good as none: the model caps
        // it lower.
        check(s.count == m.count || (m.count > UINT64_MAX / 10 - 10 && s.count > UINT64_MAX / 10 - 10));
    }
    if (cl.action == command_line::EMPTY_RANGE)
        check(cl.select.since_given == m.since && cl.select.until_given == m.until && cl.select.since > cl.select.until);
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
