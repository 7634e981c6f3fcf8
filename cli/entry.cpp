#include "cli/entry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/pipe.hpp"
#include "broker/output.hpp"
#ifdef VARNOK_HAVE_MOSQUITTO
#include "broker/client.hpp"
#include "broker/library.hpp"
#endif
#include "cli/options.hpp"
#include "cli/output_files.hpp"
#include "cli/signals.hpp"
#include "cli/run_plan.hpp"
#include "cli/runners.hpp"
#include "cli/streams.hpp"
#include "cli/watch_file.hpp"
#include "watch/command.hpp"
#include "cli/query.hpp"
#include "serve/server.hpp"

namespace varnok {
namespace {

// The help, hint and version texts end the process here.
[[noreturn]] void exit_with_text(std::string_view text, int status) {
    stream_sink out(stdout);
    bool failed = !out.write(text.data(), text.size());
    if (failed) {
        stderr_errors().write_error();
        if (status == EXIT_OK) status = EXIT_FAILURE_RUN;
    }
    std::exit(close_stdout(failed, status));
}

[[noreturn]] void exit_with_status(int status) { std::exit(close_stdout(false, status)); }

// Reading the file that the report goes to would feed the report back in
// until the disk is full. Standard output is looked at before the capture
// is opened: were it closed, the capture would take its descriptor.
class output_file {
  public:
    output_file() {
#ifndef _WIN32
        regular_ = fstat(STDOUT_FILENO, &st_) == 0 && S_ISREG(st_.st_mode);
#endif
    }
    bool is(std::FILE* in) const {
#ifdef _WIN32
        (void)in;
        return false;
#else
        struct stat in_st;
        return regular_ && fstat(fileno(in), &in_st) == 0 && in_st.st_dev == st_.st_dev && in_st.st_ino == st_.st_ino;
#endif
    }

  private:
    bool regular_ = false;
#ifndef _WIN32
    struct stat st_ {};
#endif
};

// A followed capture is opened without waiting: a FIFO would hold the
// open until a writer came. Any other capture is opened as before.
std::FILE* open_capture(const std::string& path, bool follow) {
#ifndef _WIN32
    if (follow) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return nullptr;
        std::FILE* f = fdopen(fd, "rb");
        if (f == nullptr) {
            int error = errno;
            close(fd);
            errno = error;
        }
        return f;
    }
#else
    (void)follow;
#endif
    return std::fopen(path.c_str(), "rb");
}

#ifdef VARNOK_HAVE_MOSQUITTO
// The broker's messages, each one write on standard error, from its
// thread or the run's.
void broker_notice(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The password's first line; false (errno set) when it cannot be read.
bool read_password(const std::string& path, std::string& password) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buffer[65536];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        errno = EIO;
        return false;
    }
    std::string_view text(buffer, n);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    password = text;
    return true;
}

// The client and its output, made before the run; they live until the
// process ends.
packet_publisher* add_broker(const command_line& cl, run_options& options) {
    std::string soname = knobs_from_environment().mosquitto_library;
    if (soname.empty()) soname = MOSQUITTO_SONAME;
    std::string reason;
    if (load_mosquitto(soname.c_str(), reason) == nullptr) {
        stderr_errors().broker_library_unloadable(soname, reason);
        exit_with_status(EXIT_USAGE);
    }
    broker_settings b = cl.broker;
    if (!cl.station_given) b.station = default_station();
    if (!cl.password_file.empty()) {
        if (!read_password(cl.password_file, b.password)) {
            stderr_errors().password_file_unreadable(cl.password_file, errno);
            exit_with_status(EXIT_FAILURE_RUN);
        }
        b.has_password = true;
    } else if (const char* pw = std::getenv("VARNOK_MQTT_PASSWORD")) {
        b.password = pw;
        b.has_password = true;
    }
    auto* client = new broker_client(b, broker_notice);
    if (!client->start()) exit_with_status(EXIT_FAILURE_RUN);
    broker_output_settings o{station_lead(b.station), cl.station_given, b.summary_seconds, b.timeout_seconds};
    options.outputs.push_back(new broker_output(*client, std::move(o), broker_notice));
    return client;
}
#endif

// The selection as the page names it.
std::string selection_text(const command_line& cl) {
    std::string t = cl.man_filter == 0 ? std::string() : "-m " + std::to_string(cl.man_filter);
    for (const std::string& option : cl.select.given) {
        if (!t.empty()) t += ' ';
        t += option;
    }
    return t;
}

