// Live input in process: sources that stop and wait as standard input and
// a followed capture do, driven step by step through the run and its live
// hook, with the report and the error sink read from memory. What needs a
// process of its own (signals, pipes, terminals) is in live_test.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "capture/live.hpp"
#include "cli/signals.hpp"
#include "tests/live_capture.hpp"
#include "tests/memory_source.hpp"
#include "tests/packet_fixture.hpp"

namespace varnok {
namespace {

using namespace varnok::test;

// The report of the bytes as a finished file, and its summary.
struct batch_run {
    std::string out, err;
};
batch_run batch_of(const std::string& bytes, output_format format, bool stats) {
    run_options o;
    o.format = format;
    o.stats = stats;
    memory_source in(bytes);
    string_sink out, err;
    EXPECT_EQ(run_core(o, in, out, err), 0);
    return {out.text, err.text};
}
std::string batch(const std::string& bytes, output_format format = output_format::TEXT) {
    return batch_of(bytes, format, false).out;
}
std::string summary_of(const std::string& bytes) { return batch_of(bytes, output_format::TEXT, true).err; }

// Hands the capture out up to one cut at a time and, as a live source
// does at the end of what has come, waits before the next: at each wait
// the test's at_wait sees the run. A cut listed twice waits twice.
class sliced_source final : public byte_source {
  public:
    sliced_source(std::string bytes, std::vector<std::size_t> cuts, live_events& events,
                  std::function<void(std::size_t at)> at_wait)
        : bytes_(std::move(bytes)), cuts_(std::move(cuts)), events_(events), at_wait_(std::move(at_wait)) {
        cuts_.push_back(bytes_.size());
    }
    bool rewind() override { return true; }
    long read(std::uint8_t* dst, std::size_t cap) override {
        while (next_ < cuts_.size() && cuts_[next_] <= pos_) {
            if (pos_ == bytes_.size()) return 0;
            if (!events_.before_wait()) return 0;
            at_wait_(pos_);
            ++next_;
        }
        std::size_t n = std::min(cap, cuts_[next_] - pos_);
        std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }
    std::int64_t received_ms() const override { return 1; }

  private:
    std::string bytes_;
    std::vector<std::size_t> cuts_;
    live_events& events_;
    std::function<void(std::size_t)> at_wait_;
    std::size_t pos_ = 0, next_ = 0;
};

// A batch JSON report as sliced_source's reads give it: each packet
// received at 1 ms past 1970.
std::string as_read(const std::string& report) {
    const std::string null = "\"received\":null", read = "\"received\":\"1970-01-01T00:00:00.001Z\"";
    std::string r;
    std::size_t from = 0;
    for (std::size_t i; (i = report.find(null, from)) != std::string::npos; from = i + null.size())
        r += report.substr(from, i - from) + read;
    return r + report.substr(from);
}

TEST(LiveRun, ReportIsCompleteAtEveryWaitAndTheSameAsABatchRun) {
    capture c = make_capture(3, 40);
    // Cuts after packets, inside lines, between CR and LF, and twice at
    // one place (a second wait with nothing new must add nothing).
    std::mt19937 rng(8);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < c.bytes.size(); at += 1 + rng() % 150) cuts.push_back(at);
    for (std::size_t k = 0; k < c.ends.size(); k += 3) cuts.push_back(c.ends[k]);
    cuts.push_back(c.ends[5]);
    std::sort(cuts.begin(), cuts.end());
    for (output_format format : {output_format::TEXT, output_format::JSON}) {
        SCOPED_TRACE(format == output_format::TEXT ? "text" : "json");
        live_hook hook;
        string_sink out, err;
        int waits = 0;
        sliced_source in(c.bytes, cuts, hook, [&](std::size_t at) {
            // The packets closed so far, exactly as a finished file of
            // them is reported: every line ended, nothing more.
            std::size_t closed = 0;
            for (std::size_t end : c.ends)
                if (end <= at) closed = end;
            std::string want = batch(c.bytes.substr(0, closed), format);
            ASSERT_EQ(out.text, as_read(want)) << "wait at byte " << at;
            ++waits;
        });
        run_options o;
        o.format = format;
        o.hook = &hook;
        EXPECT_EQ(run_core(o, in, out, err), 0);
        EXPECT_EQ(waits, std::count_if(cuts.begin(), cuts.end(), [&](std::size_t at) { return at < c.bytes.size(); }));
        EXPECT_EQ(out.text, as_read(batch(c.bytes, format)));
        EXPECT_EQ(err.text, "");
    }
}

// Hands out one packet a read, and raises SIGUSR1 after the given reads.
class signalling_source final : public byte_source {
  public:
    signalling_source(const capture& c, std::vector<std::size_t> after) : c_(c), after_(std::move(after)) {}
    bool rewind() override { return true; }
    long read(std::uint8_t* dst, std::size_t cap) override {
        if (k_ == c_.ends.size()) return 0;
        std::size_t from = k_ == 0 ? 0 : c_.ends[k_ - 1], n = c_.ends[k_] - from;
        EXPECT_LE(n, cap);
        std::memcpy(dst, c_.bytes.data() + from, n);
        if (std::find(after_.begin(), after_.end(), k_) != after_.end()) std::raise(SIGUSR1);
        ++k_;
        return static_cast<long>(n);
    }

