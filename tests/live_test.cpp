// The built program on live input: standard input ("-") from a pipe or a
// redirected file, and --follow on a capture that a writer is still
// appending to, truncating or replacing. The report of the same bytes read
// by path is the reference throughout; waits are bounded and generous.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_capture.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace varnok::test;

constexpr auto WAIT_LIMIT = 5s;

class Live : public temp_folder_test {
  protected:
    Live() : temp_folder_test("varnok_live") {}

    // The program with its streams to the files "stdout" and "stderr".
    launch live(std::vector<std::string> args) const {
        launch l{std::move(args)};
        l.out_path = path("stdout");
        l.err_path = path("stderr");
        return l;
    }

    // Waits for the child to end, within the limit; its status, CPU time
    // and streams.
    static result finish(process& p) {
        p.wait(WAIT_LIMIT);
        return p.collect();
    }
    static result finish(const launch& l) {
        process p(l);
        return finish(p);
    }

    // The reference: the same capture as a finished file, read by path.
    // (--follow left out: a finished file is not followed.)
    result by_path(std::vector<std::string> args, const std::string& bytes) {
        std::erase(args, "--follow");
        auto key = std::make_pair(args, bytes);
        if (auto it = references_.find(key); it != references_.end()) return it->second;
        std::string file = path("reference.txt");
        write_file(file, bytes);
        args.push_back(file);
        launch l{args};
        l.out_path = path("reference.out");
        l.err_path = path("reference.err");
        return references_[key] = finish(l);
    }

    // A follow that read these files in turn, each from its start: each
    // file's packets as a finished file of its own reports them, in one
    // report (the filter line once, the final line feed once) and one
    // summary. The files' MANs must lie apart, so that none repeats a
    // packet of another; the summary's Distinct MANs and Repeats then add
    // up, and its time stamps run from the first file's to the last's.
    // With more than one file the summary is its first ten lines only (its
    // sections are counted over every file together; see totals_only).
    result by_files(const std::vector<std::string>& args, const std::vector<std::string>& files) {
        if (files.size() == 1) return by_path(args, files[0]);
        bool json = std::find(args.begin(), args.end(), "--json") != args.end();
        result all;
        all.status = 0;
        std::map<std::string, std::uint64_t> counts;
        std::vector<std::string> order;
        std::string first_time, last_time;
        for (std::size_t i = 0; i < files.size(); ++i) {
            result r = by_path(args, files[i]);
            std::string out = r.out;
            if (!json && i != 0) out.erase(0, out.find("\n\n===") == std::string::npos ? out.size() - 1 : out.find("\n\n==="));
            if (!json && i + 1 != files.size()) out.pop_back();
            all.out += out;
            std::istringstream summary(r.err);
            for (std::string line; std::getline(summary, line);) {
                std::size_t colon = line.find(": ");
                std::string label = line.substr(0, colon), value = line.substr(colon + 2);
                if (label == "First and last in the capture") {
                    if (value != "none") {
                        std::size_t and_ = value.find(" and ");
                        if (first_time.empty()) first_time = value.substr(0, and_);
                        last_time = value.substr(and_ + 5);
                    }
                    break;
                }
                if (!counts.count(label)) order.push_back(label);
                counts[label] += std::stoull(value);
            }
        }
        for (const std::string& label : order) all.err += label + ": " + std::to_string(counts[label]) + "\n";
        if (!order.empty())
            all.err += "First and last in the capture: " + (first_time.empty() ? "none" : first_time + " and " + last_time) + "\n";
        return all;
    }

    // A text summary's first ten lines, the sections after them left out.
    static std::string totals_only(const std::string& err) {
        std::size_t sections = err.find("Earliest: ");
        return sections == std::string::npos ? err : err.substr(0, sections);
    }

    // A live JSON report of a follow over files in turn, file k's MANs
    // from k << 16 (k from 1): each file's packets as its own report by
    // path has them (with its line numbers from 1), once and in order, the
    // files in turn. A file rewritten under the reader (whole false) may
    // end early, at most its last packet cut short, or not show at all;
    // the others come out whole, the first and the last always, those
    // between unless they were gone before the follow could open them.
    ::testing::AssertionResult follows_files(const std::string& report, const std::vector<std::string>& files,
                                             const std::vector<bool>& whole) {
        std::vector<std::vector<std::string>> want;
        for (const std::string& bytes : files) want.push_back(lines_of(by_path({"--json"}, bytes).out));
        std::vector<std::string> got = lines_of(as_by_path(report));
        std::size_t file = 0, at = 0;  // the file being read, and its next packet
        bool cut = false;  // file's last packet came out cut short
        auto ended = [&](std::size_t next) -> ::testing::AssertionResult {
            for (std::size_t f = file; f < next; ++f) {
                std::size_t shown = f == file ? at : 0;
                bool seen = shown != 0 || f == 0 || f + 1 == files.size();
                if (whole[f] && seen && shown != want[f].size())
                    return ::testing::AssertionFailure() << "file " << f + 1 << " ended after " << shown << " of its "
                                                         << want[f].size() << " packets";
            }
            return ::testing::AssertionSuccess();
        };
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::size_t man_at = got[i].find("\"man\":");
            std::size_t of = man_at == std::string::npos ? 0 : std::stoul(got[i].substr(man_at + 6)) >> 16;
            if (of > file + 1 && of <= files.size()) {
                if (auto r = ended(of - 1); !r) return r << ", before line " << i + 1 << " of the report";
                file = of - 1;
                at = 0;
                cut = false;
            }
            if (!cut && at < want[file].size() && got[i] == want[file][at]) {
                ++at;
            } else if (!cut && !whole[file] && (of == file + 1 || of == 0 || of > files.size())) {
                cut = true;  // where the file was rewritten
            } else {
                return ::testing::AssertionFailure()
                       << "line " << i + 1 << " of the report, in file " << file + 1 << " after its packet " << at
                       << ": " << got[i] << (at < want[file].size() ? "\nwant: " + want[file][at] : std::string());
            }
        }
        if (auto r = ended(files.size()); !r) return r << ", at the end";
        return ::testing::AssertionSuccess();
    }

    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits until the file holds exactly want (a live JSON report as
    // by_path gives it, see as_by_path).
    ::testing::AssertionResult shows(const std::string& file, const std::string& want) {
        auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
        std::string got;
        while ((got = as_by_path(read_file(file))) != want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return same(got, want);
    }

    // A live JSON report with each "received" checked and then set to
    // null, as a finished file has it: a UTC time with milliseconds, within
    // this test's run, never going back. A text report stays as it is.
    std::string as_by_path(const std::string& out) const {
        EXPECT_EQ(out.find("\"received\":null"), std::string::npos) << "a live report always knows it";
        std::vector<std::int64_t> times;
        bool ok = false;
        std::string r = without_received(out, times, ok);
        EXPECT_TRUE(ok) << out;
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_GE(times[i], started_ms_ - 1000);
            EXPECT_LE(times[i], now + 1000);
            EXPECT_GE(times[i], i == 0 ? 0 : times[i - 1]);
        }
        return r;
    }

  private:
    std::map<std::pair<std::vector<std::string>, std::string>, result> references_;
    std::int64_t started_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
};