// The token of --serve-token-file: the file's first line, which must be
// printable ASCII without blanks or the characters a cookie cannot hold.
bool read_token(const std::string& path, std::string& token, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read the token file " + path;
        return false;
    }
    char buf[4096];
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    token.assign(buf, n);
    token = token.substr(0, token.find_first_of("\r\n"));
    bool fits = !token.empty() && n < sizeof buf;
    for (char c : token) fits = fits && c > ' ' && c < 0x7F && c != ';' && c != ',' && c != '"' && c != '\\';
    if (!fits) error = "the token file " + path + " must hold the token on its first line: printable characters, no blanks, quotes, commas, semicolons or backslashes";
    return fits;
}

// The server of --serve, bound and running; the process ends here when it
// cannot be.
// broker: the publisher of --mqtt, whose queue the metrics show; null
// without it.
std::unique_ptr<http_server> start_serving(const command_line& cl, const std::string& selection,
                                           const std::string& lead, const packet_publisher* broker) {
    error_sink& errors = stderr_errors();
    if (!serve_built_in()) {
        std::string error;
        http_server::start({}, error, nullptr);
        errors.serve_failed(error);
        exit_with_status(EXIT_USAGE);
    }
    serve_config config;
    config.host = cl.serve_host;
    config.port = cl.serve_port;
    config.keep = static_cast<std::size_t>(cl.serve_keep);
    config.capture_name = cl.path;
    config.selection = selection;
    config.station_lead = lead;
    config.make_filter = [watching = cl.watch_given](std::string_view query, std::string& error) {
        return filter_of_query(query, watching, error);
    };
    if (broker != nullptr) {
        config.broker_queued = [broker] { return broker->queued(); };
        config.broker_dropped = [broker] { return broker->dropped(); };
    }
    config.stop_requested = [] { return stop_requested(); };
    std::string error;
    if (!cl.serve_token_file.empty() && !read_token(cl.serve_token_file, config.token, error)) {
        errors.serve_failed(error);
        exit_with_status(EXIT_FAILURE_RUN);
    }
    bool usage = false;
    std::unique_ptr<http_server> server = http_server::start(std::move(config), error, &usage);
    if (server == nullptr) {
        errors.serve_failed(error);
        exit_with_status(usage ? EXIT_USAGE : EXIT_FAILURE_RUN);
    }
    errors.serving(server->url(), !server->loopback());
    return server;
}