  private:
    const capture& c_;
    std::vector<std::size_t> after_;
    std::size_t k_ = 0;
};

TEST(LiveRun, SummaryAskedForBySignalBetweenReads) {
    install_summary_handler();
    capture c = make_capture(17, 12);
    for (bool stats : {false, true}) {
        SCOPED_TRACE(stats ? "--stats" : "no --stats");
        signalling_source in(c, {2, 3, 9});
        string_sink out, err;
        run_options o;
        o.stats = stats;
        EXPECT_EQ(run_core(o, in, out, err), 0);
        // Each asked for at the next read: the packets handed out so far
        // are all assembled by then.
        // Without --stats only the ten lines are counted.
        auto asked = [stats](const std::string& bytes) {
            std::string s = summary_of(bytes);
            return stats ? s : s.substr(0, s.find("Earliest: "));
        };
        std::string want = asked(c.bytes.substr(0, c.ends[2])) + asked(c.bytes.substr(0, c.ends[3])) +
                           asked(c.bytes.substr(0, c.ends[9]));
        if (stats) want += summary_of(c.bytes);
        EXPECT_EQ(err.text, want);
        EXPECT_EQ(out.text, batch(c.bytes));
    }
}

TEST(FollowNotices, EachChangeInOneLineWithThePathEscapedOnATerminal) {
    struct notice_case {
        follow_event event;
        int error;
        const char* text;  // P: the path
    };
    const notice_case cases[] = {
        {follow_event::TRUNCATED, 0, "P was truncated; reading it from the start"},
        {follow_event::REWRITTEN, 0, "P was rewritten; reading it from the start"},
        {follow_event::REPLACED, 0, "P was replaced; reading the new file from the start"},
        {follow_event::MISSING, 0, "waiting for P to appear"},
        {follow_event::UNREADABLE, EACCES, "cannot open P (Permission denied); waiting until it can be opened"},
        {follow_event::NOT_REGULAR, 0, "P is not a regular file; waiting for one"},
        {follow_event::APPEARED, 0, "P has appeared; reading it from the start"},
        {follow_event::OPENED, 0, "P can be opened now; reading it from the start"},
    };
    const std::string path = "logs/\x1b[2Jcap\\.txt", escaped = "logs/\\x1b[2Jcap\\\\.txt";
    for (bool terminal : {false, true}) {
        for (const notice_case& c : cases) {
            string_sink sink;
            error_sink errors(sink, terminal);
            errors.follow_notice(c.event, path, c.error);
            std::string want = c.text;
            want.replace(want.find('P'), 1, terminal ? escaped : path);
            EXPECT_EQ(sink.text, "\nvarnok: " + want + "\n");
        }
    }
}

// --- a followed capture, step by step ---------------------------------------

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The run's live hook, with a script between: at each wait the report so
// far is out, and the script checks it and makes the next change; once the
// script is done, the run is stopped as a stop signal would.
class scripted_events final : public live_events {
  public:
    scripted_events(live_hook& hook, std::function<bool()> step) : hook_(hook), step_(std::move(step)) {}
    bool before_wait() override {
        bool ok = hook_.before_wait();
        if (!stop_ && !step_()) stop_ = true;
        return ok;
    }
    bool stop_requested() override { return stop_; }
    void notice(follow_event event, std::string_view path, int error) override { hook_.notice(event, path, error); }
    void output_closed() override { hook_.output_closed(); }

  private:
    live_hook& hook_;
    std::function<bool()> step_;
    bool stop_ = false;
};

// A folder of its own for each test, removed at the end.
class Follow : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "varnok_follow_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        name_ = dir_ + "/capture.txt";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Follows name_ (opened now, when it is there) with steps, in JSON;
    // out and err are the run's streams.
    int follow(const std::function<bool()>& step, bool text = false) {
        live_hook hook;
        scripted_events events(hook, step);
        follow_source in(open(name_.c_str(), O_RDONLY | O_CLOEXEC), name_, events);
        run_options o;
        o.format = text ? output_format::TEXT : output_format::JSON;
        o.hook = &hook;
        return run_core(o, in, out, err);
    }