// --- standard input ---------------------------------------------------------

const std::vector<std::vector<std::string>> OPTION_SETS = {
    {}, {"-m", "65537"}, {"--json"}, {"--json", "-m", "65538"}, {"--stats"}, {"--follow"},
};

TEST_F(Live, StandardInputGivesTheReportOfTheFileByPath) {
    // Larger than a read chunk and the output buffer, so that both go
    // round many times.
    capture c = make_capture(7, 3000);
    std::string file = path("capture.txt");
    for (const auto& options : OPTION_SETS) {
        SCOPED_TRACE(::testing::PrintToString(options));
        result want = by_path(options, c.bytes);
        ASSERT_EQ(want.status, 0);
        std::vector<std::string> args = options;
        args.push_back("-");

        write_file(file, c.bytes);
        launch from_file = live(args);
        from_file.in = in_mode::fd;
        from_file.in_fd = open(file.c_str(), O_RDONLY);
        result redirected = finish(from_file);
        close(from_file.in_fd);
        EXPECT_EQ(redirected.status, 0);
        EXPECT_TRUE(same(as_by_path(redirected.out), want.out));
        EXPECT_EQ(redirected.err, want.err);

        launch from_pipe = live(args);
        from_pipe.in = in_mode::pipe;
        process p(from_pipe);
        // Uneven writes, so that reads end at any point of a line.
        std::mt19937 rng(1);
        for (std::size_t at = 0; at < c.bytes.size();) {
            std::size_t n = std::min<std::size_t>(1 + rng() % 20000, c.bytes.size() - at);
            ASSERT_EQ(write(p.in(), c.bytes.data() + at, n), static_cast<ssize_t>(n));
            at += n;
        }
        p.close_in();
        result piped = finish(p);
        EXPECT_EQ(piped.status, 0);
        EXPECT_TRUE(same(as_by_path(piped.out), want.out));
        EXPECT_EQ(piped.err, want.err);
    }
}

TEST_F(Live, StandardInputReportsEachPacketBeforeTheNextArrives) {
    capture c = make_capture(11, 8);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> options;
        if (json) options.push_back("--json");
        std::vector<std::string> args = options;
        args.push_back("-");
        launch l = live(args);
        l.in = in_mode::pipe;
        process p(l);
        std::size_t from = 0;
        for (std::size_t end : c.ends) {
            ASSERT_EQ(write(p.in(), c.bytes.data() + from, end - from), static_cast<ssize_t>(end - from));
            from = end;
            std::string want = by_path(options, c.bytes.substr(0, end)).out;
            ASSERT_TRUE(shows(path("stdout"), want));
        }
        p.close_in();
        result r = finish(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same(as_by_path(r.out), by_path(options, c.bytes).out));
    }
}

TEST_F(Live, StandardInputThatIsTheOutputFileIsRefused) {
    std::string file = path("both.txt");
    capture c = make_capture(3, 2);
    write_file(file, c.bytes);
    launch l = live({"-"});
    l.in = in_mode::fd;
    l.in_fd = open(file.c_str(), O_RDONLY);
    l.out = out_mode::append;
    l.out_path = file;
    result r = finish(l);
    close(l.in_fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nInput file is output file.\n");
    EXPECT_EQ(read_file(file), c.bytes);
}

// --- following a file ---------------------------------------------------

enum class change { none, truncate, replace };

struct follow_case {
    const char* name;
    std::vector<std::string> options;
    change what;
    int stop_signal;
};
void PrintTo(const follow_case& c, std::ostream* os) { *os << c.name; }

// Appends the capture to the file in random slices, cut anywhere (inside
// lines and between CR and LF too), with pauses; after each slice the
// output must be the report of the packets closed so far, and no more.
class Feeder {
  public:
    using files = std::vector<std::string>;
    explicit Feeder(std::function<::testing::AssertionResult(const files&)> expect_prefix)
        : expect_prefix_(std::move(expect_prefix)), rng_(5) {}

    // Writes c.bytes[from, to) to file; before are the files followed
    // before this one.
    void feed(const std::string& file, const capture& c, std::size_t from, std::size_t to, files before) {
        std::size_t at = from;
        while (at < to) {
            std::size_t n = 1 + rng_() % 50;
            // Now and then cut right after a CR.
            std::size_t cr = c.bytes.find('\r', at);
            if (rng_() % 3 == 0 && cr != std::string::npos && cr + 1 - at <= 60) n = cr + 1 - at;
            n = std::min(n, to - at);
            append_file(file, c.bytes.substr(at, n));
            at += n;
            std::size_t closed = 0;
            while (closed < c.ends.size() && c.ends[closed] <= at) ++closed;
            std::size_t upto = closed == 0 ? 0 : c.ends[closed - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 40));
            files now = before;
            now.push_back(c.bytes.substr(0, upto));
            ASSERT_TRUE(expect_prefix_(now)) << "after byte " << at;
        }
    }

  private:
    std::function<::testing::AssertionResult(const files&)> expect_prefix_;
    std::mt19937 rng_;
};

