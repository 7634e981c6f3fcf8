#include "cli/options.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "report/kinds.hpp"
#include "report/tables.hpp"
#include "report/times.hpp"
#include "version.hpp"
#include "watch/command.hpp"

namespace varnok {
namespace {

bool is_option(std::string_view arg, char letter) {
    return arg.size() == 2 && arg[0] == '-' && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::int32_t parse_man(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

namespace {

// The short options' scan, on the arguments left once the long options are
// taken out.
void scan_short(command_line& cl, const std::vector<std::string_view>& args) {
    std::size_t argc = args.size();
    if (argc < 1) return;
    bool have_path = false;
    if (!is_option(args[0], 'h') && !is_option(args[0], 'm')) {
        cl.path = args[0];
        have_path = true;
    }
    for (std::size_t i = 0; i < argc; ++i) {
        if (is_option(args[i], 'h')) {
            cl.action = command_line::HELP;
            return;
        }
        if (is_option(args[i], 'm')) {
            if (i + 1 >= argc) return;
            cl.man_filter = parse_man(args[i + 1]);
            if (cl.man_filter == 0 || i + 2 >= argc) return;
            cl.path = args[i + 2];
            have_path = true;
        }
    }
    cl.action = have_path ? command_line::RUN : command_line::HINT;
}

bool is_digits(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits only, at most `max`.
bool parse_bounded(std::string_view t, std::uint64_t max, std::uint64_t& v) {
    if (!is_digits(t)) return false;
    v = 0;
    for (char c : t) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return false;
    }
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class value_kind { MANS, PARTIES, TYPES, BODIES, SINCE, UNTIL, COUNT, GREP };

struct value_option {
    std::string_view name;
    value_kind kind;
    std::string_view noun, forms;  // what a bad value is not, and what it could be
};

constexpr std::string_view MAN_FORMS = "a decimal number from 0 to 16777215; several separated by commas";
// The common forms; the manual lists the shorter ones.
constexpr std::string_view TIME_FORMS = "YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS";
constexpr std::string_view BODY_FORMS = "dump, email or icalendar; several separated by commas";
constexpr std::string_view BODY_HELP = "\n\t--body=LIST    : only these body kinds: dump, email, icalendar";

// A text that offers the --body names names every kind.
constexpr bool names_every_kind(std::string_view text) {
    for (std::size_t k = 0; k < BODY_KINDS; ++k)
        if (text.find(kind_info(static_cast<body_kind>(k)).name) == std::string_view::npos) return false;
    return true;
}
static_assert(names_every_kind(BODY_FORMS) && names_every_kind(BODY_HELP));

constexpr value_option VALUE_OPTIONS[] = {
    {"--man", value_kind::MANS, "a MAN", MAN_FORMS},
    {"--party", value_kind::PARTIES, "a MAN", MAN_FORMS},
    {"--type", value_kind::TYPES, "a packet type",
     "a type code from 0 to 255, or text, data, status, hp data or unknown; several separated by commas"},
    {"--body", value_kind::BODIES, "a body kind", BODY_FORMS},
    {"--since", value_kind::SINCE, "a date", TIME_FORMS},
    {"--until", value_kind::UNTIL, "a date", TIME_FORMS},
    {"--count", value_kind::COUNT, "a positive number", "a whole number from 1 up"},
    {"--grep", value_kind::GREP, "a text", "one byte or more"},
};

// A name as the report shows it or in a plain spelling: the same letters
// in any case, spaces, '-' and '_' left out ("HP Data", "hp-data").
bool same_name(std::string_view given, std::string_view name) {
    auto skip = [](std::string_view t, std::size_t i) {
        while (i < t.size() && (t[i] == ' ' || t[i] == '-' || t[i] == '_')) ++i;
        return i;
    };
    std::size_t i = skip(given, 0), j = skip(name, 0);
    while (i < given.size() && j < name.size()) {
        if (lower(given[i]) != lower(name[j])) return false;
        i = skip(given, i + 1);
        j = skip(name, j + 1);
    }
    return i == given.size() && j == name.size() && !given.empty();
}

// One item of a list into the selection; false when it is not valid.
bool take_item(packet_selection& s, value_kind kind, std::string_view item) {
    std::uint64_t v = 0;
    if (kind == value_kind::MANS || kind == value_kind::PARTIES) {
        if (!parse_bounded(item, 0xFFFFFF, v)) return false;
        (kind == value_kind::MANS ? s.mans : s.parties).push_back(static_cast<std::uint32_t>(v));
        return true;
    }
    if (kind == value_kind::TYPES) {
        s.by_type = true;
        if (parse_bounded(item, 255, v)) {
            s.types.set(v);
            return true;
        }
        // A type's text as the report prints it: "Unknown" stands for
        // every code without a name of its own.
        bool named = false;
        for (std::size_t code = 0; code < 256; ++code) {
            if (same_name(item, packet_type_text(static_cast<std::uint8_t>(code)))) {
                s.types.set(code);
                named = true;
            }
        }
        return named;
    }
    // The kinds by their names and by the labels the summary and the page
    // show.
    for (unsigned k = 0; k < BODY_KINDS; ++k) {
        body_kind_info info = kind_info(static_cast<body_kind>(k));
        if (same_name(item, info.name) || same_name(item, info.label)) {
            s.bodies |= 1u << k;
            return true;
        }
    }
    return false;
}

// A value into the selection; false with the bad part in `bad` (the whole
// list, with empty_item set, when an item of it is empty).
bool take_value(packet_selection& s, value_kind kind, std::string_view value, std::string& bad,
                std::size_t& empty_item) {
    std::int64_t t = 0;
    std::uint64_t n = 0;
    switch (kind) {
        case value_kind::SINCE:
        case value_kind::UNTIL:
            if (!parse_time(value, kind == value_kind::UNTIL, t)) break;
            s.by_time = true;
            // Given again, the last one holds.
            if (kind == value_kind::SINCE) {
                s.since = t;
                s.since_given = value;
            } else {
                s.until = t;
                s.until_given = value;
            }
            return true;
        case value_kind::COUNT:
            // A count past what 64 bits hold is as good as none.
            if (!is_digits(value)) break;
            for (char c : value) n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n == 0) break;
            s.count = n;
            return true;
        case value_kind::GREP: {
            // The whole value, commas too; searched for in any case.
            if (value.empty()) break;
            std::string text(value);
            for (char& c : text) c = lower(c);
            s.grep.push_back(std::move(text));
            return true;
        }
        default:
            for (std::size_t from = 0, k = 1;; ++k) {
                std::size_t comma = value.find(',', from);
                std::string_view item = value.substr(from, comma == std::string_view::npos ? value.npos : comma - from);
                if (!take_item(s, kind, item)) {
                    // Quoted alone, an empty item would say nothing of where.
                    bool in_list = item.empty() && value.find(',') != std::string_view::npos;
                    bad = in_list ? value : item;
                    empty_item = in_list ? k : 0;
                    return false;
                }
                if (comma == std::string_view::npos) return true;
                from = comma + 1;
            }
    }
    bad = value;
    return false;
}

// The option with a value that arg names, as --name or --name=VALUE.
const value_option* find_value_option(std::string_view arg) {
    std::string_view name = arg.substr(0, arg.find('='));
    for (const value_option& o : VALUE_OPTIONS)
        if (o.name == name) return &o;
    return nullptr;
}

enum class broker_option { URL, STATION, PASSWORD_FILE, CA, CERT, KEY, QOS, QUEUE, SUMMARY, TIMEOUT };

struct broker_option_info {
    std::string_view name;
    broker_option kind;
    std::string_view noun, forms;
};

constexpr std::string_view FILE_FORMS = "the path of a file";

constexpr broker_option_info BROKER_OPTIONS[] = {
    {"--mqtt", broker_option::URL, "a broker URL", "mqtt://[USER@]HOST[:PORT][/PREFIX], or mqtts:// for TLS"},
    {"--station", broker_option::STATION, "a station name",
     "1 to 64 bytes of UTF-8 text without /, + or # and without control bytes"},
    {"--mqtt-password-file", broker_option::PASSWORD_FILE, "a file name", FILE_FORMS},
    {"--mqtt-ca", broker_option::CA, "a file name", FILE_FORMS},
    {"--mqtt-cert", broker_option::CERT, "a file name", FILE_FORMS},
    {"--mqtt-key", broker_option::KEY, "a file name", FILE_FORMS},
    {"--mqtt-qos", broker_option::QOS, "a quality of service", "0 or 1"},
    {"--mqtt-queue", broker_option::QUEUE, "a queue length", "a whole number of packets from 1 to 100000000"},
    {"--mqtt-summary", broker_option::SUMMARY, "a number of seconds",
     "0 for only at the end, or a whole number up to 86400"},
    {"--mqtt-timeout", broker_option::TIMEOUT, "a number of seconds", "a whole number from 0 to 86400"},
};

const broker_option_info* find_broker_option(std::string_view arg) {
    std::string_view name = arg.substr(0, arg.find('='));
    for (const broker_option_info& o : BROKER_OPTIONS)
        if (o.name == name) return &o;
    return nullptr;
}

enum class serve_value { ADDRESS, KEEP, TOKEN_FILE };
struct serve_option {
    std::string_view name;
    serve_value which;
    std::string_view noun, forms;
};
constexpr serve_option SERVE_OPTIONS[] = {
    {"--serve", serve_value::ADDRESS, "an address to serve on",
     "PORT or HOST:PORT, a port from 0 to 65535 (0: any free one); HOST an IP address, [IPv6] or localhost"},
    {"--serve-keep", serve_value::KEEP, "a number of packets", "a whole number from 1 to 10000000"},
    {"--serve-token-file", serve_value::TOKEN_FILE, "a file name", "the path of the file that holds the token"},
};

const serve_option* find_serve_option(std::string_view arg) {
    std::string_view name = arg.substr(0, arg.find('='));
    for (const serve_option& o : SERVE_OPTIONS)
        if (o.name == name) return &o;
    return nullptr;
}

constexpr std::uint64_t MAX_QUEUE = 100000000;
constexpr std::uint64_t MAX_SECONDS = 86400;

// A broker option's value into cl; false with what is wrong in bad.
bool take_broker_value(command_line& cl, const broker_option_info& o, std::string_view value, bad_value& bad) {
    broker_settings& b = cl.broker;
    std::uint64_t n = 0;
    bad = {o.name, std::string(value), false, o.noun, o.forms};
    switch (o.kind) {
        case broker_option::URL: {
            cl.mqtt = true;
            // Without the client, what it would be given is not looked at.
            if (!broker_built_in()) {
                if (cl.not_built_in.empty()) cl.not_built_in = o.name;
                return true;
            }
            std::string_view why = parse_broker_url(value, b.url);
            if (why.empty()) return true;
            bad.value = shown_broker_url(value);
            bad.forms = why;
            return false;
        }
        case broker_option::STATION: {
            std::string_view why = check_station(value);
            if (!why.empty()) return false;
            b.station = value;
            cl.station_given = true;
            return true;
        }
        case broker_option::PASSWORD_FILE:
        case broker_option::CA:
        case broker_option::CERT:
        case broker_option::KEY:
            if (value.empty()) return false;
            (o.kind == broker_option::PASSWORD_FILE ? cl.password_file
             : o.kind == broker_option::CA          ? b.ca_file
             : o.kind == broker_option::CERT        ? b.cert_file
                                                    : b.key_file) = value;
            return true;
        case broker_option::QOS:
            if (value != "0" && value != "1") return false;
            b.qos = value[0] - '0';
            return true;
        case broker_option::QUEUE:
            if (!parse_bounded(value, MAX_QUEUE, n) || n == 0) return false;
            b.queue_packets = n;
            b.queue_bytes = n * broker_settings::QUEUE_BYTES_A_PACKET;
            return true;
        case broker_option::SUMMARY:
        case broker_option::TIMEOUT:
            if (!parse_bounded(value, MAX_SECONDS, n)) return false;
            (o.kind == broker_option::SUMMARY ? b.summary_seconds : b.timeout_seconds) = static_cast<unsigned>(n);
            return true;
    }
    return false;
}

// The files of a TLS connection ask for one: given with mqtt:// they
// would leave the password in the clear. A certificate goes with its key.
bool check_broker_files(const command_line& cl, bad_value& bad) {
    const broker_settings& b = cl.broker;
    if (!cl.mqtt || !broker_built_in()) return true;
    if (!b.url.tls) {
        std::string_view option = !b.ca_file.empty() ? "--mqtt-ca" : !b.cert_file.empty() ? "--mqtt-cert" : "--mqtt-key";
        const std::string& file = !b.ca_file.empty() ? b.ca_file : !b.cert_file.empty() ? b.cert_file : b.key_file;
        if (file.empty()) return true;
        bad = {option, file, false, "usable with mqtt://", "TLS is asked for by mqtts://"};
        return false;
    }
    if (b.cert_file.empty() != b.key_file.empty()) {
        bool cert = !b.cert_file.empty();
        bad = {cert ? "--mqtt-cert" : "--mqtt-key", cert ? b.cert_file : b.key_file, false,
               cert ? "usable without --mqtt-key" : "usable without --mqtt-cert",
               "a client certificate goes with its key"};
        return false;
    }
    return true;
}

constexpr std::string_view OUTPUT_NOUN = "an output";
constexpr std::string_view OUTPUT_FORMS =
    "FORMAT:PATH, FORMAT one of text, json, html, list, csv, stats, PATH a file or - for standard output";

constexpr bool names_every_format(std::string_view text) {
    for (const format_info& f : FORMATS)
        if (text.find(f.name) == std::string_view::npos) return false;
    return true;
}
static_assert(names_every_format(OUTPUT_FORMS));

// FORMAT:PATH; false when it is not one.
bool take_output(command_line& cl, std::string_view value) {
    std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon + 1 == value.size()) return false;
    std::string_view name = value.substr(0, colon);
    for (const format_info& f : FORMATS) {
        if (f.name == name) {
            cl.outputs.push_back({f.format, std::string(value.substr(colon + 1))});
            return true;
        }
    }
    return false;
}

// At most one output goes to standard output: the report of a format
// option, or one --output to -. The first past it, as given.
const command_line::output* second_to_stdout(const command_line& cl) {
    bool taken = cl.json || cl.html || cl.list || cl.csv;
    for (const command_line::output& o : cl.outputs) {
        if (o.path != "-") continue;
        if (taken) return &o;
        taken = true;
    }
    return nullptr;
}

// [HOST:]PORT: HOST as given (an IPv6 address without its brackets),
// checked when the server binds it.
bool take_serve_value(command_line& cl, serve_value which, std::string_view value) {
    std::uint64_t n = 0;
    switch (which) {
        case serve_value::KEEP:
            if (!parse_bounded(value, MAX_SERVE_KEEP, n) || n == 0) return false;
            cl.serve_keep = n;
            return true;
        case serve_value::TOKEN_FILE:
            if (value.empty()) return false;
            cl.serve_token_file = value;
            return true;
        case serve_value::ADDRESS: break;
    }
    std::string_view host, port = value;
    if (!value.empty() && value.front() == '[') {
        std::size_t close = value.find("]:");
        if (close == std::string_view::npos || close == 1) return false;
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
    } else if (std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (host.empty() || host.find(':') != std::string_view::npos) return false;
    }
    if (!parse_bounded(port, 65535, n)) return false;
    cl.serve = true;
    if (!host.empty()) cl.serve_host = host;
    cl.serve_port = static_cast<std::uint16_t>(n);
    return true;
}

void sort_unique(std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// An option's value: after '=' in arg, else the next argument (i moves
// on to it). Empty with missing set when there is none.
std::string_view option_value(std::span<const std::string_view> args, std::size_t& i, bool& missing) {
    std::string_view arg = args[i];
    std::size_t eq = arg.find('=');
    missing = eq == std::string_view::npos && i + 1 >= args.size();
    if (eq != std::string_view::npos) return arg.substr(eq + 1);
    if (missing) return {};
    return args[++i];
}

}  // namespace

bool parse_time(std::string_view t, bool last_second, std::int64_t& seconds) {
    auto num = [&t](std::size_t at, std::size_t n, unsigned& v) {
        std::uint64_t x = 0;
        if (!parse_bounded(t.substr(at, n), UINT32_MAX, x) || t.substr(at, n).size() != n) return false;
        v = static_cast<unsigned>(x);
        return true;
    };
    // YYYY, YYYY-MM, YYYY-MM-DD, then THH, THH:MM, THH:MM:SS (or a space
    // for the T); a part left out is its first value, or with
    // last_second its last, so that the form covers its whole period.
    static constexpr std::size_t SIZES[] = {4, 7, 10, 13, 16, 19};
    std::size_t parts = 0;
    while (parts < std::size(SIZES) && SIZES[parts] != t.size()) ++parts;
    if (parts == std::size(SIZES)) return false;
    unsigned y = 0, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
    if (!num(0, 4, y)) return false;
    if (parts >= 1 && (t[4] != '-' || !num(5, 2, mo))) return false;
    if (parts >= 2 && (t[7] != '-' || !num(8, 2, d))) return false;
    if (parts >= 3 && ((t[10] != 'T' && t[10] != ' ') || !num(11, 2, h))) return false;
    if (parts >= 4 && (t[13] != ':' || !num(14, 2, mi))) return false;
    if (parts >= 5 && (t[16] != ':' || !num(17, 2, sec))) return false;
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo < 1 || mo > 12) return false;
    unsigned month_days = DAYS[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d < 1 || d > month_days) return false;
    if (h > 23 || mi > 59 || sec > 59) return false;
    if (last_second && parts < 4) {
        // The end of the year, month, day or hour.
        if (parts == 0) mo = 12, d = 31;
        if (parts == 1) d = month_days;
        if (parts <= 2) h = 23;
        mi = 59, sec = 59;
    }
    seconds = day_count_of(static_cast<int>(y), mo, d) * 86400 + h * 3600 + mi * 60 + sec;
    return true;
}

selection_arg take_selection_arg(packet_selection& s, std::span<const std::string_view> args, std::size_t& i,
                                 bad_value& bad) {
    std::string_view arg = args[i];
    if (arg == "--no-repeats" || arg == "--bad-crc" || arg == "--leftover") {
        (arg == "--no-repeats" ? s.no_repeats : arg == "--bad-crc" ? s.bad_crc : s.leftover) = true;
        s.given.emplace_back(arg);
        return selection_arg::TAKEN;
    }
    const value_option* o = find_value_option(arg);
    if (o == nullptr) return selection_arg::NONE;
    bool missing = false;
    std::string_view value = option_value(args, i, missing);
    std::string bad_part;
    std::size_t empty_item = 0;
    if (missing || !take_value(s, o->kind, value, bad_part, empty_item)) {
        bad = {o->name, bad_part, missing, o->noun, o->forms, empty_item};
        return selection_arg::BAD;
    }
    s.given.push_back(std::string(o->name) + "=" + std::string(value));
    return selection_arg::TAKEN;
}

void settle_selection(packet_selection& s) {
    sort_unique(s.mans);
    sort_unique(s.parties);
}

bool empty_range(const packet_selection& s) { return s.by_time && s.since > s.until; }

command_line parse_command_line(int argc, const char* const* argv) {
    command_line cl;
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<std::string_view> rest;
    bool long_options = true;
    bool problem = false;  // an unknown option or a bad value met
    command_line::action_t info = command_line::HINT;  // --help or --version, the first given
    bool have_info = false;
    // A bad value, kept when it is the first problem.
    auto refuse = [&](bad_value bad) {
        if (!problem) cl.bad = std::move(bad);
        problem = true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bad_value bad;
        selection_arg taken = selection_arg::NONE;
        if (!long_options || arg.size() < 2 || arg.substr(0, 2) != "--") {
            rest.push_back(arg);
        } else if (arg == "--") {
            long_options = false;
        } else if (arg == "--help" || arg == "--version") {
            if (!have_info) info = arg == "--help" ? command_line::LONG_HELP : command_line::VERSION;
            have_info = true;
        } else if (arg == "--json") {
            cl.json = true;
        } else if (arg == "--stats") {
            cl.stats = true;
        } else if (arg == "--follow") {
            cl.follow = true;
        } else if (arg == "--html") {
            cl.html = true;
        } else if (arg == "--watch-only") {
            cl.watch_only = true;
        } else if (arg == "--list" || arg == "--csv") {
            (arg == "--list" ? cl.list : cl.csv) = true;
        } else if (arg == "--threads" || arg.substr(0, 10) == "--threads=") {
            bool missing = false;
            std::string_view value = option_value(args, i, missing);
            std::uint64_t n = 0;
            if (missing || !parse_bounded(value, MAX_THREADS, n)) {
                refuse({"--threads", std::string(value), missing, "a number of threads",
                        "0 for one a core, or a whole number up to 1024"});
            } else {
                cl.threads = static_cast<unsigned>(n);
                cl.threads_given = true;
            }
        } else if (arg == "--output" || arg.substr(0, 9) == "--output=") {
            bool missing = false;
            std::string_view value = option_value(args, i, missing);
            if (missing || !take_output(cl, value))
                refuse({"--output", std::string(value), missing, OUTPUT_NOUN, OUTPUT_FORMS});
        } else if (const serve_option* so = find_serve_option(arg)) {
            bool missing = false;
            std::string_view value = option_value(args, i, missing);
            if (missing || !take_serve_value(cl, so->which, value))
                refuse({so->name, std::string(value), missing, so->noun, so->forms});
        } else if (const broker_option_info* b = find_broker_option(arg)) {
            bool missing = false;
            std::string_view value = option_value(args, i, missing);
            bad_value bad_broker;
            if (missing) bad_broker = {b->name, {}, true, b->noun, b->forms};
            if (missing || !take_broker_value(cl, *b, value, bad_broker)) refuse(std::move(bad_broker));
        } else if (arg == "--watch" || arg.substr(0, 8) == "--watch=" || arg == "--on-watch" ||
                   arg.substr(0, 11) == "--on-watch=") {
            bool watch = arg == "--watch" || arg.substr(0, 8) == "--watch=";
            bool missing = false;
            std::string_view value = option_value(args, i, missing);
            if (missing || value.empty()) {
                refuse({watch ? "--watch" : "--on-watch", std::string(value), missing,
                        watch ? "a file name" : "a command", watch ? "the watch file's name" : "a command for /bin/sh"});
            } else {
                // Given again, the last one holds.
                (watch ? cl.watch_file : cl.on_watch) = value;
                (watch ? cl.watch_given : cl.on_watch_given) = true;
            }
        } else if ((taken = take_selection_arg(cl.select, args, i, bad)) == selection_arg::BAD) {
            refuse(std::move(bad));
        } else if (taken == selection_arg::NONE && !problem) {
            cl.unknown = arg;
            problem = true;
        }
    }
    settle_selection(cl.select);
    if (have_info) {
        cl.action = info;
        return cl;
    }
    scan_short(cl, rest);
    if (cl.action == command_line::HELP) return cl;
    if (!problem && !check_broker_files(cl, cl.bad)) problem = true;
    if (const command_line::output* o = !problem ? second_to_stdout(cl) : nullptr) {
        cl.bad = {"--output", std::string(format_of(o->format).name) + ":-", false,
                  "a second output to standard output", "at most one output goes to -: the others to files"};
        problem = true;
    }
    if (problem) {
        cl.action = cl.bad.option.empty() ? command_line::UNKNOWN_OPTION : command_line::BAD_VALUE;
    } else if (cl.on_watch_given && !commands_built_in() && cl.not_built_in.empty()) {
        cl.action = command_line::NOT_BUILT_IN;
        cl.not_built_in = "--on-watch";
    } else if (!cl.not_built_in.empty()) {
        cl.action = command_line::NOT_BUILT_IN;
    } else if (cl.html && (cl.json || cl.follow)) {
        // A page is one document of a finished capture: it neither goes
        // with JSON Lines nor grows while a capture is followed.
        cl.action = command_line::CONFLICT;
        cl.conflict_first = "--html";
        cl.conflict_second = cl.json ? "--json" : "--follow";
    } else if ((cl.list || cl.csv) && (cl.json || cl.html || (cl.list && cl.csv))) {
        // One format on standard output.
        cl.action = command_line::CONFLICT;
        cl.conflict_first = cl.list ? "--list" : "--csv";
        cl.conflict_second = cl.json ? "--json" : cl.html ? "--html" : "--csv";
    } else if (empty_range(cl.select)) {
        cl.action = command_line::EMPTY_RANGE;
    } else if ((cl.watch_only || cl.on_watch_given) && !cl.watch_given) {
        cl.action = command_line::NEEDS;
        cl.conflict_first = cl.watch_only ? "--watch-only" : "--on-watch";
        cl.conflict_second = "--watch";
    }
    return cl;
}

std::string help_text() {
    std::string t;
    t += "\nvarnok by the varnok developers, " VARNOK_RELEASE_MONTH ", v" VARNOK_VERSION;
    t += "\n\nNAME";
    t += "\n\tvarnok - A post-processing tool for parsing Mobitex data";
    t += "\n\tpackets (MPAKs)";
    t += "\n\nUSAGE";
    t += "\n\tvarnok [ options... ] <raw mobitex filename>";
    t += "\n\nOPTIONS";
    t += "\n\t-h             : you're reading it";
    t += "\n\t-m man         : specific man to parse [default: parses all]";
    t += "\n\n";
    return t;
}

std::string long_help_text() {
    std::string t = help_text();
    t += "LONG OPTIONS";
    t += "\n\t--help         : this text";
    t += "\n\t--version      : the version";
    t += "\n\t--json         : the report as JSON Lines, one object per packet";
    t += "\n\t--html         : the report as one HTML page with charts and a packet list";
    t += "\n\t--stats        : a summary of the capture on standard error";
    t += "\n\t--list         : the report as a packet list, one line per packet";
    t += "\n\t--csv          : the report as CSV, one record per packet under a header row";
    t += "\n\t--output=FORMAT:PATH : the report as FORMAT into PATH (-: standard output), any number";
    t += "\n\t                 of times, the capture read once; FORMAT: text, json, html, list, csv, stats";
    t += "\n\t--follow       : keep reading a capture that is still being written";
    t += "\n\t--man=LIST     : only the packets whose frame's MAN is in LIST (comma-separated)";
    t += "\n\t--party=LIST   : only the packets whose sender or addressee is in LIST";
    t += "\n\t--type=LIST    : only these packet types: codes, or text, data, status, hp data, unknown";
    t += BODY_HELP;
    t += "\n\t--grep=TEXT    : only the packets whose text holds TEXT, in any case (repeat: any of them)";
    t += "\n\t--since=TIME   : only the packets stamped at TIME or later (YYYY[-MM[-DD[THH[:MM[:SS]]]]])";
    t += "\n\t--until=TIME   : only the packets stamped at TIME or earlier (to the end of its period)";
    t += "\n\t--no-repeats   : leave out the packets heard before";
    t += "\n\t--bad-crc      : only the packets received with a bad CRC";
    t += "\n\t--leftover     : only the packets with leftover bytes";
    t += "\n\t--count=N      : end the run after N reported packets";
    t += "\n\t--watch=FILE   : mark the packets that the rules of FILE match (NAME: OPTIONS a line)";
    t += "\n\t--watch-only   : only the packets that a watch rule matches";
    t += "\n\t--on-watch=CMD : run CMD with /bin/sh for each match, the packet's JSON on its input";
    t += "\n\t--threads=N    : read a large capture file on N threads (0: one a core) [default: 1]";
    t += "\n\t--station=NAME : names this receiver: a \"station\" key in every JSON object";
    // Listed in every build: one that leaves the client out says so when
    // --mqtt is given.
    t += "\n\t--mqtt=URL     : publish each packet to a broker: mqtt[s]://[USER@]HOST[:PORT][/PREFIX]";
    t += "\n\t--mqtt-password-file=FILE : the broker's password (or VARNOK_MQTT_PASSWORD)";
    t += "\n\t--mqtt-ca=FILE : the CA of the broker's certificate [default: the system's]";
    t += "\n\t--mqtt-cert=FILE, --mqtt-key=FILE : a client certificate and its key";
    t += "\n\t--mqtt-qos=0|1 : the packets' quality of service [default: 1]";
    t += "\n\t--mqtt-queue=N : packets held while the broker is away [default: 100000, and 64 MiB]";
    t += "\n\t--mqtt-summary=SECONDS : how often the summary is published (0: at the end) [default: 60]";
    t += "\n\t--mqtt-timeout=SECONDS : how long the end waits for the broker [default: 30]";
    t += "\n\t--serve=[HOST:]PORT : serve the live page, its streams and metrics over HTTP [default HOST: 127.0.0.1]";
    t += "\n\t--serve-keep=N : the packets the server keeps [default: 100000]";
    t += "\n\t--serve-token-file=FILE : the token every request must give (needed off loopback)";
    t += "\n\t--             : ends the long options; later arguments are taken as they are";
    t += "\n\nThe manual page, 'man varnok', describes the report, the JSON schema and the summary.\n\n";
    return t;
}

std::string version_text() { return "varnok " VARNOK_VERSION "\n"; }

}  // namespace varnok