    // One step at each wait, in turn; the stop after the last.
    int follow_steps(std::vector<std::function<void()>> steps, bool text = false) {
        std::size_t next = 0;
        return follow(
            [&] {
                if (next == steps.size()) return false;
                steps[next++]();
                return true;
            },
            text);
    }

    std::string notice(const std::string& text) const { return "\nvarnok: " + text + "\n"; }

    std::string dir_, name_;
    string_sink out, err;
};

// A live JSON report as a finished file has it: "received" checked (a UTC
// time with milliseconds) and set to null.
std::string as_batch(const std::string& report) {
    EXPECT_EQ(report.find("\"received\":null"), std::string::npos);
    std::vector<std::int64_t> times;
    bool ok = false;
    std::string r = without_received(report, times, ok);
    EXPECT_TRUE(ok) << report;
    return r;
}

// The text after "key": up to the next comma.
std::string value_of(const std::string& line, const std::string& key) {
    std::size_t at = line.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key << " in " << line;
    if (at == std::string::npos) return {};
    at += key.size() + 3;
    return line.substr(at, line.find(',', at) - at);
}

// The JSON report of files read in turn: each file's objects as a finished
// file of its own reports them, and "repeat" set again over all of them (a
// packet repeats one with its MAN and packet ID in any file before).
std::string json_of_files(const std::vector<std::string>& files) {
    std::set<std::pair<std::string, std::string>> seen;
    std::string all;
    for (const std::string& f : files) {
        std::istringstream lines(batch(f, output_format::JSON));
        for (std::string line; std::getline(lines, line);) {
            bool repeat = !seen.insert({value_of(line, "man"), value_of(line, "packet_id")}).second;
            std::string mark = "\"repeat\":" + value_of(line, "repeat");
            std::size_t at = line.find(mark);
            all += line.substr(0, at) + "\"repeat\":" + (repeat ? "true" : "false") + line.substr(at + mark.size()) +
                   "\n";
        }
    }
    return all;
}

// Up to the last line feed: what a stop keeps of the bytes.
std::string finished_lines(const std::string& bytes) { return bytes.substr(0, bytes.rfind('\n') + 1); }

// Puts something that is not a regular file at the path: a folder, a
// FIFO or a socket.
void make_odd(const std::string& p, int kind) {
    if (kind == 0) {
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    } else if (kind == 1) {
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    } else {
        ASSERT_TRUE(make_socket(p));
    }
}

TEST_F(Follow, OverwrittenByALongerFileIsReadAgainFromItsStart) {
    // A one-packet capture, then cp of a three-packet one onto it: the
    // same file, longer, with other bytes where the first were read.
    capture one = make_capture(1, 1), three = make_capture(2, 3, 0x020000);
    write_file(name_, one.bytes);
    int step = 0;
    EXPECT_EQ(follow([&] {
                  if (step++ == 0) {
                      EXPECT_EQ(as_batch(out.text), json_of_files({one.bytes}));
                      write_file(name_, three.bytes);  // truncated and written in one go, as cp does
                      return true;
                  }
                  return false;
              }),
              0);
    EXPECT_EQ(as_batch(out.text), json_of_files({one.bytes, three.bytes}));
    EXPECT_EQ(err.text, notice(name_ + " was rewritten; reading it from the start"));
}

TEST_F(Follow, MissingCaptureIsWaitedForAtTheStartAndAfterItIsRemoved) {
    capture a = make_capture(3, 2), b = make_capture(4, 3, 0x020000);
    auto idle = [] {};
    EXPECT_EQ(follow_steps({
                  idle,  // nothing there yet: one notice, however long
                  idle,
                  [&] { write_file(name_, a.bytes); },
                  [&] { ASSERT_EQ(unlink(name_.c_str()), 0); },
                  idle,
                  [&] { write_file(name_, b.bytes); },
              }),
              0);
    EXPECT_EQ(as_batch(out.text), json_of_files({"", a.bytes, b.bytes}));
    EXPECT_EQ(err.text, notice("waiting for " + name_ + " to appear") +
                            notice(name_ + " has appeared; reading it from the start") +
                            notice("waiting for " + name_ + " to appear") +
                            notice(name_ + " has appeared; reading it from the start"));
}