class LiveFollow : public Live, public ::testing::WithParamInterface<follow_case> {};

TEST_P(LiveFollow, ReportsEachPacketAsItsClosingLineArrives) {
    const follow_case& fc = GetParam();
    std::string file = path("capture.txt");
    write_file(file, "");
    capture first = make_capture(21, 6), second = make_capture(22, 5, 0x020000);

    std::vector<std::string> args = fc.options;
    args.push_back("--follow");
    args.push_back(file);
    process p(live(args));
    Feeder feeder([&](const Feeder::files& files) {
        // At each wait the report so far is complete: the text report's
        // line feed that would start the next output is out already.
        return shows(path("stdout"), by_files(fc.options, files).out);
    });

    // The last packet stays without its closing line, and its last line
    // without a line feed: the stop leaves that line out, and reports the
    // packet as the end of the input would.
    constexpr std::size_t UNFINISHED = 36;
    std::string notice;
    std::vector<std::string> files;
    if (fc.what == change::none) {
        feeder.feed(file, first, 0, first.bytes.size() - 4, {});
        files = {first.bytes.substr(0, first.bytes.size() - 4 - UNFINISHED)};
    } else {
        feeder.feed(file, first, 0, first.bytes.size(), {});
        if (fc.what == change::truncate) {
            ASSERT_EQ(truncate(file.c_str(), 0), 0);
            notice = "\nvarnok: " + file + " was truncated; reading it from the start\n";
            ASSERT_TRUE(shows(path("stderr"), notice));
            feeder.feed(file, second, 0, second.bytes.size() - 4, {first.bytes});
        } else {
            // The new file already holds its first lines when it takes the name.
            std::size_t head = second.ends[0] + 10;
            write_file(file + ".new", second.bytes.substr(0, head));
            ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
            notice = "\nvarnok: " + file + " was replaced; reading the new file from the start\n";
            ASSERT_TRUE(shows(path("stderr"), notice));
            ASSERT_TRUE(shows(path("stdout"), by_files(fc.options, {first.bytes, second.bytes.substr(0, second.ends[0])}).out));
            feeder.feed(file, second, head, second.bytes.size() - 4, {first.bytes});
        }
        files = {first.bytes, second.bytes.substr(0, second.bytes.size() - 4 - UNFINISHED)};
    }
    if (HasFatalFailure()) return;

    ASSERT_TRUE(p.signal(fc.stop_signal));
    result r = finish(p);
    result want = by_files(fc.options, files);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same(as_by_path(r.out), want.out));
    notice += "\nvarnok: stopped in the middle of a line; its 36 bytes were left out\n";
    EXPECT_EQ(files.size() == 1 ? r.err : totals_only(r.err), notice + want.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveFollow,
                         ::testing::Values(follow_case{"appended", {}, change::none, SIGINT},
                                           follow_case{"json_stats_sigterm", {"--json", "--stats"}, change::none,
                                                       SIGTERM},
                                           follow_case{"filtered", {"-m", "65537"}, change::none, SIGINT},
                                           follow_case{"truncated", {"--stats"}, change::truncate, SIGINT},
                                           follow_case{"replaced", {}, change::replace, SIGTERM},
                                           follow_case{"replaced_json", {"--json"}, change::replace, SIGINT}),
                         [](const ::testing::TestParamInfo<follow_case>& p) { return p.param.name; });

