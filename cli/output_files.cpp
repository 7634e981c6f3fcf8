#include "cli/output_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnok {
namespace {

// Which file a path names: the file, when it is there; else its folder and
// its name in it. Two paths of one file give the same; a path whose
// folder cannot be looked at gives only itself.
struct file_id {
    bool exists = false;
    unsigned long long dev = 0, ino = 0;
    std::string name;  // in the folder dev, ino; or the path as given
};

#ifndef _WIN32
bool same(const file_id& a, const file_id& b) {
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

file_id id_of(const struct stat& st) { return {true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), {}}; }

file_id id_of_path(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return id_of(st);
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    file_id id;
    if (stat(folder.c_str(), &st) != 0) {
        id.name = path;
        return id;
    }
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
    id.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return id;
}
#else
// No file numbers to go by: the paths as given.
bool same(const file_id& a, const file_id& b) { return a.name == b.name; }
file_id id_of_path(const std::string& path) { return {false, 0, 0, path}; }
#endif

// Bytes into nowhere, for an output whose file could not be opened: it
// writes nothing, having failed at once.
struct nowhere final : byte_sink {
    bool write(const char*, std::size_t) override { return false; }
};

}  // namespace

// Closed once the run is over: a file system may tell of a lost write
// only then, and that is a failed output like any other.
class output_files::file_output final : public rendered_output {
  public:
    file_output(output_format format, std::FILE* f, byte_sink& to, std::string_view name,
                const render_context& context, int error)
        : rendered_output(format, to, name, context, error), f_(f) {}
    void close_output() override {
        if (f_ == nullptr) return;
        errno = 0;
        if (std::fclose(f_) != 0) close_error_ = errno != 0 ? errno : EIO;
        f_ = nullptr;
    }
    output_fate fate() const override {
        output_fate f = rendered_output::fate();
        if (!f.failed && close_error_ != 0) {
            f.failed = true;
            f.reason = std::strerror(close_error_);
        }
        return f;
    }

  private:
    std::FILE* f_;
    int close_error_ = 0;
};

output_files::output_files() = default;
output_files::~output_files() = default;

bool output_files::check(const command_line& cl, std::FILE* capture, bool report_to_stdout, bad_value& bad) {
    // The capture first: taken[0].
    std::vector<file_id> taken;
#ifndef _WIN32
    struct stat st;
    if (capture != nullptr) {
        taken.push_back(fstat(fileno(capture), &st) == 0 ? id_of(st) : id_of_path(cl.path));
    } else {
        taken.push_back(id_of_path(cl.path));
    }
    if (report_to_stdout && fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) taken.push_back(id_of(st));
#else
    (void)capture;
    (void)report_to_stdout;
    taken.push_back(id_of_path(cl.path));
#endif
    for (const command_line::output& o : cl.outputs) {
        if (o.path == "-") continue;
        file_id id = id_of_path(o.path);
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (!same(id, taken[i])) continue;
            bool is_capture = i == 0;
            bad = {"--output", std::string(format_of(o.format).name) + ":" + o.path, false,
                   is_capture ? "a file other than the capture" : "a file of its own",
                   is_capture ? "the capture is never written to" : "another output goes to it"};
            return false;
        }
        taken.push_back(id);
    }
    return true;
}

void output_files::open(const command_line& cl, const render_context& context, std::vector<run_output*>& list) {
    static nowhere none;
    for (const command_line::output& o : cl.outputs) {
        if (o.path == "-") continue;
        std::FILE* f = std::fopen(o.path.c_str(), "wb");
        int error = f == nullptr ? (errno != 0 ? errno : EIO) : 0;
        byte_sink* to = &none;
        if (f != nullptr) {
            std::setvbuf(f, nullptr, _IONBF, 0);
            sinks_.push_back(std::make_unique<stream_sink>(f));
            to = sinks_.back().get();
        }
        // A file that is a terminal gets the report as standard output's
        // terminal does: text fields' control bytes escaped.
        render_context c = context;
        c.escape_controls = f != nullptr && is_terminal(f);
        outputs_.push_back(std::make_unique<file_output>(o.format, f, *to, o.path, c, error));
        list.push_back(outputs_.back().get());
    }
}

}  // namespace varnok