TEST_F(Follow, NameThatIsNoRegularFileIsWaitedOnUntilAFileIsThere) {
    // Rotated away, and something that cannot be read put at the name.
    for (int odd = 0; odd < 3; ++odd) {
        SCOPED_TRACE(odd);
        out.text.clear();
        err.text.clear();
        capture a = make_capture(5, 2), b = make_capture(6, 2, 0x020000);
        write_file(name_, a.bytes);
        auto idle = [] {};
        EXPECT_EQ(follow_steps({
                      [&] {
                          ASSERT_EQ(rename(name_.c_str(), (name_ + ".1").c_str()), 0);
                          make_odd(name_, odd);
                      },
                      idle,
                      idle,
                      [&] {
                          std::filesystem::remove(name_);
                          write_file(name_, b.bytes);
                      },
                  }),
                  0);
        EXPECT_EQ(as_batch(out.text), json_of_files({a.bytes, b.bytes}));
        EXPECT_EQ(err.text, notice(name_ + " is not a regular file; waiting for one") +
                                notice(name_ + " can be opened now; reading it from the start"));
        std::filesystem::remove(name_);
        std::filesystem::remove(name_ + ".1");
    }
}

TEST_F(Follow, RotatedFileIsReadToItsEndBeforeTheNewOne) {
    // The writer puts its last lines into the old file after the rename,
    // before it opens the new one.
    capture a = make_capture(7, 4), b = make_capture(8, 2, 0x020000);
    write_file(name_, a.bytes.substr(0, a.ends[1]));
    EXPECT_EQ(follow_steps({[&] {
                  ASSERT_EQ(rename(name_.c_str(), (name_ + ".1").c_str()), 0);
                  append_file(name_ + ".1", a.bytes.substr(a.ends[1]));
                  write_file(name_, b.bytes);
              }}),
              0);
    EXPECT_EQ(as_batch(out.text), json_of_files({a.bytes, b.bytes}));
    EXPECT_EQ(err.text, notice(name_ + " was replaced; reading the new file from the start"));
}

TEST_F(Follow, NewFileStartsAfresh) {
    // The old file ends inside a packet, the last line without its line
    // feed: that packet is reported as at the end of a finished file, and
    // the new file starts at line 1 with nothing of the old one's blocks.
    capture a = make_capture(9, 3), b = make_capture(10, 3, 0x020000);
    std::string cut = a.bytes.substr(0, a.ends[1] + 20);
    write_file(name_, cut);
    EXPECT_EQ(follow_steps({[&] { ASSERT_EQ(truncate(name_.c_str(), 0), 0); },
                            [&] { append_file(name_, b.bytes); }}),
              0);
    std::string got = as_batch(out.text);
    EXPECT_EQ(got, json_of_files({cut, b.bytes}));
    // The new file's first packet: on its first line.
    std::size_t at = got.find("\"man\":13107");
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.substr(got.rfind('\n', at) + 1, at - got.rfind('\n', at) - 1), "{\"line\":1,") << got;
    EXPECT_EQ(err.text, notice(name_ + " was truncated; reading it from the start"));
}

TEST_F(Follow, StopLeavesAnUnfinishedLineOut) {
    // The last packet without its closing line, its last line cut short:
    // the stop reports the packet without that line.
    capture a = make_capture(11, 3);
    std::string cut = a.bytes.substr(0, a.ends[2] - 2 - 25);
    for (bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "json");
        out.text.clear();
        err.text.clear();
        write_file(name_, cut);
        EXPECT_EQ(follow_steps({}, text), 0);
        std::string kept = finished_lines(cut);
        EXPECT_EQ(text ? out.text : as_batch(out.text), batch(kept, text ? output_format::TEXT : output_format::JSON));
        EXPECT_EQ(err.text, notice("stopped in the middle of a line; its " + std::to_string(cut.size() - kept.size()) +
                                   " bytes were left out"));
        // The block that never came is not the packet's own.
        if (!text) {
            std::string last = out.text.substr(out.text.rfind('\n', out.text.size() - 2) + 1);
            EXPECT_EQ(value_of(last, "leftover_bytes"), "18") << last;
        }
    }
}