TEST_F(Live, EndsWithoutASignalWhereAFinishedCaptureWould) {
    capture c = make_capture(31, 3);
    std::string file = path("capture.txt");

    // A byte 0x1A ends the input, also in a follow.
    write_file(file, c.bytes.substr(0, c.ends[1]) + "\x1A" + c.bytes.substr(c.ends[1]));
    result r = finish(live({"--follow", file}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same(r.out, by_path({}, c.bytes.substr(0, c.ends[1])).out));
    EXPECT_EQ(r.err, "");

    // Output that cannot be written: no waiting on for more input.
    write_file(file, c.bytes);
    launch full = live({"--follow", file});
    full.out = out_mode::dev_full;
    r = finish(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nWrite error.\n");
    {
        launch piped = live({"-"});
        piped.out = out_mode::dev_full;
        piped.in = in_mode::pipe;
        process p(piped);
        ASSERT_EQ(write(p.in(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        r = finish(p);  // the pipe is still open
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nWrite error.\n");

    // A FIFO by path cannot seek when it is not followed.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a writer, so that the open does not wait
    ASSERT_GE(keep, 0);
    r = finish(live({fifo}));
    close(keep);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nFile seek failed.\n");
}

TEST_F(Live, FollowedFifoIsReadAsAStream) {
    // No writer yet: the follow says that it waits, instead of blocking in
    // the open, and reads what comes to the writer's end.
    capture c = make_capture(32, 4);
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    process p(live({"--stats", "--follow", fifo}));
    const std::string waiting = "\nvarnok: waiting for something to be written to " + fifo + "\n";
    ASSERT_TRUE(shows(path("stderr"), waiting));
    int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(writer);
    result r = finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same(r.out, by_path({}, c.bytes).out));
    EXPECT_EQ(r.err, waiting + by_path({"--stats"}, c.bytes).err);
}

TEST_F(Live, StopEndsAStreamAsItEndsAFollow) {
    // Standard input from a pipe, or a followed FIFO, whose writer stays:
    // the report up to the last whole line, the summary, status 0.
    capture c = make_capture(33, 5);
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string notice = "\nvarnok: stopped in the middle of a line; its 20 bytes were left out\n";
    struct stream_case {
        bool fifo;
        int sig;
    };
    for (const stream_case& sc : {stream_case{false, SIGINT}, stream_case{false, SIGTERM}, stream_case{true, SIGINT}}) {
        SCOPED_TRACE(std::string(sc.fifo ? "fifo " : "stdin ") + strsignal(sc.sig));
        launch l = live(sc.fifo ? std::vector<std::string>{"--stats", "--follow", fifo}
                                : std::vector<std::string>{"--stats", "-"});
        if (!sc.fifo) l.in = in_mode::pipe;
        unlink(l.out_path.c_str());  // the last case's report
        process p(l);
        int writer = sc.fifo ? open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : p.in();
        ASSERT_GE(writer, 0);
        std::string bytes = c.bytes + c.bytes.substr(0, 20);
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(shows(path("stdout"), by_path({}, c.bytes).out));
        ASSERT_TRUE(p.signal(sc.sig));
        result r = finish(p);
        if (sc.fifo) close(writer);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same(r.out, by_path({}, c.bytes).out));
        std::string err = r.err;
        if (sc.fifo) err.erase(0, err.find(notice));
        EXPECT_EQ(err, notice + by_path({"--stats"}, c.bytes).err);
    }
}

TEST_F(Live, CountEndsAFollowAndStandardInputAsTheirEndWould) {
    capture c = make_capture(37, 6);
    std::string file = path("capture.txt");
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--count=3", "--stats"},
                                                    std::vector<std::string>{"--json", "--count", "3"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        // The report of the first three packets, the final line feed and the
        // summary, as of a capture that ends with them.
        result want = by_path(options, c.bytes.substr(0, c.ends[2]));
        ASSERT_EQ(want.status, 0);

        // Two packets there at the start, the rest appended: the follow ends
        // once the third has closed, without a signal.
        write_file(file, c.bytes.substr(0, c.ends[1]));
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--follow", file});
        process p(live(args));
        ASSERT_TRUE(shows(path("stdout"), by_path(options, c.bytes.substr(0, c.ends[1])).out));
        append_file(file, c.bytes.substr(c.ends[1]));
        result r = finish(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same(as_by_path(r.out), want.out));
        EXPECT_EQ(r.err, want.err);

        // Standard input whose writer keeps it open.
        args = options;
        args.push_back("-");
        launch piped = live(args);
        piped.in = in_mode::pipe;
        process q(piped);
        ASSERT_EQ(write(q.in(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        r = finish(q);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same(as_by_path(r.out), want.out));
        EXPECT_EQ(r.err, want.err);
    }
}

// What the pipe holds now, without waiting for more.
std::string drain(int fd) {
    std::string got;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    fcntl(fd, F_SETFL, flags);
    return got;
}

// Waits until the pipe is full (within its last page), and then a little,
// so that the write into it waits.
// (The program widens the pipe as it starts: its size is asked again each
// time.)
bool held_full(int fd) {
    int held = 0, capacity = 0;
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (ioctl(fd, FIONREAD, &held) == 0 && held <= (capacity = fcntl(fd, F_GETPIPE_SZ)) - 4096 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    return held > capacity - 4096;
}

// Reads the pipe into got until done(got), within the limit.
bool read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& done) {
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    char buf[65536];
    while (!done(got) && std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) != 1) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return done(got);
}

// The report holds the last line of want.
bool ends_with_last_line_of(const std::string& got, const std::string& want) {
    std::size_t from = want.rfind('\n', want.size() - 2);
    std::string last = want.substr(from == std::string::npos ? 0 : from + 1);
    std::size_t received = last.find("\"received\":null");
    // A live report knows when a packet came: up to that field.
    return got.find(last.substr(0, received)) != std::string::npos;
}

TEST_F(Live, StopEndsAWriteThatWaitsOnAReaderThatDoesNotRead) {
    // Far more report than the pipe holds, and a reader that never reads.
    capture c = make_capture(51, 4000);
    std::string file = path("capture.txt");
    write_file(file, c.bytes);
    std::string want = by_path({}, c.bytes).out;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        launch l = live({"--follow", file});
        l.out = out_mode::pipe;
        process p(l);
        ASSERT_TRUE(held_full(p.out()));
        ASSERT_TRUE(p.signal(sig));
        ASSERT_TRUE(p.wait(1s)) << "the stop did not end the blocked write";
        result r = p.collect();
        std::string got = drain(p.out());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same(got, want.substr(0, got.size())));
        const std::string lead = "\nvarnok: stopped with ", tail = " bytes of the report not written\n";
        ASSERT_EQ(r.err.substr(0, lead.size()), lead) << r.err;
        ASSERT_GT(r.err.size(), lead.size() + tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
        std::size_t lost = std::stoul(r.err.substr(lead.size()));
        EXPECT_GT(lost, 0u);
        EXPECT_LE(got.size() + lost, want.size());
    }
}

TEST_F(Live, SummaryOnSignalWhileWaitingAndTheRunGoesOn) {
    capture c = make_capture(61, 6);
    std::string half = c.bytes.substr(0, c.ends[2]);
    for (bool follow : {true, false}) {
        for (const std::vector<std::string>& options :
             std::vector<std::vector<std::string>>{{}, {"--json", "--stats"}, {"--json"}}) {
            SCOPED_TRACE(std::string(follow ? "--follow " : "- ") + ::testing::PrintToString(options));
            bool stats = options.size() == 2;
            bool json = !options.empty();
            std::string file = path("capture.txt");
            std::vector<std::string> args = options;
            args.push_back(follow ? "--follow" : "-");
            if (follow) args.push_back(file);
            launch l = live(args);
            if (follow) write_file(file, "");
            if (!follow) l.in = in_mode::pipe;
            process p(l);
            auto put = [&](const std::string& bytes) {
                if (follow) {
                    append_file(file, bytes);
                } else {
                    ASSERT_EQ(write(p.in(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                }
            };
            // Without --stats the sections are not counted: the ten lines,
            // or their keys in JSON.
            auto summary = [&](const std::string& bytes) {
                std::vector<std::string> o = options;
                if (!stats) o.push_back("--stats");
                std::string err = by_path(o, bytes).err;
                if (stats) return err;
                return json ? err.substr(0, err.find(",\"earliest\":")) + "}\n" : totals_only(err);
            };
            put(half);
            ASSERT_TRUE(shows(path("stdout"), by_path(options, half).out));
            ASSERT_TRUE(p.signal(SIGUSR1));
            std::string err = summary(half);
            ASSERT_TRUE(shows(path("stderr"), err));
            put(c.bytes.substr(half.size()));
            ASSERT_TRUE(shows(path("stdout"), by_path(options, c.bytes).out));
            ASSERT_TRUE(p.signal(SIGUSR1));
            err += summary(c.bytes);
            ASSERT_TRUE(shows(path("stderr"), err));
            if (follow) {
                ASSERT_TRUE(p.signal(SIGINT));
            } else {
                p.close_in();
            }
            result r = finish(p);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(same(as_by_path(r.out), by_path(options, c.bytes).out));
            if (stats) err += summary(c.bytes);
            EXPECT_EQ(r.err, err);
        }
    }
}

// How many of a JSON report's objects carry the rule's name.
std::size_t marked(const std::string& out, const std::string& name) {
    std::size_t n = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.rfind(",\"watch\":[");
        n += at != std::string::npos && line.find("\"" + name + "\"", at) != std::string::npos;
    }
    return n;
}

TEST_F(Live, WatchFileIsReadAgainOnSighupAndABadOneKeepsTheRules) {
    capture c = make_capture(62, 8);
    std::string file = path("capture.txt"), rules = path("rules.txt"), first = path("first.txt"),
                second = path("second.txt");
    write_file(first, "a: --man=65536\n");
    write_file(second, "# now\nb: --man=65537\na: --bad-crc\n");
    write_file(rules, read_file(first));
    write_file(file, "");
    process p(live({"--json", "--watch", rules, "--follow", file}));
    std::string half = c.bytes.substr(0, c.ends[3]);
    append_file(file, half);
    // The reference: the whole capture under each set of rules, so that the
    // repeats of the second half are marked as in one run.
    std::string by_first = by_path({"--json", "--watch", first}, c.bytes).out;
    std::string by_second = by_path({"--json", "--watch", second}, c.bytes).out;
    // After the first four objects (the half's packets).
    auto after_four = [](const std::string& out) {
        std::size_t at = 0;
        for (int k = 0; k < 4; ++k) at = out.find('\n', at) + 1;
        return at;
    };
    std::size_t cut = after_four(by_first);
    ASSERT_TRUE(shows(path("stdout"), by_first.substr(0, cut)));

    write_file(rules, read_file(second));
    ASSERT_TRUE(p.signal(SIGHUP));
    std::string err = "\nvarnok: " + rules + " read again: 2 rules\n";
    ASSERT_TRUE(shows(path("stderr"), err));
    write_file(rules, "b: --man=65537\nc --man=1\n");
    ASSERT_TRUE(p.signal(SIGHUP));
    err += "\nvarnok: " + rules + ":2: no ':' after the rule's name (NAME: OPTIONS); the watch rules stay as they were\n";
    ASSERT_TRUE(shows(path("stderr"), err));

    append_file(file, c.bytes.substr(half.size()));
    std::string want = by_first.substr(0, cut) + by_second.substr(after_four(by_second));
    ASSERT_TRUE(shows(path("stdout"), want));
    // The counts go on by name: a's over both sets of rules.
    std::string counts = ",\"watch\":{\"a\":" + std::to_string(marked(want, "a")) +
                         ",\"b\":" + std::to_string(marked(want, "b")) + "}}\n";
    ASSERT_TRUE(p.signal(SIGUSR1));
    auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!read_file(path("stderr")).ends_with(counts) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(p.signal(SIGINT));
    result r = finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same(as_by_path(r.out), want));
    ASSERT_GT(r.err.size(), err.size());
    EXPECT_EQ(r.err.substr(0, err.size()), err);
    EXPECT_TRUE(r.err.ends_with(counts)) << r.err;
    EXPECT_GT(marked(want, "a"), marked(by_first.substr(0, cut), "a")) << "the second rules marked nothing";
}

TEST_F(Live, FollowWaitsForAMissingCapture) {
    capture c = make_capture(71, 3);
    std::string file = path("later.txt");
    process p(live({"--follow", file}));
    const std::string waiting = "\nvarnok: waiting for " + file + " to appear\n";
    ASSERT_TRUE(shows(path("stderr"), waiting));
    write_file(file, c.bytes);
    ASSERT_TRUE(shows(path("stdout"), by_path({}, c.bytes).out));
    ASSERT_TRUE(p.signal(SIGINT));
    result r = finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, waiting + "\nvarnok: " + file + " has appeared; reading it from the start\n");
    // Without --follow a missing capture is an error, as before.
    result once = finish(live({file + ".not"}));
    EXPECT_EQ(once.status, 1);
    EXPECT_EQ(once.err, "\nUnable to open " + file + ".not\n\nUse 'varnok -h' for help\n");
}

TEST_F(Live, CopyOfALongerFileOntoTheCaptureLosesNothing) {
    // cp truncates and writes; whether the follow wakes in between or only
    // after (here: stopped while it happens), the new file is read from its
    // start.
    capture one = make_capture(72, 1), three = make_capture(73, 3, 0x020000);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        bool stopped = round % 2 == 0;
        std::string file = path("capture.txt");
        write_file(file, one.bytes);
        process p(live({"--json", "--follow", file}));
        ASSERT_TRUE(shows(path("stdout"), by_path({"--json"}, one.bytes).out));
        EXPECT_TRUE(!stopped || p.signal(SIGSTOP));
        write_file(file, three.bytes);
        EXPECT_TRUE(!stopped || p.signal(SIGCONT));
        ASSERT_TRUE(shows(path("stdout"), by_files({"--json"}, {one.bytes, three.bytes}).out));
        ASSERT_TRUE(p.signal(SIGTERM));
        result r = finish(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err == "\nvarnok: " + file + " was rewritten; reading it from the start\n" ||
                    (!stopped && r.err == "\nvarnok: " + file + " was truncated; reading it from the start\n"))
            << r.err;
    }
}

TEST_F(Live, RewriteWhileTheReaderIsBehindIsReadFromItsStart) {
    // The reader is far from the end (its output held full), or stopped
    // there too, when the capture is rewritten in place, and then perhaps
    // renamed away with a new file at the name, or removed. What it had
    // not read of the old file is gone; the new one is read from its start
    // with its own line numbers, then the file after it.
    capture a = make_capture(82, 8000), b = make_capture(83, 9000, 0x020000), c = make_capture(84, 3, 0x030000);
    enum class then { stays, renamed, removed };
    struct rewrite_case {
        bool stopped;
        then after;
    };
    for (const rewrite_case& rc : {rewrite_case{false, then::stays}, rewrite_case{true, then::stays},
                                   rewrite_case{false, then::renamed}, rewrite_case{true, then::renamed},
                                   rewrite_case{false, then::removed}, rewrite_case{true, then::removed}}) {
        SCOPED_TRACE(std::string(rc.stopped ? "stopped, " : "held, ") +
                     (rc.after == then::stays ? "stays" : rc.after == then::renamed ? "renamed" : "removed"));
        std::string file = path("capture.txt");
        write_file(file, a.bytes);
        launch l = live({"--json", "--follow", file});
        l.out = out_mode::pipe;
        process p(l);
        ASSERT_TRUE(held_full(p.out()));
        std::string got;
        if (rc.stopped) {
            // Stopped, and nothing left to hold it back once it goes on.
            ASSERT_TRUE(p.signal(SIGSTOP));
            got = drain(p.out());
        }
        write_file(file, b.bytes);
        std::string err = "\nvarnok: " + file + " was rewritten; reading it from the start\n";
        std::vector<std::string> files = {a.bytes, b.bytes};
        if (rc.after == then::renamed) {
            ASSERT_EQ(rename(file.c_str(), (file + ".old").c_str()), 0);
            write_file(file, c.bytes);
            err += "\nvarnok: " + file + " was replaced; reading the new file from the start\n";
            files.push_back(c.bytes);
        } else if (rc.after == then::removed) {
            ASSERT_EQ(unlink(file.c_str()), 0);
            err += "\nvarnok: waiting for " + file + " to appear\n";
        }
        ASSERT_TRUE(!rc.stopped || p.signal(SIGCONT));
        std::string last = by_path({"--json"}, files.back()).out;
        ASSERT_TRUE(read_until(p.out(), got, [&](const std::string& g) { return ends_with_last_line_of(g, last); }));
        ASSERT_TRUE(shows(path("stderr"), err));
        ASSERT_TRUE(p.signal(SIGTERM));
        result r = finish(p);
        got += drain(p.out());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(follows_files(got, files, {false, true, true}));
        unlink((file + ".old").c_str());
    }
}

TEST_F(Live, RandomChangesWithTheOutputHeldLoseAndRepeatNothing) {
    // Replays of appends cut anywhere, rewrites in place, rotations,
    // removals, stops, and output held full (through a pipe of one page)
    // or read: each file's packets come out once and in order, the files
    // in turn; only a file rewritten under the reader may end early.
    constexpr int TRIALS = 12;
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::mt19937 rng(9000 + trial);
        std::string file = path("capture.txt");
        std::vector<capture> versions;
        std::vector<std::string> written;
        std::vector<bool> whole;
        std::size_t sent = 0;  // bytes of the last version written
        std::vector<std::string> log;  // what was done, for a failure
        auto start_version = [&] {
            versions.push_back(make_capture(rng(), 100 + static_cast<int>(rng() % 2000),
                                            static_cast<unsigned>(versions.size() + 1) << 16));
            written.emplace_back();
            whole.push_back(true);
            sent = 0;
        };
        auto append = [&](std::size_t n) {
            const std::string& bytes = versions.back().bytes;
            n = std::min(n, bytes.size() - sent);
            append_file(file, bytes.substr(sent, n));
            written.back() += bytes.substr(sent, n);
            sent += n;
        };
        write_file(file, "");
        start_version();
        append(versions.back().ends[0] + rng() % 20000);
        launch l = live({"--json", "--follow", file});
        l.out = out_mode::pipe;
        process p(l);
        // Its first packet out: the follow has the first file open, and
        // has widened its pipe, which is now made one page.
        std::string got;
        ASSERT_TRUE(read_until(p.out(), got, [](const std::string& g) { return !g.empty(); }));
        ASSERT_TRUE(p.signal(SIGSTOP));
        got += drain(p.out());
        ASSERT_GE(fcntl(p.out(), F_SETPIPE_SZ, 4096), 0);
        ASSERT_TRUE(p.signal(SIGCONT));
        bool holding = false, stopped = false;
        for (int step = 0; step < 12; ++step) {
            switch (rng() % 10) {
                case 0:
                case 1:
                case 2:
                    // Now and then more than a read takes, to fall behind.
                    log.push_back("append");
                    append(1 + rng() % (rng() % 3 == 0 ? 300000 : 20000));
                    break;
                case 3: {
                    // As cp does: truncated, then written, often past where
                    // the reader was.
                    log.push_back("rewrite");
                    whole.back() = false;
                    start_version();
                    write_file(file, "");
                    append(rng() % 300000);
                    break;
                }
                case 4: {
                    log.push_back("rotate");
                    std::string old = file + "." + std::to_string(versions.size());
                    ASSERT_EQ(rename(file.c_str(), old.c_str()), 0);
                    start_version();
                    append(rng() % 20000);
                    break;
                }
                case 5:
                    log.push_back("remove");
                    ASSERT_EQ(unlink(file.c_str()), 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
                    start_version();
                    append(rng() % 20000);
                    break;
                case 6:
                case 7:
                    holding = !holding;
                    log.push_back(holding ? "hold" : "let go");
                    break;
                case 8:
                    stopped = !stopped;
                    log.push_back(stopped ? "stop" : "continue");
                    ASSERT_TRUE(p.signal(stopped ? SIGSTOP : SIGCONT));
                    break;
                default: std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30)); break;
            }
            if (!holding) got += drain(p.out());
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        }
        SCOPED_TRACE(::testing::PrintToString(log));
        append(versions.back().bytes.size());
        ASSERT_TRUE(!stopped || p.signal(SIGCONT));
        std::string last = by_path({"--json"}, written.back()).out;
        ASSERT_TRUE(read_until(p.out(), got, [&](const std::string& g) { return ends_with_last_line_of(g, last); }));
        ASSERT_TRUE(p.signal(SIGTERM));
        result r = finish(p);
        got += drain(p.out());
        EXPECT_EQ(r.status, 0);
        // Notices of the follow only.
        for (const std::string& line : lines_of(r.err)) {
            EXPECT_TRUE(line.empty() || (line.rfind("varnok: ", 0) == 0 && line.find(file) != std::string::npos)) << line;
        }
        ASSERT_TRUE(follows_files(got, written, whole)) << got.substr(0, 300) << "\n" << r.err;
        for (std::size_t v = 1; v <= versions.size(); ++v) unlink((file + "." + std::to_string(v)).c_str());
    }
}

TEST_F(Live, CaptureBackAtItsNameIsToldOf) {
    // Renamed away, or a socket put at the name with the capture kept
    // under another: the follow reads on and says why it waits; the
    // capture back at the name, it says that it reads it again.
    capture c = make_capture(85, 4);
    std::string file = path("capture.txt"), away = path("capture.old");
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "renamed");
        write_file(file, c.bytes.substr(0, c.ends[1]));
        unlink(path("stdout").c_str());
        process p(live({"--follow", file}));
        ASSERT_TRUE(shows(path("stdout"), by_path({}, c.bytes.substr(0, c.ends[1])).out));
        std::string err;
        if (socket) {
            ASSERT_EQ(link(file.c_str(), away.c_str()), 0);
            std::string socket_path = path("socket");
            ASSERT_TRUE(make_socket(socket_path));
            ASSERT_EQ(rename(socket_path.c_str(), file.c_str()), 0);
            err = "\nvarnok: " + file + " is not a regular file; waiting for one\n";
        } else {
            ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
            err = "\nvarnok: waiting for " + file + " to appear\n";
        }
        ASSERT_TRUE(shows(path("stderr"), err));
        ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
        err += "\nvarnok: " + file + " is back; reading on where it was left\n";
        ASSERT_TRUE(shows(path("stderr"), err));
        append_file(file, c.bytes.substr(c.ends[1]));
        ASSERT_TRUE(shows(path("stdout"), by_path({}, c.bytes).out));
        ASSERT_TRUE(p.signal(SIGINT));
        result r = finish(p);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
    }
}