[[noreturn]] void cli_run(int argc, char** argv) {
    std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "varnok";
    command_line cl = parse_command_line(argc, argv);
    error_sink& errors = stderr_errors();
    switch (cl.action) {
        case command_line::HELP: exit_with_text(help_text(), EXIT_OK);
        case command_line::LONG_HELP: exit_with_text(long_help_text(), EXIT_OK);
        case command_line::VERSION: exit_with_text(version_text(), EXIT_OK);
        case command_line::HINT: errors.hint(program); exit_with_status(EXIT_USAGE);
        case command_line::UNKNOWN_OPTION: errors.unknown_option(cl.unknown, program); exit_with_status(EXIT_USAGE);
        case command_line::BAD_VALUE: errors.bad_value(cl.bad, program); exit_with_status(EXIT_USAGE);
        case command_line::NOT_BUILT_IN: errors.not_built_in(cl.not_built_in, program); exit_with_status(EXIT_USAGE);
        case command_line::CONFLICT:
            errors.options_conflict(cl.conflict_first, cl.conflict_second, program);
            exit_with_status(EXIT_USAGE);
        case command_line::EMPTY_RANGE:
            errors.empty_range(cl.select.since_given, cl.select.until_given, program);
            exit_with_status(EXIT_USAGE);
        case command_line::NEEDS:
            errors.option_needs(cl.conflict_first, cl.conflict_second, program);
            exit_with_status(EXIT_USAGE);
        case command_line::RUN: break;
    }
    output_file out;
    // "-" is standard input, read as it comes; it ends when its writer
    // closes it, so --follow adds nothing there.
    bool from_stdin = cl.path == "-";
    std::FILE* f = from_stdin ? stdin : open_capture(cl.path, cl.follow);
    // A follow waits for a capture that is not there yet or cannot be
    // opened for now, as for one that goes later; a path too long never
    // opens.
    bool wait_for_it = f == nullptr && cl.follow && errno != ENAMETOOLONG;
    if (f == nullptr && !wait_for_it) {
        errors.unable_to_open(cl.path, program);
        exit_with_status(EXIT_FAILURE_RUN);
    }
    if (f != nullptr && out.is(f)) {
        errors.input_is_output();
        exit_with_status(EXIT_FAILURE_RUN);
    }
    run_options options;
    options.man_filter = cl.man_filter;
    options.select = cl.select;
    options.format = cl.json ? output_format::JSON
                     : cl.html ? output_format::HTML
                     : cl.list ? output_format::LIST
                     : cl.csv  ? output_format::CSV
                               : output_format::TEXT;
    // With --output, standard output has only what is asked for there:
    // an --output to - or a format option.
    options.report = cl.outputs.empty() || cl.json || cl.html || cl.list || cl.csv;
    for (const command_line::output& o : cl.outputs) {
        if (o.path != "-") continue;
        options.format = o.format;
        options.report = true;
    }
    bad_value clash;
    if (!output_files::check(cl, f, options.report, clash)) {
        errors.bad_value(clash, program);
        exit_with_status(EXIT_USAGE);
    }
    options.stats = cl.stats;
    options.escape_controls = options.format == output_format::TEXT && is_terminal(stdout);
    options.terminal_errors = is_terminal(stderr);
    options.chart = chart_style_for(stderr);
    std::string selection = selection_text(cl);
    std::string lead = cl.station_given ? station_lead(cl.broker.station) : std::string();
    options.station_lead = lead;
    options.page = {cl.path, selection, lead};
    if (std::uint64_t limit = knobs_from_environment().page_limit; limit != 0) options.page.packet_bytes = limit;
    options.threads = cl.threads;
    options.threads_given = cl.threads_given;
    watch_list watch;
    if (cl.watch_given) {
        watch_file_problem problem;
        if (!read_watch_file(cl.watch_file, watch.rules, problem)) {
            errors.watch_file_refused(cl.watch_file, problem, program);
            exit_with_status(EXIT_USAGE);
        }
        watch.only = cl.watch_only;
        options.watch = &watch;
        options.watch_path = cl.watch_file;
    }
    // Made here, they last until the process ends.
    static output_files files;
    files.open(cl, render_context{false, &options.page, options.station_lead, options.watch != nullptr},
               options.outputs);
    // --on-watch, the last of the outputs: each match goes to a command
    // once every report has it.
    static command_messages told(errors);
    static std::unique_ptr<watch_command> commands;
    if (cl.on_watch_given) {
        commands = std::make_unique<watch_command>(cl.on_watch, told, stop_requested);
        options.outputs.push_back(commands.get());
    }
    // A report into a pipe would otherwise wait for its reader every 64
    // KiB. Live runs still hand out what they have before every wait.
#ifndef _WIN32
    widen_pipe(STDOUT_FILENO);
#endif
    const packet_publisher* broker = nullptr;
#ifdef VARNOK_HAVE_MOSQUITTO
    if (cl.mqtt) broker = add_broker(cl, options);
#endif
    std::unique_ptr<http_server> server;
    if (cl.serve) {
        // A stop ends the serving of a finished capture as it ends a follow.
        install_stop_handlers();
        server = start_serving(cl, selection, lead, broker);
        options.outputs.push_back(server.get());
    }
    if (from_stdin) run_stdin(options);
    if (cl.follow) run_follow(options, f, cl.path);
    run_capture(options, f);
}

std::terminate_handler default_terminate = nullptr;

// With memory this short, even the exception that would report it cannot
// be made, and the runtime ends the process with no exception active. Say
// what happened instead of aborting; anything else keeps the default.
[[noreturn]] void on_terminate() {
    if (!std::current_exception()) {
        stderr_errors().out_of_memory();
        std::_Exit(EXIT_FAILURE_RUN);
    }
    if (default_terminate != nullptr) default_terminate();
    std::abort();
}

}  // namespace

void cli_main(int argc, char** argv) {
    install_summary_handler();
    default_terminate = std::set_terminate(on_terminate);
    // Made before anything can run short of memory.
    stderr_errors();
#ifdef SIGXFSZ
    // Past a file-size limit a write then fails and is reported, instead of
    // the signal ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    try {
        cli_run(argc, argv);
    } catch (const std::bad_alloc&) {
        stderr_errors().out_of_memory();
        std::exit(EXIT_FAILURE_RUN);
    }
}

}  // namespace varnok