TEST_F(Follow, ReplayOfRandomSlicesAndChangesGivesEachFilesPacketsOnceAndInOrder) {
    // Files one after another at the name, each written in random slices
    // (cut anywhere) and left in a random way, some of them in the middle
    // of a packet or of a line: truncated, overwritten in place as cp does
    // (shorter or longer), deleted and made again, renamed away (with a
    // last write to the old file) for a new one, renamed away for a
    // folder, a FIFO or a socket and only then for a file. At every wait
    // the report holds the packets closed so far; at the end, each file's
    // packets once and in order, and one notice for each change.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        out.text.clear();
        err.text.clear();
        std::mt19937 rng(seed);
        std::vector<capture> files;
        for (unsigned i = 0; i < 7; ++i) files.push_back(make_capture(seed * 100 + i, 3 + rng() % 5, 0x010000 * (i + 1)));

        std::vector<std::string> left;  // what each file held when it was left
        std::string want_err;
        // The file being read (at the name, or still open after it went),
        // and how much of it is there.
        std::size_t k = 0, written = 0;
        enum { WRITING, DELETED, ODD } state = WRITING;
        int odd = 0, rotations = 0;
        bool first_missing = seed % 2 == 0;
        if (first_missing) {
            state = DELETED;  // not there at the start
            want_err += notice("waiting for " + name_ + " to appear");
        } else {
            write_file(name_, "");
        }
        auto closed = [&](const capture& c, std::size_t n) {
            std::size_t upto = 0;
            for (std::size_t end : c.ends)
                if (end <= n) upto = end;
            return c.bytes.substr(0, upto);
        };
        // The file being read is left, holding `held`; the next takes the
        // name with its first n bytes.
        auto next_file = [&](const std::string& held, std::size_t n) {
            left.push_back(held);
            ++k;
            written = n;
            write_file(name_, files[k].bytes.substr(0, n));
        };
        int status = follow([&]() -> bool {
            // A file's packets come out as they are closed; the one in
            // progress when it is left, with the next file.
            std::vector<std::string> so_far = left;
            so_far.push_back(closed(files[k], written));
            EXPECT_EQ(as_batch(out.text), json_of_files(so_far));
            if (state != WRITING) {
                // The follow has seen the name missing or odd; now a file comes.
                const capture& coming = first_missing ? files[0] : files[k + 1];
                std::size_t n = rng() % 2 ? 0 : 1 + rng() % coming.bytes.size();
                if (state == ODD) {
                    std::filesystem::remove(name_);
                    want_err += notice(name_ + " can be opened now; reading it from the start");
                } else {
                    want_err += notice(name_ + " has appeared; reading it from the start");
                }
                state = WRITING;
                if (first_missing) {
                    first_missing = false;
                    written = n;
                    write_file(name_, files[0].bytes.substr(0, n));
                } else {
                    next_file(files[k].bytes.substr(0, written), n);
                }
                return true;
            }
            const capture& c = files[k];
            if (written < c.bytes.size() && (written == 0 || rng() % 6 != 0)) {
                std::size_t n = std::min<std::size_t>(1 + rng() % 200, c.bytes.size() - written);
                append_file(name_, c.bytes.substr(written, n));
                written += n;
                return true;
            }
            if (k + 1 == files.size()) return false;  // the stop
            std::string held = c.bytes.substr(0, written);
            switch (rng() % 5) {
                case 0:
                    EXPECT_EQ(truncate(name_.c_str(), 0), 0);
                    want_err += notice(name_ + " was truncated; reading it from the start");
                    next_file(held, 0);
                    break;
                case 1: {
                    std::size_t n = 1 + rng() % files[k + 1].bytes.size();
                    want_err += notice(name_ + (n < held.size() ? " was truncated" : " was rewritten") +
                                       "; reading it from the start");
                    next_file(held, n);
                    break;
                }
                case 2:
                    EXPECT_EQ(unlink(name_.c_str()), 0);
                    want_err += notice("waiting for " + name_ + " to appear");
                    state = DELETED;
                    break;
                case 3: {
                    std::string old = name_ + "." + std::to_string(++rotations);
                    EXPECT_EQ(rename(name_.c_str(), old.c_str()), 0);
                    append_file(old, c.bytes.substr(written));  // the writer's last lines
                    want_err += notice(name_ + " was replaced; reading the new file from the start");
                    next_file(c.bytes, rng() % files[k + 1].bytes.size());
                    break;
                }
                case 4:
                    EXPECT_EQ(rename(name_.c_str(), (name_ + "." + std::to_string(++rotations)).c_str()), 0);
                    make_odd(name_, odd++ % 3);
                    want_err += notice(name_ + " is not a regular file; waiting for one");
                    state = ODD;
                    break;
            }
            return true;
        });
        EXPECT_EQ(status, 0);
        std::string last = files[k].bytes.substr(0, written);
        left.push_back(finished_lines(last));
        if (last.size() != left.back().size())
            want_err += notice("stopped in the middle of a line; its " + std::to_string(last.size() - left.back().size()) +
                               " bytes were left out");
        EXPECT_EQ(as_batch(out.text), json_of_files(left));
        EXPECT_EQ(err.text, want_err);
    }
}

}  // namespace
}  // namespace varnok