TEST_F(Live, NameThatCannotBeOpenedIsWaitedOnWithoutUsingTheProcessor) {
    capture a = make_capture(74, 2), b = make_capture(75, 2, 0x020000), c = make_capture(76, 2, 0x030000);
    std::string file = path("capture.txt");
    write_file(file, a.bytes);
    // As root the program runs as nobody, so that a file of mode 600 is
    // another user's.
    launch l = live({"--follow", file});
    l.as_nobody = geteuid() == 0;
    process p(l);
    ASSERT_TRUE(shows(path("stdout"), by_path({}, a.bytes).out));
    // Rotated, and a socket in its place. Each change at the name is one
    // step (a rename), so that the follow never finds it missing between.
    ASSERT_EQ(link(file.c_str(), (file + ".1").c_str()), 0);
    std::string socket_path = path("socket");
    ASSERT_TRUE(make_socket(socket_path));
    ASSERT_EQ(rename(socket_path.c_str(), file.c_str()), 0);
    std::string err = "\nvarnok: " + file + " is not a regular file; waiting for one\n";
    ASSERT_TRUE(shows(path("stderr"), err));
    std::this_thread::sleep_for(2s);
    write_file(file + ".new", b.bytes);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    err += "\nvarnok: " + file + " can be opened now; reading it from the start\n";
    ASSERT_TRUE(shows(path("stderr"), err));
    if (l.as_nobody) {
        // Another user's file that this one may not read, then may.
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        std::string next = file + ".new";
        write_file(next, c.bytes);
        ASSERT_EQ(chmod(next.c_str(), 0600), 0);
        ASSERT_EQ(rename(next.c_str(), file.c_str()), 0);
        err += "\nvarnok: cannot open " + file + " (Permission denied); waiting until it can be opened\n";
        ASSERT_TRUE(shows(path("stderr"), err));
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        err += "\nvarnok: " + file + " can be opened now; reading it from the start\n";
        ASSERT_TRUE(shows(path("stderr"), err));
    }
    std::vector<std::string> files = {a.bytes, b.bytes};
    if (l.as_nobody) files.push_back(c.bytes);
    ASSERT_TRUE(shows(path("stdout"), by_files({}, files).out));
    ASSERT_TRUE(p.signal(SIGINT));
    result r = finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, err);
    EXPECT_LT(r.cpu_seconds, 0.2);
}

TEST_F(Live, FollowWithNoDescriptorToSpare) {
    // Standard streams and the capture only: no change notices, so the
    // follow looks on a timer, and a new file at the name is opened once
    // the old one is closed.
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's runtime holds descriptors of its own";
#endif
    capture a = make_capture(79, 2), b = make_capture(80, 2, 0x020000), c = make_capture(81, 2, 0x030000);
    std::string file = path("capture.txt");
    write_file(file, a.bytes.substr(0, a.ends[0]));
    launch l = live({"--follow", file});
    l.open_files = 4;
    process p(l);
    ASSERT_TRUE(shows(path("stdout"), by_path({}, a.bytes.substr(0, a.ends[0])).out));
    append_file(file, a.bytes.substr(a.ends[0]));
    ASSERT_TRUE(shows(path("stdout"), by_path({}, a.bytes).out));
    write_file(file + ".new", b.bytes);
    ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    std::string err = "\nvarnok: " + file + " was replaced; reading the new file from the start\n";
    ASSERT_TRUE(shows(path("stderr"), err));
    ASSERT_TRUE(shows(path("stdout"), by_files({}, {a.bytes, b.bytes}).out));
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    err += "\nvarnok: " + file + " was truncated; reading it from the start\n";
    ASSERT_TRUE(shows(path("stderr"), err));
    append_file(file, c.bytes);
    ASSERT_TRUE(shows(path("stdout"), by_files({}, {a.bytes, b.bytes, c.bytes}).out));
    ASSERT_TRUE(p.signal(SIGTERM));
    result r = finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, err);
}

TEST_F(Live, ReaderThatGoesEndsAnIdleRun) {
    // As a closed pipe ends any filter (SIGPIPE), and at once, not at the
    // next packet.
    capture c = make_capture(77, 3);
    std::string file = path("capture.txt");
    write_file(file, c.bytes);
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "--follow" : "-");
        launch l = live(follow ? std::vector<std::string>{"--follow", file} : std::vector<std::string>{"-"});
        l.out = out_mode::pipe;
        if (!follow) l.in = in_mode::pipe;
        process p(l);
        if (!follow) {
            ASSERT_EQ(write(p.in(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        }
        std::string want = by_path({}, c.bytes).out, got;
        char buf[4096];
        while (got.size() < 10) {
            ssize_t n = read(p.out(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<std::size_t>(n));
        }
        p.close_out();  // as head -c 10 does
        ASSERT_TRUE(p.wait(2s)) << "still running without a reader";
        result r = p.collect();
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Live, PipesAreWidened) {
    // A report into a pipe, and standard input from one, go through 1 MiB
    // (or the most the system gives) instead of the writer and the reader
    // waiting on each other every 64 KiB; a pipe that its other end made
    // larger already is not made smaller.
    long limit = 0;
    std::istringstream(read_file("/proc/sys/fs/pipe-max-size")) >> limit;
    ASSERT_GT(limit, 0);
    const int wide = static_cast<int>(std::min(1L << 20, limit));
    capture c = make_capture(83, 20);
    std::string file = path("capture.txt");
    write_file(file, c.bytes);
    std::string want = by_path({}, c.bytes).out;

    launch to_pipe = live({file});
    to_pipe.out = out_mode::pipe;
    process p(to_pipe);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(p.out(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    p.wait();
    EXPECT_EQ(p.collect().status, 0);
    EXPECT_TRUE(same(got, want));
    EXPECT_EQ(fcntl(p.out(), F_GETPIPE_SZ), wide) << "standard output";

    for (int before : {0, 2 * wide}) {
        SCOPED_TRACE(before);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the write end stays the test's alone
        // Only a privileged process gets more than the limit.
        if (before != 0 && fcntl(fds[1], F_SETPIPE_SZ, before) != before) {
            close(fds[0]);
            close(fds[1]);
            continue;
        }
        int start = fcntl(fds[0], F_GETPIPE_SZ);
        launch from_pipe = live({"-"});
        from_pipe.in = in_mode::fd;
        from_pipe.in_fd = fds[0];
        process q(from_pipe);
        ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        close(fds[1]);
        result r = finish(q);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same(as_by_path(r.out), want));
        EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), std::max(start, wide)) << "standard input";
        close(fds[0]);
    }
}

TEST_F(Live, FollowNoticesEscapeThePathOnATerminal) {
    // A path with an escape sequence in it, not there yet, then there, on
    // a terminal for both streams.
    std::string file = path("x\x1b]0;PWN\x07.txt"), shown = path("x\\x1b]0;PWN\\x07.txt");
    launch l = live({"--follow", file});
    l.out = out_mode::pty;
    l.err_to_pty = true;
    process p(l);
    std::string seen;
    auto until_shown = [&](const std::string& text) {
        auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
        char buf[4096];
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd ready{p.pty(), POLLIN, 0};
            if (poll(&ready, 1, 10) == 1) {
                ssize_t n = read(p.pty(), buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            }
        }
        return seen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(until_shown("\nvarnok: waiting for " + shown + " to appear\n")) << ::testing::PrintToString(seen);
    capture c = make_capture(78, 2);
    write_file(file, c.bytes);
    ASSERT_TRUE(until_shown("\nvarnok: " + shown + " has appeared; reading it from the start\n"))
        << ::testing::PrintToString(seen);
    ASSERT_TRUE(p.signal(SIGINT));
    p.wait(WAIT_LIMIT);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto b = static_cast<unsigned char>(seen[i]);
        EXPECT_FALSE((b < 0x20 && b != '\n') || (b >= 0x7F && b <= 0x9F)) << "byte " << i << " of " << seen;
    }
}

TEST_F(Live, FollowWaitsWithoutUsingTheProcessor) {
    capture c = make_capture(41, 4);
    std::string file = path("capture.txt");
    write_file(file, c.bytes);
    process p(live({"--follow", file}));
    std::string want = by_path({}, c.bytes).out;
    ASSERT_TRUE(shows(path("stdout"), want));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(p.signal(SIGINT));
    result r = finish(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.cpu_seconds, 0.2);
    EXPECT_TRUE(same(r.out, want));
}

}  // namespace
